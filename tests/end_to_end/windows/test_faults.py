"""Faults of the machine under a run: a destination that fills up, source
files that vanish after the scan, paths longer than the ANSI functions take
and names the ANSI code page cannot carry.

Whatever happens, every file that failed is reported with its two paths,
no failure is counted as a copy, every file counted arrives whole, nothing
half-written is left at the destination and the source stays as it was.
"""

import codecs
import os
import subprocess
import unittest

from changes_during_copy import SourceChangesDuringCopy
from harness import (WINDOWS, ZarnTestCase, expected_pass, failed_directories, output_of, snapshot,
                     system_copy_outcomes, system_scan_order, target, winpath)

TARGET = target(WINDOWS)


def rest_of(entry, root):
    """The unix relative path of an entry below root (ASCII names)."""
    return entry[len(root):].decode().replace("\\", "/")


class SmallDestinationDisk:
    """For a ZarnTestCase: the destination dst is a small tmpfs of its own,
    mounted with OPTIONS."""

    OPTIONS = ""

    def setUp(self):
        super().setUp()
        self.dst = self.root / "dst"
        self.dst.mkdir()
        try:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", self.OPTIONS, "zarn-full", str(self.dst)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except OSError as error:
            self.skipTest("cannot run mount to make a small destination disk: %s" % error)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs (%s) as the destination; that needs root, as on CI: %s"
                          % (self.OPTIONS, mounted.stdout.decode(errors="replace").strip()))
        self.addCleanup(self.unmount)

    def unmount(self):
        if subprocess.run(["umount", str(self.dst)]).returncode != 0:
            # Something still holds it (a Wine server winding down): detach
            # it now, the kernel frees it when the last user goes.
            subprocess.run(["umount", "-l", str(self.dst)], check=True)

    def clear_destination(self):
        for entry in list(self.dst.iterdir()):
            self.remove(entry)


class DiskFull(SmallDestinationDisk, ZarnTestCase):
    SIZE = 64 * 1024
    OPTIONS = "size=%d" % SIZE

    def disk_full_code(self):
        """The system's error for a copy that does not fit, asked on the
        empty destination disk itself."""
        self.make({"probe/too-big.bin": b"\x5a" * (2 * self.SIZE)})
        code = TARGET.copy_error("probe\\too-big.bin", "dst\\too-big.bin", self.root)
        self.assertNotEqual(code, 0, "a file twice the size of the disk was copied onto it")
        self.remove("probe")
        self.clear_destination()
        return code

    def check(self, files, existing, switches, too_big, keep_going):
        """files: the source tree; existing: what the destination holds
        before; too_big: names (relative) that do not fit; switches: the
        switches given."""
        self.remove("src")
        self.make({"src/" + path: content for path, content in files.items()})
        source_before = snapshot(self.root / "src")
        code = self.disk_full_code()
        self.make(existing, self.dst)

        order = system_scan_order(b"src\\", True, self.root)
        failures = {entry: code for entry in order if rest_of(entry, b"src\\") in too_big}
        lines, copied = expected_pass(order, failures, lambda e: b"dst\\" + e[len(b"src\\"):], keep_going)

        result = self.zarn("src", "dst\\", *switches)
        self.assertRun(result, output_of(lines), 1)

        # Whole copies and the untouched files only; a file that failed to
        # replace an existing one leaves that one as it was.
        expected = dict(existing)
        expected.update({rest_of(entry, b"src\\"): files[rest_of(entry, b"src\\")] for entry in copied})
        expected.update(failed_directories(lines, order, b"src\\"))
        self.assertTree(self.dst, expected)
        self.assertEqual(snapshot(self.root / "src"), source_before)
        self.clear_destination()

    def test_files_that_do_not_fit(self):
        files = {
            "a.bin": b"a" * 8000,
            "huge.bin": bytes(range(256)) * 400,
            "c.bin": b"c" * 8000,
            "sub/d.txt": b"d" * 3000,
            "sub/huger.bin": bytes(range(255, -1, -1)) * 600,
            "sub/e.txt": b"e",
        }
        too_big = {"huge.bin", "sub/huger.bin"}
        for switches, keep_going in [(["/S", "/C"], True), (["/S"], False)]:
            with self.subTest(switches=switches):
                self.check(files, {}, switches, too_big, keep_going)

    def test_disk_filled_by_earlier_copies(self):
        # Any one of them fits, no two do: the first in listing order is
        # copied, every later one fails.
        files = {name: name[:1].encode() * 40000 for name in ["p.bin", "q.bin", "r.bin", "s.bin"]}
        self.make({"src/" + path: content for path, content in files.items()})
        later = system_scan_order(b"src\\", False, self.root)[1:]
        too_big = {rest_of(entry, b"src\\") for entry in later}
        self.check(files, {}, ["/C"], too_big, True)

    def test_existing_file_that_cannot_be_replaced(self):
        files = {"a.bin": b"a" * 8000, "huge.bin": b"\x00\xff" * 60000, "z.txt": b"z"}
        existing = {"huge.bin": b"the previous copy, small", "keep.txt": b"not in the source"}
        for switches, keep_going in [(["/C"], True), ([], False)]:
            with self.subTest(switches=switches):
                self.check(files, existing, switches, {"huge.bin"}, keep_going)


