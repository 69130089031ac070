"""The mirror (/M) of the Windows build under Wine, on real trees: what it
removes and in which order, where it refuses to run at all, the cap,
failed removals with and without /C, read-only and in-use destination
files, links and mounts and names the system reads as others in the
destination, a source directory listed in part, a rename in letter case,
and a run killed during its removals.
"""

import os
import subprocess
import unittest

from harness import RUN_TIMEOUT, WINDOWS, ZarnTestCase, snapshot, target, wait_until

TARGET = target(WINDOWS)

SOURCE = {"src/a": b"a", "src/sub/b": b"b", "src/became-file": b"f", "src/became-dir/in": b"i", "src/zz": b"z"}
# What an earlier run left, and what the source has lost since.
EARLIER = {"dst/a": b"a", "dst/gone": b"g", "dst/sub/b": b"b", "dst/sub/gone-too": b"g",
           "dst/old/x": b"x", "dst/old/deep/y": b"y", "dst/became-file/old": b"o", "dst/became-dir": b"was a file"}
# The wrong types go just before their copies, in the scan's order; the rest
# after the copies, directory by directory in name order.
BEFORE_COPIES = ["dst\\became-dir", "dst\\became-file\\old", "dst\\became-file"]
AFTER_COPIES = ["dst\\gone", "dst\\old\\deep\\y", "dst\\old\\deep", "dst\\old\\x", "dst\\old", "dst\\sub\\gone-too"]
IN_STEP = {path.replace("src/", "", 1): content for path, content in SOURCE.items()}
READ_ONLY = 1


def tearDownModule():
    TARGET.close()


def removed(paths):
    return b"".join(b"removed %s\r\n" % path.encode() for path in paths)


def summary(copied, removals, errors, up_to_date=None):
    middle = b"" if up_to_date is None else b"%d up to date; " % up_to_date
    return b"%d files copied; " % copied + middle + b"%d removed; %d errors.\r\n" % (removals, errors)


def kept(path, reason):
    return b"zarncopy.exe: kept %s: %s\r\n" % (path.encode(), reason)


