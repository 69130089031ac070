"""The usage text and the version go through the same output check as every
other line: when they cannot be written, the run ends with one line on
standard error and exit code 1, not with a silent 0. Only a reader that has
gone (a pipe closed early, as by head) ends them quietly with 0: it took
what it wanted.

ZARN_EXE names the native zarncopy binary (CTest sets it).
"""

import errno
import os
import subprocess
import unittest

EXE = os.environ.get("ZARN_EXE", "") if os.environ.get("ZARN_TARGET") == "posix" else ""
if not EXE:
    raise unittest.SkipTest("ZARN_TARGET=posix and ZARN_EXE must name the native zarncopy binary")


def write_error(code):
    """The one line of an output failure, with the C library's text."""
    return b"zarncopy: write error: " + os.strerror(code).encode() + b"\n"


class RequestOutputFailures(unittest.TestCase):
    def test_closed_output(self):
        # Nothing can be written, the failure line goes to standard error.
        for argument in ("--help", "--version"):
            with self.subTest(argument):
                result = subprocess.run([EXE, argument], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
                                        preexec_fn=lambda: os.close(1))
                self.assertEqual((result.returncode, result.stderr), (1, write_error(errno.EBADF)), result)

    def test_full_device(self):
        # The usage text is longer than the output buffer, so its first
        # hand-over fails and ends the run; the one-line version is handed
        # over only at the very end, which is checked like every line.
        for argument in ("--help", "--version"):
            with self.subTest(argument):
                with open("/dev/full", "wb") as full:
                    result = subprocess.run([EXE, argument], stdin=subprocess.DEVNULL, stdout=full,
                                            stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((result.returncode, result.stderr), (1, write_error(errno.ENOSPC)), result)

    def test_a_reader_that_has_gone_ends_them_quietly(self):
        # The reader closed the pipe before anything was written: the usage
        # text fails at its first hand-over, the version at the end.
        for argument in ("--help", "-h", "--version", "-V"):
            with self.subTest(argument):
                read, write = os.pipe()
                os.close(read)
                try:
                    result = subprocess.run([EXE, argument], stdin=subprocess.DEVNULL, stdout=write,
                                            stderr=subprocess.PIPE, timeout=60)
                finally:
                    os.close(write)
                self.assertEqual((result.returncode, result.stderr), (0, b""), result)


if __name__ == "__main__":
    unittest.main()
