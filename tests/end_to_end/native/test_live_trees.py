"""A source tree that other programs use while it is copied, and runs cut
short at each step of a new file.

- A file saved the usual way after the listing (a new file renamed over the
  old name), appended to or truncated is copied as it stands when opened.
- A file rewritten in place while its bytes are copied is read again; one
  that changes on every read is reported, and never counted with bytes of
  two versions. strace holds the copy in its first byte copy (delay_enter)
  while the file is rewritten, so the change lands inside the copy.
- A close that fails (a write-back error that a network or FUSE file system
  reports there; strace injects EIO) fails the file before it gets its
  name: a new file is gone, a replaced one keeps its old contents.
- Two runs into one destination at once, with workers, each copy every
  file without a report: another run's removals let the file system give
  its numbers to new files, which the run's record of what it wrote must
  not take for its own.
- A run killed at each step of a new file (strace's fault injection sends
  SIGKILL at the call) leaves nothing that the next run with -u takes for up
  to date: after it every file is whole with the source's mode and time.
"""

import os
import re
import shutil
import stat
import time
import unittest

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, parse_output, target, wait_until

TARGET = target(POSIX)

STRACE = shutil.which("strace")
COPY_FILE_RANGE = 326  # x86-64's number, as /proc/PID/syscall shows it


def needs_strace(test):
    return unittest.skipIf(STRACE is None, "no strace here (scripts/install-deps installs it)")(test)


def state(path):
    info = os.lstat(path)
    with open(path, "rb") as f:
        return f.read(), stat.S_IMODE(info.st_mode), info.st_mtime_ns


def in_byte_copy(pid):
    """Whether a thread of process pid is stopped in copy_file_range."""
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return False
    for thread in threads:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, thread)) as f:
                if f.read().split(" ", 1)[0] == str(COPY_FILE_RANGE):
                    return True
        except OSError:
            continue
    return False


def traced_pid(running, exe):
    """The pid of the program strace started: its child running exe (strace
    forks children of its own to try what ptrace offers first)."""
    found = []

    def child():
        try:
            with open("/proc/%d/task/%d/children" % (running.process.pid, running.process.pid)) as f:
                children = f.read().split()
            for pid in children:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if f.read().split(b"\0")[0] == os.fsencode(exe):
                        found.append(int(pid))
        except (FileNotFoundError, ProcessLookupError):
            pass
        return bool(found)

    wait_until(lambda: child() or running.finished(), RUN_TIMEOUT)
    return found[0] if found else None


class ChangedAfterTheListing(ZarnTestCase):
    """The pass blocks writing its -v list into a full pipe after the listing;
    the source changes; the pipe is drained and the run goes on."""

    def test_each_file_copied_as_it_stands_when_opened(self):
        # 2000 files; no workers, which would copy ahead of the blocked pass.
        running, _ = self.start_stuck_writing(env={"ZARNCOPY_JOBS": "1"})
        last = "a-file-with-a-name-long-enough-%04d"
        changes = {
            "saved": (1999, b"saved by rename over the old name"),
            "appended": (1998, b"x" + b" and more"),
            "truncated": (1997, b""),
        }
        for how, (number, contents) in changes.items():
            path = self.root / "src" / (last % number)
            if how == "saved":
                new = self.root / "saved-elsewhere"
                new.write_bytes(contents)
                os.chmod(new, 0o640)
                os.utime(new, ns=(1_500_000_000_123_456_789, 1_500_000_000_123_456_789))
                os.rename(new, path)
            elif how == "appended":
                with open(path, "ab") as f:
                    f.write(b" and more")
            else:
                os.truncate(path, 0)
        self.assertFalse(running.finished())
        result = self.drain(running)
        self.assertEqual(result.returncode, 0, result)
        for how, (number, contents) in changes.items():
            name = last % number
            self.assertEqual(state(self.root / "dst" / name), state(self.root / "src" / name), how)
            self.assertEqual((self.root / "dst" / name).read_bytes(), contents, how)

    def drain(self, running):
        reader = self.stuck_reader
        while True:
            chunk = os.read(reader, 1 << 16)
            if not chunk:
                break
        return running.wait()


