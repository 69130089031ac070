"""Faults of access rights: a source file that cannot be read (from the start,
or from the moment the copy runs), source directories that cannot be listed,
and a destination that cannot be written.

Root reads and writes everything, so the program runs as an unprivileged
user with a Wine prefix of its own, and what that user may do is asked of the
system as that user.
"""

import os
import unittest

from changes_during_copy import SourceChangesDuringCopy
from harness import (WINDOWS, ZarnTestCase, expected_pass, failed_directories, output_of, snapshot,
                     system_copy_outcomes, system_scan_order, target)

TARGET = target(WINDOWS)


def tearDownModule():
    TARGET.close()


class AccessRights(SourceChangesDuringCopy, ZarnTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.account = TARGET.account()

    def setUp(self):
        super().setUp()
        # The runs make their destination in the fixture directory.
        self.account.give(self.root)

    def system_answers(self, source_root=b"src\\", destination_root=b"dst\\"):
        """The user's listing and the entries the system refuses the user,
        with their codes (directories it may not list among them); the
        destination is left as it was."""
        refused = {}
        order = system_scan_order(source_root, True, self.root, True, refused)
        pairs = [(entry, destination_root + entry[len(source_root):]) for entry in order]
        before = snapshot(self.root / "dst")
        failures = system_copy_outcomes([pair for pair in pairs if pair[0] not in refused], self.root, True)
        failures.update(refused)
        # Deepest first, so that a directory goes after what is in it.
        for path in sorted(set(snapshot(self.root / "dst")) - set(before), key=len, reverse=True):
            self.remove("dst/" + path)
        if not before:
            self.remove("dst")
        self.refused = refused
        return order, dict(pairs), failures

    def modes(self, paths):
        return {path: os.lstat(self.root / path).st_mode for path in paths}

    def test_unreadable_file_and_unlistable_directories(self):
        self.make({
            "src/a.txt": b"a",
            "src/secret.txt": b"only its owner may read this",
            "src/open/f.txt": b"listed",
            "src/open/deeper/g.txt": b"listed too",
            "src/locked/f.txt": b"in a directory nobody else may enter or list",
            "src/noread/f.txt": b"in a directory others may enter but not list",
            "src/nosearch/f.txt": b"in a directory others may list but not enter",
            "src/z.txt": b"z",
        })
        spoilt = {"src/secret.txt": 0o000, "src/locked": 0o700, "src/noread": 0o711, "src/nosearch": 0o744}
        for path, mode in spoilt.items():
            os.chmod(self.root / path, mode)
        source_before = snapshot(self.root / "src")
        modes_before = self.modes(spoilt)

        order, destination_of, failures = self.system_answers()
        self.assertIn(b"src\\secret.txt", failures, "the user reads a file only its owner may read")
        hidden = [entry for entry in order if entry.split(b"\\")[1] in (b"locked", b"noread", b"nosearch")]
        self.assertEqual(hidden, [e for e in hidden if e in self.refused and e.endswith(b"\\")],
                         "the user lists a directory that should be closed to it")
        self.assertTrue({b"src\\locked\\", b"src\\noread\\"} <= set(self.refused),
                        "directories the user may not list must be reported: %r" % self.refused)

        for switches, keep_going in [(["/S", "/C"], True), (["/S"], False)]:
            with self.subTest(switches=switches):
                self.remove("dst")
                lines, copied = expected_pass(order, failures, destination_of.get, keep_going)
                result = self.zarn("src", "dst\\", *switches, user=True)
                # The directories that cannot be listed are reported in their place.
                self.assertRun(result, output_of(lines), 1)
                expected = {e[4:].decode().replace("\\", "/"): source_before[e[4:].decode().replace("\\", "/")]
                            for e in copied}
                expected.update(failed_directories(lines, order, b"src\\", refused=self.refused))
                self.assertTree(self.root / "dst", expected)
                self.assertEqual(snapshot(self.root / "src"), source_before)
                self.assertEqual(self.modes(spoilt), modes_before)

    def test_file_made_unreadable_during_the_copy(self):
        self.check_changed_during_copy(lambda path: os.chmod(path, 0o000), user=True)

    def test_destination_that_cannot_be_written(self):
        self.make({
            "src/a.txt": b"a",
            "src/kept.txt": b"new contents",
            "src/closed/b.txt": b"b",
            "src/closed/inner/c.txt": b"c",
            "src/open/d.txt": b"d",
        })
        # A read-only file in the way, and a directory the user may not
        # write into (nor create a directory in).
        existing = {"dst/kept.txt": b"read-only old contents", "dst/closed/old.txt": b"old"}
        self.make(existing)
        self.account.give(self.root / "dst")
        os.chown(self.root / "dst" / "kept.txt", self.account.uid, self.account.gid)
        os.chmod(self.root / "dst" / "kept.txt", 0o444)
        os.chmod(self.root / "dst" / "closed", 0o555)
        source_before = snapshot(self.root / "src")

        order, destination_of, failures = self.system_answers()
        self.assertEqual(set(failures), {b"src\\kept.txt", b"src\\closed\\b.txt", b"src\\closed\\inner\\c.txt"},
                         "the user may write where it should not")

        for switches, keep_going in [(["/S", "/C"], True), (["/S"], False)]:
            with self.subTest(switches=switches):
                for path in list((self.root / "dst").iterdir()):
                    if path.name not in ("kept.txt", "closed"):
                        self.remove(path)
                lines, copied = expected_pass(order, failures, destination_of.get, keep_going)
                result = self.zarn("src", "dst\\", *switches, user=True)
                self.assertRun(result, output_of(lines), 1)
                expected = {path[4:]: content for path, content in existing.items()}
                expected.update({e[4:].decode().replace("\\", "/"): source_before[e[4:].decode().replace("\\", "/")]
                                 for e in copied})
                self.assertTree(self.root / "dst", expected)
                self.assertEqual(snapshot(self.root / "src"), source_before)


if __name__ == "__main__":
    unittest.main()
