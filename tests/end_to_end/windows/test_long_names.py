"""Names long in bytes on a UTF-8 ANSI code page (65001): a name of 174
three-byte characters takes 522 bytes, more than a listing buffer sized for
double-byte names holds; once the scan gave it back empty, and the file
passed for its own directory, without a word.

A unix file system keeps names of 255 bytes at most, so such names come
from exFAT through FUSE here (255 characters, whatever their bytes). Wine
cuts a new name to those 255 bytes: a copy under a name that long would be
made under another one, perhaps another file's. Each such name is reported
in its place with 206 and the system's text, and nothing is made for it.

Wine takes code page 65001 from a locale whose Windows counterpart has no
ANSI code page of its own (hi_IN), compiled into a private directory named
by LOCPATH.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import WINDOWS, ZarnTestCase, parse_output, snapshot, target

TARGET = target(WINDOWS)

ERROR_FILENAME_EXCED_RANGE = 206

# Devanagari letters, three bytes each in UTF-8.
KA, KHA = "\u0915", "\u0916"
# 522 bytes; 360 bytes (within a double-byte buffer, beyond what Wine
# makes); a directory of 300 bytes.
LONGEST, LONG, DIRECTORY = KA * 174, KA * 120, KHA * 100
# The 255-byte name Wine would cut LONG and LONGEST to: another file of
# the destination.
CUT = KA * 85


class LongNamesOnUtf8CodePage(ZarnTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("localedef") is None:
            raise unittest.SkipTest("localedef is not installed, so no locale can be compiled for Wine")
        cls._locales = tempfile.TemporaryDirectory(prefix="zarn-locale-")
        cls.addClassCleanup(cls._locales.cleanup)
        compiled = subprocess.run(["localedef", "-i", "hi_IN", "-f", "UTF-8",
                                   os.path.join(cls._locales.name, "hi_IN.UTF-8")],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        cls.env = {"LOCPATH": cls._locales.name, "LC_ALL": "hi_IN.UTF-8"}
        acp = TARGET.acp(cls.env)
        if acp != 65001:
            raise unittest.SkipTest("Wine runs with ANSI code page %d, not 65001, under LC_ALL=hi_IN.UTF-8 "
                                    "(localedef said: %r)" % (acp, compiled.stdout[-300:]))

    def mount_exfat(self, at):
        """An empty exFAT file system at self.root/at, through FUSE from a
        loop device, undone with the test."""
        tools = ["mkfs.exfat", "losetup", "mount.exfat-fuse", "umount"]
        missing = [tool for tool in tools if shutil.which(tool) is None]
        if missing:
            self.skipTest("no %s here (scripts/install-deps installs them)" % ", ".join(missing))
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            self.skipTest("loop devices and FUSE mounts need root and /dev/fuse")
        handle, image = tempfile.mkstemp(prefix="zarn-exfat-", suffix=".img")
        os.close(handle)
        self.addCleanup(os.unlink, image)
        os.truncate(image, 16 << 20)
        subprocess.run(["mkfs.exfat", image], check=True, capture_output=True)
        loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if loop.returncode != 0:
            self.skipTest("no loop device to be had: %s" % loop.stderr.strip())
        device = loop.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], capture_output=True)
        (self.root / at).mkdir()
        mounted = subprocess.run(["mount.exfat-fuse", device, str(self.root / at)], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("exfat-fuse cannot mount here: %s" % mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", str(self.root / at)], check=True)

    def test_each_name_too_long_to_make_is_reported_in_its_place(self):
        self.mount_exfat("src")
        self.make({"src/plain.txt": b"plain", "src/" + LONGEST: b"522 bytes of name",
                   "src/" + LONG: b"360 bytes of name", "src/%s/inner.txt" % DIRECTORY: b"inside a long name",
                   "dst/" + CUT: b"another file of the destination"})
        source_before = snapshot(self.root / "src")
        result = self.zarn("src", "dst\\", "/S", "/C", env=self.env)

        def report(path):
            name = path.encode()
            return TARGET.report(ERROR_FILENAME_EXCED_RANGE, b"src\\" + name, b"dst\\" + name, self.env)

        reports, copied, errors = parse_output(result.stdout, result.stderr)
        self.assertEqual(sorted(r.block for r in reports),
                         sorted(report(path) for path in (LONGEST, LONG, DIRECTORY + "\\inner.txt")), result)
        self.assertEqual((copied, errors, result.returncode), (1, 3, 1), result)
        self.assertTree(self.root / "dst", {"plain.txt": b"plain", CUT: b"another file of the destination"})
        self.assertEqual(snapshot(self.root / "src"), source_before)


if __name__ == "__main__":
    unittest.main()