@needs_strace
class RewrittenWhileCopied(ZarnTestCase):
    """Both ways of making a copy: under its own name (64 KiB) and without a
    name (8 MiB); one copy at a time and with workers. The empty files beside
    it are copied without copy_file_range, so the one held is its."""

    BESIDE = {"src/e%d" % i: b"" for i in range(3)}

    SIZES = [64 << 10, 8 << 20]

    def start_held(self, jobs, every):
        """Runs the copy with each byte copy held 0.4 s (only the first,
        unless every), and waits until it is held there."""
        when = "1+" if every else "1"
        args = ["-f", "-qq", "-o", os.devnull, "-e", "trace=copy_file_range", "-e",
                "inject=copy_file_range:delay_enter=400000:when=%s" % when, str(self.exe), "src", "dst/"]
        running = TARGET.start(STRACE, args, self.root, env={"ZARNCOPY_JOBS": str(jobs)})
        self.addCleanup(running.stop)
        pid = traced_pid(running, self.exe)
        self.assertIsNotNone(pid, "strace started nothing")
        self.assertTrue(wait_until(lambda: running.finished() or in_byte_copy(pid), RUN_TIMEOUT))
        if running.finished():
            self.fail("the run ended before its byte copy was held: %r" % running.wait())
        return running

    def test_rewritten_once_is_copied_again(self):
        for size in self.SIZES:
            for jobs in (1, 8):
                with self.subTest(size=size, jobs=jobs):
                    self.remove("src", "dst")
                    self.make({"src/live": b"o" * size, **self.BESIDE})
                    running = self.start_held(jobs, every=False)
                    with open(self.root / "src/live", "r+b") as f:
                        f.write(b"n" * size)
                    result = running.wait()
                    self.assertEqual(result.returncode, 0, result)
                    self.assertEqual(parse_output(result.stdout, result.stderr)[1:], (4, 0), result)
                    self.assertEqual(state(self.root / "dst/live"), state(self.root / "src/live"))

    def test_rewritten_on_every_read_is_reported(self):
        for size in self.SIZES:
            for jobs in (1, 8):
                with self.subTest(size=size, jobs=jobs):
                    self.remove("src", "dst")
                    self.make({"src/live": b"o" * size, **self.BESIDE})
                    running = self.start_held(jobs, every=True)
                    version = 0
                    while not running.finished():
                        version += 1
                        with open(self.root / "src/live", "r+b") as f:
                            f.write(bytes([version % 200 + 32]) * size)
                        time.sleep(0.05)
                    result = running.wait()
                    reports, copied, errors = parse_output(result.stdout, result.stderr)
                    self.assertEqual((result.returncode, copied, errors), (1, 3, 1), result)
                    self.assertIn(b"file changed as we read it", reports[0].block, result)
                    self.assertEqual(sorted(os.listdir(self.root / "dst")), ["e0", "e1", "e2"],
                                     "a changing file's copy stayed")


@needs_strace
class KilledAtEachStep(ZarnTestCase):
    """The steps of a new file, each the place of a kill: its mode, its time,
    the byte copy. Small files are made under their own name, the large one
    without a name."""

    FILES = {"src/a": b"a" * 100, "src/b": b"b" * 5000, "src/sub/c": b"c" * 70000, "src/big": b"d" * (3 << 20)}
    # A kill at a thread's third call needs a thread that makes three: the
    # workers share the files out, so there are enough for each of them.
    FILES.update({"src/many/f%02d" % i: b"%d" % i * 300 for i in range(40)})
    STEPS = ["fchmod", "utimensat", "copy_file_range"]

    def make_source(self):
        self.remove("src", "dst")
        self.make(self.FILES)
        for number, path in enumerate(sorted(self.FILES)):
            os.chmod(self.root / path, 0o600 + 0o44 * (number % 2))
            when = 1_400_000_000_000_000_000 + number * 86_400_000_000_123
            os.utime(self.root / path, ns=(when, when))

    def test_next_update_run_replaces_what_a_kill_left(self):
        for step in self.STEPS:
            for when in (1, 3):
                for jobs in (1, 8):
                    with self.subTest(step=step, when=when, jobs=jobs):
                        self.make_source()
                        args = ["-f", "-qq", "-o", os.devnull, "-e", "trace=%s" % step, "-e",
                                "inject=%s:signal=KILL:when=%d" % (step, when), str(self.exe), "src", "dst/", "-S"]
                        killed = TARGET.run(STRACE, args, self.root, env={"ZARNCOPY_JOBS": str(jobs)})
                        self.assertNotEqual(killed.returncode, 0, killed)
                        result = TARGET.run(self.exe, ["src", "dst/", "-S", "-u"], self.root)
                        self.assertEqual(result.returncode, 0, result)
                        for path in self.FILES:
                            copy = self.root / ("dst" + path[3:])
                            self.assertEqual(state(copy), state(self.root / path), path)


