"""Leave-out patterns on both builds, on a small real tree: what a pattern
leaves out is neither copied nor counted, and a directory left out is never
entered, so one that cannot be listed is no failure. The Windows build
takes /X:PATTERN and compares letter case as its file systems do; the
native one takes --exclude=PATTERN and --exclude-from=FILE and compares
names exactly. An empty pattern, and natively an exclude file that cannot
be read, refuse the command line before anything is copied.
"""

import os
import unittest

from harness import POSIX, WINDOWS, FixtureCase, give_tree, snapshot, target, tree_of

TARGET = target()

SOURCE = {
    "src/a.txt": b"a",
    "src/a.tmp": b"a temporary file",
    "src/build/x.txt": b"built",
    "src/gen/z.txt": b"generated at the top",
    "src/sub/b.tmp": b"another temporary file",
    "src/sub/build": b"a file named as the directory",
    "src/sub/gen/w.txt": b"generated below",
    "src/sub/keep.txt": b"kept",
}
FILES = [path[len("src/"):] for path in SOURCE]

# label; patterns; the files they leave out natively and on Windows.
ROWS = [
    ("a name pattern leaves out files at any depth", ["*.tmp"], ["a.tmp", "sub/b.tmp"], None),
    ("a name leaves out a directory and a file alike", ["build"], ["build/x.txt", "sub/build"], None),
    ("a trailing delimiter leaves out directories only", ["build/"], ["build/x.txt"], None),
    ("a pattern with a delimiter matches the path from the source root", ["sub/gen"], ["sub/gen/w.txt"], None),
    ("a wildcard never matches a delimiter", ["*/gen", "sub/*.txt"], ["sub/gen/w.txt", "sub/keep.txt"], None),
    ("a leading delimiter anchors a name at the source root", ["/gen"], ["gen/z.txt"], None),
    ("sets and ranges", ["[a-b].t[!x]p"], ["a.tmp", "sub/b.tmp"], None),
    ("several patterns, any of them", ["*.tmp", "build/", "sub/gen"],
     ["a.tmp", "sub/b.tmp", "build/x.txt", "sub/gen/w.txt"], None),
    ("letter case compared as the build's file systems compare names", ["*.TMP", "BUILD/"], [],
     ["a.tmp", "sub/b.tmp", "build/x.txt"]),
]


def leave_out(pattern):
    """The argument that leaves pattern (written with /) out, in the build's spelling."""
    if TARGET.name == WINDOWS:
        return "/X:" + TARGET.path(pattern)
    return "--exclude=" + pattern


class LeaveOutTest(FixtureCase):
    def run_with(self, patterns, files=None, **kwargs):
        fixture = self.new_fixture(files or SOURCE)
        setup = kwargs.pop("setup", None)
        if setup:
            setup(fixture)
        args = ["src", TARGET.path("dst/"), TARGET.switch("S"), TARGET.switch("C")]
        return fixture, fixture.zarn(*args + list(patterns), **kwargs)

    def assertCopied(self, fixture, result, left_out):
        """Every file but those left out arrived and was counted; nothing else
        was said."""
        kept = {name: SOURCE["src/" + name] for name in FILES if name not in left_out}
        self.assertEqual(snapshot(fixture.root / "dst"), tree_of(kept))
        self.assertRun(result, TARGET.summary(len(kept), 0), 0)

    def test_rows(self):
        for label, patterns, native, windows in ROWS:
            with self.subTest(label):
                left_out = windows if TARGET.name == WINDOWS and windows is not None else native
                fixture, result = self.run_with([leave_out(p) for p in patterns])
                self.assertCopied(fixture, result, left_out)

    def test_a_directory_left_out_that_cannot_be_listed_is_no_failure(self):
        def lock(fixture):
            give_tree(fixture.root)
            os.chmod(fixture.root / "src/build", 0)

        # Without the pattern the directory is a failure; with it, it is passed over.
        _, plain = self.run_with([], setup=lock, user=True)
        self.assertEqual(plain.returncode, 1, plain)
        fixture, result = self.run_with([leave_out("build")], setup=lock, user=True)
        self.assertCopied(fixture, result, ["build/x.txt", "sub/build"])

    def test_an_empty_pattern_refuses_the_command_line(self):
        spelling = "/X:" if TARGET.name == WINDOWS else "--exclude="
        fixture, result = self.run_with([leave_out("*.tmp"), spelling])
        # Natively a refused command line ends with 2; the Windows build
        # knows the exit codes 0 and 1 alone.
        if TARGET.name == WINDOWS:
            line = (b"zarncopy.exe: /X: needs a pattern after the colon, as in /X:*.tmp "
                    b"(try 'zarncopy.exe /?')\r\n")
        else:
            line = b"zarncopy: option '--exclude' needs a non-empty PATTERN (try 'zarncopy --help')\n"
        self.assertRun(result, b"", 1 if TARGET.name == WINDOWS else 2, line)
        self.assertFalse((fixture.root / "dst").exists())

    @unittest.skipUnless(TARGET.name == POSIX, "the Windows build reads no exclude file")
    def test_exclude_from_a_file(self):
        files = {**SOURCE, "list": b"# made on Windows\r\n\r\n*.tmp\r\n  \n#build\nbuild/\nsub/gen"}
        left_out = ["a.tmp", "sub/b.tmp", "build/x.txt", "sub/gen/w.txt", "sub/keep.txt"]
        fixture, result = self.run_with(["--exclude-from=list", "--exclude=sub/keep.txt"], files)
        self.assertCopied(fixture, result, left_out)

    @unittest.skipUnless(TARGET.name == POSIX, "the Windows build reads no exclude file")
    def test_an_exclude_file_that_cannot_be_read_refuses_the_command_line(self):
        for label, name, message in (("missing", "nosuch", b"No such file or directory"),
                                     ("a directory", "src", b"Is a directory")):
            with self.subTest(label):
                fixture, result = self.run_with(["--exclude-from=" + name])
                self.assertRun(result, b"", 2, b"zarncopy: cannot read exclude file '" + name.encode() + b"': " +
                               message + b" (try 'zarncopy --help')\n")
                self.assertFalse((fixture.root / "dst").exists())


if __name__ == "__main__":
    unittest.main()
