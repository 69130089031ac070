"""Fixture trees: a fresh temporary directory with a copy of the program,
and the test cases that make them."""

import fcntl
import os
import shutil
import tempfile
import termios
import time
import unittest
from pathlib import Path

from .output import parse_output, stop_report
from .processes import RUN_TIMEOUT, unprivileged_ids, wait_until
from .snapshots import snapshot, tree_of
from .targets import target


def give_tree(root):
    """Hands a whole fixture to the unprivileged user (links themselves, not
    what they point to)."""
    uid, gid = unprivileged_ids()
    os.chown(root, uid, gid)
    for directory, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.chown(os.path.join(directory, name), uid, gid, follow_symlinks=False)


class Fixture:
    """A fresh directory with a copy of the program in bin/, so that files
    sent to the executable's directory stay inside it."""

    def __init__(self, target, files=None):
        self.target = target
        self._tmp = tempfile.TemporaryDirectory(prefix="zarn-e2e-")
        self.root = Path(self._tmp.name)
        self.bin = self.root / "bin"
        self.bin.mkdir()
        self.exe = target.install(self.bin)
        self.exe_key = "bin/" + target.exe_name
        self.make(files or {})

    def make(self, files, base=None):
        """Creates files ({relative path, as text or bytes: bytes}); a value
        of None makes an empty directory."""
        base = Path(base) if base else self.root
        for path, content in files.items():
            where = base / os.fsdecode(path)
            if content is None:
                where.mkdir(parents=True, exist_ok=True)
            else:
                where.parent.mkdir(parents=True, exist_ok=True)
                where.write_bytes(content)

    def link(self, path, text, mtime_ns=None):
        (self.root / path).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(text, self.root / path)
        if mtime_ns is not None:
            # An old time, so that a kept time cannot be the time of the copy.
            os.utime(self.root / path, ns=(mtime_ns, mtime_ns), follow_symlinks=False)

    def remove(self, *paths):
        """Removes what an earlier case of a table left, if anything."""
        for path in paths:
            where = self.root / path
            if where.is_dir() and not where.is_symlink():
                shutil.rmtree(where)
            elif where.exists() or where.is_symlink():
                where.unlink()

    def clear_bin(self):
        for entry in self.bin.iterdir():
            if entry.name != self.target.exe_name:
                self.remove(entry)

    def bin_tree(self):
        """What the runs left beside the program in its directory."""
        return snapshot(self.bin, skip={self.target.exe_name})

    def tree(self):
        """Everything in the fixture but the program itself."""
        return snapshot(self.root, skip={self.exe_key})

    def zarn(self, *args, cwd=None, env=None, exe=None, **kwargs):
        return self.target.run(exe or self.exe, list(args), cwd or self.root, env, **kwargs)

    def close(self):
        self._tmp.cleanup()


class FixtureCase(unittest.TestCase):
    """Fresh fixtures for a test, removed after it."""

    maxDiff = None

    def new_fixture(self, files=None):
        fixture = Fixture(target(), files)
        self.addCleanup(fixture.close)
        return fixture

    def assertRun(self, result, stdout, returncode, stderr=b""):
        self.assertEqual(result.stdout, stdout, result)
        self.assertEqual(result.stderr, stderr, result)
        self.assertEqual(result.returncode, returncode, result)

    def assertTree(self, root, files, ignore=()):
        actual = snapshot(root, skip=set(ignore))
        self.assertEqual(actual, tree_of(files))


class ZarnTestCase(FixtureCase):
    """One fixture per test, its parts at hand."""

    def setUp(self):
        self.target = target()
        fixture = self.fixture = self.new_fixture()
        self.root, self.bin, self.exe = fixture.root, fixture.bin, fixture.exe
        self.make, self.remove, self.zarn = fixture.make, fixture.remove, fixture.zarn
        self.clear_bin, self.bin_tree = fixture.clear_bin, fixture.bin_tree

    def assertStopped(self, result, number, listed):
        """A run that the signal number ended, with no failure: its exit
        code, and on standard error only the line that says so, naming the
        signal, the entries listed, and how far the pass got (at least as far
        as the files it counts as copied, short of the end)."""
        self.assertEqual(result.returncode, 128 + number, result)
        stop = stop_report(result.stderr)
        self.assertIsNotNone(stop, result)
        self.assertEqual(result.stderr.count(b"\n"), 1, result)
        name, done, said_listed = stop
        self.assertEqual((name, said_listed), (number.name, listed), result)
        copied = parse_output(result.stdout, result.stderr)[1]
        self.assertLessEqual(copied, done, result)
        self.assertLess(done, listed, result)

    def assertMissing(self, *paths):
        for path in paths:
            self.assertFalse((self.root / path).exists(), "%s should not exist" % path)

    def start_stuck_writing(self, env=None):
        """Starts the native build on a list of copies (-v) long enough to
        fill a pipe nobody reads, and waits until it blocks in the write of
        its output. Returns the run and a function that tells how many bytes
        wait in the pipe; the pipe's reading end is self.stuck_reader."""
        self.remove("src", "dst")
        names = ["a-file-with-a-name-long-enough-%04d" % i for i in range(2000)]
        self.make({"src/" + name: b"x" for name in names})
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.stuck_reader = reader
        running = self.target.start(self.target.exe, ["src", "dst/", "-v"], self.root, env=env, stdout=writer)
        os.close(writer)
        self.addCleanup(running.stop)
        size = fcntl.fcntl(reader, 1032)  # F_GETPIPE_SZ

        def waiting():
            return int.from_bytes(fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4), "little")

        def stuck():
            # The pass asleep in a write to the pipe, where the system tells;
            # else the pipe all but full and filling no further. A pipe holds
            # less than its size when its pages are filled by whole lines:
            # up to a line less in each of its 4 KiB pages.
            try:
                with open("/proc/%d/wchan" % running.process.pid) as wchan:
                    if "pipe_write" in wchan.read():
                        return True
            except OSError:
                pass
            before = waiting()
            if before < size - 4096:
                return False
            time.sleep(0.3)
            return waiting() == before

        wait_until(lambda: running.finished() or stuck(), RUN_TIMEOUT)
        self.assertFalse(running.finished(), "the run did not fill the pipe")
        return running, waiting
