"""End-to-end cases of the native build that only a POSIX system has:
symbolic links (copied as links), FIFOs, sockets and device nodes, names in
any bytes (quoted in reports as the system's own tools quote them), modes
and times carried over (of made directories too, empty ones included), a
failed copy over an existing destination file, a killed run, and a system
without /proc.
"""

import errno
import fcntl
import os
import resource
import signal
import socket
import stat
import subprocess
import threading
import unittest

from harness import (POSIX, RUN_TIMEOUT, LostRace, ZarnTestCase, change_during_copy, give_tree, parse_output,
                     snapshot, target, wait_until)

TARGET = target(POSIX)


def summary(copied, errors):
    return TARGET.summary(copied, errors)


def report(code, source, destination):
    return TARGET.report(code, source, destination)


class NativeCase(ZarnTestCase):
    """A fixture per test, the program run from its root."""


class Links(NativeCase):
    # (name under src, link text): every kind of link, none of them followed.
    LINKS = [
        ("to_file", "a.txt"),
        ("to_directory", "sub"),
        ("absolute_outside", "/etc"),
        ("dangling", "nowhere"),
        ("sub/up", ".."),       # a loop back to src
        ("sub/here", "."),      # a loop to itself
        ("sub/odd", "a\nb c" + os.fsdecode(b"\xff")),  # any bytes but zero
    ]

    def make_links(self):
        self.make({"src/a.txt": b"a", "src/sub/b.txt": b"b"})
        for name, text in self.LINKS:
            os.symlink(os.fsencode(text), self.root / "src" / name)
        # Old times, so that a kept time cannot be the time of the copy.
        for name, _ in self.LINKS:
            os.utime(self.root / "src" / name, ns=(1_000_000_000_123, 1_000_000_000_456), follow_symlinks=False)

    def assertLinksCopied(self, destination):
        for name, _ in self.LINKS:
            with self.subTest(link=name):
                source, copy = self.root / "src" / name, self.root / destination / name
                self.assertTrue(copy.is_symlink())
                self.assertEqual(os.readlink(os.fsencode(copy)), os.readlink(os.fsencode(source)))
                self.assertEqual(os.lstat(copy).st_mtime_ns, 1_000_000_000_456)

    def test_links_are_copied_as_links_and_never_followed(self):
        self.make_links()
        result = self.zarn("src", "dst/", "-S")
        self.assertRun(result, summary(2 + len(self.LINKS), 0), 0)
        self.assertLinksCopied("dst")
        # Nothing arrived through a link: only the two files and the links.
        arrived = sorted(os.path.relpath(os.path.join(d, n), self.root / "dst")
                         for d, dirs, files in os.walk(self.root / "dst") for n in files + dirs)
        self.assertEqual(arrived, sorted(["a.txt", "sub", "sub/b.txt"] + [name for name, _ in self.LINKS]))

    def test_existing_destinations_are_replaced_by_the_link_itself(self):
        self.make_links()
        self.make({"dst/to_file": b"an old file", "outside/keep.txt": b"must stay"})
        os.symlink(self.root / "outside", self.root / "dst/to_directory")
        os.symlink("old text", self.root / "dst/dangling")
        result = self.zarn("src", "dst/", "-S")
        self.assertRun(result, summary(2 + len(self.LINKS), 0), 0)
        self.assertLinksCopied("dst")
        self.assertEqual(os.listdir(self.root / "outside"), ["keep.txt"])

    def test_source_given_as_a_link_is_followed(self):
        self.make({"real/a.txt": b"a", "real/sub/b.txt": b"b"})
        os.symlink("real", self.root / "src")
        result = self.zarn("src", "dst/", "-S")
        self.assertRun(result, summary(2, 0), 0)
        self.assertEqual(snapshot(self.root / "dst"), snapshot(self.root / "real"))


class FileInTheWay(NativeCase):
    def test_a_file_where_a_directory_goes_is_reported_in_its_place(self):
        # As docs/faults.md gives it: 20 "Not a directory", for the directory
        # alone, whose files are not tried.
        self.make({"src/a/b/f": b"1", "src/a/g": b"2", "dst/a/b": b"in the way"})
        result = self.zarn("-S", "-C", "src", "dst")
        self.assertRun(result, summary(1, 1), 1, stderr=report(errno.ENOTDIR, b"src/a/b/", b"dst/a/b/"))
        self.assertEqual((self.root / "dst/a/b").read_bytes(), b"in the way")


