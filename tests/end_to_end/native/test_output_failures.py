"""A standard output that fails always leaves a line on standard error,
`zarncopy: write error: ` and the C library's text, and exit code 1, also
where the summary would only have been handed over at the very end; the
failure reports on standard error never depend on standard output. A line
of -v that cannot be handed over ends the pass: later files are not tried.
"""

import errno
import os
import subprocess
import unittest

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, parse_report_line, target

TARGET = target(POSIX)


def write_error(code):
    return b"zarncopy: write error: " + os.strerror(code).encode() + b"\n"


class FullDevice(ZarnTestCase):
    def run_full(self, *args):
        with open("/dev/full", "wb") as full:
            return TARGET.run(TARGET.exe, list(args), self.root, stdout=full)

    def test_every_run_that_loses_its_output_says_so(self):
        # 50 entries that fail (a directory stands where each goes) and 50
        # that copy, interleaved in the listing whatever its order.
        for i in range(50):
            self.make({"src/bad%02d" % i: b"x", "dst/bad%02d/keep" % i: b"in the way", "src/good%02d" % i: b"y"})
        self.make({"small/a.txt": b"a"})
        for args, failures in [(("src", "dst/", "-C"), 50), (("src", "dst/"), 1), (("small", "out/"), 0)]:
            with self.subTest(args=args):
                result = self.run_full(*args)
                self.assertEqual(result.returncode, 1, result)
                lines = result.stderr.splitlines(keepends=True)
                # Every failure reported all the same, then the output's own.
                self.assertEqual(lines[-1], write_error(errno.ENOSPC), result)
                reports = [parse_report_line(line) for line in lines[:-1]]
                self.assertEqual(len(reports), failures, result)

    def test_a_refusal_writes_nothing_to_fail(self):
        result = self.run_full("src")
        self.assertEqual(result.returncode, 2, result)
        self.assertEqual(result.stderr, b"zarncopy: missing DEST after 'src' (try 'zarncopy --help')\n")

    def test_a_list_of_copies_that_cannot_be_written_ends_the_pass(self):
        self.make({"src/f%03d" % i: b"x" for i in range(200)})
        result = self.run_full("-v", "src", "dst/")
        self.assertEqual((result.returncode, result.stderr), (1, write_error(errno.ENOSPC)), result)
        # The first 128-byte block fails: only the files listed in it arrived.
        arrived = len(os.listdir(self.root / "dst"))
        self.assertGreater(arrived, 0)
        self.assertLess(arrived, 10)


class GoneReader(ZarnTestCase):
    def test_a_copy_into_a_closed_pipe_fails(self):
        # Unlike the usage text, a copy's summary is what a script reads:
        # losing it is a failure.
        self.make({"src/a.txt": b"a"})
        read, write = os.pipe()
        os.close(read)
        try:
            result = TARGET.run(TARGET.exe, ["src", "dst/"], self.root, stdout=write)
        finally:
            os.close(write)
        self.assertEqual((result.returncode, result.stderr), (1, write_error(errno.EPIPE)), result)
        self.assertEqual((self.root / "dst/a.txt").read_bytes(), b"a")


if __name__ == "__main__":
    unittest.main()
