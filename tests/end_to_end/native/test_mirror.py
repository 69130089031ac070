"""The mirror (--delete) on real trees: what it removes and in which order,
where it refuses to run at all, the cap, failed removals with and without
-C, stops before and during the removals, links and mounts in the
destination, a source directory listed in part, a letter-case rename on a
destination that folds case, directory times after removals, and one worker
against eight. Where the dry run can foresee the whole run, each row runs it
first and holds it to the real run.
"""

import itertools
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import POSIX, ZarnTestCase, give_tree, snapshot, target, times_of, wait_until

TARGET = target(POSIX)
STRACE = shutil.which("strace")

SOURCE = {"src/a": b"a", "src/sub/b": b"b", "src/became-file": b"f", "src/became-dir/in": b"i", "src/zz": b"z"}
# What an earlier run left, and what the source has lost since.
EARLIER = {"dst/a": b"a", "dst/gone": b"g", "dst/sub/b": b"b", "dst/sub/gone-too": b"g",
           "dst/old/x": b"x", "dst/old/deep/y": b"y", "dst/became-file/old": b"o", "dst/became-dir": b"was a file"}
REMOVED = [b"dst/became-dir", b"dst/became-file/old", b"dst/became-file", b"dst/gone",
           b"dst/old/deep/y", b"dst/old/deep", b"dst/old/x", b"dst/old", b"dst/sub/gone-too"]
PLAIN = REMOVED[3:]  # what goes from the tree without type changes


def removed_lines(paths):
    return b"".join(b"removed '%s'\n" % path for path in paths)


def summary(copied, removed, errors):
    return b"%d files copied; %d removed; %d errors.\n" % (copied, removed, errors)


def as_real(dry):
    """A dry run's result in the real run's words: without -v the real run
    lists no copies, and it says what it did."""
    lines = [line for line in dry.stdout.splitlines(keepends=True) if not line.startswith(b"would copy ")]
    out = b"".join(b"removed " + line[len(b"would remove "):] if line.startswith(b"would remove ") else line
                   for line in lines)
    out = out.replace(b" files to copy; ", b" files copied; ").replace(b" to remove; ", b" removed; ")
    return dry.returncode, out, dry.stderr


def source_tree():
    return {path.replace("src/", "", 1): content for path, content in SOURCE.items()}


class MirrorCase(ZarnTestCase):

    def earlier_run(self, types=True):
        """Without types, no entry changed its type: all removals come after
        the copies, in name order."""
        self.remove("src", "dst")
        self.make({path: content for path, content in SOURCE.items() if types or "became" not in path})
        self.make({path: content for path, content in EARLIER.items() if types or "became" not in path})

    def mirror(self, *options, jobs="1", user=False):
        return TARGET.run(self.exe, ["src", "dst/", "--delete"] + list(options), self.root,
                          env={"ZARNCOPY_JOBS": jobs}, user=user)

    def state(self):
        return times_of(self.root), snapshot(self.root, skip={self.fixture.exe_key})

    def dry_then_real(self, *options, operands=("src", "dst/"), jobs="1", user=False):
        """The dry run, then the real run: the dry run changes nothing, not
        even a directory's time, and says just what the real run does."""
        arguments = list(operands) + ["--delete"] + list(options)
        before = self.state()
        dry = TARGET.run(self.exe, arguments + ["-n"], self.root, env={"ZARNCOPY_JOBS": jobs}, user=user)
        self.assertEqual(self.state(), before, dry)
        result = TARGET.run(self.exe, arguments, self.root, env={"ZARNCOPY_JOBS": jobs}, user=user)
        self.assertEqual(as_real(dry), (result.returncode, result.stdout, result.stderr), dry)
        return result


