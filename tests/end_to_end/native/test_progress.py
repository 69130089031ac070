"""The progress line: on a terminal (a pseudo-terminal here) it appears once
the run has gone on for more than a second and is gone at the end; with
standard error on a pipe, or with --quiet, standard error gets not a byte.

The run is kept going by its own standard output: a pipe that the test
leaves unread until it has seen what it waits for, so that the pass blocks
on its reports without any timing of the test's own.
"""

import os
import pty
import re
import select
import subprocess
import time
import unittest

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, target

TARGET = target(POSIX)

LISTED = 2000  # FIFOs: each one a report, together far more than a pipe holds
LINE = re.compile(rb"(\d+) of %d files, [0-9.]+ (B|KiB|MiB), [0-9.]+ (B|KiB|MiB)/s" % LISTED)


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
        (self.root / "src").mkdir()
        for i in range(LISTED):
            os.mkfifo(self.root / "src" / ("f%04d" % i))
        self.expected_stdout = None

    def start(self, stderr, *options):
        process = subprocess.Popen([TARGET.exe, "src", "dst/", "-C", *options], cwd=self.root,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def finish(self, process):
        """Reads the reports at last; the run then ends as without progress."""
        stdout, _ = process.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(process.returncode, 1)
        self.assertEqual(stdout.count(b"\nOperation not supported\n"), LISTED)
        self.assertTrue(stdout.endswith(TARGET.summary(0, LISTED)), stdout[-200:])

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
        done = int(LINE.search(seen).group(1))
        self.assertLess(done, LISTED, "the pass is held by its unread reports")
        self.finish(process)
        seen += read_available(master, 5)
        # Only the line was ever written there, and nothing of it is left.
        self.assertNotIn(b"\n", seen)
        self.assertEqual(screen(seen), [b" " * len(screen(seen)[0])])
        self.assertTrue(seen.endswith(b"\r"), seen[-80:])

    def test_nothing_on_standard_error_off_a_terminal_or_with_quiet(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        for label, stderr, options in [("pipe", subprocess.PIPE, []), ("quiet", slave, ["--quiet"]),
                                       ("quiet, short", slave, ["-q"])]:
            with self.subTest(label):
                self.remove("dst")
                process = self.start(stderr, *options)
                # Longer than the second after which a line would show.
                time.sleep(2)
                self.assertIsNone(process.poll(), "the pass is held by its unread reports")
                if stderr == subprocess.PIPE:
                    stdout, err = process.communicate(timeout=RUN_TIMEOUT)
                    self.assertEqual((process.returncode, err), (1, b""))
                    self.assertTrue(stdout.endswith(TARGET.summary(0, LISTED)))
                else:
                    self.finish(process)
                    self.assertEqual(read_available(master, 0.5), b"")


if __name__ == "__main__":
    unittest.main()
