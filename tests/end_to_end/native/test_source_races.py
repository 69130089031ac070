"""Another process swaps source names while runs go on: two names exchanged
in a loop (renameat2 with RENAME_EXCHANGE, which needs no privilege), a
small file against a large one, a device node or a FIFO. And sources whose
listings give other numbers than their open files tell (FUSE, a union of
file systems, a file mounted over a name), whose files are all copied.

Whatever the moment of each swap, every run ends, and every file it counts
as copied is one real source file whole: its contents, mode and time all of
that one file, never the bytes of one under another's mode and time, never
a device's bytes. What a name holds when it is opened is what is copied, so
both names may hold one file. Anything else stands in a report that says
why: a special file listed as such, one that is no longer a regular file,
or a file that changed as it was read (a rename moves its change time);
nothing lands outside the destination and the source stays as it was (its
names swapped, nothing more).
"""

import contextlib
import errno
import mmap
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, parse_output, target

TARGET = target(POSIX)

# Runs for each row, half of them with one copy at a time and half with
# workers side by side.
RUNS = 60

SWAPPER = r"""
import ctypes, mmap, os, sys
libc = ctypes.CDLL(None, use_errno=True)
exchange = libc.renameat2
first, second = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
# The number of exchanges so far, where the test reads it.
with open(sys.argv[3], "r+b") as counter_file:
    shared = mmap.mmap(counter_file.fileno(), 8)
count = ctypes.c_uint64.from_buffer(shared)
if exchange(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0:
    sys.exit(ctypes.get_errno())
print("swapping", flush=True)
while exchange(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) == 0:
    count.value += 1
sys.exit(ctypes.get_errno())
"""

# What a report of a swapped name may say.
REASONS = (b"no longer the special file listed", b"no longer a regular file", b"file changed as we read it")

SMALL = bytes(range(1, 101))  # 100 bytes, none of them zero
LARGE = bytes((i * 7 + 3) % 251 + 1 for i in range(1 << 20))


def file_state(path):
    """(contents, permission bits, modification time) of a regular file."""
    info = os.lstat(path)
    with open(path, "rb") as f:
        return f.read(), stat.S_IMODE(info.st_mode), info.st_mtime_ns


def make_fifo(path):
    os.mkfifo(path, 0o644)


def make_zero_device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o644, os.makedev(1, 5))  # as /dev/zero
    except PermissionError:
        raise unittest.SkipTest("making a device node needs the privilege to (CAP_MKNOD)")


