"""Destination directories renamed under a running copy: the Windows build
holds each directory it writes into, and every level above it down from the
destination root, without delete sharing, so that a Windows program that
tries to rename or move one of them away meanwhile is refused, and nothing
lands outside the destination.

The renamer is the probe, a Windows program of its own under the same Wine
server: share modes bind Wine's processes only (a unix process can still
rename the directory; the README says so).
"""

from harness import WINDOWS, ZarnTestCase, snapshot, system_scan_order, target, tree_of

TARGET = target(WINDOWS)

# The system's answers to a rename of a directory that another handle holds
# without delete sharing: a sharing violation, or access denied.
REFUSED_RENAMES = {32, 5}


class DestinationRenamedDuringCopy(ZarnTestCase):
    FILES = 1500
    ATTEMPTS = 3

    # What the renamer tries to move away, as the copy writes into
    # dst/mid/sub: (label, path relative to the fixture).
    CASES = [
        ("the directory written into", "dst/mid/sub"),
        ("a directory above it", "dst/mid"),
        ("the destination root", "dst"),
    ]

    def test_a_directory_written_into_cannot_be_renamed(self):
        files = {"mid/sub/f%04d" % i: b"file %d of the source" % i for i in range(self.FILES)}
        self.make({"src/" + path: content for path, content in files.items()})
        order = system_scan_order(b"src\\", True, self.root)
        self.assertEqual(len(order), self.FILES)

        def destination_of(index):
            return "dst" + order[index][len(b"src"):].decode()

        # The renamer starts once the copy has written a few hundred files
        # and stops once it has nearly finished: the copy is under way all
        # the while.
        start, end = destination_of(200), destination_of(self.FILES - 100)
        for label, victim in self.CASES:
            with self.subTest(label):
                for _ in range(self.ATTEMPTS):
                    self.remove("dst", "moved")
                    renamer = TARGET.start(TARGET.probe, ["renamewhile", TARGET.path(victim), "moved", start, end],
                                           self.root)
                    self.addCleanup(renamer.stop)
                    result = self.zarn("src", "dst\\", "/S", "/C")
                    words = renamer.wait().stdout.split()
                    self.assertEqual(words[:4:2], [b"tries", b"moved"], words)
                    tries, moved, codes = int(words[1]), int(words[3]), {int(code) for code in words[4:]}
                    if tries > 0:
                        break
                else:
                    self.skipTest("the copy was quicker than the renamer %d times" % self.ATTEMPTS)
                self.assertEqual(moved, 0, "the renamer moved %s away while the copy wrote into it" % victim)
                self.assertLessEqual(codes, REFUSED_RENAMES, "the renamer's failures")
                self.assertRun(result, TARGET.summary(self.FILES, 0), 0)
                self.assertEqual(snapshot(self.root / "dst"), tree_of(files))
                self.assertMissing("moved")