@needs_strace
class FailingClose(ZarnTestCase):

    FILES = {"src/f%d" % i: b"file %d" % i for i in range(6)}
    FILES["src/big"] = bytes(range(256)) * (12 << 10)  # 3 MiB: copied without a name

    def run_traced(self, jobs, *options):
        args = ["-f", "-qq", "-y", *options, str(self.exe), "src", "dst/", "-C"]
        return TARGET.run(STRACE, args, self.root, env={"ZARNCOPY_JOBS": str(jobs)})

    def check(self, result, failed, before):
        reports, copied, errors = parse_output(result.stdout, result.stderr)
        self.assertEqual((result.returncode, copied, errors), (1, len(self.FILES) - 1, 1), result)
        self.assertEqual(reports[0].source, b"src/" + failed, result)
        self.assertIn(b"Input/output error", reports[0].block, result)
        if before is None:
            self.assertFalse((self.root / "dst" / failed.decode()).exists(), "a copy whose close failed stayed")
        else:
            self.assertEqual((self.root / "dst" / failed.decode()).read_bytes(), before, "the old copy was lost")
        expected = {p[4:] for p in self.FILES} - ({failed.decode()} if before is None else set())
        self.assertEqual(sorted(os.listdir(self.root / "dst")), sorted(expected))

    def test_own_name(self):
        # Small new files are closed under their own name: strace picks that
        # name's close, in the pass and in the workers.
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                self.remove("src", "dst")
                self.make(self.FILES)
                result = self.run_traced(jobs, "-o", os.devnull, "-P", str(self.root / "dst/f4"), "-e",
                                         "trace=close", "-e", "inject=close:error=EIO")
                self.check(result, b"f4", None)

    def test_nameless(self):
        # A copy without a name is checked by closing a duplicate before it
        # gets its name; that close has no name to pick it by, so it is
        # found by its place among the closes of one run, with one thread.
        for name, old in ((b"big", None), (b"f4", b"the old copy")):
            with self.subTest(name=name):
                self.remove("src", "dst")
                self.make(self.FILES)
                if old is not None:
                    self.make({"dst/f4": old})
                    os.utime(self.root / "dst/f4", ns=(0, 0))
                trace = self.root / "closes.txt"
                listed = self.run_traced(1, "-o", str(trace), "-e", "trace=close,linkat,renameat,renameat2")
                self.assertEqual(listed.returncode, 0, listed)
                # The duplicate's close: the last close of a file without a
                # name before that file gets the name.
                deleted = re.compile(r"close\(\d+<%s/#\d+>\(deleted\)" % re.escape(str(self.root / "dst")))
                closes, flush = 0, None
                for line in trace.read_text().splitlines():
                    if "close(" in line:
                        closes += 1
                        if deleted.search(line):
                            flush = closes
                    elif '"%s"' % name.decode() in line:
                        break
                self.assertIsNotNone(flush, "no close of a copy without a name before it was named")
                self.remove("dst")
                if old is not None:
                    self.make({"dst/f4": old})
                    os.utime(self.root / "dst/f4", ns=(0, 0))
                result = self.run_traced(1, "-o", os.devnull, "-e", "trace=close", "-e",
                                         "inject=close:error=EIO:when=%d" % flush)
                self.check(result, name, old)


class TwoRunsIntoOneDestination(ZarnTestCase):

    def test_both_copy_everything(self):
        self.make({"src/d%02d/f%03d" % (d, f): b"x" * (f * 37 % 3000) for d in range(30) for f in range(100)})
        for round in range(3):
            with self.subTest(round=round):
                self.remove("dst")
                runs = [TARGET.start(self.exe, ["src", "dst/", "-S", "-C"], self.root, env={"ZARNCOPY_JOBS": "8"})
                        for _ in range(2)]
                for running in runs:
                    self.addCleanup(running.stop)
                for running in runs:
                    result = running.wait()
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, b"3000 files copied; 0 errors.\n", b""), result)
                for d in range(30):
                    names = sorted(os.listdir(self.root / ("dst/d%02d" % d)))
                    self.assertEqual(names, ["f%03d" % f for f in range(100)])


if __name__ == "__main__":
    unittest.main()
