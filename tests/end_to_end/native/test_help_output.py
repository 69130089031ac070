"""The usage text and the version go through the same output check as every
other line: when they cannot be written, the run ends with exit code 1, not
with a silent 0.

ZARN_EXE names the native zarncopy binary (CTest sets it).
"""

import os
import subprocess
import unittest

EXE = os.environ.get("ZARN_EXE", "") if os.environ.get("ZARN_TARGET") == "posix" else ""
if not EXE:
    raise unittest.SkipTest("ZARN_TARGET=posix and ZARN_EXE must name the native zarncopy binary")

REPORT = r"^Exception EInOutError in module zarncopy at [0-9A-F]{8}\.\n%s\.\n\n$"


class RequestOutputFailures(unittest.TestCase):
    def run_closed(self, argument):
        return subprocess.run([EXE, argument], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
                              preexec_fn=lambda: os.close(1))

    def test_closed_output(self):
        # Nothing can be written, the failure line neither: the last-chance report.
        for argument in ("--help", "--version"):
            with self.subTest(argument):
                result = self.run_closed(argument)
                self.assertEqual(result.returncode, 1, result)
                self.assertRegex(result.stderr.decode(), REPORT % "I/O error 105")

    def test_full_device(self):
        # The usage text is longer than the output buffer, so its first
        # hand-over fails and ends the run; the one-line version is handed
        # over only at the very end, which is checked like every line.
        for argument in ("--help", "--version"):
            with self.subTest(argument):
                with open("/dev/full", "wb") as full:
                    result = subprocess.run([EXE, argument], stdin=subprocess.DEVNULL, stdout=full,
                                            stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 1, result)
                self.assertRegex(result.stderr.decode(), REPORT % "Disk full")


if __name__ == "__main__":
    unittest.main()