class OneStreamForBoth(NativeCase):
    def test_no_report_lands_inside_a_line_of_output(self):
        """With 2>&1, reports written as they happen go between whole lines
        of the list of copies, never into one: output goes out in whole lines
        (however long), not in blocks cut anywhere."""
        names = [b"a-file-with-a-name-of-some-length-%03d" % i + b"x" * (i % 90) for i in range(300)]
        self.make({b"src/" + name: b"x" for name in names})
        for i in range(0, 300, 7):
            # A FIFO is made anew; a directory in its place fails it: a report each.
            os.mkfifo(self.root / ("src/pipe%03d" % i))
            os.makedirs(self.root / ("dst/pipe%03d" % i))
        order = os.listdir(os.fsencode(self.root / "src"))
        failed = [name for name in order if name.startswith(b"pipe")]
        copied = [name for name in order if not name.startswith(b"pipe")]
        result = subprocess.run([TARGET.exe, "src", "dst/", "-C", "-v"], cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 1, result)
        lines = result.stdout.splitlines(keepends=True)
        expected = [TARGET.verbose_line(b"src/" + name, b"dst/" + name) for name in copied]
        expected += [report(errno.EISDIR, b"src/" + name, b"dst/" + name) for name in failed]
        expected.append(summary(len(copied), len(failed)))
        self.assertEqual(sorted(lines), sorted(expected))
        self.assertEqual(lines[-1], summary(len(copied), len(failed)))


class QuotedNames(NativeCase):
    """Names a shell would mangle, in reports and in the list of copies: each
    quoted as ls (and cp) quote it, so that the report reads back as the name."""

    NAMES = [b"plain", b"it's", b"sp ace", b"new\nline", b"bad\xff", b"tab\tx", b"a'$b", b"\xc3\xa9t\xc3\xa9",
             b"-dash", b"\x1b[1m"]

    def test_reports_and_the_list_quote_names_as_ls_does(self):
        source = os.fsencode(self.root / "src")
        os.mkdir(source)
        for name in self.NAMES:
            # A FIFO is made anew; a directory in its place fails it.
            os.mkfifo(os.path.join(source, name))
            os.makedirs(os.path.join(os.fsencode(self.root / "dst"), name))
            with open(os.path.join(source, b"file " + name), "wb") as f:
                f.write(name)
        order = os.listdir(source)
        failed = [name for name in order if not name.startswith(b"file ")]
        copied = [name for name in order if name.startswith(b"file ")]
        result = self.zarn("src", "dst/", "-C", "-v")
        reports = b"".join(report(errno.EISDIR, b"src/" + name, b"dst/" + name) for name in failed)
        listed = b"".join(TARGET.verbose_line(b"src/" + name, b"dst/" + name) for name in copied)
        self.assertRun(result, listed + summary(len(copied), len(failed)), 1, stderr=reports)
        # Each report reads back as the paths it names.
        parsed, _, _ = parse_output(result.stdout[len(listed):], result.stderr)
        self.assertEqual([(r.source, r.destination) for r in parsed],
                         [(b"src/" + name, b"dst/" + name) for name in failed])


class MadeDirectories(NativeCase):
    """With -S every directory is made, empty ones and dot-directories too,
    and gets its source's mode (less the umask) and modification time."""

    def test_empty_and_dot_directories_keep_mode_and_time(self):
        self.make({"src/.git/objects/": None, "src/empty/": None, "src/sub/deeper/": None, "src/sub/f": b"f"})
        modes = {".git": 0o750, ".git/objects": 0o700, "empty": 0o705, "sub": 0o755, "sub/deeper": 0o711}
        for path, mode in modes.items():
            os.chmod(self.root / "src" / path, mode)
        for number, path in enumerate(sorted(modes, key=len, reverse=True)):
            os.utime(self.root / "src" / path, ns=(1_000_000_000_000 + number, 1_100_000_000_000 + number))
        self.assertRun(self.zarn("src", "dst/", "-S"), summary(1, 0), 0)
        mask = os.umask(0)
        os.umask(mask)
        for path, mode in modes.items():
            with self.subTest(path=path):
                made, source = os.stat(self.root / "dst" / path), os.stat(self.root / "src" / path)
                self.assertEqual(stat.S_IMODE(made.st_mode), mode & ~mask)
                self.assertEqual(made.st_mtime_ns, source.st_mtime_ns)


def files_of(root):
    """Each file under root: (its bytes' digest, permission bits, modification time)."""
    return {name: (entry.digest, entry.mode, entry.mtime) for name, entry in snapshot(root, entries=True).items()
            if entry.kind == "file"}