class WhatGoes(MirrorCase):

    def test_gone_entries_and_types_changed(self):
        self.earlier_run()
        result = self.dry_then_real("-S")
        # The wrong types go in their place in the pass, in the order the
        # source listed them; the rest after the copies, directory by
        # directory in name order.
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        lines = result.stdout.splitlines(keepends=True)
        self.assertEqual(sorted(lines[:3]), sorted(removed_lines(REMOVED[:3]).splitlines(keepends=True)))
        self.assertEqual(b"".join(lines[3:]), removed_lines(REMOVED[3:]) + summary(5, 9, 0))
        self.assertTree(self.root / "dst", source_tree())
        # In step now: a second run, with -u too, removes nothing, and its
        # dry run lists nothing.
        self.assertRun(self.dry_then_real("-S", "-u"), b"0 files copied; 5 up to date; 0 removed; 0 errors.\n", 0)
        self.assertTree(self.root / "dst", source_tree())

    def test_without_recursion_top_files_only(self):
        self.earlier_run()
        # The directory where the source has a file now is out of reach, so
        # that copy fails; the file where the source has a directory is no
        # removal either, since the source has that name.
        result = self.mirror("-C")
        self.assertRun(result, b"removed 'dst/gone'\n" + summary(2, 1, 1), 1,
                       b"zarncopy: cannot copy 'src/became-file' to 'dst/became-file': Is a directory\n")
        self.assertEqual((self.root / "dst/became-dir").read_bytes(), b"was a file")
        for kept in ("dst/old/x", "dst/sub/gone-too", "dst/became-file/old"):
            self.assertTrue((self.root / kept).exists(), kept)

    def test_quiet_lists_nothing_and_left_out_entries_stay(self):
        self.earlier_run()
        result = self.dry_then_real("-S", "-q", "--exclude=old/", "--exclude=gone")
        self.assertRun(result, b"", 0)
        for kept in ("dst/old/deep/y", "dst/gone"):
            self.assertTrue((self.root / kept).exists(), kept)
        self.assertFalse((self.root / "dst/sub/gone-too").exists())

    def test_links_are_removed_as_links(self):
        self.earlier_run()
        self.make({"outside/keep": b"k"})
        os.symlink(self.root / "outside", self.root / "dst/dirlink")
        os.symlink("../outside/keep", self.root / "dst/sub/filelink")
        # A directory link standing where the source has a directory: the
        # source's files never go through it.
        os.symlink(self.root / "outside", self.root / "dst/old-link")
        self.make({"src/old-link/new": b"n"})
        result = self.dry_then_real("-S")
        self.assertEqual(result.returncode, 0, result)
        for line in (b"removed 'dst/dirlink'", b"removed 'dst/sub/filelink'", b"removed 'dst/old-link'"):
            self.assertIn(line, result.stdout.splitlines())
        self.assertTree(self.root / "outside", {"keep": b"k"})
        self.assertEqual((self.root / "dst/old-link/new").read_bytes(), b"n")
        self.assertFalse((self.root / "dst/old-link").is_symlink())

    def test_a_hard_link_gone_from_the_source_goes(self):
        # Two names of one file at the destination are two entries: the one
        # the source lost goes, the other stays, no report.
        self.make({"src/a": b"linked"})
        os.link(self.root / "src/a", self.root / "src/b")
        self.assertEqual(self.mirror("-a").returncode, 0)
        self.assertEqual(os.stat(self.root / "dst/a").st_ino, os.stat(self.root / "dst/b").st_ino)
        os.unlink(self.root / "src/b")
        self.assertRun(self.dry_then_real("-a", "-u"),
                       b"removed 'dst/b'\n0 files copied; 1 up to date; 1 removed; 0 errors.\n", 0)
        self.assertEqual((self.root / "dst/a").read_bytes(), b"linked")

    def test_a_directory_listed_in_many_reads(self):
        # Far more names than one read of a directory gives: every name the
        # source has stays, wherever its read ends, and each stray goes,
        # also one that is a listed name cut short or run on.
        names = ["file-%04d-%s" % (i, "x" * 48) for i in range(3000)]
        strays = ["0-first", names[1499][:-1], names[1500] + "y", "file-1500", "~last"]
        self.make({"src/big/" + name: b"s" for name in names})
        self.make({"dst/big/" + name: b"d" for name in names + strays})
        for name in names:
            shutil.copystat(self.root / "src/big" / name, self.root / "dst/big" / name)
        result = self.dry_then_real("-S", "-u")
        gone = sorted(b"dst/big/" + name.encode() for name in strays)
        self.assertRun(result, removed_lines(gone) + b"0 files copied; 3000 up to date; 5 removed; 0 errors.\n", 0)
        self.assertEqual(sorted(os.listdir(self.root / "dst/big")), sorted(names))

    def test_one_worker_and_eight_agree(self):
        runs = []
        for jobs in ("1", "8"):
            self.earlier_run()
            result = self.dry_then_real("-S", "-C", jobs=jobs)
            runs.append((result.returncode, result.stdout, result.stderr, snapshot(self.root / "dst")))
        self.assertEqual(runs[0], runs[1])


