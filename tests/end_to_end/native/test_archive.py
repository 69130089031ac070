"""Special files, and what the archive and sync switches keep and do.

One fixture tree holds every kind at once: files with two and three names,
a name whose other link lies outside the tree, user attributes on a file
and a directory, an access and a default ACL, a FIFO, a socket, a device
node, a set-user-ID file, files of another owner and group, a file
capability. It is copied with -a and with cp -a, as root and as an
ordinary user, and the two destinations must tell the same by os.lstat and
the attribute calls."""

import errno
import os
import random
import shutil
import socket
import stat
import struct
import subprocess
import unittest

from harness import POSIX, ZarnTestCase, target
from harness.processes import as_user_options, unprivileged_ids

TARGET = target(POSIX)

WHEN = 1_500_000_000_123_456_789  # an old time with nanoseconds, for every entry


def setfacl(*args):
    if shutil.which("setfacl") is None:
        raise unittest.SkipTest("no setfacl here (scripts/install-deps installs acl)")
    done = subprocess.run(["setfacl", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise unittest.SkipTest("this file system takes no ACLs: %s" % done.stderr.strip())


def describe(root):
    """Every entry below root: its type, mode, owner, group, time, device
    number, size, attributes (ACLs among them), and which names share an
    inode (as the sorted group of names)."""
    entries, groups = {}, {}
    for directory, directories, names in os.walk(root):
        for name in directories + names:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, root)
            attributes = {}
            if not stat.S_ISLNK(info.st_mode):
                for key in os.listxattr(path, follow_symlinks=False):
                    attributes[key] = os.getxattr(path, key, follow_symlinks=False)
            entries[relative] = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid,
                                 info.st_mtime_ns, info.st_rdev, info.st_size if stat.S_ISREG(info.st_mode) else 0,
                                 attributes)
            if stat.S_ISREG(info.st_mode):
                groups.setdefault(info.st_ino, []).append(relative)
    linked = {relative: tuple(sorted(names)) for names in groups.values() for relative in names}
    return {relative: entry + (linked.get(relative, ()),) for relative, entry in entries.items()}


class Fixture(ZarnTestCase):
    def make_every_kind(self, devices=True):
        """The tree under src; returns the names of its entries that need
        the privilege to be made anew (the device)."""
        self.remove("src", "outside")
        self.make({"src/one": b"one", "src/three": b"three", "src/lonely": b"lonely", "src/attr-file": b"x",
                   "src/acl-file": b"acl", "src/setuid": b"#!/bin/sh\n", "src/theirs": b"theirs",
                   "src/group-only": b"group", "src/sub/plain": b"plain", "outside": None})
        os.link(self.root / "src/one", self.root / "src/sub/one-again")
        os.link(self.root / "src/three", self.root / "src/sub/three-b")
        os.link(self.root / "src/three", self.root / "src/three-c")
        os.link(self.root / "src/lonely", self.root / "outside/lonely")
        os.setxattr(self.root / "src/attr-file", "user.colour", b"blue")
        os.setxattr(self.root / "src/attr-file", "user.empty", b"")
        os.setxattr(self.root / "src/sub", "user.project", b"zarn")
        setfacl("-m", "u:%d:r" % unprivileged_ids()[0], str(self.root / "src/acl-file"))
        setfacl("-d", "-m", "u:%d:rwx" % unprivileged_ids()[0], str(self.root / "src/sub"))
        os.mkfifo(self.root / "src/fifo", 0o640)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(self.root / "src/socket"))
        listener.close()
        privileged = []
        if devices:
            os.mknod(self.root / "src/null", stat.S_IFCHR | 0o620, os.makedev(1, 3))
            privileged.append("null")
        os.chown(self.root / "src/theirs", 1, 2)  # daemon, bin
        # A file capability (CAP_NET_RAW), which a change of owner would
        # clear: set after it here, and kept only where the copy's owner
        # comes first.
        os.setxattr(self.root / "src/theirs", "security.capability", struct.pack("<5I", 0x02000001, 1 << 13, 0, 0, 0))
        os.chown(self.root / "src/group-only", 0, unprivileged_ids()[1])
        os.chmod(self.root / "src/setuid", 0o4755)
        os.chmod(self.root / "src/group-only", 0o2750)
        for directory, directories, names in os.walk(self.root / "src", topdown=False):
            for name in names + directories:
                os.utime(os.path.join(directory, name), ns=(WHEN, WHEN), follow_symlinks=False)
        os.utime(self.root / "src", ns=(WHEN, WHEN))
        # Everyone may read the fixture and enter its directories.
        os.chmod(self.root, 0o755)
        return privileged

    def place_for(self, name, user):
        """A fresh directory that the user of the run may write into."""
        self.remove(name)
        (self.root / name).mkdir()
        if user:
            uid, gid = unprivileged_ids()
            os.chown(self.root / name, uid, gid)
        return self.root / name

    def cp_archive(self, destination, user):
        options = as_user_options() if user else {}
        return subprocess.run(["cp", "-a", "src", str(destination)], cwd=self.root, capture_output=True, **options)