class Killed(NativeCase):
    """A run killed in the middle leaves whole copies under their own names,
    and at most the file each thread (the pass and each worker) had in hand,
    under its own name without the source's time (its mode is set before its
    time, so it may have that already); never a temporary name. The next run
    replaces what was in hand and leaves what a clean run leaves."""

    def assertKilledTree(self, jobs, files):
        whole = files_of(self.root / "src")
        in_hand = []
        for name, state in files_of(self.root / "dst").items():
            if state != whole.get(name):
                in_hand.append(name)
                self.assertNotEqual(state[2], whole.get(name, (None, None, None))[2],
                                    "cut short with the source's time: %r" % name)
        # The pass, and each worker beside it.
        self.assertLessEqual(len(in_hand), 1 if jobs == "1" else int(jobs) + 1, in_hand)
        leftovers = [name for name in snapshot(self.root / "dst") if not name.endswith("/") and "src/" + name not in files]
        self.assertEqual(leftovers, [])
        return in_hand

    def kill_at(self, jobs, moment):
        running = TARGET.start(TARGET.exe, ["src", "dst/", "-S"], self.root, env={"ZARNCOPY_JOBS": jobs},
                               stdout=subprocess.DEVNULL)
        self.addCleanup(running.stop)
        wait_until(lambda: moment() or running.finished(), RUN_TIMEOUT, interval=0)
        running.process.send_signal(signal.SIGKILL)
        running.wait()

    def kill_when_read(self, jobs, amount):
        """Kills a run once it has read amount bytes; gives how much it had,
        and what its open descriptors led to just before the kill."""
        running = TARGET.start(TARGET.exe, ["src", "dst/", "-S"], self.root, env={"ZARNCOPY_JOBS": jobs},
                               stdout=subprocess.DEVNULL)
        self.addCleanup(running.stop)
        seen = [0]

        def read_enough():
            try:
                with open("/proc/%d/io" % running.process.pid) as io:
                    seen[0] = next(int(line.split()[1]) for line in io if line.startswith("rchar:"))
            except (FileNotFoundError, ProcessLookupError):
                return False
            return seen[0] >= amount

        self.assertTrue(wait_until(lambda: read_enough() or running.finished(), RUN_TIMEOUT, interval=0))
        self.assertFalse(running.finished(), "the run ended before the kill")
        fds = "/proc/%d/fd" % running.process.pid
        opened = []
        for fd in os.listdir(fds):
            try:
                opened.append(os.readlink(os.path.join(fds, fd)))
            except FileNotFoundError:
                pass  # closed meanwhile
        running.process.send_signal(signal.SIGKILL)
        running.wait()
        return seen[0], opened

    def test_sigkill_during_a_large_copy(self):
        files = {"src/a%02d.txt" % i: b"small %d" % i for i in range(20)}
        files["src/big.bin"] = bytes(range(256)) * (1 << 19)  # 128 MiB, no holes
        files.update({"src/z%02d.txt" % i: b"after %d" % i for i in range(20)})
        self.make(files)
        for jobs in ["1", "8"]:
            with self.subTest(jobs=jobs):
                self.remove("dst")
                # The kill falls while the large file is copied: more read
                # than all the small files hold, less than the large one.
                read, opened = self.kill_when_read(jobs, 16 << 20)
                self.assertLess(read, len(files["src/big.bin"]), "the large copy was over before the kill")
                # The large file was in hand: open, and its copy open without
                # its name (a nameless file, or a temporary name).
                self.assertIn(str(self.root / "src/big.bin"), opened)
                copies = [path for path in opened if path.startswith(str(self.root / "dst") + "/") and (
                    os.path.basename(path).startswith("#") and path.endswith(" (deleted)")
                    or os.path.basename(path).startswith(".zarncopy-"))]
                self.assertEqual(len(copies), 1, opened)
                in_hand = self.assertKilledTree(jobs, files)
                # Copied without a name: never left under its own.
                self.assertNotIn("big.bin", in_hand)

    def test_sigkill_among_small_files_and_the_next_run(self):
        # Files of a few hundred kilobytes, so that each thread has one in
        # hand for a while; written under their own names.
        files = {"src/d%d/f%02d" % (d, f): bytes((d + f + i) % 256 for i in range(256)) * 1200
                 for d in range(6) for f in range(40)}
        self.make(files)
        for path in list(files)[::7]:
            os.chmod(self.root / path, 0o600)
        clean = None
        for jobs in ["1", "8"]:
            with self.subTest(jobs=jobs):
                if clean is None:
                    self.remove("dst")
                    self.assertEqual(self.zarn("src", "dst/", "-S").returncode, 0)
                    clean = files_of(self.root / "dst")
                for fraction in (4, 2):
                    self.remove("dst")
                    self.kill_at(jobs, lambda: len(list((self.root / "dst").glob("*/*"))) >= len(files) // fraction)
                    self.assertKilledTree(jobs, files)
                    result = self.zarn("src", "dst/", "-S", env={"ZARNCOPY_JOBS": jobs})
                    self.assertEqual(result.returncode, 0, result)
                    self.assertEqual(files_of(self.root / "dst"), clean)


class KilledWithDirectories(NativeCase):
    """A run killed part-way leaves the directories it made with their
    source's permission bits where those let the owner write and enter
    them, and private (0700) only where the source's are narrower: a later
    run keeps directories that stand."""

    # (source directory, its mode, the mode its copy has at the kill, under
    # umask 022).
    MODES = [("", 0o750, 0o750), ("wide", 0o755, 0o755), ("group", 0o750, 0o750), ("open", 0o777, 0o755),
             ("narrow", 0o555, 0o700), ("closed", 0o500, 0o700)]

    def make_tree(self):
        self.remove("src", "dst")
        self.make({"src/%s/f%d" % (name, i): b"%s %d" % (name.encode(), i)
                   for name, _, _ in self.MODES if name for i in range(3)})
        self.make({"src/top%d" % i: b"top %d" % i for i in range(3)})
        # The entry the scan lists last gets 128 MiB, so that the kill falls
        # while it is copied, once every directory is made.
        last = self.root / "src"
        while last.is_dir():
            last = last / os.listdir(last)[-1]
        last.write_bytes(bytes(range(256)) * (1 << 19))
        for name, mode, _ in self.MODES:
            os.chmod(self.root / "src" / name, mode)

    def kill_once_made(self, jobs):
        """The destination when every directory stood and the run was still
        going, or None where it ended first."""
        made = [self.root / "dst" / name for name, _, _ in self.MODES]
        running = TARGET.start(TARGET.exe, ["src", "dst/", "-S"], self.root, env={"ZARNCOPY_JOBS": jobs},
                               stdout=subprocess.DEVNULL, preexec_fn=lambda: os.umask(0o022))
        self.addCleanup(running.stop)
        wait_until(lambda: all(path.exists() for path in made) or running.finished(), RUN_TIMEOUT, interval=0)
        running.process.send_signal(signal.SIGSTOP)
        if running.finished():
            return None
        modes = {name: stat.S_IMODE(os.stat(self.root / "dst" / name).st_mode) for name, _, _ in self.MODES}
        running.process.send_signal(signal.SIGKILL)
        running.wait()
        self.assertEqual(modes, {name: stat.S_IMODE(os.stat(self.root / "dst" / name).st_mode)
                                 for name, _, _ in self.MODES})
        return modes

    def test_directories_made_before_a_kill_are_not_left_private(self):
        for jobs in ["1", "8"]:
            with self.subTest(jobs=jobs):
                for _ in range(3):
                    self.make_tree()
                    modes = self.kill_once_made(jobs)
                    if modes is not None:
                        break
                else:
                    self.skipTest("the run ended before every directory was made and the kill came")
                self.assertEqual({name: oct(mode) for name, mode in modes.items()},
                                 {name: oct(expected) for name, _, expected in self.MODES})


class NoRoomForDirectories(NativeCase):
    """A destination that runs out of inodes part-way (tmpfs nr_inodes):
    directories that cannot be made are reported with "No space left on
    device", and eight workers, which make directories ahead of the pass,
    leave exactly what one leaves."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")

    def run_with(self, jobs, switches):
        self.remove("src")
        self.make({"src/d%02d/f%d" % (d, f): b"%d.%d" % (d, f) * 1000 for d in range(40) for f in range(3)})
        (self.root / "dst").mkdir(exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,nr_inodes=64", "tmpfs",
                                  str(self.root / "dst")], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("no tmpfs mount here: %s" % mounted.stderr.strip())
        try:
            result = TARGET.run(TARGET.exe, ["src", "dst/", "-S"] + switches, self.root,
                                env={"ZARNCOPY_JOBS": jobs})
            return (result.returncode, result.stdout, result.stderr), snapshot(self.root / "dst", digests=True)
        finally:
            subprocess.run(["umount", str(self.root / "dst")], check=True)

    def test_one_worker_and_eight_agree(self):
        for switches in (["-C"], []):
            with self.subTest(switches=switches):
                one = self.run_with("1", switches)
                eight = self.run_with("8", switches)
                self.assertEqual(one[0][0], 1, one[0])
                no_room = b": %s\n" % os.strerror(errno.ENOSPC).encode()
                self.assertIn(no_room, one[0][2])
                self.assertNotIn(os.strerror(errno.ENOENT).encode(), one[0][2])
                self.assertEqual(eight[0], one[0])
                self.assertEqual(eight[1], one[1], "the destinations differ")
                if switches:
                    # Each directory after the inodes ran out has its own
                    # report, which covers its files.
                    self.assertGreater(one[0][2].count(no_room), 20)


class SwappedSource(NativeCase):
    """A source directory swapped for a link after the scan: its entries are
    reported, and nothing is read through the link."""

    def test_directory_swapped_for_a_link_is_not_followed(self):
        files = {"src/f%03d" % i: b"top %d" % i for i in range(300)}
        files.update({"src/sub/s%02d" % i: b"inside %d" % i for i in range(5)})
        files.update({"outside/s%02d" % i: b"outside, never to be copied" for i in range(5)})
        self.make(files)
        order = os.listdir(self.root / "src")
        if order.index("sub") < 2:
            self.skipTest("the directory comes too early in this listing")
        before_sub = order[order.index("sub") - 1]
        inside = sorted(os.listdir(self.root / "src/sub"))

        def swap():
            os.rename(self.root / "src/sub", self.root / "moved")
            os.symlink("../outside", self.root / "src/sub")

        # One file after another, so that the copies show how far the pass is.
        running = TARGET.start(TARGET.exe, ["src", "dst/", "-S", "-C"], self.root, env={"ZARNCOPY_JOBS": "1"})
        self.addCleanup(running.stop)
        try:
            result = change_during_copy(running, self.root / "dst" / order[0], swap, [self.root / "dst" / before_sub])
        except LostRace as race:
            self.skipTest(str(race))
        os.unlink(self.root / "src/sub")
        os.rename(self.root / "moved", self.root / "src/sub")
        loop = b"".join(report(errno.ELOOP, b"src/sub/" + name.encode(), b"dst/sub/" + name.encode())
                        for name in os.listdir(self.root / "src/sub"))
        self.assertEqual(sorted(inside), sorted(os.listdir(self.root / "src/sub")))
        self.assertRun(result, summary(300, len(inside)), 1, stderr=loop)
        # Its destination directory may have been made before its first
        # entry failed; nothing came into it.
        self.assertEqual(os.listdir(self.root / "dst/sub") if (self.root / "dst/sub").exists() else [], [])


class Workers(NativeCase):
    """Files large enough to be copied ahead by the workers, with failures
    among them: one worker and eight give the same output, exit code and
    trees, with and without -C."""

    BIG = 300 * 1024  # above what the workers leave to the pass

    def big(self, seed):
        return bytes((seed + i) % 251 for i in range(256)) * (self.BIG // 256)

    def make_tree(self):
        self.remove("src", "dst")
        files = {"src/f%02d.bin" % i: self.big(i) for i in range(12)}
        files.update({"src/sub/g%02d.bin" % i: self.big(50 + i) for i in range(6)})
        files.update({"src/small%d.txt" % i: b"small %d" % i for i in range(4)})
        files.update({"src/x/h.bin": self.big(90), "src/y/h.bin": self.big(91)})
        self.make(files)
        # In the way: a directory where a file goes, a file where a directory
        # goes, and a link that leads two entries to one file.
        self.make({"dst/f03.bin/keep": b"a directory", "dst/sub": b"a file, not a directory"})
        os.symlink("y", self.root / "dst/x")
        (self.root / "dst/y").mkdir()

    def run_with(self, jobs, switches):
        self.make_tree()
        result = self.zarn("src", "dst/", "-S", *switches, env={"ZARNCOPY_JOBS": str(jobs)})
        return result, snapshot(self.root / "dst", digests=True), snapshot(self.root / "src", digests=True)

    def test_one_worker_and_eight_agree(self):
        for switches in (["-C"], []):
            with self.subTest(switches=switches):
                one = self.run_with(1, switches)
                eight = self.run_with(8, switches)
                self.assertEqual(one[0].returncode, 1, one[0])
                self.assertIn(b" errors.\n", one[0].stdout)
                self.assertEqual((eight[0].stdout, eight[0].stderr, eight[0].returncode),
                                 (one[0].stdout, one[0].stderr, one[0].returncode))
                self.assertEqual(eight[1], one[1], "the destination trees differ")
                self.assertEqual(eight[2], one[2], "the source was changed")
                if switches:
                    # Three refusals: f03 (a directory in the way), the directory sub (a
                    # file in the way: its report covers its files) and x (a link in the way).
                    self.assertIn(b"; 3 errors.", one[0].stdout)


def file_size_limit():
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))


class StopsWithWorkers(NativeCase):
    """A run that stops part-way through thousands of small files: whatever
    the workers did past the stop is undone, so eight workers leave exactly
    the output, exit code and destination (files, directories, modes and
    times) of one."""

    DIRECTORIES = 60
    FILES_EACH = 50

    def make_tree(self, failing):
        self.remove("src", "dst")
        self.make({"src/d%02d/f%02d" % (d, f): b"%d.%d" % (d, f)
                   for d in range(self.DIRECTORIES) for f in range(self.FILES_EACH)})
        # Over the file size limit each run gets (run_both): a failed file.
        self.make({"src/" + name: b"x" * (2 << 20) for name in failing})

    def destination(self):
        """The tree, and each directory's mode and whether it has its
        source's time (each run makes its source afresh)."""
        tree = snapshot(self.root / "dst", digests=True)
        modes = {}
        for path in tree:
            if path.endswith("/"):
                made, source = os.stat(self.root / "dst" / path), os.stat(self.root / "src" / path)
                modes[path] = (stat.S_IMODE(made.st_mode), made.st_mtime_ns == source.st_mtime_ns)
        return tree, modes

    def run_both(self, failing, switches, stdout=None):
        outcomes = []
        for jobs in ("1", "8"):
            self.make_tree(failing)
            result = TARGET.run(TARGET.exe, ["src", "dst/", "-S"] + switches, self.root,
                                env={"ZARNCOPY_JOBS": jobs}, stdout=stdout, preexec_fn=file_size_limit)
            outcomes.append(((result.returncode, result.stdout, result.stderr), self.destination()))
        return outcomes

    def test_a_failure_without_continue_in_the_middle(self):
        one, eight = self.run_both(["d30/large"], [])
        self.assertEqual(one[0][0], 1, one[0])
        self.assertIn(b"File too large", one[0][2])
        self.assertEqual(eight[0], one[0])
        self.assertEqual(eight[1], one[1], "the destinations differ")
        # The stop came part-way: some directories were never made.
        self.assertLess(len([p for p in one[1][0] if p.endswith("/")]), self.DIRECTORIES)

    def test_an_output_failure_part_way(self):
        # Standard output on a full device: the first block of the list of
        # copies fails and ends the pass there, with the output's failure line.
        with open("/dev/full", "wb") as full:
            one, eight = self.run_both(["d20/large", "d40/large"], ["-C", "-v"], stdout=full)
        self.assertEqual(one[0][0], 1, one[0])
        self.assertEqual(one[0][2], b"zarncopy: write error: No space left on device\n")
        self.assertEqual(eight[0], one[0])
        self.assertEqual(eight[1], one[1], "the destinations differ")
        self.assertLess(len([p for p in one[1][0] if p.endswith("/")]), self.DIRECTORIES)


class Names(NativeCase):
    def test_names_in_any_bytes_but_the_slash(self):
        names = [bytes(range(1, 47)), bytes(range(48, 128)), bytes(range(128, 256)), b"\\back\\slash\\", b"-S"]
        files = {b"src/" + name: name + b" content" for name in names}
        files[b"src/" + b"dir\xff\\" + b"/inner"] = b"inner"
        self.make(files)
        result = self.zarn("src", "dst/", "-s")
        self.assertRun(result, summary(len(files), 0), 0)
        self.assertEqual(snapshot(self.root / "dst"), snapshot(self.root / "src"))

    def test_a_directory_read_in_many_pieces_is_listed_whole(self):
        # Long names, so that one directory's listing spans many reads of
        # the system's; subdirectories among them, entered after it is read.
        files = {"src/%04d-%s" % (i, "n" * 200): b"%d" % i for i in range(1500)}
        files.update({"src/%04d-sub/inner" % i: b"inner %d" % i for i in range(0, 1500, 300)})
        self.make(files)
        result = self.zarn("src", "dst/", "-S")
        self.assertRun(result, summary(len(files), 0), 0)
        self.assertEqual(snapshot(self.root / "dst"), snapshot(self.root / "src"))


class FailedReplacement(NativeCase):
    def test_failed_copy_leaves_the_old_destination_as_it_was(self):
        dst = self.root / "dst"
        dst.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(dst)],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", str(dst)])
        (dst / "big.bin").write_bytes(b"the old destination content")
        (dst / "filler").write_bytes(os.urandom(40 * 1024))
        self.make({"src/big.bin": os.urandom(48 * 1024)})
        result = self.zarn("src", "dst/")
        self.assertRun(result, summary(0, 1), 1, stderr=report(errno.ENOSPC, b"src/big.bin", b"dst/big.bin"))
        self.assertEqual((dst / "big.bin").read_bytes(), b"the old destination content")
        self.assertEqual(sorted(os.listdir(dst)), ["big.bin", "filler"])