class Refusals(MirrorCase):
    """Nothing copied, nothing removed, one line, exit code 1."""

    def test_refused_before_anything_is_copied(self):
        rows = [
            ("source missing", ["nowhere", "dst/"], b"SOURCE 'nowhere/' cannot be listed"),
            ("source empty, destination not", ["empty", "dst/"], b"SOURCE 'empty/' is empty and DEST is not"),
            ("destination inside the source", ["src", "src/sub/"], b"DEST lies inside SOURCE"),
            ("source inside the destination", ["src", "./"], b"SOURCE lies inside DEST"),
            ("one directory by two names", ["src", "again/"], b"SOURCE and DEST are one directory"),
            ("a destination that is a link to above the source", ["src", "up/"], b"SOURCE lies inside DEST"),
            ("the whole file system", ["/", "dst/"], b"a root written as '/' alone"),
            ("the whole file system as DEST", ["src", "//"], b"a root written as '/' alone"),
        ]
        for (what, operands, why), dry in itertools.product(rows, ([], ["-n"])):
            with self.subTest(what, dry=dry):
                self.earlier_run()
                self.make({"empty": None})
                self.remove("again", "up")
                os.symlink("src", self.root / "again")
                os.symlink(".", self.root / "up")
                before = snapshot(self.root, skip={self.fixture.exe_key})
                result = TARGET.run(self.exe, operands + ["--delete", "-S"] + dry, self.root)
                self.assertEqual((result.returncode, result.stdout, result.stderr.count(b"\n")), (1, b"", 1), result)
                self.assertTrue(result.stderr.startswith(b"zarncopy: not mirroring: " + why), result)
                self.assertEqual(snapshot(self.root, skip={self.fixture.exe_key}), before)

    def test_an_inner_root_left_out_lets_it_run(self):
        self.earlier_run()
        self.make({"src/backup/stale": b"s"})
        result = self.dry_then_real("-S", "--exclude=backup/", operands=("src", "src/backup/"))
        self.assertEqual(result.returncode, 0, result)
        self.assertIn(b"removed 'src/backup/stale'", result.stdout)
        self.assertEqual((self.root / "src/backup/a").read_bytes(), b"a")

    def test_an_empty_source_into_an_empty_destination_runs(self):
        self.make({"empty": None, "fresh": None})
        self.assertRun(self.dry_then_real(operands=("empty", "fresh/")), summary(0, 0, 0), 0)

    def test_an_empty_source_judges_the_destination_as_the_removal_would(self):
        # Only what the removal would take counts as something in DEST.
        rows = [
            ("only what patterns leave out", "empty", ["-S", "--exclude=*.tmp", "--exclude=cache/"], 0, b""),
            ("only a directory, and no -S", "empty", ["--exclude=*.tmp"], 0, b""),
            ("a directory in reach", "empty", ["-S", "--exclude=*.tmp"], 1,
             b"zarncopy: not mirroring: SOURCE 'empty/' is empty and DEST is not (to empty DEST, remove it)\n"),
            ("a file", "empty", ["-S", "--exclude=cache/"], 1,
             b"zarncopy: not mirroring: SOURCE 'empty/' is empty and DEST is not (to empty DEST, remove it)\n"),
            ("the source inside DEST, left out", "dst/in/empty", ["-S", "--exclude=*.tmp", "--exclude=cache/",
                                                                 "--exclude=in/"], 0, b""),
            # Kept, as it holds the source, and reported as with a source
            # that lists files.
            ("the directory holding the source", "dst/in/empty", ["-S", "--exclude=*.tmp", "--exclude=cache/",
                                                                  "--exclude=empty/"], 1,
             b"zarncopy: cannot remove 'dst/in/empty/': Device or resource busy\n"),
        ]
        for what, source, options, code, stderr in rows:
            with self.subTest(what):
                self.remove("empty", "dst")
                self.make({"empty": None, "dst/a.tmp": b"t", "dst/cache/c": b"c"})
                if source != "empty":
                    self.make({source: None})
                before = self.state()
                result = self.dry_then_real(*options, operands=(source, "dst/"))
                self.assertEqual((result.returncode, result.stderr), (code, stderr), result)
                self.assertEqual(self.state(), before)