class OutOfFileEntries(SmallDestinationDisk, ZarnTestCase):
    """A destination with room for data but for only a few more files: the
    root directory and three files take every entry there is."""

    OPTIONS = "size=1m,nr_inodes=4"

    def test_no_entry_left_for_a_file(self):
        files = {name: name.encode() for name in ["a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"]}
        self.make({"src/" + path: content for path, content in files.items()})
        source_before = snapshot(self.root / "src")
        order = system_scan_order(b"src\\", False, self.root)
        pairs = [(entry, b"dst\\" + entry[len(b"src\\"):]) for entry in order]
        failures = system_copy_outcomes(pairs, self.root)
        self.assertTrue(failures and len(failures) < len(order), "the disk takes %d of %d files"
                        % (len(order) - len(failures), len(order)))

        for switches, keep_going in [(["/C"], True), ([], False)]:
            with self.subTest(switches=switches):
                self.clear_destination()
                lines, copied = expected_pass(order, failures, dict(pairs).get, keep_going)
                result = self.zarn("src", "dst\\", *switches)
                self.assertRun(result, output_of(lines), 1)
                self.assertTree(self.dst, {rest_of(e, b"src\\"): files[rest_of(e, b"src\\")] for e in copied})
                self.assertEqual(snapshot(self.root / "src"), source_before)


class VanishingSource(SourceChangesDuringCopy, ZarnTestCase):
    """Source files that are gone when the copy comes to them."""

    def test_files_removed_during_the_copy(self):
        self.check_changed_during_copy(os.unlink)

    def test_dangling_symbolic_links(self):
        # A link whose target is gone looks like a file that vanished; the
        # system decides whether it is listed at all.
        self.make({"src/a.txt": b"a", "src/sub/b.txt": b"b", "src/z.txt": b"z"})
        os.symlink("gone.txt", self.root / "src" / "dangling.txt")
        os.symlink("../nowhere/at/all", self.root / "src" / "sub" / "broken")
        source_before = snapshot(self.root / "src")

        order = system_scan_order(b"src\\", True, self.root)
        pairs = [(entry, b"dst\\" + entry[len(b"src\\"):]) for entry in order]
        failures = system_copy_outcomes(pairs, self.root)
        self.remove("dst")
        links = {b"src\\dangling.txt", b"src\\sub\\broken"}
        self.assertTrue(set(failures) <= links, "only the links may fail: %r" % failures)
        self.assertEqual(links & set(order), set(failures), "a listed link must fail to copy")

        for switches, keep_going in [(["/S", "/C"], True), (["/S"], False)]:
            with self.subTest(switches=switches, listed=sorted(links & set(order))):
                self.remove("dst")
                lines, copied = expected_pass(order, failures, lambda e: b"dst\\" + e[len(b"src\\"):], keep_going)
                result = self.zarn("src", "dst\\", *switches)
                self.assertRun(result, output_of(lines), 1 if failures else 0)
                expected = {rest_of(e, b"src\\"): source_before[rest_of(e, b"src\\")] for e in copied}
                expected.update(failed_directories(lines, order, b"src\\"))
                self.assertTree(self.root / "dst", expected)
                self.assertEqual(snapshot(self.root / "src"), source_before)