class MirrorCase(ZarnTestCase):

    def earlier_run(self, types=True):
        self.remove("src", "dst")
        self.make({p: c for p, c in SOURCE.items() if types or "became" not in p})
        self.make({p: c for p, c in EARLIER.items() if types or "became" not in p})

    def mirror(self, *switches, source="src", dest="dst\\"):
        return self.zarn(source, dest, "/M", *switches)

    def hold_open(self, path):
        """A Windows process that holds path open without sharing its removal."""
        holder = subprocess.Popen([TARGET.wine, TARGET.probe, "holdopen", TARGET.path(path)], cwd=self.root,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

        def release():
            holder.stdin.close()
            holder.stdout.close()
            holder.wait(RUN_TIMEOUT)

        self.addCleanup(release)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")


class WhatGoes(MirrorCase):

    def test_gone_entries_and_types_changed_then_nothing(self):
        self.earlier_run()
        # The dry run first: the same removals in the same order, in its own
        # words, and nothing changed, times included.
        before = snapshot(self.root, entries=True)
        dry = self.mirror("/S", "/L")
        self.assertEqual(snapshot(self.root, entries=True), before)
        listed = [line for line in dry.stdout.splitlines(keepends=True) if line.startswith(b"would remove ")]
        self.assertEqual(b"".join(listed), removed(BEFORE_COPIES + AFTER_COPIES).replace(b"removed ", b"would remove "))
        self.assertEqual((dry.returncode, dry.stdout.splitlines()[-1]), (0, b"5 files to copy; 9 to remove; 0 errors."))
        result = self.mirror("/S")
        self.assertRun(result, removed(BEFORE_COPIES + AFTER_COPIES) + summary(5, 9, 0), 0)
        self.assertTree(self.root / "dst", IN_STEP)
        # In step now: an unchanged second run removes nothing.
        self.assertRun(self.mirror("/S", "/U"), summary(0, 0, 0, up_to_date=5), 0)
        self.assertTree(self.root / "dst", IN_STEP)

    def test_without_s_the_top_files_only(self):
        self.earlier_run(types=False)
        self.assertRun(self.mirror(), removed(["dst\\gone"]) + summary(2, 1, 0), 0)
        for stays in ("old/x", "old/deep/y", "sub/gone-too"):
            self.assertTrue((self.root / "dst" / stays).exists(), stays)

    def test_left_out_and_dot_directories_stay(self):
        self.earlier_run(types=False)
        self.make({"dst/.git/config": b"c", "dst/.cache/c": b"c"})
        result = self.mirror("/S", "/X:old\\", "/X:gone")
        self.assertRun(result, removed(["dst\\sub\\gone-too"]) + summary(3, 1, 0), 0)
        for stays in ("old/deep/y", "gone", ".git/config", ".cache/c"):
            self.assertTrue((self.root / "dst" / stays).exists(), stays)

    def test_a_source_directory_with_files_only_below_keeps_its_destination(self):
        # The scan lists files alone: a directory is known by what it holds.
        self.make({"src/deep/er/f": b"f", "dst/deep/er/f": b"f", "dst/deep/er/old": b"o", "dst/deep/old": b"o"})
        self.assertRun(self.mirror("/S"), removed(["dst\\deep\\old", "dst\\deep\\er\\old"]) + summary(1, 2, 0), 0)
        self.assertTree(self.root / "dst", {"deep/er/f": b"f"})

    def test_read_only_entries_are_removed(self):
        self.make({"src/a": b"a", "dst/ro": b"r", "dst/rodir/f": b"f"})
        TARGET.set_attributes(READ_ONLY, ["dst\\ro", "dst\\rodir\\f"], self.root)
        if TARGET.attributes(["dst\\ro"], self.root)[0] & READ_ONLY == 0:
            self.skipTest("no read-only attribute on this file system under Wine")
        self.assertRun(self.mirror("/S"), removed(["dst\\ro", "dst\\rodir\\f", "dst\\rodir"]) + summary(1, 3, 0), 0)
        self.assertTree(self.root / "dst", {"a": b"a"})

    def test_a_rename_in_letter_case_keeps_the_copy(self):
        # The system finds Foo for foo: the copy lands there and the mirror
        # sees the source's name lead to it, by name and by identity.
        self.make({"src/foo": b"new", "dst/Foo": b"old"})
        result = self.mirror("/S")
        self.assertRun(result, summary(1, 0, 0), 0)
        self.assertEqual([p.read_bytes() for p in (self.root / "dst").iterdir()], [b"new"])

    def test_both_spellings_in_a_case_sensitive_destination_are_kept_with_a_report(self):
        self.make({"src/foo": b"new", "dst/foo": b"old", "dst/FOO": b"other"})
        result = self.mirror("/S")
        self.assertRun(result, summary(1, 0, 1), 1,
                       kept("dst\\FOO", b"a source name may lead to it (names and identities disagree)"))
        self.assertEqual((self.root / "dst/foo").read_bytes(), b"new")
        self.assertEqual((self.root / "dst/FOO").read_bytes(), b"other")


class WhatStays(MirrorCase):

    def test_links_and_mounts_in_the_destination_are_kept(self):
        self.make({"src/a": b"a", "outside/keep": b"k", "dst/old/f": b"f"})
        os.symlink(self.root / "outside", self.root / "dst/dirlink")
        os.symlink("../outside/keep", self.root / "dst/filelink")
        # A link inside a directory that goes: the directory is kept whole.
        os.symlink(self.root / "outside", self.root / "dst/old/inner")
        result = self.mirror("/S")
        reason = b"leads elsewhere (a link or another spelling)"
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(result.stderr, kept("dst\\dirlink", reason) + kept("dst\\filelink", reason), result)
        self.assertIn(b"  dst\\old\\inner\r\n  dst\\old\\inner\r\n", result.stdout)
        self.assertTrue(result.stdout.endswith(summary(1, 0, 3)), result)
        self.assertEqual(snapshot(self.root / "outside"), {"keep": b"k"})
        self.assertEqual((self.root / "dst/old/f").read_bytes(), b"f")

    @unittest.skipUnless(os.geteuid() == 0, "mounting a tmpfs needs root")
    def test_a_mount_point_is_kept(self):
        self.make({"src/a": b"a", "dst/mnt/": None, "dst/old/inner/": None})
        for point in ("dst/mnt", "dst/old/inner"):
            if subprocess.run(["mount", "-t", "tmpfs", "none", str(self.root / point)]).returncode != 0:
                self.skipTest("cannot mount a tmpfs here")
            self.addCleanup(subprocess.run, ["umount", str(self.root / point)])
            self.make({point + "/m": b"m"})
        result = self.mirror("/S", "/C")
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"dst\\mnt", result.stderr)
        self.assertIn(b"  dst\\old\\inner\r\n  dst\\old\\inner\r\n", result.stdout)
        self.assertTrue(result.stdout.endswith(summary(1, 0, 2)), result)
        for stays in ("mnt/m", "old/inner/m"):
            self.assertTrue((self.root / "dst" / stays).exists(), stays)

    def test_names_the_copy_refuses_are_reported_never_removed(self):
        # Under Wine "a." is read as "a": removing it would remove the copy.
        too_long = "l" * (255 - len(str(self.root)) % 10)
        names = {"a.": b"dot", "b ": b"blank", "con.txt": b"device", too_long: b"long"}
        if TARGET.acp() != 65001:
            names["\u03a9mega"] = b"not in the code page"
        self.make({"src/a": b"a", **{"dst/" + name: content for name, content in names.items()}})
        # One inside a directory that would go keeps that directory whole.
        self.make({"dst/old/b.": b"dot", "dst/old/f": b"f"})
        result = self.mirror("/S", "/C")
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(result.stderr.count(b": a name the copy refuses or reads as another"), len(names), result)
        self.assertTrue(result.stdout.startswith(TARGET.report(123, b"dst\\old\\b.", b"dst\\old\\b.")), result)
        self.assertTrue(result.stdout.endswith(summary(1, 0, len(names) + 1)), result)
        self.assertEqual(snapshot(self.root / "dst"),
                         {"a": b"a", **names, "old/": None, "old/b.": b"dot", "old/f": b"f"})

    def test_a_source_directory_listed_in_part_keeps_its_destination(self):
        # "bad." is refused by the scan: the directory it is in was not seen whole.
        self.make({"src/a": b"a", "src/part/bad.": b"b", "src/part/ok": b"o", "dst/part/bad": b"x",
                   "dst/part/other": b"x", "dst/gone": b"g"})
        result = self.mirror("/S", "/C")
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"removed dst\\gone\r\n", result.stdout)
        self.assertNotIn(b"removed dst\\part", result.stdout)
        self.assertTrue((self.root / "dst/part/other").exists())

    def test_a_dot_directory_inside_a_directory_that_goes_keeps_it(self):
        self.make({"src/a": b"a", "dst/old/.git/config": b"c", "dst/old/f": b"f"})
        result = self.mirror("/S")
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"Code: 145.", result.stdout)
        self.assertIn(b"  dst\\old\\.git\r\n  dst\\old\\.git\r\n", result.stdout)
        self.assertEqual(snapshot(self.root / "dst/old"), {".git/": None, ".git/config": b"c", "f": b"f"})