class DirectoryTimes(MirrorCase):

    def test_a_directory_changed_only_by_removals_gets_its_source_time_again(self):
        source_time, dest_time = 1_000_000_000 * 10**9, 1_500_000_000 * 10**9
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                self.remove("src", "dst")
                self.make({"src/a": b"a", "src/sub/b": b"b", "src/keep/c": b"c"})
                self.assertEqual(self.mirror("-S", jobs=jobs).returncode, 0)
                # Since then sub and the root lost an entry; keep lost nothing.
                self.make({"dst/sub/gone": b"g", "dst/old/x": b"x"})
                for directory in ("src", "src/sub", "src/keep"):
                    os.utime(self.root / directory, ns=(source_time, source_time))
                for directory in ("dst", "dst/sub", "dst/keep"):
                    os.utime(self.root / directory, ns=(dest_time, dest_time))
                result = self.dry_then_real("-S", "-u", jobs=jobs)
                self.assertRun(result, removed_lines([b"dst/old/x", b"dst/old", b"dst/sub/gone"]) +
                               b"0 files copied; 3 up to date; 3 removed; 0 errors.\n", 0)
                times = {name: os.stat(self.root / name).st_mtime_ns for name in ("dst", "dst/sub", "dst/keep")}
                self.assertEqual(times, {"dst": source_time, "dst/sub": source_time, "dst/keep": dest_time})


class Limits(MirrorCase):

    def test_the_cap(self):
        for cap, removed in ((0, 0), (4, 4), (6, 6)):
            with self.subTest(cap=cap):
                self.earlier_run(types=False)
                result = self.dry_then_real("-S", "-C", "--max-delete=%d" % cap)
                done = PLAIN[:removed]
                if removed == len(PLAIN):
                    self.assertRun(result, removed_lines(done) + summary(3, removed, 0), 0)
                    continue
                self.assertEqual(result.returncode, 1, result)
                self.assertEqual(result.stdout.splitlines()[:removed], removed_lines(done).splitlines())
                self.assertIn(b"zarncopy: more than %d removals (--max-delete): stopped before '%s'\n"
                              % (cap, PLAIN[removed]), result.stderr)
                for path in PLAIN[removed + 1:]:
                    self.assertTrue(os.path.lexists(self.root / os.fsdecode(path)), path)

    def test_failed_removal_with_and_without_continue(self):
        for options in ([], ["-C"]):
            with self.subTest(options=options):
                self.earlier_run(types=False)
                give_tree(self.root)
                # dst/old cannot be emptied by the user: its removal fails,
                # and without -C the removals after it in name order stay.
                os.chmod(self.root / "dst/old", 0o555)
                self.addCleanup(os.chmod, self.root / "dst/old", 0o755)
                result = self.mirror("-S", *options, user=True)
                os.chmod(self.root / "dst/old", 0o755)
                self.assertEqual(result.returncode, 1, result)
                self.assertEqual(result.stderr, b"zarncopy: cannot remove 'dst/old/deep': Permission denied\n")
                self.assertEqual(os.path.exists(self.root / "dst/sub/gone-too"), not options)
                self.assertTrue((self.root / "dst/old/x").exists())


