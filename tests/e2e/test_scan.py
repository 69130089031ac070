"""Which files a run picks up: the top level, or with S the whole tree except
dot-directories; every kind of file, whatever its attributes."""

import unittest

from zarn_e2e import Probe, ZarnTestCase, snapshot, summary, winpath

HIDDEN, SYSTEM, READ_ONLY = 2, 4, 1

TOP = {
    "a.txt": b"alpha",
    ".dotfile": b"dot",
    "noext": b"no extension",
    "hidden.txt": b"hidden",
    "system.sys": b"system",
    "readonly.txt": b"read only",
}
DEEP = {
    "sub/b.txt": b"beta",
    "sub/deeper/c.txt": b"gamma",
    "sub/.dotfile2": b"dot in sub",
}
UNDER_DOT_DIRECTORIES = {
    ".git/config": b"[core]",
    "sub/.cache/d.txt": b"cached",
}
EMPTY_DIRECTORIES = ["empty", "sub/emptier", "onlydirs/x/y"]


class Scan(ZarnTestCase):
    def setUp(self):
        super().setUp()
        files = {**TOP, **DEEP, **UNDER_DOT_DIRECTORIES}
        self.make({"src/" + path: content for path, content in files.items()})
        self.make({"src/" + path: None for path in EMPTY_DIRECTORIES})
        Probe.set_attributes(HIDDEN, ["src\\hidden.txt"], self.root)
        Probe.set_attributes(SYSTEM, ["src\\system.sys"], self.root)
        Probe.set_attributes(READ_ONLY, ["src\\readonly.txt"], self.root)
        hidden, system, read_only = Probe.attributes(
            ["src\\hidden.txt", "src\\system.sys", "src\\readonly.txt"], self.root)
        if not (hidden & HIDDEN and system & SYSTEM and read_only & READ_ONLY):
            self.skipTest("this file system keeps no hidden, system or read-only attribute under Wine "
                          "(attributes read back: %r)" % [hidden, system, read_only])
        self.source_before = snapshot(self.root / "src")

    def test_with_and_without_recursion(self):
        cases = [
            (["src", "out\\"], TOP),
            (["src", "out\\", "/S"], {**TOP, **DEEP}),
            (["src\\", "out\\", "/s"], {**TOP, **DEEP}),
            ([winpath(self.root / "src"), winpath(self.root / "out") + "\\", "-S"], {**TOP, **DEEP}),
            (["SRC", "out\\", "-s"], {**TOP, **DEEP}),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.remove("out")
                result = self.zarn(*args)
                self.assertRun(result, summary(len(expected), 0), 0)
                # The exact tree: no dot-directory, no empty directory.
                self.assertTree(self.root / "out", expected)
                self.assertEqual(snapshot(self.root / "src"), self.source_before)

    def test_nothing_to_list(self):
        self.make({"plain.txt": b"a file, not a directory", "nofiles/a/b": None})
        for source in ["missing", "plain.txt", "nofiles", "missing\\deeper\\"]:
            with self.subTest(source=source):
                result = self.zarn(source, "out\\", "/S")
                self.assertRun(result, summary(0, 0), 0)
                self.assertMissing("out")
                self.assertEqual(self.bin_tree(), {})


if __name__ == "__main__":
    unittest.main()
