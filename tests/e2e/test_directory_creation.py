"""Missing destination directories are created, every level of them, for
relative and absolute destination roots alike."""

import unittest

from zarn_e2e import ZarnTestCase, snapshot, summary, winpath

SOURCE = {"src/a.txt": b"alpha", "src/sub/deeper/c.txt": b"gamma"}
WHOLE = {"a.txt": b"alpha", "sub/deeper/c.txt": b"gamma"}


class DirectoryCreation(ZarnTestCase):
    def test_missing_destination_levels(self):
        self.make(SOURCE)
        work = self.root / "work"
        work.mkdir()
        source = winpath(self.root / "src")
        # (destination argument, unix directory expected to receive the tree)
        cases = [
            ("out\\", "work/out"),
            ("backup\\sub\\", "work/backup/sub"),
            ("ab\\", "work/ab"),
            ("x\\", "work/x"),
            ("ab\\cd\\", "work/ab/cd"),
            (".\\dotted\\", "work/dotted"),
            ("..\\up\\", "up"),
            ("twice\\\\", "work/twice"),
            (winpath(self.root / "Backup") + "\\\\", "Backup"),
            (winpath(self.root / "new" / "deep") + "\\", "new/deep"),
            ("\\" + winpath(self.root / "rooted")[3:] + "\\", "rooted"),
        ]
        before = snapshot(self.root / "src")
        for destination, where in cases:
            with self.subTest(destination=destination):
                self.remove(where.split("/")[0])
                (self.root / "work").mkdir(exist_ok=True)
                result = self.zarn(source, destination, "/S", cwd=work)
                self.assertRun(result, summary(2, 0), 0)
                self.assertTree(self.root / where, WHOLE)
                self.assertEqual(snapshot(self.root / "src"), before)
        self.assertEqual(self.bin_tree(), {})


if __name__ == "__main__":
    unittest.main()