class Stops(MirrorCase):

    def traced(self, inject, *options):
        if STRACE is None:
            self.skipTest("no strace here (scripts/install-deps installs it)")
        call = inject.split("=")[1].split(":")[0]
        return TARGET.run(STRACE, ["-f", "-qq", "-o", os.devnull, "-e", "trace=" + call, "-e", inject, str(self.exe),
                                   "src", "dst/", "--delete", "-S"] + list(options), self.root,
                          env={"ZARNCOPY_JOBS": "1"})

    def test_stop_before_the_removals(self):
        self.earlier_run()
        # The signal arrives while the last file is copied.
        result = self.traced("inject=copy_file_range:signal=TERM:when=5")
        self.assertEqual(result.returncode, 128 + signal.SIGTERM, result)
        self.assertNotIn(b"removed 'dst/gone'", result.stdout)
        for path in (b"dst/gone", b"dst/old/x", b"dst/sub/gone-too"):
            self.assertTrue(os.path.lexists(self.root / os.fsdecode(path)), path)

    def test_stop_during_the_removals(self):
        self.earlier_run(types=False)
        # The third removal takes the signal: it goes, the next does not.
        result = self.traced("inject=unlinkat:signal=TERM:when=3")
        self.assertEqual(result.returncode, 128 + signal.SIGTERM, result)
        self.assertEqual(result.stdout, removed_lines(PLAIN[:3]) + summary(3, 3, 0))
        for path in PLAIN[3:]:
            self.assertTrue(os.path.lexists(self.root / os.fsdecode(path)), path)


    def test_a_file_saved_into_the_source_after_the_listing_keeps_its_copy(self):
        if STRACE is None:
            self.skipTest("no strace here (scripts/install-deps installs it)")
        self.make({"src/sub/a": b"a" * 4096, "dst/back": b"old copy", "dst/gone": b"g"})
        # The copy of sub/a, right after its directory is made, is held for
        # two seconds; back is saved meanwhile.
        running = TARGET.start(STRACE, ["-f", "-qq", "-o", os.devnull, "-e", "trace=copy_file_range", "-e",
                                        "inject=copy_file_range:delay_enter=2000000:when=1", str(self.exe), "src",
                                        "dst/", "--delete", "-S"], self.root, env={"ZARNCOPY_JOBS": "1"})
        self.addCleanup(running.stop)
        self.assertTrue(wait_until(lambda: running.finished() or (self.root / "dst/sub").exists(), 10))
        self.make({"src/back": b"new"})
        result = running.wait()
        self.assertRun(result, removed_lines([b"dst/gone"]) + summary(1, 1, 0), 0)
        self.assertEqual((self.root / "dst/back").read_bytes(), b"old copy")


