"""A stop signal while the pass waits for the workers ends the run at the
files in hand, not after the rest of a worker's stretch; a processor fault
is reported and ends the run even where the program was in the middle of a
write that cannot go on.
"""

import os
import re
import signal
import stat

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, parse_output, target, wait_until

TARGET = target(POSIX)


def wait_for_exit(running):
    """Waits for the run to end without reaping it, and gives what its
    /proc/PID/io said then, as {field: number}."""
    os.waitid(os.P_PID, running.process.pid, os.WEXITED | os.WNOWAIT)
    with open("/proc/%d/io" % running.process.pid) as io:
        return {name: int(value) for name, value in (line.split(": ") for line in io.read().splitlines())}


class StopWhileWaiting(ZarnTestCase):
    FILES = 48
    SIZE = 8 << 20
    WORKERS = 2

    def test_stop_ends_at_the_files_in_hand(self):
        # One directory's files are one stretch for a worker, and the pass,
        # right behind it, waits for a whole run of them at once.
        names = ["f%02d" % i for i in range(self.FILES)]
        block = bytes(range(256)) * (self.SIZE // 256)
        self.make({"src/" + name: block for name in names})
        running = TARGET.start(TARGET.exe, ["src", "dst/"], self.root, env={"ZARNCOPY_JOBS": str(self.WORKERS)})
        self.addCleanup(running.stop)
        wait_until(lambda: running.finished() or (self.root / "dst").exists() and os.listdir(self.root / "dst"),
                   RUN_TIMEOUT)
        running.process.send_signal(signal.SIGINT)
        io = wait_for_exit(running)
        result = running.wait()
        if result.returncode == 0:
            self.skipTest("the run ended before the signal came")
        self.assertStopped(result, signal.SIGINT, self.FILES)
        reports, copied, errors = parse_output(result.stdout, result.stderr)
        self.assertEqual((reports, errors), ([], 0), result)
        arrived = sorted(os.listdir(self.root / "dst"))
        self.assertEqual(len(arrived), copied, result)
        for name in arrived:
            self.assertEqual((self.root / "dst" / name).read_bytes(), block, name)
        # The files in hand: the pass's, each worker's, and the one the
        # signal may have found the pass starting; never a stretch more.
        in_hand = copied + self.WORKERS + 2
        self.assertLessEqual(io["rchar"], in_hand * self.SIZE,
                             "%d files' worth read after %d copied" % (io["rchar"] // self.SIZE, copied))


class StopWhileWritingInPlace(ZarnTestCase):
    """New files are written under their own names: a caught stop while the
    pass and the workers each have one in hand (a signal, a failure without
    -C) finishes or removes each, so that no name is left without its
    permission bits, and every file standing is a whole copy."""
    DIRECTORIES = 8
    FILES_EACH = 40
    WORKERS = 4

    def make_tree(self, failing=None):
        self.remove("src", "dst")
        self.names = ["d%d/f%02d" % (d, f) for d in range(self.DIRECTORIES) for f in range(self.FILES_EACH)]
        self.make({"src/" + name: name.encode() * 30000 for name in self.names})
        for name in self.names[::5]:
            os.chmod(self.root / "src" / name, 0o640)
        if failing:
            os.unlink(self.root / "src" / failing)
            # A FIFO is made anew; a directory in its place fails it.
            os.mkfifo(self.root / "src" / failing)
            os.makedirs(self.root / "dst" / failing)

    def assertNothingPartial(self, result):
        standing = [name for name in self.names if (self.root / "dst" / name).is_file()]
        for name in standing:
            made, source = os.stat(self.root / "dst" / name), os.stat(self.root / "src" / name)
            self.assertNotEqual(stat.S_IMODE(made.st_mode), 0, "left in hand: %s" % name)
            self.assertEqual((stat.S_IMODE(made.st_mode), made.st_mtime_ns),
                             (stat.S_IMODE(source.st_mode), source.st_mtime_ns), name)
            self.assertEqual((self.root / "dst" / name).read_bytes(), name.encode() * 30000, name)
        _, copied, _ = parse_output(result.stdout, result.stderr)
        self.assertEqual(copied, len(standing), result)
        self.assertLess(copied, len(self.names), "the stop did not end the run early")

    def test_a_signal_while_workers_hold_files(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                self.make_tree()
                running = TARGET.start(TARGET.exe, ["src", "dst/", "-S"], self.root,
                                       env={"ZARNCOPY_JOBS": str(self.WORKERS)})
                self.addCleanup(running.stop)
                wait_until(lambda: running.finished() or len(list((self.root / "dst").glob("*/*"))) >= 20,
                           RUN_TIMEOUT, interval=0)
                running.process.send_signal(number)
                result = running.wait()
                if result.returncode == 0:
                    self.skipTest("the run ended before the signal came")
                self.assertStopped(result, number, self.DIRECTORIES + len(self.names))
                self.assertNothingPartial(result)

    def test_a_failure_without_continue_while_workers_hold_files(self):
        self.make_tree(failing="d2/f10")
        result = TARGET.run(TARGET.exe, ["src", "dst/", "-S"], self.root, env={"ZARNCOPY_JOBS": str(self.WORKERS)})
        self.assertEqual(result.returncode, 1, result)
        self.assertNothingPartial(result)
        # Nothing past the failure stays, whatever the workers did there.
        self.assertFalse((self.root / "dst/d3").exists())


class FaultWhileStuck(ZarnTestCase):

    def test_fault_in_a_run_stuck_writing_is_reported_and_ends_it(self):
        # Blocked in the write of its output, with a line in hand: a fault
        # there must not wait on that output, nor on anything the write holds.
        running, _ = self.start_stuck_writing()
        running.process.send_signal(signal.SIGSEGV)
        result = running.wait(30)
        self.assertEqual(result.returncode, 1, result)
        # One line, with the C library's text for the signal.
        self.assertRegex(result.stderr, re.compile(
            rb"\Azarncopy: %s at address (0x[0-9a-f]+|\(nil\))\n\Z" % re.escape(signal.strsignal(signal.SIGSEGV).encode())))


if __name__ == "__main__":
    import unittest
    unittest.main()
