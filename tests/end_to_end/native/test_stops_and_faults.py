"""A stop signal while the pass waits for the workers ends the run at the
files in hand, not after the rest of a worker's stretch; a processor fault
is reported and ends the run even where the program was in the middle of a
write that cannot go on.
"""

import fcntl
import os
import re
import signal
import termios
import time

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
        self.assertEqual((result.returncode, result.stderr), (128 + signal.SIGINT, b""), result)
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


class FaultWhileStuck(ZarnTestCase):

    def test_fault_in_a_run_stuck_writing_is_reported_and_ends_it(self):
        # A list of copies long enough to fill a pipe nobody reads: the run
        # blocks in the write of its output, with a line in hand. A fault
        # there must not wait on that output, nor on anything the write holds.
        names = ["a-file-with-a-name-long-enough-%04d" % i for i in range(2000)]
        self.make({"src/" + name: b"x" for name in names})
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        running = TARGET.start(TARGET.exe, ["src", "dst/", "-v"], self.root, stdout=writer)
        os.close(writer)
        self.addCleanup(running.stop)
        size = fcntl.fcntl(reader, 1032)  # F_GETPIPE_SZ

        def waiting():
            return int.from_bytes(fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4), "little")

        def stuck():
            before = waiting()
            if before < size - 1024:
                return False
            time.sleep(0.3)
            return waiting() == before

        wait_until(lambda: running.finished() or stuck(), RUN_TIMEOUT)
        self.assertFalse(running.finished(), "the run did not fill the pipe")
        running.process.send_signal(signal.SIGSEGV)
        result = running.wait(30)
        self.assertEqual(result.returncode, 1, result)
        # One line, with the C library's text for the signal.
        self.assertRegex(result.stderr, re.compile(
            rb"\Azarncopy: %s at address (0x[0-9a-f]+|\(nil\))\n\Z" % re.escape(signal.strsignal(signal.SIGSEGV).encode())))


if __name__ == "__main__":
    import unittest
    unittest.main()
