"""The command line: positional roots, the switch spellings, the quoting rules
of the program's own splitter and the empty "" argument."""

import unittest

from zarn_e2e import Probe, ZarnTestCase, summary

SOURCE = {
    "src/a.txt": b"alpha\r\n",
    "src/sub/b.txt": b"beta",
}
WHOLE = {"a.txt": b"alpha\r\n", "sub/b.txt": b"beta"}
TOP_ONLY = {"a.txt": b"alpha\r\n"}


class SwitchSpellings(ZarnTestCase):
    def test_recurse_switch_spellings(self):
        cases = [
            ("/S", WHOLE),
            ("/s", WHOLE),
            ("-S", WHOLE),
            ("-s", WHOLE),
            ("S", TOP_ONLY),
            ("/Sx", TOP_ONLY),
            ("--S", TOP_ONLY),
            ("//S", TOP_ONLY),
            ("-", TOP_ONLY),
            ("/", TOP_ONLY),
        ]
        self.make(SOURCE)
        for index, (spelling, expected) in enumerate(cases):
            with self.subTest(spelling=spelling):
                out = "out%d" % index
                result = self.zarn("src", out + "\\", spelling)
                self.assertRun(result, summary(len(expected), 0), 0)
                self.assertTree(self.root / out, expected)
        self.assertTree(self.root / "src", {k[4:]: v for k, v in SOURCE.items()})

    def test_switch_standing_first_is_the_source(self):
        # A directory really named -s: it is the source, and being a switch
        # it also turns on the recursion.
        self.make({"-s/x.txt": b"x", "-s/deep/y.txt": b"y"})
        result = self.zarn("-s", "out\\")
        self.assertRun(result, summary(2, 0), 0)
        self.assertTree(self.root / "out", {"x.txt": b"x", "deep/y.txt": b"y"})

    def test_switch_standing_first_names_no_directory(self):
        self.make(SOURCE)
        result = self.zarn("/S", "out\\", "src")
        self.assertRun(result, summary(0, 0), 0)
        self.assertMissing("out")
        self.assertEqual(self.bin_tree(), {})

    def test_switch_standing_second_means_no_destination(self):
        self.make(SOURCE)
        result = self.zarn("src", "/S")
        self.assertRun(result, summary(2, 0), 0)
        self.assertEqual(self.bin_tree(), {"a.txt": b"alpha\r\n", "sub/": None, "sub/b.txt": b"beta"})

    def test_no_arguments(self):
        self.make(SOURCE)
        result = self.zarn()
        self.assertRun(result, b"", 0)
        self.assertEqual(self.bin_tree(), {})


class EmptyArgument(ZarnTestCase):
    """An empty "" argument keeps its place instead of shifting the rest."""

    def test_empty_first_argument_from_wine_argv(self):
        # dst holds a file: were "" dropped, dst\ would become the source and
        # its file would land in the executable's directory.
        self.make(SOURCE)
        self.make({"dst/stray.txt": b"stray"})
        line = Probe.output(["cmdline", "", "dst\\"], self.root)
        self.assertTrue(line.endswith(b' "" dst\\'), "Wine built the command line %r" % line)

        result = self.zarn("", "dst\\")
        self.assertRun(result, b"", 0)
        self.assertEqual(self.bin_tree(), {})
        self.assertTree(self.root / "dst", {"stray.txt": b"stray"})

    def test_raw_command_lines(self):
        self.make(SOURCE)
        self.make({"my src/a.txt": b"spaced", "dst/stray.txt": b"stray"})
        exe = b"bin\\zarncopy.exe"
        # (command line after the program name, stdout, exit code,
        #  files expected in out, files expected beside the program)
        cases = [
            (b"", b"", 0, {}, {}),
            (b' "" dst\\', b"", 0, {}, {}),
            (b' "" src out\\ /S', b"", 0, {}, {}),
            (b' src "" out\\ /S', summary(2, 0), 0, {}, WHOLE),
            (b' ""src o""ut\\ /S', summary(2, 0), 0, WHOLE, {}),
            (b' "s"r"c" "out\\" -s', summary(2, 0), 0, WHOLE, {}),
            (b' "my src" "out\\"', summary(1, 0), 0, {"a.txt": b"spaced"}, {}),
            (b"\tsrc\x01out\\\x1f/S", summary(2, 0), 0, WHOLE, {}),
            (b' src out\\ "/S', summary(2, 0), 0, WHOLE, {}),
        ]
        for index, (rest, stdout, code, out_files, bin_files) in enumerate(cases):
            with self.subTest(command_line=rest):
                self.remove("out")
                self.clear_bin()
                result = self.zarn_line(exe + rest)
                self.assertRun(result, stdout, code)
                self.assertTree(self.root / "out", out_files)
                self.assertTree(self.bin, bin_files, ignore=["zarncopy.exe"])
                self.assertTree(self.root / "dst", {"stray.txt": b"stray"})

if __name__ == "__main__":
    unittest.main()
