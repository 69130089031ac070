"""Files by their Windows attributes: hidden, system and read-only source
files are copied like any other, keeping their attributes and last write
time, and whether a read-only destination file may be replaced is the
system's call."""

import os
import unittest

from harness import WINDOWS, ZarnTestCase, snapshot, target

TARGET = target(WINDOWS)

HIDDEN, SYSTEM, READ_ONLY = 2, 4, 1

TOP = {
    "a.txt": b"alpha",
    ".dotfile": b"dot",
    "hidden.txt": b"hidden",
    "system.sys": b"system",
    "readonly.txt": b"read only",
}
DEEP = {
    "sub/b.txt": b"beta",
    "sub/hidden2.txt": b"hidden further down",
}
UNDER_DOT_DIRECTORIES = {
    ".git/config": b"[core]",
    "sub/.cache/d.txt": b"cached",
}


class AttributedSource(ZarnTestCase):
    def test_hidden_system_and_read_only_files_are_copied(self):
        files = {**TOP, **DEEP, **UNDER_DOT_DIRECTORIES}
        self.make({"src/" + path: content for path, content in files.items()})
        TARGET.set_attributes(HIDDEN, ["src\\hidden.txt", "src\\sub\\hidden2.txt"], self.root)
        TARGET.set_attributes(SYSTEM, ["src\\system.sys"], self.root)
        TARGET.set_attributes(READ_ONLY, ["src\\readonly.txt"], self.root)
        hidden, system, read_only = TARGET.attributes(
            ["src\\hidden.txt", "src\\system.sys", "src\\readonly.txt"], self.root)
        if not (hidden & HIDDEN and system & SYSTEM and read_only & READ_ONLY):
            self.skipTest("this file system keeps no hidden, system or read-only attribute under Wine "
                          "(attributes read back: %r)" % [hidden, system, read_only])
        source_before = snapshot(self.root / "src")
        for args, expected in [(["src", "out\\"], TOP), (["src", "out\\", "/S"], {**TOP, **DEEP})]:
            with self.subTest(args=args):
                self.remove("out")
                result = self.zarn(*args)
                self.assertRun(result, TARGET.summary(len(expected), 0), 0)
                # The exact tree: no dot-directory, no empty directory.
                self.assertTree(self.root / "out", expected)
                self.assertEqual(snapshot(self.root / "src"), source_before)
                self.assertEqual(self.bin_tree(), {})
                # What the README says is kept of a file: its attributes and
                # its last write time (in the system's 100 ns steps).
                names = sorted(expected)
                self.assertEqual(TARGET.attributes(["out\\" + name.replace("/", "\\") for name in names], self.root),
                                 TARGET.attributes(["src\\" + name.replace("/", "\\") for name in names], self.root))
                for name in names:
                    self.assertEqual(os.stat(self.root / "out" / name).st_mtime_ns // 100,
                                     os.stat(self.root / "src" / name).st_mtime_ns // 100, name)


class ReadOnlyDestination(ZarnTestCase):
    def test_read_only_destination_file(self):
        # Ask the system on a scratch pair first, then expect the program to
        # meet the same answer.
        self.make({"src/a.txt": b"new", "scratch/ro.txt": b"old", "dst/a.txt": b"old"})
        TARGET.set_attributes(READ_ONLY, ["scratch\\ro.txt", "dst\\a.txt"], self.root)
        code = TARGET.copy_error("src\\a.txt", "scratch\\ro.txt", self.root)

        result = self.zarn("src", "dst\\")
        if code == 0:
            self.assertRun(result, TARGET.summary(1, 0), 0)
            self.assertTree(self.root / "dst", {"a.txt": b"new"})
        else:
            self.assertRun(result, TARGET.report(code, b"src\\a.txt", b"dst\\a.txt") + TARGET.summary(0, 1), 1)
            self.assertTree(self.root / "dst", {"a.txt": b"old"})


if __name__ == "__main__":
    unittest.main()
