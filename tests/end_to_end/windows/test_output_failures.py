"""A standard output that is missing or fails: the pass ends at the first line
whose output check fails, and an output failure that reaches the driver's own
line ends in the last-chance report on standard error with exit code 1.

What each redirection looks like to the program (no handle, a console-like
character device whose lines go out one by one, or a file or pipe fed in
128-byte pieces) and the error its writes get are read from the probe under
the same redirection, and the expected outcome follows from that.
"""

import os
import subprocess
import unittest

from harness import (WINDOWS, ZarnTestCase, expected_pass, in_out_error_message, last_chance_pattern, scan_order,
                     snapshot, target, winpath)

TARGET = target(WINDOWS)

NOT_OPEN = 105
BUFFER_SIZE = 128
CHAR_DEVICE = 2

COPIES_ONLY = {"src/a.txt": b"a", "src/b.txt": b"b", "src/sub/c.txt": b"c"}
WITH_FAILURES = {
    "src/a.txt": b"a",
    "src/b.txt": b"b, refused: the destination is a directory",
    "src/c.txt": b"c",
    "src/d/x.txt": b"x, refused: the destination level d is a file",
    "src/e.txt": b"e",
    "src/f.txt": b"f",
}
BLOCKERS = {"dst/b.txt/keep": b"in the way", "dst/d": b"a file where a directory should be"}


class Redirection:
    """One way of giving the program a bad standard output."""

    def __init__(self, name):
        self.name = name

    def run(self, case, args, program):
        """Runs program (the probe or zarncopy.exe) with args under this
        redirection; returns the Result."""
        if self.name in ("null", "invalid"):
            # Only a Windows parent can start a program without a usable
            # standard output handle.
            line = b" ".join([winpath(program).encode()] + [a.encode() for a in args])
            return TARGET.spawn(self.name, line, case.root)
        if self.name == "closed":
            return case.zarn(*args, exe=program, stdout=subprocess.DEVNULL, preexec_fn=lambda: os.close(1))
        if self.name == "full":
            with open("/dev/full", "wb") as full:
                return case.zarn(*args, exe=program, stdout=full)
        if self.name == "broken pipe":
            reader, writer = os.pipe()
            os.close(reader)
            try:
                return case.zarn(*args, exe=program, stdout=writer)
            finally:
                os.close(writer)
        raise ValueError(self.name)

    def what_the_system_says(self, case):
        """(file type of standard output or None without a handle, error code
        of a write to it)."""
        kind = self.run(case, ["stdtype"], TARGET.probe).stderr.strip()
        if kind in (b"none", b"0"):
            return None, NOT_OPEN
        written = self.run(case, ["write", b"probe\r\n".hex()], TARGET.probe).stderr.strip()
        return int(kind), int(written)


REDIRECTIONS = [Redirection(name) for name in ["null", "invalid", "closed", "full", "broken pipe"]]


def failing_line(lines, kind):
    """Index of the first line whose output check fails, or None."""
    if kind is None or kind == CHAR_DEVICE:
        # Nothing can be opened, or every line is handed over at its end.
        return 0
    written = 0
    for index, (_, line) in enumerate(lines):
        written += len(line)
        if written >= BUFFER_SIZE:
            return index
    return None


class OutputFailures(ZarnTestCase):
    def check(self, files, blockers, args):
        self.make(files)
        source_before = snapshot(self.root / "src")
        failures = {}
        for blocked in ["b.txt", "d\\x.txt"] if blockers else []:
            self.make(blockers)
            code = TARGET.copy_error("src\\" + blocked, "dst\\" + blocked, self.root)
            self.assertNotEqual(code, 0)
            failures[b"src\\" + blocked.encode()] = code
        order = scan_order(b"src\\", self.root / "src", True)
        lines, copied = expected_pass(order, failures, lambda entry: b"dst" + entry[3:], "/C" in args)

        for redirection in REDIRECTIONS:
            with self.subTest(stdout=redirection.name):
                self.remove("dst")
                self.make(blockers)
                kind, code = redirection.what_the_system_says(self)
                fail = failing_line(lines, kind)
                if fail is None:
                    # Everything waits in the buffer until the end, where a
                    # failed hand-over goes unnoticed.
                    expected_copied = copied
                    expected_exit = 1 if failures else 0
                    expected_stderr = None
                else:
                    # The pass ends at the failing line; the entries after its
                    # entry are never attempted, even with C.
                    entry_index = lines[fail][0]
                    expected_copied = [entry for entry in copied
                                       if entry_index is None or order.index(entry) < entry_index]
                    expected_exit = 1
                    # The driver's own failure line fails in turn only where
                    # it is handed over by itself.
                    expected_stderr = (last_chance_pattern(b"EInOutError", in_out_error_message(code))
                                       if kind is None or kind == CHAR_DEVICE else None)

                result = redirection.run(self, args, self.exe)
                self.assertEqual(result.stdout, b"", result)
                if expected_stderr is None:
                    self.assertEqual(result.stderr, b"", result)
                else:
                    self.assertRegex(result.stderr, expected_stderr)
                self.assertEqual(result.returncode, expected_exit, result)

                expected_tree = {path[4:]: content for path, content in blockers.items()}
                for entry in expected_copied:
                    name = entry[4:].decode().replace("\\", "/")
                    expected_tree[name] = files["src/" + name]
                self.assertTree(self.root / "dst", expected_tree)
                self.assertEqual(snapshot(self.root / "src"), source_before)

    def test_copies_only(self):
        # The summary is the only line, so every file is copied first.
        self.check(COPIES_ONLY, {}, ["src", "dst\\", "/S"])

    def test_failures_with_continue(self):
        self.check(WITH_FAILURES, BLOCKERS, ["src", "dst\\", "/S", "/C"])

    def test_failures_without_continue(self):
        self.check(WITH_FAILURES, BLOCKERS, ["src", "dst\\", "/S"])

    def test_nothing_printed_never_opens_output(self):
        self.make(COPIES_ONLY)
        for redirection in REDIRECTIONS:
            with self.subTest(stdout=redirection.name):
                result = redirection.run(self, [], self.exe)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""), result)


if __name__ == "__main__":
    unittest.main()
