"""Files the system refuses to copy: the three-line report with the system's
own error text, stopping at the first failure unless C is given, the summary
and exit code 1."""

import unittest

from zarn_e2e import (Probe, ZarnTestCase, expected_pass, failure_report, scan_order, snapshot, summary,
                      winpath)

SOURCE = {
    "src/a.txt": b"a",
    "src/b.txt": b"b refused: the destination is a directory",
    "src/c.txt": b"c",
    "src/d/x.txt": b"x refused: the destination level d is a file",
    "src/e.txt": b"e",
    "src/f.txt": b"f",
}


class FailureReports(ZarnTestCase):
    def setUp(self):
        super().setUp()
        self.make(SOURCE)
        self.source_before = snapshot(self.root / "src")

    def arrange_destination(self, dst):
        """A destination where two entries cannot be copied."""
        self.remove(dst)
        self.make({dst + "/b.txt/keep": b"in the way", dst + "/d": b"a file where a directory should be"})

    def failing_entries(self, source_root, destination_root, dst):
        """The system's own error code for each entry that cannot be copied."""
        self.arrange_destination(dst)
        failures = {}
        for name in [b"b.txt", b"d\\x.txt"]:
            code = Probe.copy_error(source_root + name, destination_root + name, self.root)
            self.assertNotEqual(code, 0, "the system copied %r after all" % name)
            failures[source_root + name] = code
        return failures

    def check_pass(self, args, source_root, destination_root, dst, keep_going):
        failures = self.failing_entries(source_root, destination_root, dst)
        order = scan_order(source_root, True, self.root, self.root / "src")
        first_failure = min(order.index(entry) for entry in failures)
        self.assertTrue(any(entry not in failures for entry in order[first_failure + 1:]),
                        "the listing order %r leaves nothing to stop before" % order)

        def destination_of(entry):
            return destination_root + entry[len(source_root):]

        lines, copied = expected_pass(order, failures, destination_of, keep_going)
        self.arrange_destination(dst)
        result = self.zarn(*args)
        self.assertRun(result, b"".join(line for _, line in lines), 1)

        expected = {"b.txt/keep": b"in the way", "d": b"a file where a directory should be"}
        for entry in copied:
            name = entry[len(source_root):].decode().replace("\\", "/")
            expected[name] = SOURCE["src/" + name]
        self.assertTree(self.root / dst, expected)
        self.assertEqual(snapshot(self.root / "src"), self.source_before)

    def test_relative_roots(self):
        cases = [
            (["/S", "/C"], True),
            (["-c", "-s"], True),
            (["/S"], False),
            (["/S", "C"], False),
            (["/S", "/Cx"], False),
        ]
        for switches, keep_going in cases:
            with self.subTest(switches=switches):
                self.check_pass(["src", "dst\\"] + switches, b"src\\", b"dst\\", "dst", keep_going)

    def test_absolute_roots(self):
        source = winpath(self.root / "src")
        destination = winpath(self.root / "dst") + "\\"
        for switches, keep_going in [(["/S", "/C"], True), (["/S"], False)]:
            with self.subTest(switches=switches):
                self.check_pass([source, destination] + switches, source.encode() + b"\\",
                                destination.encode(), "dst", keep_going)

    def test_source_root_keeps_its_spelling_in_reports(self):
        # The report shows the entry as the scan built it from the argument.
        self.check_pass(["SRC", "dst\\", "/S", "/C"], b"SRC\\", b"dst\\", "dst", True)


class ExistingDestination(ZarnTestCase):
    def test_existing_files_are_replaced(self):
        self.make({"src/a.txt": b"new", "src/sub/b.txt": b"new b"})
        self.make({"dst/a.txt": b"an older and much longer content", "dst/sub/b.txt": b"old b",
                   "dst/other.txt": b"left alone"})
        result = self.zarn("src", "dst\\", "/S")
        self.assertRun(result, b"2 files copied; 0 errors.\r\n", 0)
        self.assertTree(self.root / "dst", {"a.txt": b"new", "sub/b.txt": b"new b", "other.txt": b"left alone"})

    def test_read_only_destination_file(self):
        # Whether a read-only file may be replaced is the system's call: ask
        # it on a scratch pair first, then expect the program to meet the
        # same answer.
        self.make({"src/a.txt": b"new", "scratch/ro.txt": b"old", "dst/a.txt": b"old"})
        Probe.set_attributes(1, ["scratch\\ro.txt", "dst\\a.txt"], self.root)
        code = Probe.copy_error("src\\a.txt", "scratch\\ro.txt", self.root)

        result = self.zarn("src", "dst\\")
        if code == 0:
            self.assertRun(result, b"1 files copied; 0 errors.\r\n", 0)
            self.assertTree(self.root / "dst", {"a.txt": b"new"})
        else:
            self.assertRun(result, failure_report(code, b"src\\a.txt", b"dst\\a.txt") + summary(0, 1), 1)
            self.assertTree(self.root / "dst", {"a.txt": b"old"})


if __name__ == "__main__":
    unittest.main()
