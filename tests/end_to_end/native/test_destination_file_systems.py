"""Destinations on file systems that cannot hold everything a file carries:
FAT through FUSE keeps no permission bits and refuses every mode change;
exFAT keeps no set-ID bits. The contents arriving whole is what a copy is:
every file arrives and counts, none is removed because its mode or time
could not be set; a second run replaces each, and one with -u ends
without a failure too."""

import contextlib
import os
import shutil
import stat
import subprocess
import tempfile

from harness import POSIX, ZarnTestCase, parse_output, target

TARGET = target(POSIX)

FILES = {"src/a": b"a" * 100, "src/sub/b": b"b" * 5000, "src/big": bytes(range(256)) * (8 << 10)}


def quietly(*command):
    return subprocess.run(list(command), capture_output=True, text=True)


class ModestDestinations(ZarnTestCase):

    def image(self, undo, size, make):
        handle, path = tempfile.mkstemp(prefix="zarn-fs-", suffix=".img")
        os.close(handle)
        undo.callback(os.unlink, path)
        os.truncate(path, size)
        made = quietly(*make, path)
        self.assertEqual(made.returncode, 0, made.stderr)
        return path

    def mount(self, undo, *command):
        mounted = quietly(*command)
        if mounted.returncode != 0:
            self.skipTest("cannot mount here (%s): %s" % (command[0], mounted.stderr.strip()))
        undo.callback(quietly, "umount", "-l", command[-1])

    def on_fat(self, undo, where):
        for tool in ("mkfs.vfat", "fusefat"):
            if shutil.which(tool) is None:
                self.skipTest("no %s here (scripts/install-deps installs it)" % tool)
        self.mount(undo, "fusefat", "-o", "rw+", self.image(undo, 32 << 20, ["mkfs.vfat"]), str(where))

    def on_exfat(self, undo, where):
        for tool in ("mkfs.exfat", "losetup", "mount.exfat-fuse"):
            if shutil.which(tool) is None:
                self.skipTest("no %s here (scripts/install-deps installs it)" % tool)
        if os.geteuid() != 0:
            self.skipTest("loop devices need root")
        loop = quietly("losetup", "-f", "--show", self.image(undo, 32 << 20, ["mkfs.exfat"]))
        if loop.returncode != 0:
            self.skipTest("no loop device to be had: %s" % loop.stderr.strip())
        undo.callback(quietly, "losetup", "-d", loop.stdout.strip())
        self.mount(undo, "mount.exfat-fuse", loop.stdout.strip(), str(where))

    def test_every_file_arrives_and_counts(self):
        for label, mount in (("FAT through FUSE", self.on_fat), ("exFAT through FUSE", self.on_exfat)):
            with self.subTest(label), contextlib.ExitStack() as undo:
                self.remove("src", "mnt")
                self.make(FILES)
                os.chmod(self.root / "src/a", 0o4755)  # set-user-ID, the caller's own
                os.chmod(self.root / "src/sub/b", 0o600)
                (self.root / "mnt").mkdir()
                mount(undo, self.root / "mnt")
                for options in ([], [], ["-u"]):
                    result = TARGET.run(self.exe, ["src", "mnt/out/", "-S", *options], self.root)
                    reports, copied, errors = parse_output(result.stdout, result.stderr)
                    self.assertEqual((result.returncode, errors, reports), (0, 0, []), result)
                    if not options:
                        self.assertEqual(copied, len(FILES), result)
                    for path, data in FILES.items():
                        copy = self.root / "mnt/out" / path[4:]
                        self.assertTrue(stat.S_ISREG(os.lstat(copy).st_mode), copy)
                        self.assertEqual(copy.read_bytes(), data, copy)

    def test_archive_reports_each_kind_once_and_every_file_counts(self):
        # What the source carries beyond modes and times, on several files:
        # attributes, another owner (as root), a hard link.
        kinds = {b"extended attributes", b"hard links"}
        for label, mount in (("FAT through FUSE", self.on_fat), ("exFAT through FUSE", self.on_exfat)):
            with self.subTest(label), contextlib.ExitStack() as undo:
                self.remove("src", "mnt")
                self.make(FILES)
                for path in ("src/a", "src/sub/b", "src/sub"):
                    os.setxattr(self.root / path, "user.note", b"kept where it can be")
                os.link(self.root / "src/a", self.root / "src/a2")
                if os.geteuid() == 0:
                    os.chown(self.root / "src/sub/b", 1, 2)
                    kinds.add(b"owners")
                (self.root / "mnt").mkdir()
                mount(undo, self.root / "mnt")
                result = TARGET.run(self.exe, ["src", "mnt/out/", "-Sa"], self.root)
                _, copied, errors = parse_output(result.stdout, b"")
                lines = result.stderr.splitlines()
                said = [line.split(b" on ")[0][len(b"zarncopy: cannot keep "):] for line in lines]
                self.assertEqual(result.returncode, 1, result)
                self.assertTrue(all(line.startswith(b"zarncopy: cannot keep ") and b" on 'mnt/out/': " in line
                                    for line in lines), result)
                self.assertEqual(sorted(said), sorted(set(said)), "a kind reported twice")
                self.assertTrue(kinds <= set(said), result)
                self.assertEqual((copied, errors), (len(FILES) + 1, len(lines)), result)
                for path, data in list(FILES.items()) + [("src/a2", FILES["src/a"])]:
                    self.assertEqual((self.root / "mnt/out" / path[4:]).read_bytes(), data, path)
