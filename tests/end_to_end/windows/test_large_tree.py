"""A large tree in one run: 50,000 files over 320 directories all arrive, with
their contents, and the summary counts every one of them."""

import os
import unittest

from harness import WINDOWS, ZarnTestCase, snapshot, target

TARGET = target(WINDOWS)

TOP, SUB, FILES_EACH, FILES_TOP = 20, 15, 166, 10


class LargeTree(ZarnTestCase):
    # Under Wine a run over the whole tree takes a minute or two.
    TIMEOUT = 1500

    def make_tree(self):
        count = 0
        for t in range(TOP):
            top = self.root / "src" / ("t%02d" % t)
            for s in range(SUB):
                directory = top / ("s%02d" % s)
                os.makedirs(directory)
                for f in range(FILES_EACH):
                    # Unique contents, so that a file landing in another's
                    # place shows.
                    (directory / ("f%03d.dat" % f)).write_bytes(b"%d/%d/%d" % (t, s, f))
                    count += 1
            for f in range(FILES_TOP):
                (top / ("top%d.txt" % f)).write_bytes(b"top %d %d" % (t, f))
                count += 1
        return count

    def assertSameFiles(self, actual, expected):
        """Like assertEqual on two snapshots, with a short message for trees
        this size."""
        missing = sorted(set(expected) - set(actual))
        extra = sorted(set(actual) - set(expected))
        different = sorted(path for path in set(actual) & set(expected) if actual[path] != expected[path])
        self.assertEqual((missing[:10], extra[:10], different[:10], len(missing), len(extra), len(different)),
                         ([], [], [], 0, 0, 0), "(missing, extra, different) paths, and their numbers")

    def test_every_file_arrives(self):
        count = self.make_tree()
        self.assertGreaterEqual(count, 50000)
        source_before = snapshot(self.root / "src")

        result = self.zarn("src", "dst\\", "/S", timeout=self.TIMEOUT)
        self.assertRun(result, TARGET.summary(count, 0), 0)

        self.assertSameFiles(snapshot(self.root / "dst"), source_before)
        self.assertSameFiles(snapshot(self.root / "src"), source_before)


if __name__ == "__main__":
    unittest.main()
