"""The command line as a Windows parent hands it over, byte for byte: the
quoting rules of the program's own splitter, blanks other than spaces and
the empty "" argument. (Switch spellings and the empty argument as Wine
builds the command line are rows of the shared case table.)"""

import unittest

from harness import WINDOWS, ZarnTestCase, target

TARGET = target(WINDOWS)

SOURCE = {
    "src/a.txt": b"alpha\r\n",
    "src/sub/b.txt": b"beta",
}
WHOLE = {"a.txt": b"alpha\r\n", "sub/b.txt": b"beta"}


class RawCommandLines(ZarnTestCase):
    def test_raw_command_lines(self):
        self.make(SOURCE)
        self.make({"my src/a.txt": b"spaced", "dst/stray.txt": b"stray"})
        exe = b"bin\\zarncopy.exe"
        summary = TARGET.summary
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
        for rest, stdout, code, out_files, bin_files in cases:
            with self.subTest(command_line=rest):
                self.remove("out")
                self.clear_bin()
                result = TARGET.spawn("inherit", exe + rest, self.root)
                self.assertRun(result, stdout, code)
                self.assertTree(self.root / "out", out_files)
                self.assertTree(self.bin, bin_files, ignore=["zarncopy.exe"])
                self.assertTree(self.root / "dst", {"stray.txt": b"stray"})

    def test_mirror_switch_under_the_switch_rule(self):
        # /M is a switch like /S: either prefix, either case, anywhere after
        # the two directories; anything else that merely starts like it is
        # passed over, and nothing at the destination is removed.
        for rest, mirrored in ((b" src dst\\ /M /S", True), (b" src dst\\ /S -m /C", True),
                               (b" src dst\\ M /S", False), (b" src dst\\ /Mx /S", False)):
            with self.subTest(command_line=rest):
                self.remove("src", "dst")
                self.make(SOURCE)
                self.make({"dst/stray.txt": b"stray", "dst/sub/old.txt": b"old"})
                result = TARGET.spawn("inherit", b"bin\\zarncopy.exe" + rest, self.root)
                if mirrored:
                    expected = (b"removed dst\\stray.txt\r\nremoved dst\\sub\\old.txt\r\n"
                                b"2 files copied; 2 removed; 0 errors.\r\n")
                    self.assertRun(result, expected, 0)
                    self.assertTree(self.root / "dst", WHOLE)
                else:
                    self.assertRun(result, TARGET.summary(2, 0), 0)
                    self.assertTree(self.root / "dst", {**WHOLE, "stray.txt": b"stray", "sub/old.txt": b"old"})

if __name__ == "__main__":
    unittest.main()
