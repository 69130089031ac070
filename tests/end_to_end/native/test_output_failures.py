"""A standard output that fails always leaves a line on standard error: the
last-chance report of the output failure, exit code 1, also where the
failure line of the run or its whole output would only have been handed over
at the very end."""

import os
import re
import subprocess
import unittest

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, target

TARGET = target(POSIX)

DISK_FULL = re.compile(rb"\AException EInOutError in module zarncopy at [0-9A-F]{8}\.\nDisk full\.\n\n\Z")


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
        for args in [("src", "dst/", "-C"), ("src", "dst/"), ("small", "out/"), ("--version",), ("--help",)]:
            with self.subTest(args=args):
                result = self.run_full(*args)
                self.assertEqual(result.returncode, 1, result)
                self.assertRegex(result.stderr, DISK_FULL)

    def test_a_refusal_writes_nothing_to_fail(self):
        result = self.run_full("src")
        self.assertEqual(result.returncode, 2, result)
        self.assertEqual(result.stderr, b"zarncopy: missing DEST after 'src' (try 'zarncopy --help')\n")


if __name__ == "__main__":
    unittest.main()
