"""A large source file rewritten in place by another process while the
Windows build copies it. Its size and last write time, asked before and
after the copy, show the change: the file is copied again (at most twice
more), and one that keeps changing is reported with the system's code for
a file altered from outside while open (1006) and its text. Either way no
copy mixed from two versions is ever counted, nor left at the destination,
and an older destination file stays as it was until a whole copy takes its
place.

The writer is this test's process, writing the unix file in place (no new
file, no truncation), so every write changes the last write time.
"""

import os
import unittest

from harness import RUN_TIMEOUT, WINDOWS, ZarnTestCase, parse_output, snapshot, target, wait_until

TARGET = target(WINDOWS)

ERROR_FILE_INVALID = 1006

SIZE = 128 << 20
CHUNK = 1 << 20
ATTEMPTS = 3


def rewrite(path, fill):
    """Writes fill over the whole file at path, in place."""
    block = fill * CHUNK
    fd = os.open(path, os.O_WRONLY)
    try:
        for offset in range(0, SIZE, CHUNK):
            os.pwrite(fd, block, offset)
    finally:
        os.close(fd)


def versions(data):
    """The fills a file's contents are made of, in order of appearance."""
    seen = []
    for offset in range(0, len(data), CHUNK):
        fill = data[offset:offset + 1]
        if data[offset:offset + CHUNK] != fill * len(data[offset:offset + CHUNK]):
            return None  # a chunk mixed within itself
        if fill not in seen:
            seen.append(fill)
    return seen


class SourceRewrittenDuringCopy(ZarnTestCase):
    def run_with_writer(self, throughout, destination_before):
        """Runs the copy of src/big.bin while a writer rewrites it, once (as
        soon as the copy has begun) or over and over until the run ends.
        Returns (result, rewrites that began while the run was going on)."""
        self.remove("src", "dst")
        self.make({"src/big.bin": b"A" * SIZE})
        if destination_before is not None:
            self.make({"dst/big.bin": destination_before})
        source = self.root / "src/big.bin"
        destination = self.root / "dst"
        running = TARGET.start(self.exe, ["src", "dst\\", "/C"], self.root)
        self.addCleanup(running.stop)
        # The copy has begun once a file of the run's own stands at the
        # destination (the new file, or a temporary beside the old one).
        begun = lambda: any(name != "big.bin" or destination_before is None
                            for name in (os.listdir(destination) if destination.exists() else []))
        wait_until(lambda: begun() or running.finished(), RUN_TIMEOUT)
        rewrites = 0
        fills = [b"B", b"C"]
        while not running.finished():
            rewrite(source, fills[rewrites % 2])
            rewrites += 1
            if not throughout:
                break
        return running.wait(), rewrites

    def check(self, throughout, destination_before):
        for _ in range(ATTEMPTS):
            result, rewrites = self.run_with_writer(throughout, destination_before)
            if rewrites:
                break
        else:
            self.skipTest("the copy ended before the writer began, %d times" % ATTEMPTS)
        reports, copied, errors = parse_output(result.stdout, result.stderr)
        after = snapshot(self.root / "dst")
        if copied:
            self.assertEqual((copied, errors, result.returncode), (1, 0, 0), result)
            self.assertEqual(set(after), {"big.bin"})
            self.assertEqual(len(versions(after["big.bin"]) or []), 1, "a copy mixed from several versions counted")
        else:
            self.assertEqual([r.block for r in reports],
                             [TARGET.report(ERROR_FILE_INVALID, b"src\\big.bin", b"dst\\big.bin")], result)
            self.assertEqual((errors, result.returncode), (1, 1), result)
            # Nothing of the run's own stays: the older file as it was, or nothing.
            self.assertEqual(after, {} if destination_before is None else {"big.bin": destination_before})
        return copied

    def test_rewritten_once_is_copied_again_whole(self):
        for destination_before in (None, b"an older copy"):
            with self.subTest(replacing=destination_before is not None):
                self.assertEqual(self.check(False, destination_before), 1)

    def test_rewritten_throughout_is_reported(self):
        for destination_before in (None, b"an older copy"):
            with self.subTest(replacing=destination_before is not None):
                self.check(True, destination_before)


if __name__ == "__main__":
    unittest.main()