class LongPaths(ZarnTestCase):
    """Windows paths beyond what the ANSI functions take (260 bytes with the
    terminating zero on Windows; Wine says for itself)."""

    LIMIT = 260

    def make_deep_tree(self):
        """A tree whose first directory ends at byte 200 of its Windows path,
        with files and subdirectories on both sides of the limit below it."""
        self.source_root = winpath(self.root / "src").encode() + b"\\"
        self.deep = "d" * (200 - len(self.source_root))
        self.files = {
            "ok.txt": b"short path",
            self.deep + "/short.txt": b"fits",
            self.deep + "/" + "l" * 70 + ".txt": b"path of 275 bytes",
            self.deep + "/" + "e" * 40 + "/g.txt": b"247 bytes",
            self.deep + "/" + "e" * 40 + "/" + "f" * 30 + "/h.txt": b"directory of 272 bytes",
            "z.txt": b"after the deep directory in most orders",
        }
        self.make({"src/" + path: content for path, content in self.files.items()})
        self.source_before = snapshot(self.root / "src")

    def system_answers(self, destination_root):
        """The listing and the entries the system refuses, with their codes."""
        order = system_scan_order(self.source_root, True, self.root)
        pairs = [(entry, destination_root + entry[len(self.source_root):]) for entry in order]
        return order, dict(pairs), system_copy_outcomes(pairs, self.root)

    def check(self, destination_root, answers, unix_destination, keep_going):
        order, destination_of, failures = answers
        self.remove(unix_destination)
        lines, copied = expected_pass(order, failures, destination_of.get, keep_going)
        result = self.zarn(self.source_root.decode(), destination_root.decode(), "/S",
                           *(["/C"] if keep_going else []))
        self.assertRun(result, output_of(lines), 1 if failures else 0)
        # Only whole copies; directories made before a level that could not
        # be made may stay, files may not.
        actual = {path: content for path, content in snapshot(self.root / unix_destination).items()
                  if content is not None}
        self.assertEqual(actual, {rest_of(e, self.source_root): self.files[rest_of(e, self.source_root)]
                                  for e in copied})
        self.assertEqual(snapshot(self.root / "src"), self.source_before)

    def unlisted(self, order):
        return [path for path in self.files if self.source_root + path.replace("/", "\\").encode() not in order]

    def test_source_paths_beyond_the_limit(self):
        self.make_deep_tree()
        destination_root = winpath(self.root / "dst").encode() + b"\\"
        answers = self.system_answers(destination_root)
        order, _, failures = answers
        if not failures and not self.unlisted(order):
            self.skipTest("this system lists and copies ANSI paths beyond %d bytes" % self.LIMIT)
        for keep_going in [True, False]:
            with self.subTest(keep_going=keep_going, failures=failures, unlisted=self.unlisted(order)):
                self.check(destination_root, answers, "dst", keep_going)

    def test_destination_paths_beyond_the_limit(self):
        # The source paths of the deep directory's first level fit; their
        # destinations, under a root 61 bytes longer, do not.
        self.make_deep_tree()
        unix_destination = "D" * 64
        destination_root = winpath(self.root / unix_destination).encode() + b"\\"
        deep_destination = destination_root + self.deep.encode()
        made = TARGET.make_directories([deep_destination], self.root)
        self.remove(unix_destination)
        if made == [0]:
            self.skipTest("this system creates directories of %d bytes" % len(deep_destination))
        answers = self.system_answers(destination_root)
        self.assertIn(self.source_root + self.deep.encode() + b"\\short.txt", answers[2])
        self.check(destination_root, answers, unix_destination, True)


