"""The progress line: on a terminal (a pseudo-terminal here) it appears once
the run has gone on for more than a second, with the bytes of all listed
files and the time left, steps aside for each report on the same terminal
and is gone at the end; with standard error on a pipe, or with --quiet,
standard error gets the reports and not a byte more.

The run is kept going by its own standard output: its list of copies (-v)
goes to a pipe that the test leaves unread until it has seen what it waits
for, so that the pass blocks on it without any timing of the test's own.
"""

import errno
import os
import pty
import re
import select
import subprocess
import time
import unittest

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, target, wait_until

TARGET = target(POSIX)

FILES = 2000  # their list of copies is far more than a pipe holds
FIFOS = 3  # each made anew where a directory stands in its place: a report
LISTED = FILES + FIFOS
SIZE = 1000  # bytes of each file: 1.9 MiB in all
UNIT = rb"[0-9.]+ (?:B|KiB|MiB)"
LINE = re.compile(rb"(\d+) of %d entries, %s of (%s), %s/s, \d+:\d\d left" % (LISTED, UNIT, UNIT, UNIT))


def screen(data):
    """The lines a terminal shows after data: \\r goes back to the start of
    the line, later characters overwrite earlier ones."""
    lines, line, column = [], bytearray(), 0
    for byte in data:
        if byte == ord("\n"):
            lines.append(bytes(line))
            line, column = bytearray(), 0
        elif byte == ord("\r"):
            column = 0
        else:
            if column < len(line):
                line[column] = byte
            else:
                line.append(byte)
            column += 1
    return lines + [bytes(line)]


def read_available(fd, timeout):
    """What fd delivers within timeout seconds; b"" at its end."""
    chunks = []
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the last writer closed the terminal
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


class Progress(ZarnTestCase):
    def setUp(self):
        super().setUp()
        self.make({"src/a-file-with-a-longer-name-%04d" % i: b"x" * SIZE for i in range(FILES)})
        for i in range(FIFOS):
            os.mkfifo(self.root / "src" / ("pipe%d" % i))
        # The reports, in the order of the list.
        self.reports = b"".join(TARGET.report(errno.EISDIR, b"src/" + name, b"dst/" + name)
                                for name in os.listdir(os.fsencode(self.root / "src")) if name.startswith(b"pipe"))

    def start(self, stderr, *options):
        for i in range(FIFOS):
            os.makedirs(self.root / "dst" / ("pipe%d" % i), exist_ok=True)
        process = subprocess.Popen([TARGET.exe, "src", "dst/", "-C", "-v", *options], cwd=self.root,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def finish(self, process):
        """Reads the list at last; the run then ends as without progress."""
        stdout, _ = process.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(process.returncode, 1)
        self.assertEqual(stdout.count(b" -> "), FILES)
        self.assertTrue(stdout.endswith(TARGET.summary(FILES, FIFOS)), stdout[-200:])

    def test_line_appears_on_a_terminal_and_is_erased(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        process = self.start(slave)
        os.close(slave)
        seen = b""
        deadline = time.monotonic() + RUN_TIMEOUT
        while not LINE.search(seen) and time.monotonic() < deadline:
            seen += read_available(master, 1)
        self.assertRegex(seen, LINE, "no progress line within %d s" % RUN_TIMEOUT)
        line = LINE.search(seen)
        self.assertLess(int(line.group(1)), LISTED, "the pass is held by its unread list")
        # The bytes of every listed file, counted before the pass is done.
        self.assertEqual(line.group(2), b"%.1f MiB" % (FILES * SIZE / (1 << 20)))
        self.finish(process)
        seen += read_available(master, 5)
        # The reports, each on a line of its own, and nothing left of the
        # progress line after them.
        lines = screen(seen.replace(b"\r\n", b"\n"))
        self.assertEqual([line.rstrip(b" ") + b"\n" for line in lines[:-1]], self.reports.splitlines(keepends=True))
        self.assertEqual(lines[-1].strip(b" "), b"", seen[-200:])

    def hold_past_the_first_second(self, process):
        """Waits, the pass held by its unread list, until the run has gone
        on for well over the second after which a line is drawn (by the
        process's own start time, so that a slow start-up counts) and then a
        few redraws more."""
        tick = os.sysconf("SC_CLK_TCK")

        def lasted():
            with open("/proc/%d/stat" % process.pid) as stat, open("/proc/uptime") as uptime:
                started = int(stat.read().rsplit(")", 1)[1].split()[19]) / tick
                return float(uptime.read().split()[0]) - started

        self.assertTrue(wait_until(lambda: process.poll() is not None or lasted() > 1.5, RUN_TIMEOUT))
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "the pass is held by its unread list")

    def test_nothing_on_standard_error_off_a_terminal_or_with_quiet(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        # The first row shows that the run lasts long enough for a line:
        # without it, the rows after it would pass on a run too short to draw.
        for label, stderr, options in [("terminal", slave, []), ("pipe", subprocess.PIPE, []),
                                       ("quiet", slave, ["--quiet"]), ("quiet, short", slave, ["-q"])]:
            with self.subTest(label):
                self.remove("dst")
                process = self.start(stderr, *options)
                self.hold_past_the_first_second(process)
                if stderr == subprocess.PIPE:
                    stdout, err = process.communicate(timeout=RUN_TIMEOUT)
                    self.assertEqual((process.returncode, err), (1, self.reports))
                    self.assertTrue(stdout.endswith(TARGET.summary(FILES, FIFOS)))
                elif not options:
                    self.assertRegex(read_available(master, 1), LINE, "no line on a run held past its first second")
                    self.finish(process)
                    read_available(master, 1)  # the reports, and the line erased
                else:
                    # --quiet keeps the list and leaves out the summary.
                    stdout, _ = process.communicate(timeout=RUN_TIMEOUT)
                    self.assertEqual(process.returncode, 1)
                    self.assertEqual(stdout.count(b" -> "), FILES)
                    self.assertTrue(stdout.endswith(b"\n") and not stdout.endswith(TARGET.summary(FILES, FIFOS)))
                    # The terminal shows the reports and nothing else.
                    self.assertEqual(read_available(master, 0.5).replace(b"\r\n", b"\n"), self.reports)


if __name__ == "__main__":
    unittest.main()