class Failures(MirrorCase):

    def test_a_file_in_use_fails_with_and_without_c(self):
        for keep_going in (False, True):
            with self.subTest(keep_going=keep_going):
                self.remove("src", "dst")
                self.make({"src/a": b"a", "dst/busy": b"b", "dst/later": b"l"})
                self.hold_open("dst/busy")
                result = self.mirror("/S", *(["/C"] if keep_going else []))
                report = TARGET.report(32, b"dst\\busy", b"dst\\busy")
                later = removed(["dst\\later"]) if keep_going else b""
                self.assertRun(result, report + later + summary(1, 1 if keep_going else 0, 1), 1)
                self.assertEqual((self.root / "dst/busy").read_bytes(), b"b")
                self.assertEqual((self.root / "dst/later").exists(), not keep_going)

    def test_the_cap(self):
        for cap, expected in (("2", AFTER_COPIES[:2]), ("0", [])):
            with self.subTest(cap=cap):
                self.earlier_run(types=False)
                result = self.mirror("/S", "/MAXDEL:" + cap)
                stop = b"zarncopy.exe: more than %s removals (/MAXDEL): stopped before %s\r\n" % (
                    cap.encode(), AFTER_COPIES[len(expected)].encode())
                self.assertRun(result, removed(expected) + summary(3, len(expected), 1), 1, stop)
        # Enough is no stop; the smallest of two caps holds.
        self.earlier_run(types=False)
        self.assertEqual(self.mirror("/S", "-maxdel:6").returncode, 0)
        self.earlier_run(types=False)
        self.assertEqual(self.mirror("/S", "/MAXDEL:6", "/MAXDEL:1").returncode, 1)

    def test_killed_during_the_removals(self):
        # Standard output a pipe nobody reads: the run stops in the line of
        # a removal, and is killed there. What went is a run of the names in
        # order; nothing the source has went.
        names = ["old-%04d" % i for i in range(3000)]
        self.make({"src/keep": b"k", **{"dst/" + name: b"x" for name in names}})
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        running = TARGET.start(self.exe, ["src", "dst\\", "/M"], self.root, stdout=writer)
        os.close(writer)
        self.addCleanup(running.stop)
        left = lambda: sorted(os.listdir(self.root / "dst"))
        wait_until(lambda: running.finished() or len(left()) < 2990, RUN_TIMEOUT)
        wait_until(lambda: running.finished(), 1)
        self.assertFalse(running.finished(), "the run did not block in its output")
        running.stop()
        remaining = [name for name in left() if name != "keep"]
        self.assertEqual((self.root / "dst/keep").read_bytes(), b"k")
        self.assertGreater(len(remaining), 0)
        self.assertEqual(remaining, names[len(names) - len(remaining):])


