"""Where each file lands: the destination root followed by the file's path
below the source root, unchanged, even where the source root's text recurs
further down the path."""

import unittest

from zarn_e2e import ZarnTestCase, snapshot, summary, winpath


class PathMapping(ZarnTestCase):
    def test_rest_of_path_is_kept(self):
        # (source files below the fixture, arguments, destination directory,
        #  files expected there)
        cases = [
            ({"a/data/f": b"data", "a/datb/f": b"datb"}, ["a", "b\\", "/S"], "b",
             {"data/f": b"data", "datb/f": b"datb"}),
            ({"src/SRC/x.txt": b"x", "src/oldsrc/a.c": b"a", "src/x/src/y": b"y", "src/z": b"z"},
             ["src", "dst\\", "/S"], "dst",
             {"SRC/x.txt": b"x", "oldsrc/a.c": b"a", "x/src/y": b"y", "z": b"z"}),
            ({"A/x/a/f": b"f", "A/ya/g": b"g"}, ["A\\", "c\\", "-s"], "c",
             {"x/a/f": b"f", "ya/g": b"g"}),
        ]
        for files, args, destination, expected in cases:
            with self.subTest(args=args):
                for earlier in self.root.iterdir():
                    if earlier != self.bin:
                        self.remove(earlier)
                self.make(files)
                before = snapshot(self.root)
                result = self.zarn(*args)
                self.assertRun(result, summary(len(expected), 0), 0)
                self.assertTree(self.root / destination, expected)
                after = {path: content for path, content in snapshot(self.root).items()
                         if not path.startswith(destination + "/")}
                self.assertEqual(after, before, "only the destination may change")


class DestinationInsideSource(ZarnTestCase):
    def test_second_run_copies_first_copies_one_level_deeper(self):
        originals = {"a.txt": b"alpha", "sub/b.txt": b"beta"}
        first = {**originals, "backup/a.txt": b"alpha", "backup/sub/b.txt": b"beta"}
        second = {**first, "backup/backup/a.txt": b"alpha", "backup/backup/sub/b.txt": b"beta"}
        cases = [
            ("src", "src\\backup\\"),
            (winpath(self.root / "src"), winpath(self.root / "src") + "\\Backup"),
        ]
        for source, destination in cases:
            with self.subTest(destination=destination):
                self.remove("src")
                self.make({"src/" + path: content for path, content in originals.items()})
                result = self.zarn(source, destination, "/S")
                self.assertRun(result, summary(2, 0), 0)
                self.assertTree(self.root / "src", _cased(first, destination))

                # The list is complete before copying starts, so the run ends
                # although it creates files below its own source.
                result = self.zarn(source, destination, "/S")
                self.assertRun(result, summary(4, 0), 0)
                self.assertTree(self.root / "src", _cased(second, destination))


def _cased(files, destination):
    """The expected tree with the backup directory spelt as the argument
    spells it."""
    name = destination.rstrip("\\").rsplit("\\", 1)[1]
    return {path.replace("backup", name): content for path, content in files.items()}


if __name__ == "__main__":
    unittest.main()
