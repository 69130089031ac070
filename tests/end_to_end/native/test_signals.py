"""A run asked to end by SIGINT, SIGTERM or SIGHUP ends at the next entry:
the file in hand is finished or left as it was, no temporary name stays, the
summary counts exactly the files that arrived, and the exit code is 128 plus
the signal's number.
"""

import os
import re
import signal
import subprocess
import time

from harness import POSIX, RUN_TIMEOUT, Running, ZarnTestCase, parse_output, stop_report, target, wait_until

TARGET = target(POSIX)

DIRECTORIES = 40
FILES_EACH = 100


def pending(pid, number):
    """Whether signal number is still waiting to be delivered to process pid
    or one of its threads (a repeat sent before that merges with it)."""
    bit = 1 << (number - 1)
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except (FileNotFoundError, ProcessLookupError):
        return False  # the process has ended
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                for line in status:
                    if line.startswith(("SigPnd:", "ShdPnd:")) and int(line.split()[1], 16) & bit:
                        return True
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread, or the whole process, is ending: it took the signal
    return False


def handlers_stand(pid, numbers):
    """Whether process pid has its own handlers for every signal of numbers."""
    try:
        with open("/proc/%d/status" % pid) as status:
            caught = re.search(r"^SigCgt:\s*([0-9a-f]+)$", status.read(), re.M)
    except (FileNotFoundError, ProcessLookupError):
        return False
    return caught is not None and all(int(caught.group(1), 16) >> (number - 1) & 1 for number in numbers)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def send_twice(process, number):
    """The signal, and once it has been taken, the same signal again at once:
    what timeout and a process-group kill do when the first lands quickly."""
    process.send_signal(number)
    wait_until(lambda: not pending(process.pid, number), RUN_TIMEOUT)
    process.send_signal(number)