class SwappedSources(ZarnTestCase):

    # (label, how to make the second name, or its contents when a file)
    ROWS = [
        ("a 100-byte file and a 1 MB file", LARGE),
        ("a file and a FIFO", make_fifo),
        ("a file and a character device like /dev/zero", make_zero_device),
    ]

    def make_source(self, other):
        """src with files around the two names that are swapped, each file
        with its own mode and time; returns what the source's regular files
        hold, by state, and the names of the rest."""
        self.remove("src", "dst")
        files = {"src/f%02d" % i: b"filler %d" % i for i in range(12)}
        files["src/small"] = SMALL
        if isinstance(other, bytes):
            files["src/other"] = other
        self.make(files)
        if not isinstance(other, bytes):
            other(self.root / "src/other")
        for number, name in enumerate(sorted(os.listdir(self.root / "src"))):
            path = self.root / "src" / name
            if stat.S_ISREG(os.lstat(path).st_mode):
                os.chmod(path, 0o600 + number % 2 * 0o44 + number % 3 * 0o100)
                when = (1_000_000_000 + 86_400 * 400 * number) * 1_000_000_000 + 123_456_789
                os.utime(path, ns=(when, when))
        return self.source_state()

    def source_state(self):
        """Each regular file's state, and the kind of everything else."""
        files, others = [], []
        for name in sorted(os.listdir(self.root / "src")):
            path = self.root / "src" / name
            mode = os.lstat(path).st_mode
            if stat.S_ISREG(mode):
                files.append(file_state(path))
            else:
                others.append(stat.S_IFMT(mode))
        return sorted(files), sorted(others)

    def start_swapper(self):
        """Starts exchanging the two names; returns the process and a
        function that tells how many exchanges it has made."""
        counter_file = tempfile.TemporaryFile()
        self.addCleanup(counter_file.close)
        counter_file.write(bytes(8))
        counter_file.flush()
        shared = mmap.mmap(counter_file.fileno(), 8)
        self.addCleanup(shared.close)
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, "src/small", "src/other",
                                    "/proc/self/fd/%d" % counter_file.fileno()], cwd=self.root,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=[counter_file.fileno()])
        self.addCleanup(lambda: swapper.poll() is not None or (swapper.kill(), swapper.wait()))
        line = swapper.stdout.readline()
        if line != b"swapping\n":
            code = swapper.wait()
            if code in (errno.EINVAL, errno.ENOSYS):
                self.skipTest("this file system cannot exchange two names (%s)" % os.strerror(code))
            self.fail("the swapper did not start: %r %r" % (code, swapper.stderr.read()))
        return swapper, lambda: struct.unpack("=Q", shared[:8])[0]

    def check_run(self, result, originals, specials):
        """One run: ended, and each file counted is one whole source file."""
        self.assertIn(result.returncode, (0, 1), result)
        reports, copied, errors = parse_output(result.stdout, result.stderr)
        self.assertEqual(len(reports), errors, result)
        for report in reports:
            self.assertIn(report.source, (b"src/small", b"src/other"), result)
            self.assertTrue(any(reason in report.block for reason in REASONS), result)
        arrived = {}
        made = 0
        for directory, directories, names in os.walk(self.root / "dst"):
            for name in names:
                path = os.path.join(directory, name)
                mode = os.lstat(path).st_mode
                if stat.S_IFMT(mode) in specials:
                    # A special file listed as such, made anew, never read.
                    made += 1
                    continue
                self.assertTrue(stat.S_ISREG(mode), "%s is no regular file" % path)
                arrived[os.path.relpath(path, self.root / "dst")] = file_state(path)
        self.assertEqual(copied, len(arrived) + made, result)
        for name, state in arrived.items():
            if state not in originals:
                self.fail("dst/%s is no source file whole: %d bytes beginning %r, mode %o, time %d"
                          % (name, len(state[0]), state[0][:8], state[1], state[2]))
        failed = {os.path.basename(report.source).decode() for report in reports}
        self.assertEqual(len(set(arrived) | failed) + made, len(os.listdir(self.root / "src")), result)
        return copied

    def test_names_swapped_during_runs(self):
        for label, other in self.ROWS:
            with self.subTest(label):
                before = self.make_source(other)  # a row that cannot be made skips alone
                originals = before[0]
                swapper, swaps = self.start_swapper()
                overlapped = 0
                for run in range(RUNS):
                    self.remove("dst")
                    env = {"ZARNCOPY_JOBS": "1" if run % 2 else "8"}
                    running = TARGET.start(self.exe, ["src", "dst/", "-C"], self.root, env=env)
                    self.addCleanup(running.stop)
                    # An exchange counted after the run started and before
                    # it was seen to end overlapped it.
                    start = swaps()
                    while swaps() == start and not running.finished():
                        time.sleep(0)
                    overlapped += swaps() > start and not running.finished()
                    self.check_run(running.wait(), originals, before[1])
                # Runs that no exchange overlapped would test nothing.
                self.assertGreaterEqual(overlapped, RUNS // 4, "runs that saw the names exchanged while they went on")
                if swapper.poll() is not None:
                    self.fail("the swapper stopped: %r" % swapper.stderr.read())
                swapper.kill()
                swapper.wait()
                self.assertEqual(self.source_state(), before, "the source changed")
                self.assertEqual(sorted(os.listdir(self.root)), ["bin", "dst", "src"])



def run_quietly(*command):
    return subprocess.run(list(command), capture_output=True, text=True)


class OtherListingNumbers(ZarnTestCase):
    """Where a listing's inode numbers are not those the open files tell,
    the files are still copied, every one of them."""

    FILES = {"src/a": b"a" * 5000, "src/b": b"b", "src/sub/c": b"c" * 70000}

    def mount(self, undo, *command):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        mounted = run_quietly(*command)
        if mounted.returncode != 0:
            self.skipTest("cannot mount here (%s): %s" % (command[0], mounted.stderr.strip()))
        undo.callback(run_quietly, "umount", "-l", command[-1])

    def on_overlay(self, undo):
        # The lower layer on another file system than the upper one: its
        # files tell another device than their directories.
        for name in ("layers/lower", "layers/upper", "layers/work", "src"):
            (self.root / name).mkdir(parents=True)
        self.mount(undo, "mount", "-t", "tmpfs", "tmpfs", str(self.root / "layers/lower"))
        self.make({"layers/lower/" + path[4:]: data for path, data in self.FILES.items() if path != "src/b"})
        layers = "lowerdir=%s,upperdir=%s,workdir=%s" % tuple(self.root / "layers" / n for n in ("lower", "upper",
                                                                                                   "work"))
        self.mount(undo, "mount", "-t", "overlay", "overlay", "-o", layers, str(self.root / "src"))
        self.make({"src/b": self.FILES["src/b"]})  # in the upper layer

    def on_exfat(self, undo):
        # FUSE without numbers of its own lists every entry as the same one.
        for tool in ("mkfs.exfat", "losetup", "mount.exfat-fuse"):
            if shutil.which(tool) is None:
                self.skipTest("no %s here (scripts/install-deps installs it)" % tool)
        handle, image = tempfile.mkstemp(prefix="zarn-exfat-", suffix=".img")
        os.close(handle)
        undo.callback(os.unlink, image)
        os.truncate(image, 16 << 20)
        run_quietly("mkfs.exfat", image)
        if os.geteuid() != 0:
            self.skipTest("loop devices need root")
        loop = run_quietly("losetup", "-f", "--show", image)
        if loop.returncode != 0:
            self.skipTest("no loop device to be had: %s" % loop.stderr.strip())
        undo.callback(run_quietly, "losetup", "-d", loop.stdout.strip())
        (self.root / "src").mkdir()
        self.mount(undo, "mount.exfat-fuse", loop.stdout.strip(), str(self.root / "src"))
        self.make(self.FILES)

    def file_mounted_over_a_name(self, undo):
        self.make(self.FILES)
        self.make({"elsewhere": b"mounted over b"})
        self.mount(undo, "mount", "--bind", str(self.root / "elsewhere"), str(self.root / "src/b"))

    def test_every_file_is_copied(self):
        for label, arrange in [("a union of two file systems", self.on_overlay),
                               ("exFAT through FUSE", self.on_exfat),
                               ("a file mounted over a listed name", self.file_mounted_over_a_name)]:
            with self.subTest(label), contextlib.ExitStack() as undo:
                undo.callback(self.remove, "src", "dst", "layers", "elsewhere")
                arrange(undo)
                for jobs in ("1", "8"):
                    self.remove("dst")
                    result = TARGET.run(self.exe, ["src", "dst/", "-S", "-C"], self.root, env={"ZARNCOPY_JOBS": jobs})
                    self.assertRun(result, TARGET.summary(3, 0), 0)
                    for path in self.FILES:
                        self.assertEqual((self.root / "dst" / path[4:]).read_bytes(),
                                         (self.root / path).read_bytes(), path)


if __name__ == "__main__":
    unittest.main()
