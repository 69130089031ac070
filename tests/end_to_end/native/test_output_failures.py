"""A standard output that fails always leaves a line on standard error,
`zarncopy: write error: ` and the C library's text, and exit code 1, also
where the summary would only have been handed over at the very end; the
failure reports on standard error never depend on standard output. A line
of -v that cannot be handed over ends the pass: later files are not tried.
"""

import errno
import os
import re
import subprocess
import unittest

from harness import POSIX, RUN_TIMEOUT, ZarnTestCase, parse_report_line, scan_order, target

TARGET = target(POSIX)


def write_error(code):
    return b"zarncopy: write error: " + os.strerror(code).encode() + b"\n"


class FullDevice(ZarnTestCase):
    def run_full(self, *args):
        with open("/dev/full", "wb") as full:
            return TARGET.run(TARGET.exe, list(args), self.root, stdout=full)

    def test_every_run_that_loses_its_output_says_so(self):
        # 50 entries that fail (a directory stands where each goes) and 50
        # that copy, interleaved in the listing whatever its order; each case
        # has a destination of its own.
        for i in range(50):
            self.make({"src/bad%02d" % i: b"x", "src/good%02d" % i: b"y"})
            self.make({"%s/bad%02d/keep" % (dst, i): b"in the way" for dst in ("all", "one")})
        self.make({"small/a.txt": b"a"})
        order = [entry[len(b"src/"):].decode() for entry in scan_order(b"src/", self.root / "src", False)]
        first_bad = next(i for i, name in enumerate(order) if name.startswith("bad"))
        blocked = {"bad%02d/keep" % i: b"in the way" for i in range(50)}
        goods = {name: b"y" for name in order if name.startswith("good")}
        before_first_bad = {name: b"y" for name in order[:first_bad]}
        for args, failures, destination, arrived in [
            (("src", "all/", "-C"), 50, "all", {**blocked, **goods}),
            # Stopped at the first failure: what the workers copied past it is taken back.
            (("src", "one/"), 1, "one", {**blocked, **before_first_bad}),
            (("small", "out/"), 0, "out", {"a.txt": b"a"}),
        ]:
            with self.subTest(args=args):
                result = self.run_full(*args)
                self.assertEqual(result.returncode, 1, result)
                lines = result.stderr.splitlines(keepends=True)
                # Every failure reported all the same, then the output's own.
                self.assertEqual(lines[-1], write_error(errno.ENOSPC), result)
                reports = [parse_report_line(line) for line in lines[:-1]]
                self.assertEqual(len(reports), failures, result)
                self.assertTree(self.root / destination, arrived)

    def test_a_refusal_writes_nothing_to_fail(self):
        result = self.run_full("src")
        self.assertEqual(result.returncode, 2, result)
        self.assertEqual(result.stderr, b"zarncopy: missing DEST after 'src' (try 'zarncopy --help')\n")

    def test_a_list_of_copies_that_cannot_be_written_ends_the_pass(self):
        self.make({"src/f%03d" % i: b"%03d" % i for i in range(200)})
        # The same list where it can be written, into a destination of the
        # same length, so that its lines are as long.
        listed = self.zarn("-v", "src", "ref/")
        self.assertEqual(listed.returncode, 0, listed)
        lines = listed.stdout.splitlines(keepends=True)[:-1]  # the summary last
        self.assertEqual(len(lines), 200, listed)
        # Lines go out once 128 bytes have gathered: the write of the block
        # that reached them fails, and the pass ends with the file that
        # completed it. Only the files listed in it arrived.
        gathered, in_block = 0, []
        for line in lines:
            match = re.fullmatch(rb"'src/(f\d{3})' -> 'ref/f\d{3}'\n", line)
            self.assertIsNotNone(match, line)
            in_block.append(match.group(1).decode())
            gathered += len(line)
            if gathered >= 128:
                break
        self.assertLess(len(in_block), 10)
        result = self.run_full("-v", "src", "dst/")
        self.assertEqual((result.returncode, result.stderr), (1, write_error(errno.ENOSPC)), result)
        self.assertTree(self.root / "dst", {name: name[1:].encode() for name in in_block})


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
