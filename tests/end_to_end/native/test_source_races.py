"""Another process swaps source names while runs go on: two names exchanged
in a loop (renameat2 with RENAME_EXCHANGE, which needs no privilege), a
small file against a large one, a device node or a FIFO.

Whatever the moment of each swap, every run ends, and every file it counts
as copied is one real source file whole: its contents, mode and time all of
that one file, never the bytes of one under another's mode and time, never
a device's bytes. Anything else stands in a report, with "Operation not
supported" for what is no regular file; nothing lands outside the
destination and the source stays as it was (its names swapped, nothing
more).
"""

import errno
import os
import stat
import subprocess
import sys
import unittest

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, parse_output, target

TARGET = target(POSIX)

# Runs for each row, half of them with one copy at a time and half with
# workers side by side.
RUNS = 60

SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
exchange = libc.renameat2
first, second = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if exchange(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0:
    sys.exit(ctypes.get_errno())
print("swapping", flush=True)
while exchange(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) == 0:
    pass
sys.exit(ctypes.get_errno())
"""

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
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, "src/small", "src/other"], cwd=self.root,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: swapper.poll() is not None or (swapper.kill(), swapper.wait()))
        line = swapper.stdout.readline()
        if line != b"swapping\n":
            code = swapper.wait()
            if code in (errno.EINVAL, errno.ENOSYS):
                self.skipTest("this file system cannot exchange two names (%s)" % os.strerror(code))
            self.fail("the swapper did not start: %r %r" % (code, swapper.stderr.read()))
        return swapper

    def check_run(self, result, originals):
        """One run: ended, and each file counted is one whole source file."""
        self.assertIn(result.returncode, (0, 1), result)
        self.assertEqual(result.stderr, b"", result)
        reports, copied, errors = parse_output(result.stdout)
        self.assertEqual(len(reports), errors, result)
        for report in reports:
            self.assertIn(report.source, (b"src/small", b"src/other"), result)
            self.assertIn(b"Operation not supported", report.block, result)
        arrived = {}
        for directory, directories, names in os.walk(self.root / "dst"):
            for name in names:
                path = os.path.join(directory, name)
                self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode), "%s is no regular file" % path)
                arrived[os.path.relpath(path, self.root / "dst")] = file_state(path)
        self.assertEqual(copied, len(arrived), result)
        for name, state in arrived.items():
            if state not in originals:
                self.fail("dst/%s is no source file whole: %d bytes beginning %r, mode %o, time %d"
                          % (name, len(state[0]), state[0][:8], state[1], state[2]))
        failed = {os.path.basename(report.source).decode() for report in reports}
        self.assertEqual(set(arrived) | failed, set(os.listdir(self.root / "src")), result)
        return copied

    def test_names_swapped_during_runs(self):
        for label, other in self.ROWS:
            with self.subTest(label):
                before = self.make_source(other)  # a row that cannot be made skips alone
                originals = before[0]
                swapper = self.start_swapper()
                for run in range(RUNS):
                    self.remove("dst")
                    env = {"ZARNCOPY_JOBS": "1" if run % 2 else "8"}
                    result = TARGET.run(self.exe, ["src", "dst/", "-C"], self.root, env=env, timeout=RUN_TIMEOUT)
                    self.check_run(result, originals)
                if swapper.poll() is not None:
                    self.fail("the swapper stopped: %r" % swapper.stderr.read())
                swapper.kill()
                swapper.wait()
                self.assertEqual(self.source_state(), before, "the source changed")
                self.assertEqual(sorted(os.listdir(self.root)), ["bin", "dst", "src"])


if __name__ == "__main__":
    unittest.main()