class Unprivileged(NativeCase):
    def test_copies_as_an_ordinary_user(self):
        # Some kernels refuse an ordinary user to link a descriptor directly;
        # either way the copies must get their names and replace what stands
        # there.
        self.make({"src/a.txt": b"new a", "src/sub/b.txt": b"b", "dst/a.txt": b"old a"})
        give_tree(self.root)
        self.assertRun(self.fixture.zarn("src", "dst/", "-S", user=True), summary(2, 0), 0)
        self.assertEqual(snapshot(self.root / "dst"), snapshot(self.root / "src"))
        self.assertEqual(sorted(os.listdir(self.root / "dst")), ["a.txt", "sub"])

    def test_a_killed_runs_leftover_is_replaced_but_a_read_only_file_is_not(self):
        # A file of the user's own without any bits is what a kill leaves in
        # hand: the next run mends it. One with bits the user may not write
        # (0444) is still the user's choice, and the one root owns is not
        # the user's leftover.
        self.make({"src/left.txt": b"whole", "src/kept.txt": b"new", "src/roots.txt": b"new",
                   "dst/left.txt": b"who", "dst/kept.txt": b"old", "dst/roots.txt": b"old"})
        give_tree(self.root)
        os.chown(self.root / "dst/roots.txt", 0, 0)
        os.chmod(self.root / "dst/left.txt", 0)
        os.chmod(self.root / "dst/kept.txt", 0o444)
        os.chmod(self.root / "dst/roots.txt", 0)
        result = self.fixture.zarn("src", "dst/", "-S", "-C", user=True)
        self.assertRun(result, summary(1, 2), 1,
                       stderr=report(errno.EACCES, b"src/kept.txt", b"dst/kept.txt") +
                       report(errno.EACCES, b"src/roots.txt", b"dst/roots.txt"))
        self.assertEqual((self.root / "dst/left.txt").read_bytes(), b"whole")
        self.assertEqual(stat.S_IMODE(os.stat(self.root / "dst/left.txt").st_mode),
                         stat.S_IMODE(os.stat(self.root / "src/left.txt").st_mode))
        self.assertEqual(os.stat(self.root / "dst/roots.txt").st_mode & 0o7777, 0)

    # The system takes the set-user-ID and set-group-ID bits off a file at
    # each write by anyone without the privilege to keep them: a user's own
    # file arrives with them only when they are set after the last write.
    SET_ID_MODES = {"suid": 0o4755, "sgid": 0o2750, "both": 0o6711, "plain": 0o640}

    def test_set_id_bits_of_the_users_own_files_carry_over(self):
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                self.remove("src", "dst")
                self.make({"src/" + name: b"#!/bin/sh\n" * 10000 for name in self.SET_ID_MODES})
                give_tree(self.root)
                for name, mode in self.SET_ID_MODES.items():
                    os.chmod(self.root / "src" / name, mode)  # after the change of owner, which clears them
                result = self.fixture.zarn("src", "dst/", user=True, env={"ZARNCOPY_JOBS": jobs})
                self.assertRun(result, summary(len(self.SET_ID_MODES), 0), 0)
                for name, mode in self.SET_ID_MODES.items():
                    copied = os.stat(self.root / "dst" / name).st_mode
                    self.assertEqual(oct(stat.S_IMODE(copied)), oct(mode), name)


