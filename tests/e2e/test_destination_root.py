"""Which directory receives the files: the second argument when it holds a
backslash, otherwise the directory of the running executable."""

import unittest

from zarn_e2e import ZarnTestCase, summary, winpath

SOURCE = {
    "src/a.txt": b"alpha",
    "src/sub/b.txt": b"beta",
}
WHOLE = {"a.txt": b"alpha", "sub/b.txt": b"beta"}
TOP_ONLY = {"a.txt": b"alpha"}


class ExecutableDirectoryAsDestination(ZarnTestCase):
    def test_second_argument_without_backslash(self):
        self.make(SOURCE)
        # (arguments, files beside the program); a named directory that is
        # not used must not be created either.
        cases = [
            (["src"], TOP_ONLY),
            (["src", "out"], TOP_ONLY),
            (["src", "out", "/S"], WHOLE),
            (["src", "D:/out", "/S"], WHOLE),
            (["src", "out/", "-s"], WHOLE),
            (["src", "C:"], TOP_ONLY),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.clear_bin()
                result = self.zarn(*args)
                self.assertRun(result, summary(len(expected), 0), 0)
                self.assertTree(self.bin, expected, ignore=["zarncopy.exe"])
                self.assertMissing("out", "D:", "D:/out", "C:")

    def test_program_started_by_another_name_and_directory(self):
        # The destination is where the program really lives, not the working
        # directory nor the name the command line gives.
        self.make(SOURCE)
        work = self.root / "work"
        work.mkdir()
        result = self.zarn(winpath(self.root / "src"), "/S", cwd=work,
                           exe="..\\bin\\zarncopy.exe")
        self.assertRun(result, summary(2, 0), 0)
        self.assertTree(self.bin, WHOLE, ignore=["zarncopy.exe"])
        self.assertTree(work, {})

    def test_second_argument_with_backslash_is_used(self):
        self.make(SOURCE)
        cases = [
            ("out\\", "out"),
            ("out\\deeper", "out/deeper"),
            ("\\" + winpath(self.root / "abs")[3:], "abs"),
            (winpath(self.root / "zabs") + "\\", "zabs"),
            (winpath(self.root / "zabs2"), "zabs2"),
        ]
        for destination, where in cases:
            with self.subTest(destination=destination):
                self.remove(where.split("/")[0])
                result = self.zarn("src", destination, "/S")
                self.assertRun(result, summary(2, 0), 0)
                self.assertTree(self.root / where, WHOLE)
                self.assertEqual(self.bin_tree(), {})


if __name__ == "__main__":
    unittest.main()
