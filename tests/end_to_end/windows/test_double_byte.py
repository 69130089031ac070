"""Paths on a double-byte ANSI code page (932): a byte 5C that is the second
byte of a character is no backslash, in the scan, the destination settling
and the directory creation alike.

Wine takes its ANSI code page from LC_ALL when that glibc locale exists, so
the locale is compiled into a private directory named by LOCPATH.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import WINDOWS, ZarnTestCase, snapshot, target

TARGET = target(WINDOWS)

# A character of code page 932 whose second byte is 5C.
NAME_932 = b"\x95\x5c"
CONTENT = b"contents under a name ending in 5C"


class DoubleByteCodePage(ZarnTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("localedef") is None:
            raise unittest.SkipTest("localedef is not installed, so no Japanese locale can be compiled for Wine")
        cls._locales = tempfile.TemporaryDirectory(prefix="zarn-locale-")
        cls.addClassCleanup(cls._locales.cleanup)
        compiled = subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8",
                                   os.path.join(cls._locales.name, "ja_JP.UTF-8")],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        cls.env = {"LOCPATH": cls._locales.name, "LC_ALL": "ja_JP.UTF-8"}
        acp = TARGET.acp(cls.env)
        if acp != 932:
            raise unittest.SkipTest("Wine runs with ANSI code page %d, not 932, under LC_ALL=ja_JP.UTF-8 "
                                    "(localedef said: %r)" % (acp, compiled.stdout[-300:]))

    def setUp(self):
        super().setUp()
        (self.root / "src").mkdir()
        # Made from the Windows side, so its unix name is whatever Wine makes
        # of the code page 932 bytes.
        made = TARGET.probe_output(["mkdir", (b"src\\" + NAME_932).hex()], self.root, self.env)
        self.assertEqual(made.strip(), b"0")
        [self.unix_name] = os.listdir(self.root / "src")
        (self.root / "src" / self.unix_name / "f.txt").write_bytes(CONTENT)
        self.source_before = snapshot(self.root / "src")

    def zarn932(self, *args):
        return self.zarn(*args, env=self.env)

    def test_command_line_carries_the_bytes(self):
        # The name given as an argument reaches the program as its code page
        # 932 bytes: it copies from that directory and names it so in a
        # report, the source as given and the file below it.
        name = self.unix_name
        self.make({"src/" + name + "/g.txt": b"g", "dst/f.txt/keep": b"in the way"})
        code = TARGET.copy_error("src\\" + name + "\\f.txt", "dst\\f.txt", self.root, self.env)
        self.assertNotEqual(code, 0)
        result = self.zarn932("src\\" + name, "dst\\", "/C")
        report = TARGET.report(code, b"src\\" + NAME_932 + b"\\f.txt", b"dst\\f.txt", self.env)
        self.assertRun(result, report + TARGET.summary(1, 1), 1)
        self.assertEqual((self.root / "dst/g.txt").read_bytes(), b"g")

    def test_trail_byte_5c_is_no_backslash(self):
        name = self.unix_name
        # (arguments, unix directory receiving the files, files expected there)
        cases = [
            (["src", "out\\", "/S"], "out", {name + "/f.txt": CONTENT}),
            (["src\\" + name, "out\\"], "out", {"f.txt": CONTENT}),
            (["src\\" + name, "out\\" + name], "out", {name + "/f.txt": CONTENT}),
            (["src", "out\\" + name + "\\", "/S"], "out", {name + "/" + name + "/f.txt": CONTENT}),
            # Its only 5C is a second byte: no destination, so the files go
            # to the executable's directory.
            (["src", name, "/S"], "bin", {name + "/f.txt": CONTENT}),
        ]
        for args, where, expected in cases:
            with self.subTest(args=args):
                self.remove("out")
                self.clear_bin()
                result = self.zarn932(*args)
                self.assertRun(result, TARGET.summary(1, 0), 0)
                self.assertTree(self.root / where, expected, ignore=["zarncopy.exe"])
                self.assertEqual(snapshot(self.root / "src"), self.source_before)
                self.assertFalse((self.root / name).exists())

    def test_leave_out_patterns_step_by_character(self):
        # The character ending in 5C is one character of a name, never a
        # name and a backslash.
        name = self.unix_name
        self.make({"src/keep.txt": b"kept"})
        kept = {"keep.txt": b"kept"}
        cases = [
            ("/X:" + name, kept),
            ("/X:" + name + "\\", kept),
            ("/X:?", kept),
            ("/X:??", {**kept, name + "/f.txt": CONTENT}),
            ("/X:[" + name + "]", kept),
            ("/X:" + name + "\\f.txt", kept),
        ]
        for pattern, expected in cases:
            with self.subTest(pattern=pattern):
                self.remove("out")
                result = self.zarn932("src", "out\\", "/S", pattern)
                self.assertRun(result, TARGET.summary(len(expected), 0), 0)
                self.assertTree(self.root / "out", expected)

    def test_report_writes_the_bytes_unconverted(self):
        name = self.unix_name
        self.make({"dst/" + name + "/f.txt/keep": b"in the way"})
        code = TARGET.copy_error("src\\" + name + "\\f.txt", "dst\\" + name + "\\f.txt", self.root, self.env)
        self.assertNotEqual(code, 0)
        result = self.zarn932("src", "dst\\", "/S")
        source = b"src\\" + NAME_932 + b"\\f.txt"
        destination = b"dst\\" + NAME_932 + b"\\f.txt"
        self.assertRun(result, TARGET.report(code, source, destination, self.env) + TARGET.summary(0, 1), 1)
