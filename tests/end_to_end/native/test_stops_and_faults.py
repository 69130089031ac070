"""A stop signal while the pass waits for the workers ends the run at the
files in hand, not after the rest of a worker's stretch, and a worker's file
past the pass at its next step; a processor fault is reported and ends the
run even where the program was in the middle of a write that cannot go on,
or two threads faulted at once; the directories made get their mode and
times at the end only where they still stand, and a failure there is
reported.
"""

import ctypes
import fcntl
import os
import platform
import re
import signal
import stat
import subprocess
import threading
import time
import unittest

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, parse_output, target, wait_until

TARGET = target(POSIX)


def io_of(pid):
    """What /proc/PID/io says, as {field: number}."""
    with open("/proc/%d/io" % pid) as io:
        return {name: int(value) for name, value in (line.split(": ") for line in io.read().splitlines())}


def wait_for_exit(running):
    """Waits for the run to end without reaping it, and gives what its
    /proc/PID/io said then."""
    os.waitid(os.P_PID, running.process.pid, os.WEXITED | os.WNOWAIT)
    return io_of(running.process.pid)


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
        # Read before the signal: what the workers did ahead of the pass
        # until then is theirs to do, and is undone; what counts is what
        # the run reads after it.
        before = io_of(running.process.pid)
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
        # After the signal, the files in hand: the pass's, each worker's,
        # and the one the signal may have found the pass starting; never a
        # stretch more. A call in flight when /proc was read counts on
        # return, so each reader may show one file more. Beside the files,
        # the process reads /proc (a sanitizer's runtime reads its maps):
        # far less than a file.
        in_hand = (self.WORKERS + 2) + (self.WORKERS + 1)
        after = io["rchar"] - before["rchar"]
        self.assertLessEqual(after, in_hand * self.SIZE + (1 << 20),
                             "%d files' worth read after the signal, %d copied" % (after // self.SIZE, copied))


def full_pipe():
    """A pipe of one page, full: a write to it blocks until it is read."""
    reader, writer = os.pipe()
    fcntl.fcntl(writer, 1031, 4096)  # F_SETPIPE_SZ
    os.set_blocking(writer, False)
    try:
        while True:
            os.write(writer, b"#" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(writer, True)
    return reader, writer


def start_held_at_output(case, args, env):
    """Starts the native build with its standard output a pipe that is full
    already, so that the pass blocks in its first write there (a line of -v
    longer than the output's buffer) until the pipe is drained. Returns the
    run and a function that starts draining the pipe, and gives the thread
    that does and what it read, once it is done."""
    reader, writer = full_pipe()
    running = TARGET.start(TARGET.exe, args, case.root, env=env, stdout=writer)
    os.close(writer)
    case.addCleanup(running.stop)
    drained = []

    def drain():
        with os.fdopen(reader, "rb") as pipe:
            drained.append(pipe.read())

    def let_go():
        thread = threading.Thread(target=drain)
        thread.start()
        return thread, drained

    return running, let_go


def tgkill(pid, tid, number):
    """Sends a signal to one thread of another process."""
    numbers = {"x86_64": 234, "aarch64": 131}
    if platform.machine() not in numbers:
        raise unittest.SkipTest("no tgkill number known for %s" % platform.machine())
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(numbers[platform.machine()], pid, tid, number) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


# Long enough that one line of -v fills the output's buffer.
LONG = "x" * 100


class StopWhileAWorkerCopiesALargeFile(ZarnTestCase):
    SIZE = 128 << 20

    def test_the_file_past_the_pass_ends_at_the_next_step(self):
        # The pass blocks after its first file, in the line it writes for
        # it; a worker copies the large file past it meanwhile. A stop then
        # ends the run at the pass's entry, so that file would be undone:
        # the worker gives it up instead of reading it to its end.
        small = ["small-%02d-%s" % (i, LONG) for i in range(8)]
        self.make({"src/" + name: b"s" for name in small})
        self.make({"src/large-" + LONG: b""})
        with open(self.root / "src" / ("large-" + LONG), "wb") as large:
            block = bytes(range(256)) * 4096
            for _ in range(self.SIZE // len(block)):
                large.write(block)
        if os.listdir(self.root / "src")[0].startswith("large-"):
            self.skipTest("the large file is the pass's own here")
        running, let_go = start_held_at_output(self, ["src", "dst/", "-v"], {"ZARNCOPY_JOBS": "2"})

        def read_so_far():
            with open("/proc/%d/io" % running.process.pid) as io:
                return int(io.read().split("rchar: ")[1].split()[0])

        wait_until(lambda: running.finished() or read_so_far() >= 4 << 20, RUN_TIMEOUT, interval=0)
        at_signal = read_so_far()
        if at_signal >= self.SIZE // 4:
            self.skipTest("the worker was too far on when the signal came")
        # To the workers: the sanitizers' runtime holds a signal that lands
        # in the pass's blocked write until that write returns.
        pid = running.process.pid
        for tid in os.listdir("/proc/%d/task" % pid):
            if int(tid) != pid:
                tgkill(pid, int(tid), signal.SIGINT)

        def still():
            before = read_so_far()
            time.sleep(0.3)
            return read_so_far() == before

        # The pass is held still: the worker must see the stop by itself.
        wait_until(lambda: running.finished() or still(), RUN_TIMEOUT)
        thread, _ = let_go()
        io = wait_for_exit(running)
        result = running.wait()
        thread.join()
        self.assertEqual(result.returncode, 128 + signal.SIGINT, result)
        self.assertFalse((self.root / "dst" / ("large-" + LONG)).exists())
        self.assertLess(io["rchar"], self.SIZE // 2,
                        "%d MiB read for a stop that came after %d MiB" % (io["rchar"] >> 20, at_signal >> 20))


class DirectoryChangedBeforeTheEnd(ZarnTestCase):

    def test_a_directory_swapped_in_keeps_its_mode_and_is_reported(self):
        # The run made dst/sub and wrote into it; before its end, another
        # directory takes that name. The end gives the made directories
        # their source's mode and times: not this one, which is reported.
        name = "sub/" + LONG
        self.make({"src/" + name: b"x"})
        os.chmod(self.root / "src/sub", 0o705)
        running, let_go = start_held_at_output(self, ["src", "dst/", "-S", "-v"], {"ZARNCOPY_JOBS": "1"})
        # Its file copied, the pass cannot go past the line it writes for it.
        wait_until(lambda: running.finished() or (self.root / "dst" / name).exists(), RUN_TIMEOUT, interval=0)
        os.rename(self.root / "dst/sub", self.root / "dst/made")
        os.mkdir(self.root / "dst/sub")
        os.chmod(self.root / "dst/sub", 0o750)
        swapped = os.stat(self.root / "dst/sub")
        thread, drained = let_go()
        result = running.wait()
        thread.join()
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(drained[0].splitlines()[-1], b"1 files copied; 1 errors.", result)
        reports, _, _ = parse_output(b"0 files copied; 1 errors.\n", result.stderr)
        self.assertEqual([(r.source, r.destination) for r in reports], [(b"src/sub/", b"dst/sub/")], result)
        self.assertIn(os.strerror(17).encode(), result.stderr)
        standing = os.stat(self.root / "dst/sub")
        self.assertEqual((stat.S_IMODE(standing.st_mode), standing.st_mtime_ns), (0o750, swapped.st_mtime_ns))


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

    def test_two_threads_faulting_at_once_give_one_report(self):
        # Both faults wait while the process is stopped and land together
        # when it goes on. The first thread to take its fault blocks in the
        # write of its report (standard error is a full pipe too): the other
        # must wait for that report, not end the process by the signal.
        if os.environ.get("ZARN_SANITIZED") == "1":
            self.skipTest("the sanitizers' runtime holds a signal sent to a thread blocked in a write")
        self.make({"src/f%d-%s" % (i, LONG): b"x" for i in range(64)})
        pipes = [full_pipe() for _ in range(2)]
        process = subprocess.Popen([str(TARGET.exe), "src", "dst/", "-v"], cwd=self.root,
                                   env={**os.environ, "ZARNCOPY_JOBS": "2"}, stdin=subprocess.DEVNULL,
                                   stdout=pipes[0][1], stderr=pipes[1][1])
        self.addCleanup(lambda: process.poll() is not None or (process.kill(), process.wait()))
        for _, writer in pipes:
            os.close(writer)
        pid = process.pid
        wait_until(lambda: process.poll() is not None or len(os.listdir("/proc/%d/task" % pid)) >= 2, RUN_TIMEOUT)
        threads = sorted(int(tid) for tid in os.listdir("/proc/%d/task" % pid))
        if len(threads) < 2:
            self.skipTest("the run has no worker threads here")
        os.kill(pid, signal.SIGSTOP)
        wait_until(lambda: open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "T", RUN_TIMEOUT)
        for tid in threads[:2]:
            tgkill(pid, tid, signal.SIGSEGV)
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.5)
        drained = [[], []]

        def drain(reader, into):
            with os.fdopen(reader, "rb") as pipe:
                into.append(pipe.read())

        readers = [threading.Thread(target=drain, args=(r, into)) for (r, _), into in zip(pipes, drained)]
        for reader in readers:
            reader.start()
        returncode = process.wait(30)
        for reader in readers:
            reader.join()
        stderr = drained[1][0].lstrip(b"#")
        self.assertEqual(returncode, 1, stderr)
        self.assertRegex(stderr, re.compile(
            rb"\Azarncopy: %s at address (0x[0-9a-f]+|\(nil\))\n\Z" % re.escape(signal.strsignal(signal.SIGSEGV).encode())))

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
    unittest.main()