class SpecialFiles(Fixture):
    """FIFOs, sockets and devices are made anew without -a, as cp -r makes
    them, by the type the listing gave and never opened."""

    def test_made_anew_with_their_mode_and_time(self):
        self.make_every_kind()
        result = TARGET.run(self.exe, ["src", "dst/", "-v"], self.root)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stderr, b"")
        for name in ("fifo", "socket", "null"):
            self.assertIn(b"'src/%s' -> 'dst/%s'\n" % (name.encode(), name.encode()), result.stdout)
            made, source = os.lstat(self.root / "dst" / name), os.lstat(self.root / "src" / name)
            self.assertEqual((stat.S_IFMT(made.st_mode), stat.S_IMODE(made.st_mode), made.st_mtime_ns,
                              made.st_rdev),
                             (stat.S_IFMT(source.st_mode), stat.S_IMODE(source.st_mode), WHEN, source.st_rdev), name)

    def test_made_anew_with_their_mode_without_proc(self):
        # The C library changes a mode without following a name through
        # /proc; without it the node just made still gets its bits.
        if os.environ.get("ZARN_SANITIZED") == "1":
            self.skipTest("the sanitizer runtime itself needs /proc")
        self.make_every_kind(devices=False)
        command = 'umount -l /proc && exec "$@"'
        result = TARGET.run("unshare", ["-m", "sh", "-c", command, "sh", self.exe, "src", "dst/"], self.root)
        if result.returncode != 0 and (b"unshare" in result.stderr or b"umount" in result.stderr):
            self.skipTest("cannot run without /proc here: %s" % result.stderr.decode().strip())
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        for name in ("fifo", "socket"):
            made, source = os.lstat(self.root / "dst" / name), os.lstat(self.root / "src" / name)
            self.assertEqual((made.st_mode, made.st_mtime_ns), (source.st_mode, WHEN), name)

    def test_up_to_date_by_type_device_and_time(self):
        self.make_every_kind()
        TARGET.run(self.exe, ["src", "dst/"], self.root)
        result = TARGET.run(self.exe, ["src", "dst/", "-u", "-v"], self.root)
        self.assertEqual((result.returncode, result.stdout), (0, TARGET.summary(0, 0).replace(
            b"0 errors.", b"%d up to date; 0 errors." % (len(os.listdir(self.root / "src")) - 1))), result)
        # Another type, another device number or another time: made again.
        os.unlink(self.root / "dst/fifo")
        os.mkfifo(self.root / "dst/fifo")
        os.unlink(self.root / "dst/null")
        os.mknod(self.root / "dst/null", stat.S_IFCHR | 0o620, os.makedev(1, 5))
        os.utime(self.root / "dst/null", ns=(WHEN, WHEN))
        os.unlink(self.root / "dst/socket")
        os.mkfifo(self.root / "dst/socket", 0o755)
        os.utime(self.root / "dst/socket", ns=(WHEN, WHEN))
        result = TARGET.run(self.exe, ["src", "dst/", "-u", "-v"], self.root)
        self.assertEqual(result.returncode, 0, result)
        listed = sorted(line.split(b" -> ")[0] for line in result.stdout.splitlines() if b" -> " in line)
        self.assertEqual(listed, [b"'src/fifo'", b"'src/null'", b"'src/socket'"])
        self.assertEqual(os.lstat(self.root / "dst/null").st_rdev, os.makedev(1, 3))
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.root / "dst/socket").st_mode))

    def test_a_device_is_reported_for_an_ordinary_user(self):
        self.make_every_kind()
        destination = self.place_for("out", user=True)
        result = TARGET.run(self.exe, ["src", "out/dst/", "-C"], self.root, user=True)
        self.assertEqual(result.stderr, TARGET.report(errno.EPERM, b"src/null", b"out/dst/null"))
        self.assertEqual(result.returncode, 1)
        self.assertTrue(stat.S_ISFIFO(os.lstat(destination / "dst/fifo").st_mode))
        self.assertTrue(stat.S_ISSOCK(os.lstat(destination / "dst/socket").st_mode))
        self.assertFalse(os.path.lexists(destination / "dst/null"))