class ForeignNames(ZarnTestCase):
    """Unix names with characters the ANSI code page cannot represent."""

    FILES = {
        "ok.txt": b"plain",
        "caf\u00e9.txt": b"in most single-byte code pages",
        "\u65e5\u672c.txt": b"CJK",
        "x\U0001f600.txt": b"emoji",
        "sub/\u4e2d.txt": b"CJK below",
        "sub/fine.txt": b"fine",
        "\u65e5\u672cdir/f.txt": b"in a directory the code page cannot name",
        "zz.txt": b"last",
    }

    def setUp(self):
        super().setUp()
        self.make({"src/" + path: content for path, content in self.FILES.items()})
        self.acp = TARGET.acp()
        self.codec = "cp%d" % self.acp
        try:
            codecs.lookup(self.codec)
        except LookupError:
            self.skipTest("Python has no codec for ANSI code page %d" % self.acp)

    def unix_name(self, entry, root):
        """The unix relative path of an entry whose name the code page holds,
        or None when the listing altered it."""
        try:
            path = entry[len(root):].decode(self.codec).replace("\\", "/")
        except UnicodeDecodeError:
            return None
        return path if path in self.FILES else None

    def test_names_the_code_page_cannot_carry(self):
        before = snapshot(self.root / "src")
        # A directory the code page cannot name cannot be listed (its "?" is
        # a wildcard): it is reported like any directory that cannot be.
        refused = {}
        order = system_scan_order(b"src\\", True, self.root, refused=refused)
        altered = [entry for entry in order if self.unix_name(entry, b"src\\") is None]
        if not altered:
            self.skipTest("ANSI code page %d carries every name of the fixture" % self.acp)
        pairs = [(entry, b"dst\\" + entry[len(b"src\\"):]) for entry in order]
        failures = system_copy_outcomes([pair for pair in pairs if pair[0] not in refused], self.root)
        failures.update(refused)
        self.assertTrue(set(altered) <= set(failures), "an altered name copied some file: %r" % altered)

        for switches, keep_going in [(["/S", "/C"], True), (["/S"], False)]:
            with self.subTest(switches=switches, listed=order):
                self.remove("dst")
                lines, copied = expected_pass(order, failures, dict(pairs).get, keep_going)
                result = self.zarn("src", "dst\\", *switches)
                self.assertRun(result, output_of(lines), 1)
                expected = {self.unix_name(e, b"src\\"): self.FILES[self.unix_name(e, b"src\\")] for e in copied}
                expected.update(failed_directories(lines, order, b"src\\", self.codec, refused))
                self.assertTree(self.root / "dst", expected)
                self.assertEqual(snapshot(self.root / "src"), before)

    def test_name_altered_into_another_files_name(self):
        # The code page's nearest match could turn a name into the name of
        # another file of the same directory: a.txt would be listed twice and
        # the other file's contents never arrive. Each file must arrive under
        # its own name or be reported; none may be counted for another.
        self.remove("src")
        files = {"a.txt": b"plain a", "\u0101.txt": b"a with macron"}
        self.make({"src/" + path: content for path, content in files.items()})
        result = self.zarn("src", "dst\\", "/C")
        last = result.stdout.split(TARGET.eol)[-2]
        copied, errors = [int(word) for word in last.split() if word.isdigit()]
        self.assertEqual(last + TARGET.eol, TARGET.summary(copied, errors), result)
        arrived = {path for path, content in snapshot(self.root / "dst").items() if files.get(path) == content}
        self.assertEqual(copied, len(arrived), "files counted as copied that did not arrive: %r" % result)
        self.assertEqual(copied + errors, len(files), "a file neither copied nor reported: %r" % result)
        self.assertEqual(result.returncode, 0 if errors == 0 else 1)
        self.assertEqual(snapshot(self.root / "src"), {**files})


if __name__ == "__main__":
    unittest.main()