class Refusals(MirrorCase):

    def test_runs_that_would_empty_the_wrong_tree(self):
        self.make({"src/a": b"a", "dst/other": b"o", "empty/": None, "file": b"f",
                   "src/inner/f": b"f", "dst/inner/f": b"f"})
        os.symlink(self.root / "src/inner", self.root / "dst/link")
        os.symlink(self.root / "src", self.root / "dst/self")
        rows = [
            ("missing source", ["nowhere", "dst\\"], b"SOURCE nowhere\\ cannot be listed"),
            ("a file as source", ["file", "dst\\"], b"SOURCE file\\ cannot be listed"),
            ("empty source", ["empty", "dst\\"], b"SOURCE empty\\ is empty and DEST is not"),
            ("an empty argument as source", ["", "dst\\"], b"SOURCE is empty"),
            ("DEST inside SOURCE", ["src", "src\\inner\\"], b"DEST lies inside SOURCE"),
            ("SOURCE inside DEST", ["dst\\inner", "dst\\"], b"SOURCE lies inside DEST"),
            ("one directory", ["src", "src\\.\\"], b"SOURCE and DEST are one directory"),
            # Wine shows a Linux directory link as a plain directory.
            ("DEST a link into SOURCE", ["src", "dst\\link\\"], b"DEST lies inside SOURCE"),
            ("DEST a link to SOURCE", ["src", "dst\\self\\"], b"SOURCE and DEST are one directory"),
            ("the fallback directory", ["src", "dst"], b"DEST is the program's own directory"),
            ("the program's directory named", ["src", str(TARGET.absolute(self.bin)) + "\\"],
             b"DEST is the program's own directory"),
            ("a switch first", ["/S", "src", "dst\\"], b"the first two arguments are SOURCE and DEST"),
            ("a switch second", ["src", "/X:a", "dst\\"], b"the first two arguments are SOURCE and DEST"),
            ("a backslash alone", ["src", "\\"], b"a root written as '\\' alone"),
            ("a slash alone", ["/", "dst\\"], b"a root written as '\\' alone"),
            ("a drive's root", ["src", "Z:\\"], b"DEST is the root of a file system"),
        ]
        before = snapshot(self.root)
        for what, arguments, why in rows:
            with self.subTest(what):
                result = self.zarn(*arguments, "/M", "/S")
                self.assertEqual((result.returncode, result.stdout), (1, b""), result)
                self.assertTrue(result.stderr.startswith(b"zarncopy.exe: not mirroring: " + why), result)
                self.assertEqual(snapshot(self.root), before)
                self.assertEqual(self.bin_tree(), {})

    def test_an_unlistable_source(self):
        # Root lists everything: the run is the unprivileged user's.
        account = TARGET.account()
        self.make({"src/a": b"a", "dst/other": b"o"})
        for path in (self.root, self.root / "dst", self.root / "dst/other"):
            account.give(path)
        os.chmod(self.root / "src", 0o000)
        self.addCleanup(os.chmod, self.root / "src", 0o755)
        result = self.zarn("src", "dst\\", "/M", "/S", user=True)
        self.assertEqual((result.returncode, result.stdout), (1, b""), result)
        self.assertTrue(result.stderr.startswith(b"zarncopy.exe: not mirroring: SOURCE src\\ cannot be listed"),
                        result)
        self.assertEqual((self.root / "dst/other").read_bytes(), b"o")

    def test_an_inner_root_left_out_by_a_pattern_may_be_mirrored_into(self):
        self.make({"src/a": b"a", "src/backup/old": b"o"})
        result = self.zarn("src", "src\\backup\\", "/M", "/S", "/X:backup\\")
        self.assertRun(result, removed(["src\\backup\\old"]) + summary(1, 1, 0), 0)
        self.assertEqual(snapshot(self.root / "src"), {"a": b"a", "backup/": None, "backup/a": b"a"})

    def test_command_lines_refused(self):
        self.make({"src/a": b"a", "dst/other": b"o"})
        rows = [
            (["/M", "/MAXDEL:"], b"/MAXDEL: needs a whole number"),
            (["/M", "/MAXDEL:-1"], b"/MAXDEL: needs a whole number"),
            (["/M", "/MAXDEL:1x"], b"/MAXDEL: needs a whole number"),
            (["/M", "/MAXDEL"], b"/MAXDEL: needs a whole number"),
        ]
        before = snapshot(self.root)
        for switches, why in rows:
            with self.subTest(switches=switches):
                result = self.zarn("src", "dst\\", *switches)
                self.assertEqual((result.returncode, result.stdout), (1, b""), result)
                self.assertTrue(result.stderr.startswith(b"zarncopy.exe: " + why), result)
                self.assertEqual(snapshot(self.root), before)


if __name__ == "__main__":
    unittest.main()