class WithoutProc(NativeCase):
    """Without /proc a finished copy cannot be given a name from its
    descriptor, and the executable's own path is unknown."""

    def setUp(self):
        super().setUp()
        if os.environ.get("ZARN_SANITIZED") == "1":
            self.skipTest("the sanitizer runtime itself needs /proc")

    def zarn_without_proc(self, *args):
        command = 'umount -l /proc && exec "$@"'
        result = TARGET.run("unshare", ["-m", "sh", "-c", command, "sh", TARGET.exe] + list(args), self.root)
        if result.returncode != 0 and (b"unshare" in result.stderr or b"umount" in result.stderr):
            self.skipTest("cannot run without /proc here: %s" % result.stderr.decode().strip())
        return result

    def test_copies_through_named_temporary_files(self):
        self.make({"src/a.txt": b"new a", "src/sub/b.txt": b"b", "src/sub/c.txt": b"c"})
        self.make({"dst/a.txt": b"old a"})
        (self.root / "dst/sub/b.txt").mkdir(parents=True)  # a directory where a file should go
        result = self.zarn_without_proc("src", "dst/", "-S", "-C")
        self.assertRun(result, summary(2, 1), 1, stderr=report(errno.EISDIR, b"src/sub/b.txt", b"dst/sub/b.txt"))
        self.assertEqual((self.root / "dst/a.txt").read_bytes(), b"new a")
        self.assertEqual((self.root / "dst/sub/c.txt").read_bytes(), b"c")
        # No temporary file is left beside the copies.
        self.assertEqual(sorted(os.listdir(self.root / "dst")), ["a.txt", "sub"])
        self.assertEqual(sorted(os.listdir(self.root / "dst/sub")), ["b.txt", "c.txt"])

    def test_workers_run_without_proc(self):
        # Standard output is a full pipe: the pass blocks in the line for
        # its first file, and only workers can copy the others meanwhile.
        # New files up to a megabyte they create under their own names; a
        # larger one, which would need /proc for its name, is the pass's.
        names = ["f%02d-%s" % (i, "x" * 100) for i in range(40)]
        self.make({"src/" + name: name.encode() for name in names})
        self.make({"src/large": b"L" * (2 << 20)})
        reader, writer = os.pipe()
        fcntl.fcntl(writer, 1031, 4096)  # F_SETPIPE_SZ
        os.set_blocking(writer, False)
        try:
            while True:
                os.write(writer, b"#" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(writer, True)
        command = 'umount -l /proc && exec "$@"'
        running = TARGET.start("unshare", ["-m", "sh", "-c", command, "sh", TARGET.exe, "src", "dst/", "-v"],
                               self.root, env={"ZARNCOPY_JOBS": "4"}, stdout=writer)
        os.close(writer)
        self.addCleanup(running.stop)
        ahead = wait_until(lambda: running.finished() or len(os.listdir(self.root / "dst")) >= 20
                           if (self.root / "dst").exists() else running.finished(), 10)
        drained = []

        def drain():
            with os.fdopen(reader, "rb") as pipe:
                drained.append(pipe.read())

        thread = threading.Thread(target=drain)
        thread.start()
        result = running.wait()
        thread.join()
        if result.returncode != 0 and (b"unshare" in result.stderr or b"umount" in result.stderr):
            self.skipTest("cannot run without /proc here: %s" % result.stderr.decode().strip())
        self.assertTrue(ahead, "no worker copied ahead of the pass")
        self.assertEqual((result.returncode, drained[0].splitlines()[-1]), (0, summary(41, 0).strip()), result)
        for name in names:
            self.assertEqual((self.root / "dst" / name).read_bytes(), name.encode())
        self.assertEqual((self.root / "dst/large").read_bytes(), b"L" * (2 << 20))

    def test_bare_destination_needs_no_executable_path(self):
        # DEST without a slash is the directory itself; the program's own
        # path, unknown without /proc, is never asked for.
        self.make({"src/a.txt": b"a"})
        result = self.zarn_without_proc("src", "nowhere", "-S")
        self.assertRun(result, summary(1, 0), 0)
        self.assertEqual(sorted(os.listdir(self.root)), ["bin", "nowhere", "src"])
        self.assertEqual(self.bin_tree(), {})
        self.assertEqual((self.root / "nowhere/a.txt").read_bytes(), b"a")


class ModeAndTime(NativeCase):
    def test_mode_and_modification_time_carry_over(self):
        self.make({"src/run.sh": b"#!/bin/sh\n"})
        os.chmod(self.root / "src/run.sh", 0o751)
        os.utime(self.root / "src/run.sh", ns=(1_000_000_000, 1_234_567_891_000))
        self.assertRun(self.zarn("src", "dst/"), summary(1, 0), 0)
        copied = os.stat(self.root / "dst/run.sh")
        self.assertEqual(stat.S_IMODE(copied.st_mode), 0o751)
        self.assertEqual(copied.st_mtime_ns, 1_234_567_891_000)

    # (umask, mode of the source directories, mode their copies get): the
    # source's bits less the umask, never more open than the source.
    DIRECTORY_MODES = [
        (0o022, 0o700, 0o700),
        (0o022, 0o750, 0o750),
        (0o077, 0o755, 0o700),
        (0o027, 0o775, 0o750),
        (0o022, 0o555, 0o555),
    ]
    DIRECTORY_TIME = 1_111_111_111_000_000_000

    def test_directories_made_get_their_source_mode_and_time(self):
        for mask, mode, expected in self.DIRECTORY_MODES:
            with self.subTest(umask=oct(mask), mode=oct(mode)):
                self.remove("src", "dst")
                self.make({"src/private/inner/f": b"f", "src/private/g": b"g", "dst/": None})
                for directory in ("src/private/inner", "src/private"):
                    os.chmod(self.root / directory, mode)
                    os.utime(self.root / directory, ns=(self.DIRECTORY_TIME, self.DIRECTORY_TIME))
                result = TARGET.run(TARGET.exe, ["src", "dst/", "-S"], self.root,
                                    preexec_fn=lambda mask=mask: os.umask(mask))
                self.assertRun(result, summary(2, 0), 0)
                for directory in ("private", "private/inner"):
                    made = os.stat(self.root / "dst" / directory)
                    self.assertEqual(oct(stat.S_IMODE(made.st_mode)), oct(expected), directory)
                    self.assertEqual(made.st_mtime_ns, self.DIRECTORY_TIME, directory)
                for directory in ("src/private", "src/private/inner", "dst/private", "dst/private/inner"):
                    os.chmod(self.root / directory, 0o755)

    SOURCE_TIME = 1_200_000_000_000_000_000
    STOOD_TIME = 1_300_000_000_000_000_000
    FILE_TIME = 1_000_000_000_000_000_000

    def test_directories_whose_contents_the_run_changed_get_their_source_time_again(self):
        """Directories that stood, into which a run copies a file or makes a
        directory, end with their source's time, as those it made do; one
        whose files were all up to date keeps its own. Each source directory
        has a time of its own, so that one given another's shows."""
        files = ["a", "sub/b", "sub/deep/c", "sub/keep/d", "sub/fresh/e", "new/f"]
        directories = ["", "sub", "sub/deep", "sub/keep", "sub/fresh", "new"]
        stood = {"a": b"old", "sub/b": b"b", "sub/deep/c": b"old", "sub/keep/d": b"d"}
        # Each directory that the run with -u leaves with its own time; the
        # plain run replaces every file, so no directory does.
        for switches, untouched in [(["-u"], {"sub/keep"}), ([], set())]:
            for jobs in ("1", "8"):
                with self.subTest(switches=switches, jobs=jobs):
                    self.remove("src", "dst")
                    self.make({"src/" + path: path.split("/")[-1].encode() for path in files})
                    self.make({"dst/" + path: contents for path, contents in stood.items()})
                    for path in files:
                        for side in ("src/", "dst/"):
                            if (self.root / side / path).exists():
                                os.utime(self.root / side / path, ns=(self.FILE_TIME, self.FILE_TIME))
                    for number, directory in enumerate(directories):
                        os.utime(self.root / "src" / directory, ns=(self.SOURCE_TIME + number,) * 2)
                        if (self.root / "dst" / directory).exists():
                            os.utime(self.root / "dst" / directory, ns=(self.STOOD_TIME,) * 2)
                    result = TARGET.run(TARGET.exe, ["-S", "src", "dst"] + switches, self.root,
                                        env={**os.environ, "ZARNCOPY_JOBS": jobs})
                    self.assertEqual((result.returncode, result.stderr), (0, b""), result)
                    for number, directory in enumerate(directories):
                        expected = self.STOOD_TIME if directory in untouched else self.SOURCE_TIME + number
                        self.assertEqual(os.stat(self.root / "dst" / directory).st_mtime_ns, expected, directory)

    def test_directories_that_stood_keep_their_mode(self):
        self.make({"src/d/f": b"f", "dst/d/": None})
        os.chmod(self.root / "src/d", 0o700)
        os.chmod(self.root / "dst/d", 0o755)
        self.assertRun(self.zarn("src", "dst/", "-S"), summary(1, 0), 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.root / "dst/d").st_mode), 0o755)


if __name__ == "__main__":
    unittest.main()