class Archive(Fixture):
    """-a keeps what cp -a keeps."""

    def compare_with_cp(self, user):
        self.make_every_kind()
        ours = self.place_for("ours", user)
        theirs = self.place_for("theirs", user)
        result = TARGET.run(self.exe, ["src", "ours/src/", "-SCa"], self.root, user=user)
        reference = self.cp_archive(theirs, user)
        expected_code = 1 if user else 0
        self.assertEqual((result.returncode, reference.returncode), (expected_code, expected_code),
                         (result, reference.stderr))
        self.assertEqual(describe(ours / "src"), describe(theirs / "src"))
        return result

    def test_as_root_as_cp_does(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        result = self.compare_with_cp(user=False)
        self.assertEqual(result.stderr, b"")
        copy = describe(self.root / "ours/src")
        self.assertEqual(copy["three"][-1], ("sub/three-b", "three", "three-c"))
        self.assertEqual(copy["lonely"][-1], ("lonely",))
        self.assertEqual(copy["theirs"][2:4], (1, 2))
        self.assertIn("security.capability", copy["theirs"][7])
        self.assertEqual(copy["setuid"][1], 0o4755)
        # Each name listed, the hard links too.
        self.assertEqual(result.stdout, TARGET.summary(len(copy) - 1, 0))

    def test_as_an_ordinary_user_as_cp_does(self):
        result = self.compare_with_cp(user=True)
        # The device alone is reported: nothing for owners it cannot give.
        self.assertEqual(result.stderr, TARGET.report(errno.EPERM, b"src/null", b"ours/src/null"))
        copy = describe(self.root / "ours/src")
        uid, gid = unprivileged_ids()
        self.assertEqual(copy["group-only"][2:4], (uid, gid))
        # Set-ID bits only where both owner and group are the source's.
        self.assertEqual(copy["group-only"][1], 0o750)
        self.assertEqual(copy["setuid"][1], 0o755)
        self.assertEqual(copy["sub/one-again"][-1], ("one", "sub/one-again"))

    def test_one_worker_as_eight(self):
        self.make_every_kind()
        # Whole, and stopped part-way by a failure without -C: a directory
        # where the first name of a hard-linked file would go.
        for stop in (False, True):
            outcomes = []
            for jobs in ("1", "8"):
                self.remove("dst")
                if stop:
                    (self.root / "dst/three").mkdir(parents=True)
                    os.utime(self.root / "dst/three", ns=(WHEN, WHEN))
                result = TARGET.run(self.exe, ["src", "dst/", "-Sav"], self.root, env={"ZARNCOPY_JOBS": jobs})
                outcomes.append((result.returncode, result.stdout, result.stderr, describe(self.root / "dst")))
            self.assertEqual(outcomes[0], outcomes[1], "stopped" if stop else "whole")
            self.assertEqual(outcomes[0][0], 1 if stop else 0, outcomes[0][:3])

    def test_names_across_directories_one_worker_as_eight(self):
        # Half the names are second names of files in other directories
        # (a few third ones), so that workers meet a later name before its
        # first and link names ahead of the pass.
        self.remove("src")
        directories, per_directory = 24, 8
        firsts = ["src/d%02d/f%d" % (d, f) for d in range(directories) for f in range(per_directory)]
        self.make({name: name.encode() * (1 + len(name) % 7) for name in firsts})
        shuffled = list(firsts)
        random.Random(33).shuffle(shuffled)
        for k, first in enumerate(shuffled):
            d, f = divmod(k, per_directory)
            os.link(self.root / first, self.root / ("src/d%02d/l%d" % (d, f)))
        for k, first in enumerate(shuffled[:5]):
            os.link(self.root / first, self.root / ("src/d%02d/third" % (k * 5)))
        source = describe(self.root / "src")
        # Whole, and stopped part-way without -C by a directory where a
        # name goes.
        for stop in (False, True):
            outcomes = []
            for jobs in ("1", "8"):
                self.remove("dst")
                if stop:
                    (self.root / "dst/d12/l3").mkdir(parents=True)
                    os.utime(self.root / "dst/d12/l3", ns=(WHEN, WHEN))
                result = TARGET.run(self.exe, ["src", "dst/", "-Sav"], self.root, env={"ZARNCOPY_JOBS": jobs})
                if stop:  # a directory that stood keeps the time of its last change, whenever that was
                    os.utime(self.root / "dst/d12", ns=(WHEN, WHEN))
                outcomes.append((result.returncode, result.stdout, result.stderr, describe(self.root / "dst")))
            self.assertEqual(outcomes[0], outcomes[1], "stopped" if stop else "whole")
            if not stop:
                self.assertEqual(outcomes[0][:3], (0, outcomes[0][1], b""))
                self.assertEqual(outcomes[0][3], source)
            else:
                self.assertEqual(outcomes[0][0], 1, outcomes[0][:3])

    def test_a_first_copy_that_failed_leaves_the_next_name_a_copy_of_its_own(self):
        self.make({"src/a": b"linked", "dst/a/inside": b"in the way"})
        os.link(self.root / "src/a", self.root / "src/b")
        result = TARGET.run(self.exe, ["src", "dst/", "-Ca"], self.root)
        self.assertEqual(result.stderr, TARGET.report(errno.EISDIR, b"src/a", b"dst/a"))
        self.assertEqual((self.root / "dst/b").read_bytes(), b"linked")
        self.assertEqual(os.lstat(self.root / "dst/b").st_nlink, 1)

    def test_a_later_name_is_linked_without_being_opened(self):
        # The look at a later name tells which file it holds: only each
        # file's first name is opened, for its contents. One worker: with
        # more, a worker may meet a later name first and copy it there.
        if shutil.which("strace") is None:
            self.skipTest("no strace here")
        self.make({"src/first": b"three names", "src/solo": b"one name", "src/sub/plain": b"plain"})
        os.link(self.root / "src/first", self.root / "src/sub/second")
        os.link(self.root / "src/first", self.root / "src/third")
        log = self.root / "trace"
        command = ["strace", "-f", "-qq", "-o", str(log), "-e", "trace=open,openat,openat2", str(self.exe), "src",
                   "dst/", "-Sa"]
        result = subprocess.run(command, cwd=self.root, capture_output=True, env={**os.environ, "ZARNCOPY_JOBS": "1"})
        self.assertEqual(result.returncode, 0, result)
        # Sources are opened without blocking, and nothing else is.
        read = sorted(line.split('"')[1] for line in log.read_text().splitlines() if "O_NONBLOCK" in line)
        self.assertEqual(read, ["first", "plain", "solo"])
        self.assertEqual(describe(self.root / "dst")["third"][-1], ("first", "sub/second", "third"))


class Sync(Fixture):
    """--sync: each file system written to is synced once at the end,
    before the summary, and a file that replaces another is on disk before
    it takes the old one's name."""

    def traced(self, *options):
        if shutil.which("strace") is None:
            self.skipTest("no strace here")
        log = self.root / "trace"
        command = ["strace", "-f", "-qq", "-o", str(log), "-e", "trace=syncfs,fdatasync,fsync,write",
                   str(self.exe), "src", "dst/", "-S", *options]
        result = subprocess.run(command, cwd=self.root, capture_output=True)
        calls = []
        for line in log.read_text().splitlines():
            call = line.split(None, 1)[1] if " " in line else line
            if call.startswith("<..."):
                continue  # the end of a call another thread's line cut short, counted at its start
            if call.startswith("write(1,"):
                calls.append("summary")
            elif not call.startswith("write("):  # a copy's bytes, or a sanitizer's own
                calls.append(call.split("(", 1)[0])
        return result, calls

    def test_synced_once_at_the_end_and_replacements_first(self):
        self.make_every_kind()
        inodes = {os.lstat(os.path.join(d, n)).st_ino for d, _, names in os.walk(self.root / "src") for n in names
                  if stat.S_ISREG(os.lstat(os.path.join(d, n)).st_mode)}
        result, calls = self.traced("-a", "--sync")
        self.assertEqual(result.returncode, 0, result)
        # All names new: nothing replaced, one file system.
        self.assertEqual(calls, ["syncfs", "summary"])
        # Every file again: each regular file replaces its old copy (later
        # names of hard links are links, with no data of their own).
        result, calls = self.traced("-a", "--sync")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(calls, ["fdatasync"] * len(inodes) + ["syncfs", "summary"])
        # Without the switch, nothing is synced.
        result, calls = self.traced("-a")
        self.assertEqual((result.returncode, calls), (0, ["summary"]), result)


if __name__ == "__main__":
    unittest.main()