class StopSignals(ZarnTestCase):

    def wait_for_handlers(self, process, numbers=STOP_SIGNALS):
        """Waits until a fresh run has its stop handlers: a signal before
        that ends any program, at once and without a summary."""
        self.assertTrue(wait_until(lambda: process.poll() is not None or handlers_stand(process.pid, numbers),
                                   RUN_TIMEOUT), "no handlers within %d s" % RUN_TIMEOUT)
        self.assertIsNone(process.poll(), "the run ended before its handlers stood")

    def make_replacement_run(self):
        """A source, and a destination holding every file with older
        contents, so that each copy replaces a file through a temporary name
        (where the file system has no nameless files) or a rename."""
        self.remove("src", "dst")
        self.names = ["d%02d/f%03d" % (d, f) for d in range(DIRECTORIES) for f in range(FILES_EACH)]
        self.make({"src/" + name: b"new contents of " + name.encode() for name in self.names})
        self.make({"dst/" + name: b"old " + name.encode() for name in self.names})
        return {d: os.stat(self.root / "dst" / ("d%02d" % d)).st_mtime_ns for d in range(DIRECTORIES)}

    def test_signal_ends_the_run_at_an_entry_boundary(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                before = self.make_replacement_run()
                running = TARGET.start(TARGET.exe, ["src", "dst/", "-S", "-C"], self.root)
                self.addCleanup(running.stop)
                # Once a first directory has changed, the pass is under way.
                wait_until(lambda: running.finished() or any(
                    os.stat(self.root / "dst" / ("d%02d" % d)).st_mtime_ns != mtime for d, mtime in before.items()),
                    RUN_TIMEOUT)
                self.wait_for_handlers(running.process)
                send_twice(running.process, number)
                result = running.wait()
                if result.returncode == 0:
                    self.skipTest("the run ended before the signal came")
                self.assertStopped(result, number, DIRECTORIES + len(self.names))
                reports, copied, errors = parse_output(result.stdout, result.stderr)
                self.assertEqual((reports, errors), ([], 0), result)

                arrived = [name for name in self.names
                           if (self.root / "dst" / name).read_bytes() == b"new contents of " + name.encode()]
                untouched = [name for name in self.names
                             if (self.root / "dst" / name).read_bytes() == b"old " + name.encode()]
                self.assertEqual(len(arrived) + len(untouched), len(self.names), "a file neither old nor new")
                self.assertEqual(copied, len(arrived), "files counted against files that arrived")
                self.assertLess(copied, len(self.names), "the signal did not end the run early")
                leftovers = [name for _, _, names in os.walk(self.root / "dst") for name in names
                             if name.startswith(".zarncopy-")]
                self.assertEqual(leftovers, [])

    def test_a_stop_under_timeout_is_one_request(self):
        # timeout sends its signal to the program and then to the whole
        # process group: two deliveries within microseconds, which must end
        # the run as one request does, at any point of a replacing run. Sent
        # here as timeout sends them, each a given delay after the handlers
        # stand, so that no delay falls before them however slow the start;
        # the second once the first is taken, so that the two are never
        # merged into one while the first waits.
        for number in (signal.SIGINT, signal.SIGTERM):
            for delay in [0.03 * step for step in range(7)]:
                with self.subTest(signal=number.name, delay="%.2f" % delay):
                    self.make_replacement_run()
                    running = Running([str(TARGET.exe), "src", "dst/", "-S", "-C"], self.root,
                                      start_new_session=True)
                    self.addCleanup(running.stop)
                    self.wait_for_handlers(running.process)
                    time.sleep(delay)
                    first = time.monotonic()
                    os.kill(running.process.pid, number)
                    wait_until(lambda: not pending(running.process.pid, number), RUN_TIMEOUT)
                    os.killpg(running.process.pid, number)
                    span = time.monotonic() - first
                    result = running.wait()
                    if result.returncode == -number and span >= 0.9:
                        self.skipTest("the second signal came %.2f s after the first: a later request" % span)
                    leftovers = [name for _, _, names in os.walk(self.root / "dst") for name in names
                                 if name.startswith(".zarncopy-")]
                    self.assertEqual(leftovers, [], result)
                    self.assertIn(result.returncode, (0, 128 + number), result)
                    if result.returncode != 0:
                        self.assertIsNotNone(stop_report(result.stderr), result)
                    reports, copied, errors = parse_output(result.stdout, result.stderr)
                    self.assertEqual((reports, errors), ([], 0), result)
                    arrived = sum((self.root / "dst" / name).read_bytes() == b"new contents of " + name.encode()
                                  for name in self.names)
                    self.assertEqual(copied, arrived, result)

    def test_signal_ignored_by_the_caller_stays_ignored(self):
        # A background job of a shell starts with SIGINT ignored; the run
        # must not take it up again. SIGINT is sent once the handlers of the
        # other stop signals stand, when it would be caught if taken up.
        self.make_replacement_run()
        running = TARGET.start(TARGET.exe, ["src", "dst/", "-S"], self.root,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        self.addCleanup(running.stop)
        self.wait_for_handlers(running.process, (signal.SIGTERM, signal.SIGHUP))
        self.assertFalse(handlers_stand(running.process.pid, (signal.SIGINT,)), "SIGINT taken up again")
        running.process.send_signal(signal.SIGINT)
        result = running.wait()
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(parse_output(result.stdout, result.stderr)[1], len(self.names))

    def test_a_later_repeat_ends_a_run_stuck_writing(self):
        # ThreadSanitizer runs a handler only once the call it interrupted
        # returns, and a write to a full pipe nobody reads never returns.
        linked = subprocess.run(["ldd", str(TARGET.exe)], capture_output=True).stdout
        if b"libtsan" in linked:
            self.skipTest("under ThreadSanitizer a signal to a blocked write waits for the write to return")
        # Blocked in its write, the run can only be asked to stop. Repeats
        # that come together are the same request and change nothing: four
        # signals, each taken before the next, all within the second after
        # the first. On a machine too loaded to deliver them so, the run is
        # tried again.
        for attempt in range(5):
            running, waiting = self.start_stuck_writing()
            self.wait_for_handlers(running.process)
            first = time.monotonic()
            send_twice(running.process, signal.SIGTERM)
            send_twice(running.process, signal.SIGTERM)
            wait_until(lambda: not pending(running.process.pid, signal.SIGTERM), RUN_TIMEOUT)
            span = time.monotonic() - first
            # A margin for the handler that reads its clock just after the
            # signal stopped waiting.
            if span < 0.9:
                break
            running.stop()
        else:
            self.skipTest("four signals took %.2f s to be taken, more than the second they must fall within" % span)
        try:
            code = running.process.wait(1.3)
            self.fail("a run stuck writing ended on a signal sent at once: %r, %d bytes waiting" % (code, waiting()))
        except subprocess.TimeoutExpired:
            pass
        # One a second or more after the first forces the end.
        running.process.send_signal(signal.SIGTERM)
        self.assertEqual(running.process.wait(RUN_TIMEOUT), -signal.SIGTERM)