class Mounts(MirrorCase):

    def test_mount_points_are_reported_and_kept(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.earlier_run()
        # mnt and old/inner are mounted where the source has nothing; kept
        # is mounted where it has a directory, which is copied into but
        # where nothing is removed.
        self.make({"dst/mnt": None, "dst/old/inner": None, "dst/kept": None, "src/kept/new": b"n"})
        # The dry run first, which meets the mounts as the real run does.
        command = ('mount -t tmpfs tmpfs dst/mnt && mount -t tmpfs tmpfs dst/old/inner && '
                   'mount -t tmpfs tmpfs dst/kept && echo s > dst/kept/stale && '
                   'echo m > dst/mnt/f && echo i > dst/old/inner/g && "$@" -n && exit 9; '
                   '"$@"; code=$?; ls dst/mnt dst/old/inner dst/kept; exit $code')
        result = TARGET.run("unshare", ["-m", "sh", "-c", command, "sh", str(self.exe), "src", "dst/", "--delete",
                                        "-S", "-C"], self.root)
        if b"unshare" in result.stderr or b"mount:" in result.stderr:
            self.skipTest("cannot mount here: %s" % result.stderr.decode().strip())
        self.assertEqual(result.returncode, 1, result)
        for line in (b"zarncopy: kept 'dst/mnt': is or holds a mount point\n",
                     b"zarncopy: cannot remove 'dst/old/inner/': Device or resource busy\n",
                     b"zarncopy: kept 'dst/kept/': on another mount than DEST: nothing removed in it\n"):
            self.assertEqual(result.stderr.count(line), 2, line)
        self.assertEqual(result.stderr.count(b"\n"), 6, result)
        dry, real = result.stdout.split(b" errors.\n")[:2]
        dry = b"\n".join(line for line in dry.splitlines() if not line.startswith(b"would copy "))
        self.assertEqual(dry.replace(b"would remove ", b"removed ").replace(b" to remove; ", b" removed; ")
                         .replace(b" files to copy; ", b" files copied; "), real)
        self.assertIn(b"new\nstale\n", result.stdout)
        self.assertIn(b"f\n", result.stdout)  # the mounts' files, listed before they went away
        self.assertIn(b"g\n", result.stdout)
        self.assertTrue((self.root / "dst/old/x").exists())


    def test_a_mount_point_where_the_source_has_a_file_is_kept(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.make({"src/m": b"file now", "src/d/in": b"i", "dst/m": None, "dst/d": None})
        command = ('mount -t tmpfs tmpfs dst/m && echo m > dst/m/f && "$@"; code=$?; ls dst/m; exit $code')
        result = TARGET.run("unshare", ["-m", "sh", "-c", command, "sh", str(self.exe), "src", "dst/", "--delete",
                                        "-S", "-C"], self.root)
        if b"unshare" in result.stderr or b"mount:" in result.stderr:
            self.skipTest("cannot mount here: %s" % result.stderr.decode().strip())
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(result.stderr.splitlines()[0], b"zarncopy: kept 'dst/m': is or holds a mount point", result)
        self.assertTrue(result.stdout.endswith(b"errors.\nf\n"), result)
        self.assertEqual((self.root / "dst/d/in").read_bytes(), b"i")

class PartialListing(MirrorCase):

    def test_nothing_goes_below_a_directory_listed_in_part(self):
        self.earlier_run()
        self.make({"src/old/x": b"x", "dst/old/stale": b"s"})
        give_tree(self.root)
        os.chmod(self.root / "src/old", 0)
        self.addCleanup(os.chmod, self.root / "src/old", 0o755)
        result = self.dry_then_real("-S", "-C", user=True)
        self.assertEqual(result.returncode, 1, result)
        self.assertTrue((self.root / "dst/old/stale").exists())
        self.assertTrue((self.root / "dst/old/deep/y").exists())
        self.assertFalse((self.root / "dst/gone").exists())


class FoldingDestination(MirrorCase):

    def test_a_letter_case_rename_on_exfat(self):
        for tool in ("mkfs.exfat", "losetup", "mount.exfat-fuse"):
            if shutil.which(tool) is None:
                self.skipTest("no %s here (scripts/install-deps installs it)" % tool)
        if os.geteuid() != 0:
            self.skipTest("loop devices need root")
        handle, image = tempfile.mkstemp(prefix="zarn-fs-", suffix=".img")
        os.close(handle)
        self.addCleanup(os.unlink, image)
        os.truncate(image, 32 << 20)
        subprocess.run(["mkfs.exfat", image], capture_output=True, check=True)
        loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if loop.returncode != 0:
            self.skipTest("no loop device to be had: %s" % loop.stderr.strip())
        self.addCleanup(subprocess.run, ["losetup", "-d", loop.stdout.strip()])
        (self.root / "dst").mkdir()
        mounted = subprocess.run(["mount.exfat-fuse", loop.stdout.strip(), str(self.root / "dst")],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount here: %s" % mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", str(self.root / "dst")])
        self.make({"src/Foo": b"old", "src/Dir/in": b"i"})
        self.assertEqual(self.mirror("-S").returncode, 0)
        os.rename(self.root / "src/Foo", self.root / "src/foo")
        os.rename(self.root / "src/Dir", self.root / "src/dir")
        (self.root / "src/foo").write_bytes(b"new")
        # The dry run cannot tell the fold without making a name, so it
        # makes none: it changes nothing here either. It lists the copies;
        # the old spelling of the file, which only the copy itself replaces
        # here, it reports as kept beside the directory's.
        before = self.state()
        dry = self.mirror("-S", "-n")
        self.assertEqual(self.state(), before, dry)
        self.assertEqual(sorted(dry.stdout.splitlines()), [b"2 files to copy; 0 to remove; 2 errors.",
                                                           b"would copy 'src/dir/in' -> 'dst/dir/in'",
                                                           b"would copy 'src/foo' -> 'dst/foo'"])
        self.assertEqual(dry.stderr, b"zarncopy: kept 'dst/Dir': a source name may lead to it "
                         b"(names and identities disagree)\nzarncopy: kept 'dst/Foo': a source name may lead to it "
                         b"(names and identities disagree)\n")
        result = self.mirror("-S")
        # Whatever spelling stands, the file is there with the new contents,
        # and nothing the source has was removed. This file system numbers
        # each spelling apart: the directory's old spelling is kept with a
        # report, as names and identities disagree.
        self.assertEqual(result.stdout, summary(2, 0, 1), result)
        self.assertEqual(result.stderr,
                         b"zarncopy: kept 'dst/Dir': a source name may lead to it (names and identities disagree)\n")
        names = sorted(os.listdir(self.root / "dst"))
        self.assertEqual([name.lower() for name in names], ["dir", "foo"], result)
        self.assertEqual((self.root / "dst" / names[1]).read_bytes(), b"new")
        self.assertEqual((self.root / "dst" / names[0] / "in").read_bytes(), b"i")
        # Names without letters tell nothing of the fold: a real run would
        # ask by making a name there, a dry run makes none and takes it to
        # fold. This file system keeps no directory time that would show a
        # name made and removed: the system calls tell.
        if STRACE is None:
            self.skipTest("no strace here (scripts/install-deps installs it)")
        self.make({"src/digits/2": b"2", "dst/digits/1": b"1"})
        with tempfile.NamedTemporaryFile() as trace:
            dry = TARGET.run(STRACE, ["-f", "-qq", "-o", trace.name, "-e", "trace=%file", str(self.exe), "src",
                                      "dst/", "--delete", "-S", "-n"], self.root)
            calls = trace.read()
        self.assertIn(b"would remove 'dst/digits/1'\n", dry.stdout)
        # A sanitizer's runtime makes and removes files of its own elsewhere.
        elsewhere = re.compile(rb'"/(?!%s)' % re.escape(str(self.root).encode()[1:]))
        changes = [line for line in calls.splitlines()
                   if any(call in line for call in (b"O_CREAT", b"unlink", b"rename", b"mkdir"))
                   and not elsewhere.search(line)]
        self.assertEqual(changes, [])


if __name__ == "__main__":
    unittest.main()
