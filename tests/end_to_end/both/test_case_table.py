"""End-to-end cases that hold for both builds, each run with the build's own
conventions: its path delimiter, line ends and switch prefixes, and its
system's error texts and listing order, asked of the system at test time.
This table is the one home of every behaviour the two builds share.
"""

import os
import shlex
import unittest
from collections import namedtuple

import harness
from harness import (BOTH, POSIX, WINDOWS, FixtureCase, expected_run, scan_order, snapshot, target, times_of,
                     tree_of)

TARGET = target()

# A fixture tree with every kind of entry the scan must tell apart.
SOURCE = {
    "src/a.txt": b"alpha\n",
    "src/.profile": b"a dot-file is listed like any file",
    "src/noext": b"a name without an extension",
    "src/sub/b.txt": b"beta",
    "src/sub/.profile2": b"a dot-file further down",
    "src/sub/deeper/c.txt": b"gamma",
    "src/v1.0/d.txt": b"a dot inside a name makes no dot-directory",
    "src/.cache/e.txt": b"inside a dot-directory",
    "src/.cache/inner/f.txt": b"below a dot-directory",
    "src/sub/.git/config": b"inside a dot-directory further down",
    "src/empty/": None,
    "src/sub/emptier/": None,
    "src/onlydirs/x/y/": None,
}
TOP = ["a.txt", ".profile", "noext"]
# With S, the tree: the Windows build passes over dot-directories and makes
# no empty directory; the native build copies both, as the system's own
# copiers do.
WHOLE = TOP + ["sub/b.txt", "sub/.profile2", "sub/deeper/c.txt", "v1.0/d.txt"]
if not TARGET.skips_dot_directories:
    WHOLE += [".cache/e.txt", ".cache/inner/f.txt", "sub/.git/config"]
if TARGET.lists_directories:
    WHOLE += ["empty/", "sub/emptier/", "onlydirs/x/y/"]
# The same with a directory to start the program from.
WITH_WORK = {**SOURCE, "work/": None}


def under(location, names, fixture=None, base="src"):
    """The files named (relative to base) as they should arrive at location;
    a name ending with / is a directory."""
    fixture = fixture or SOURCE
    return {location + "/" + name: fixture[base + "/" + name] for name in names}


def files_in(arrives):
    """How many of the entries that arrive are files, for the summary."""
    return sum(1 for content in arrives.values() if content is not None)


# Arguments in the tables: a plain text is a path written with "/", turned
# into the build's own spelling; the classes below stand for the rest.

class Sw:
    """A switch with the build's first prefix, or the prefix given."""

    def __init__(self, letter, prefix=None):
        self.letter, self.prefix = letter, prefix

    def __repr__(self):
        return "Sw(%r)" % (self.letter if self.prefix is None else self.prefix + self.letter)


class Raw(str):
    """An argument passed exactly as written."""


class Abs:
    """The absolute name of a fixture path (each trailing / becomes a
    trailing delimiter)."""

    def __init__(self, relative):
        self.relative = relative

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.relative)

    def text(self, root):
        stem = self.relative.rstrip("/")
        return TARGET.absolute(root / stem) + TARGET.delimiter * (len(self.relative) - len(stem))


class Rooted(Abs):
    """The same without its drive: rooted on the current drive (Windows)."""

    def text(self, root):
        return super().text(root)[len("Z:"):]


def resolve(arg, root):
    if isinstance(arg, Sw):
        return TARGET.switch(arg.letter, arg.prefix)
    if isinstance(arg, Raw):
        return str(arg)
    if isinstance(arg, Abs):
        return arg.text(root)
    return TARGET.path(arg)


NOTHING = b""  # expected stdout of a run that must print nothing at all

# label: what the case shows; args: the command line after the program;
# arrives: files the run adds or replaces (fixture-relative, "bin" being the
# program's own directory); stdout: None for the summary of the files that
# arrive; fixture: the tree before the run; only: the one platform the case
# exists on, with why it cannot exist on the other; cwd: the fixture
# directory to run in; started_as: the directory (relative to cwd) through
# which the program is named, instead of its absolute path.
Case = namedtuple("Case", "label args arrives stdout fixture only why cwd started_as",
                  defaults=(None, SOURCE, None, "", None, None))

S = Sw("S")
NO_DRIVES = "there are no drive letters natively"
SLASH = "the slash is the delimiter natively"
OPTIONS = "natively options stand anywhere and the operands are what is left (see NATIVE_OPTIONS and REFUSED)"
DEST_ITSELF = "natively DEST always names the destination itself (see NATIVE_DESTINATION)"

COMMAND_LINE = [
    Case("a switch in first place is still the source (and a switch)",
         [Raw("-s"), "out/"], {"out/x.txt": b"x", "out/deep/y.txt": b"y"},
         fixture={"-s/x.txt": b"x", "-s/deep/y.txt": b"y"}, only=WINDOWS, why=OPTIONS),
    Case("a switch in first place names no existing directory", [S, "out/", "src"], {}, only=WINDOWS, why=OPTIONS),
    Case("switches after the directories, in any order", ["src", "out/", Sw("C"), S], under("out", WHOLE)),
    Case("no arguments: nothing printed", [], {}, stdout=NOTHING, only=WINDOWS,
         why="natively no argument at all is a refused command line"),
]

# A name that begins with a hyphen, as a source.
DASH_NAMES = {**SOURCE, "-s/x.txt": b"x", "-s/deep/y.txt": b"y", "-S/x.txt": b"x", "-S/deep/y.txt": b"y"}
NATIVE = "options are the native command line's"

NATIVE_OPTIONS = [
    Case("options first", [S, "src", "dst/"], under("dst", WHOLE), only=POSIX, why=NATIVE),
    Case("options between the operands", ["src", Raw("-s"), "dst/"], under("dst", WHOLE), only=POSIX, why=NATIVE),
    Case("bundled options", [Raw("-SC"), "src", "dst/"], under("dst", WHOLE), only=POSIX, why=NATIVE),
    Case("bundled, after the operands", ["src", "dst/", Raw("-cs")], under("dst", WHOLE), only=POSIX, why=NATIVE),
    Case("long options", [Raw("--recursive"), "src", "dst/", Raw("--continue")], under("dst", WHOLE),
         only=POSIX, why=NATIVE),
    Case("--quiet drops the summary", [Raw("--quiet"), "src", Raw("-q"), "dst/"], under("dst", TOP),
         stdout=NOTHING, only=POSIX, why=NATIVE),
    Case("a name beginning with - after --", [S, Raw("--"), Raw("-s"), "out/"],
         {"out/x.txt": b"x", "out/deep/y.txt": b"y"}, fixture=DASH_NAMES, only=POSIX, why=NATIVE),
    Case("a name beginning with - written ./-name", ["./-s", "out/", S],
         {"out/x.txt": b"x", "out/deep/y.txt": b"y"}, fixture=DASH_NAMES, only=POSIX, why=NATIVE),
    Case("an operand after -- that looks like -S is no option", [Raw("--"), Raw("-S"), "out/"],
         {"out/x.txt": b"x"}, fixture=DASH_NAMES, only=POSIX, why=NATIVE),
    Case("-- as the last argument", ["src", "dst/", Raw("--")], under("dst", TOP), only=POSIX, why=NATIVE),
]

NATIVE_DESTINATION = [
    Case("a bare name is the destination", ["src", "dst", S], under("dst", WHOLE), only=POSIX, why=NATIVE),
    Case("a bare name, without recursion", ["src", "dst"], under("dst", TOP), only=POSIX, why=NATIVE),
    Case("a bare name that exists", ["src", "dst"], under("dst", TOP),
         fixture={**SOURCE, "dst/old.txt": b"old"}, only=POSIX, why=NATIVE),
    Case("a path without a final slash", ["src", "out/deeper", S], under("out/deeper", WHOLE), only=POSIX,
         why=NATIVE),
    Case("backslashes are part of the name", ["src", Raw("dst\\sub"), S], under("dst\\sub", WHOLE),
         only=POSIX, why="the backslash is the delimiter on Windows"),
    Case("started from another directory: never the program's own", [Abs("src"), "out", S],
         under("work/out", WHOLE), fixture=WITH_WORK, cwd="work", started_as="../bin/", only=POSIX, why=NATIVE),
]

# Command lines the native build refuses: (label, arguments, the problem the
# line names, environment). Nothing is copied and nothing printed on
# standard output; standard error holds one line that names the problem and
# the help.
Refusal = namedtuple("Refusal", "label args problem env", defaults=(None,))

REFUSED = [
    Refusal("no arguments at all", [], b"missing SOURCE and DEST"),
    Refusal("only options", [S, Sw("C")], b"missing SOURCE and DEST"),
    Refusal("the source alone", ["src", S], b"missing DEST after 'src'"),
    Refusal("a third operand", ["src", "dst/", "more/"], b"extra operand 'more/'"),
    Refusal("a slash switch is a third operand", ["src", "dst/", Raw("/S")], b"extra operand '/S'"),
    Refusal("an empty source", ["", "dst/"], b"empty SOURCE"),
    Refusal("an empty destination", ["src", "", S], b"empty DEST"),
    Refusal("an unknown short option", [Raw("-x"), "src", "dst/"], b"unknown option '-x'"),
    Refusal("an unknown letter in a bundle", ["src", "dst/", Raw("-Sx")], b"unknown option '-x'"),
    Refusal("-N is not -n", [Raw("-N"), "src", "dst/"], b"unknown option '-N'"),
    Refusal("--dry-run takes no value", ["src", "dst/", Raw("--dry-run=yes")], b"option '--dry-run' takes no value"),
    Refusal("-r is unknown", [Raw("-r"), "src", "dst/"], b"unknown option '-r'"),
    # Once a source natively; on Windows it names the directory --help, in any case.
    Refusal("a long option in another letter case", [Raw("--HELP")], b"unknown option '--HELP'"),
    Refusal("--S is no spelling of -S", ["src", "dst/", Raw("--S")], b"unknown option '--S'"),
    Refusal("-? is unknown", [Raw("-?")], b"unknown option '-?'"),
    Refusal("a long option with a value", [Raw("--recursive=yes"), "src", "dst/"],
            b"option '--recursive' takes no value"),
    Refusal("/? alone is a source without DEST", [Raw("/?")], b"missing DEST after '/?'"),
    Refusal("--help after -- is a name", [Raw("--"), Raw("--help")], b"missing DEST after '--help'"),
] + [
    Refusal("ZARNCOPY_JOBS=%r" % value, ["src", "dst/", S],
            b"ZARNCOPY_JOBS must be a whole number from 1 to 64, not '%s'" % value.encode(),
            {"ZARNCOPY_JOBS": value})
    for value in ["0", "65", "abc", "", "-2", "8 "]
]

EXECUTABLE_DIRECTORY = [
    Case("second argument missing", ["src"], under("bin", TOP)),
    Case("a switch in second place is no destination", ["src", S], under("bin", WHOLE)),
    Case("a bare name holds no delimiter", ["src", "dst", S], under("bin", WHOLE)),
    Case("a bare name, without recursion", ["src", "dst"], under("bin", TOP)),
    Case("an empty second argument keeps its place", ["src", "", "out/", S], under("bin", WHOLE)),
    Case("an empty second argument, last but a switch", ["src", "", S], under("bin", WHOLE)),
    Case("started by a relative name from another directory: its own directory, not the working one",
         [Abs("src"), S], under("bin", WHOLE), fixture=WITH_WORK, cwd="work", started_as="../bin/"),
    Case("a drive without a backslash", ["src", Raw("Z:"), S], under("bin", WHOLE), only=WINDOWS, why=NO_DRIVES),
    Case("another drive without a backslash", ["src", Raw("C:")], under("bin", TOP), only=WINDOWS, why=NO_DRIVES),
    Case("a drive and forward slashes", ["src", Raw("D:/out"), S], under("bin", WHOLE), only=WINDOWS,
         why=NO_DRIVES),
    Case("forward slashes are no delimiter", ["src", Raw("dst/sub"), S], under("bin", WHOLE),
         only=WINDOWS, why=SLASH),
    Case("a trailing forward slash is no delimiter", ["src", Raw("out/"), Sw("s", "-")], under("bin", WHOLE),
         only=WINDOWS, why=SLASH),
]

SCAN = [
    Case("without S: the files at the top only, dot-files included", ["src", "dst/"], under("dst", TOP)),
    Case("with S: the tree (natively with dot-directories and empty directories)", ["src", "dst/", S],
         under("dst", WHOLE)),
    Case("source with a trailing delimiter", ["src/", "dst/", S], under("dst", WHOLE)),
    Case("source through the current directory", ["./src", "dst/", S], under("dst", WHOLE)),
    Case("absolute roots", [Abs("src"), Abs("dst/"), S], under("dst", WHOLE)),
    Case("a source without files", ["src/empty", "dst/", S], {}),
    Case("a source whose tree holds only empty directories", ["src/onlydirs", "dst/", S],
         {"dst/x/y/": None} if TARGET.lists_directories else {}),
    Case("a source in another letter case", ["SRC", "dst/", S], under("dst", WHOLE),
         only=WINDOWS, why="names are case-sensitive natively"),
    Case("backslashes inside names", ["src", "dst/", S],
         {"dst/a\\b": b"a file", "dst/c\\d/e\\f": b"a file in a directory"},
         fixture={"src/a\\b": b"a file", "src/c\\d/e\\f": b"a file in a directory"},
         only=POSIX, why="a Windows name cannot hold a backslash"),
]

SOURCE_NOT_A_DIRECTORY = [
    Case("a missing source", ["nosuch", "dst/", S], {}),
    Case("a missing source further down, with a trailing delimiter", ["nosuch/deeper/", "dst/", S], {}),
    Case("a source that is a file", ["src/a.txt", "dst/", S], {}),
    Case("a file given as a directory", ["src/a.txt/", "dst/", S], {}),
]

REPLACEMENT = [
    Case("existing destination files are replaced, others kept", ["src", "dst/", S], under("dst", WHOLE),
         fixture={**SOURCE,
                  "dst/a.txt": b"an older and much longer text than the new one",
                  "dst/sub/b.txt": b"old beta",
                  "dst/keep.txt": b"not in the source"}),
]

MAPPING = {"a/data/f": b"from data", "a/datb/f": b"from datb"}
INNER_ROOT = {"src/x/src/y": b"inner src", "src/oldsrc/a.c": b"oldsrc", "src/SRC/x.txt": b"upper SRC",
              "src/z": b"z"}
ONE_LETTER_ROOT = {"A/x/a/f": b"f", "A/ya/g": b"g"}

PATH_MAPPING = [
    Case("a/data/f and a/datb/f both arrive, each at its own path", ["a", "b/", S],
         {"b/data/f": b"from data", "b/datb/f": b"from datb"}, fixture=MAPPING),
    Case("the root's name further down is kept", ["src", "dst/", S],
         {"dst/x/src/y": b"inner src", "dst/oldsrc/a.c": b"oldsrc", "dst/SRC/x.txt": b"upper SRC", "dst/z": b"z"},
         fixture=INNER_ROOT),
    Case("a one-letter root whose letter recurs in another case further down", ["A/", "c/", Sw("s", "-")],
         {"c/x/a/f": b"f", "c/ya/g": b"g"}, fixture=ONE_LETTER_ROOT),
]

DIRECTORY_CREATION = [
    Case("a missing relative destination", ["src", "out/", S], under("out", WHOLE)),
    Case("a short first level", ["src", "ab/", S], under("ab", WHOLE)),
    Case("a first level of one byte", ["src", "x/", S], under("x", WHOLE)),
    Case("two short missing levels", ["src", "ab/cd/", S], under("ab/cd", WHOLE)),
    Case("several missing levels", ["src", "out/deeper/still/", S], under("out/deeper/still", WHOLE)),
    Case("through the current directory", ["src", "./out/", S], under("out", WHOLE)),
    Case("above the current directory", [Abs("src"), "../up/", S], under("up", WHOLE), fixture=WITH_WORK,
         cwd="work"),
    Case("a doubled final delimiter", ["src", "out//", S], under("out", WHOLE)),
    Case("a destination without a final delimiter", ["src", "out/deeper", S], under("out/deeper", WHOLE)),
    Case("missing levels of an absolute destination", ["src", Abs("out/new/"), S], under("out/new", WHOLE)),
    Case("a doubled final delimiter of an absolute destination", ["src", Abs("Backup//"), S],
         under("Backup", WHOLE)),
    Case("an absolute destination without a final delimiter", ["src", Abs("zabs"), S], under("zabs", WHOLE)),
    Case("a destination rooted on the current drive", ["src", Rooted("rooted/"), S], under("rooted", WHOLE),
         only=WINDOWS, why=NO_DRIVES),
    Case("rooted on the current drive, without a final delimiter", ["src", Rooted("abs"), S],
         under("abs", WHOLE), only=WINDOWS, why=NO_DRIVES),
]

# (spelling as the third argument, the platforms where it turns recursion on)
RECURSE_SPELLINGS = [
    ("/S", (WINDOWS,)),   # natively an absolute path, and ignored there
    ("/s", (WINDOWS,)),
    ("-S", BOTH),
    ("-s", BOTH),
    ("S", ()),
    ("s", ()),
    ("/Sx", ()),
    ("-Sx", ()),
    ("--S", ()),
    ("//S", ()),
    ("-", ()),
    ("/", ()),
]

# (switches after the two roots, the platforms where the pass goes on)
CONTINUE_SPELLINGS = [
    ([S, "/C"], (WINDOWS,)),
    ([S, "/c"], (WINDOWS,)),
    ([S, "-C"], BOTH),
    ([S, "-c"], BOTH),
    (["-c", "-s"], BOTH),
    ([S], ()),
    ([S, "C"], ()),
    ([S, "/Cx"], ()),
    ([S, "-Cx"], ()),
    ([S, "--C"], ()),
]


# Asking for the usage text or the version takes the build's own spelling as
# the one and only argument; every other argument list is a copy as before.
REQUEST_NAMES = {**SOURCE, "--help/x.txt": b"x", "--version/y.txt": b"y"}

REQUESTS_THAT_COPY = [
    Case("/? with a second argument is a copy", ["src", Raw("/?")], under("bin", TOP),
         only=WINDOWS, why="natively /? is a directory at the root"),
    Case("/? with a second argument names no source", [Raw("/?"), "dst/", S], {}, only=WINDOWS,
         why="natively a missing source is a failure (see Scan)"),
    Case("-? with a second argument is a copy", ["src", Raw("-?")], under("bin", TOP), only=WINDOWS, why=OPTIONS),
    Case("-? with a second argument names no source", [Raw("-?"), "dst/", S], {}, only=WINDOWS, why=OPTIONS),
    Case("--help with a second argument is the source", [Raw("--help"), "out/"], {"out/x.txt": b"x"},
         fixture=REQUEST_NAMES, only=WINDOWS, why=OPTIONS),
    Case("--version with a second argument is the source", [Raw("--version"), "out/"], {"out/y.txt": b"y"},
         fixture=REQUEST_NAMES, only=WINDOWS, why=OPTIONS),
    Case("--help after -- is a name", [Raw("--"), Raw("--help"), "out/"], {"out/x.txt": b"x"},
         fixture=REQUEST_NAMES, only=POSIX, why=NATIVE),
    Case("--help alone is a source", [Raw("--help")], {"bin/x.txt": b"x"}, fixture=REQUEST_NAMES,
         only=WINDOWS, why="natively it asks for the usage text"),
    Case("--version alone is a source", [Raw("--version")], {"bin/y.txt": b"y"}, fixture=REQUEST_NAMES,
         only=WINDOWS, why="natively it asks for the version"),
]

# (the arguments, the build that answers them, what it prints: the usage
# text, the version, or the same as another lone argument)
REQUESTS_THAT_ANSWER = [
    (["/?"], WINDOWS, "usage"),
    (["-?"], WINDOWS, "as /?"),
    (["--help"], POSIX, "usage"),
    (["-h"], POSIX, "usage"),
    (["--version"], POSIX, "version"),
    (["-V"], POSIX, "version"),
    (["--help", "out/"], POSIX, "usage"),
    (["src", "dst/", "-Sh"], POSIX, "usage"),
    (["-S", "--version", "src"], POSIX, "version"),
    (["--version", "--help"], POSIX, "version"),
    (["--help", "-x"], POSIX, "usage"),
]


def refusal_line(problem):
    return b"zarncopy: " + problem + b" (try 'zarncopy --help')\n"


class Fixture:
    """A harness fixture whose runs take the table's arguments."""

    def __init__(self, test, files):
        self.inner = test.new_fixture(files)
        self.root = self.inner.root
        self.make, self.remove, self.tree = self.inner.make, self.inner.remove, self.inner.tree

    def zarn(self, *args, cwd=None, started_as=None, env=None):
        where = self.root / cwd if cwd else self.root
        exe = TARGET.path(started_as) + TARGET.exe_name if started_as else None
        return self.inner.zarn(*[resolve(arg, self.root) for arg in args], cwd=where, exe=exe, env=env)


def with_dry_run(args):
    """args with the dry-run switch where it changes nothing else: natively
    first (after "--" it would be an operand), on Windows last (first or
    second it would be a directory)."""
    if TARGET.name == POSIX:
        return [Raw("-n")] + list(args)
    return list(args) + [Sw("L")]


def listed_destination(fixture, cwd, line):
    """The fixture-relative path of the destination that a dry run's line
    names, however the command line spelt it."""
    prefix = b"would copy "
    if not line.startswith(prefix):
        raise AssertionError("not a dry run's line: %r" % line)
    text = os.fsdecode(line[len(prefix):].split(b" -> ")[-1])
    if TARGET.name == POSIX:
        text = shlex.split(text)[0]
    else:
        text = text[len("Z:"):] if text[:2].upper() == "Z:" else text
        text = text.replace("\\", "/")
    where = os.path.normpath(os.path.join(fixture.root / (cwd or ""), text))
    return os.path.relpath(where, fixture.root)


class CaseTest(FixtureCase):
    def fixture(self, files=SOURCE):
        return Fixture(self, files)

    def check_dry_run(self, case):
        """The row's command line as a dry run, on a fixture of its own:
        nothing changes, not even a time; it lists each file the real run
        copies, once, and no other, and ends as the real run does."""
        if not case.args:
            return  # no arguments: the switch alone would be the source
        fixture = self.fixture(case.fixture)
        before = times_of(fixture.root)
        result = fixture.zarn(*with_dry_run(case.args), cwd=case.cwd, started_as=case.started_as)
        self.assertEqual(times_of(fixture.root), before, "a dry run changes nothing")
        if case.stdout == NOTHING:
            self.assertRun(result, NOTHING, 0)
            return
        lines = result.stdout.split(TARGET.eol)
        self.assertEqual(lines[-1], b"", result)
        listed = [listed_destination(fixture, case.cwd, line) for line in lines[:-2]]
        copied = sorted(path.rstrip("/") for path, content in case.arrives.items() if content is not None)
        self.assertEqual(sorted(listed), copied, result)
        self.assertRun(result, b"".join(line + TARGET.eol for line in lines[:-2]) + TARGET.dry_summary(len(copied), 0),
                       0)

    def run_table(self, cases):
        for case in cases:
            with self.subTest(case.label, args=case.args):
                if case.only and case.only != TARGET.name:
                    self.skipTest("%s only: %s" % (case.only, case.why))
                self.check_dry_run(case)
                fixture = self.fixture(case.fixture)
                before = fixture.tree()
                result = fixture.zarn(*case.args, cwd=case.cwd, started_as=case.started_as)
                stdout = case.stdout
                if stdout is None:
                    stdout = TARGET.summary(files_in(case.arrives), 0)
                self.assertRun(result, stdout, 0)
                # The whole fixture: the source unchanged, nothing anywhere
                # but what should arrive.
                self.assertEqual(fixture.tree(), {**before, **tree_of(case.arrives)})

    def assertRefused(self, fixture, args, problem, env=None):
        """The run refuses args: exit 2, one line naming problem on standard
        error, nothing on standard output, the fixture untouched."""
        before = fixture.tree()
        result = fixture.zarn(*args, env=env)
        self.assertRun(result, NOTHING, 2, stderr=refusal_line(problem))
        self.assertEqual(fixture.tree(), before)


class CommandLine(CaseTest):
    def test_cases(self):
        self.run_table(COMMAND_LINE)

    def test_native_options(self):
        self.run_table(NATIVE_OPTIONS)

    def test_refused(self):
        if TARGET.name != POSIX:
            self.skipTest("posix only: the Windows build takes every command line")
        fixture = self.fixture(DASH_NAMES)
        for case in REFUSED:
            with self.subTest(case.label, args=case.args, env=case.env):
                self.assertRefused(fixture, case.args, case.problem, case.env)

    def test_verbose_lists_each_file_copied_in_list_order(self):
        if TARGET.name != POSIX:
            self.skipTest("posix only: " + NATIVE)
        # A failed directory and its file stay off the list; a quoted name is on it.
        files = {**SOURCE, "src/it's.txt": b"a name with a quote", "dst/v1.0": b"where the directory v1.0 goes"}
        for options, summary in [([Raw("-v")], True), ([Raw("--verbose"), Raw("-q")], False)]:
            with self.subTest(options=options):
                fixture = self.fixture(files)
                order = scan_order(b"src/", fixture.root / "src", True)
                refused = {b"src/v1.0/": TARGET.unmade_directory_error(fixture.root / "dst/v1.0"),
                           b"src/v1.0/d.txt": TARGET.copy_errors(fixture.root, [(b"src/v1.0/d.txt",
                                                                                 b"dst/v1.0/d.txt")])[0]}
                stdout, stderr, copied = expected_run(order, refused, lambda entry: b"dst/" + entry[4:], True)
                listed = b"".join(TARGET.verbose_line(entry, b"dst/" + entry[4:]) for entry in copied)
                self.assertIn(TARGET.verbose_line(b"src/it's.txt", b"dst/it's.txt"), listed)
                result = fixture.zarn("src", "dst/", S, Sw("C"), *options)
                self.assertRun(result, listed + (stdout if summary else b""), 1, stderr=stderr)

    def test_recurse_switch_spellings(self):
        for spelling, platforms in RECURSE_SPELLINGS:
            with self.subTest(spelling=spelling):
                fixture = self.fixture()
                if TARGET.name == POSIX and POSIX not in platforms:
                    # Natively anything but an option is a third operand.
                    result = fixture.zarn("src", "dst/", Raw(spelling))
                    self.assertEqual((result.stdout, result.returncode), (NOTHING, 2), result)
                    continue
                before = fixture.tree()
                result = fixture.zarn("src", "dst/", Raw(spelling))
                names = WHOLE if TARGET.name in platforms else TOP
                self.assertRun(result, TARGET.summary(files_in(under("dst", names)), 0), 0)
                self.assertEqual(fixture.tree(), {**before, **tree_of(under("dst", names))})

    def test_empty_first_argument(self):
        # dst holds a file: were the empty argument dropped, dst would become
        # the source and its file would land in the program's directory.
        if TARGET.name != WINDOWS:
            self.skipTest("windows only: natively an empty operand is refused (see REFUSED)")
        for args in (["", "dst/"], ["", "dst/", S]):
            with self.subTest(args=args):
                fixture = self.fixture({**SOURCE, "dst/stray.txt": b"stray"})
                resolved = [resolve(arg, fixture.root) for arg in args]
                if TARGET.name == WINDOWS:
                    received = TARGET.command_line(resolved, fixture.root)
                    self.assertEqual(received, b" " + b" ".join(a.encode() or b'""' for a in resolved),
                                     "what a Windows program receives")
                before = fixture.tree()
                self.assertRun(fixture.zarn(*args), NOTHING, 0)
                self.assertEqual(fixture.tree(), before)


class Requests(CaseTest):
    def test_other_lists_copy(self):
        self.run_table(REQUESTS_THAT_COPY)

    def test_usage_and_version(self):
        version = os.environ.get("ZARN_VERSION", "").encode()
        self.assertTrue(version, "ZARN_VERSION must hold the project's version (CTest sets it)")
        for arguments, platform, answer in REQUESTS_THAT_ANSWER:
            with self.subTest(arguments):
                if platform != TARGET.name:
                    self.skipTest("%s only" % platform)
                fixture = self.fixture(REQUEST_NAMES)
                before = fixture.tree()
                result = fixture.zarn(*[Raw(argument) for argument in arguments])
                self.assertEqual((result.returncode, result.stderr), (0, b""), result)
                self.assertEqual(fixture.tree(), before, "a request copies nothing")
                if answer == "version":
                    self.assertEqual(result.stdout, b"zarncopy " + version + TARGET.eol)
                    continue
                if answer.startswith("as "):
                    self.assertEqual(result.stdout, fixture.zarn(Raw(answer[3:])).stdout)
                    continue
                # Every line ends with the build's line end and nothing else.
                lines = result.stdout.split(TARGET.eol)
                self.assertEqual(lines[-1], b"", result)
                self.assertFalse([line for line in lines if b"\r" in line or b"\n" in line], result)
                self.assertEqual(lines[0], b"zarncopy " + version)
                if TARGET.name == WINDOWS:
                    synopsis = "Usage: zarncopy SOURCE [DEST] [%s] [%s] [%s] [%s] [%s] [%s]..." % tuple(
                        TARGET.switch(c) for c in ("S", "C", "U", "L", "M", "X:PATTERN"))
                    requests = "       zarncopy /?"
                else:
                    synopsis = "Usage: zarncopy [OPTION]... SOURCE DEST"
                    requests = "       zarncopy --help | --version"
                self.assertIn(synopsis.encode(), lines)
                self.assertIn(requests.encode(), lines)
                self.assertIn(b"Exit codes:", lines)


class ExecutableDirectory(CaseTest):
    def test_cases(self):
        if TARGET.name != WINDOWS:
            self.skipTest("windows only: " + DEST_ITSELF)
        self.run_table(EXECUTABLE_DIRECTORY)

    def test_native_destination(self):
        self.run_table(NATIVE_DESTINATION)


class Scan(CaseTest):
    def test_cases(self):
        self.run_table(SCAN)

    def test_source_that_is_no_directory(self):
        if TARGET.name == WINDOWS:
            self.run_table(SOURCE_NOT_A_DIRECTORY)
            return
        # Natively a failure of its own: the system's error for the source
        # as a directory, in the usual report, and nothing made at DEST.
        for case in SOURCE_NOT_A_DIRECTORY:
            with self.subTest(case.label, args=case.args):
                fixture = self.fixture(case.fixture)
                source = case.args[0].rstrip("/") + "/"
                try:
                    os.stat(os.path.join(fixture.root, source))  # the final slash kept
                    self.fail("%s is a directory" % source)
                except OSError as error:
                    code = error.errno
                before = fixture.tree()
                result = fixture.zarn(*case.args)
                report = TARGET.report(code, source.encode(), case.args[1].encode())
                self.assertRun(result, TARGET.summary(0, 1), 1, stderr=report)
                self.assertEqual(fixture.tree(), before)


class Replacement(CaseTest):
    def test_cases(self):
        self.run_table(REPLACEMENT)


class PathMapping(CaseTest):
    def test_cases(self):
        self.run_table(PATH_MAPPING)


class DirectoryCreation(CaseTest):
    def test_cases(self):
        self.run_table(DIRECTORY_CREATION)

    def test_destination_inside_the_source_twice(self):
        # The list is complete before the first copy: each run picks up only
        # the copies of the runs before it, one level deeper.
        for source, destination, name in [("src", "src/backup/", "backup"), (Abs("src"), Abs("src/Backup"), "Backup")]:
            with self.subTest(destination=destination):
                fixture = self.fixture()
                before = fixture.tree()
                args = [source, destination, S]
                files = files_in(under("src", WHOLE))
                self.assertRun(fixture.zarn(*args), TARGET.summary(files, 0), 0)
                first = under("src/" + name, WHOLE)
                self.assertEqual(fixture.tree(), {**before, **tree_of(first)})

                self.assertRun(fixture.zarn(*args), TARGET.summary(2 * files, 0), 0)
                second = under("src/%s/%s" % (name, name), WHOLE)
                self.assertEqual(fixture.tree(), {**before, **tree_of(first), **tree_of(second)})


class FailureReports(CaseTest):
    """Two entries the system refuses to copy: one whose destination is a
    directory, one below a destination level that is a file."""

    FILES = {"src/%s.txt" % name: b"%s" % name.encode() for name in "abcef"}
    FILES["src/d/x.txt"] = b"x"
    OBSTACLES = {"dst/b.txt/keep": b"a directory where b.txt should go",
                 "dst/d": b"a file where the directory d should go"}
    REFUSED = ["b.txt", "d/x.txt"]

    @classmethod
    def setUpClass(cls):
        # One fixture for all cases: its source lists in one order throughout.
        cls.shared = Fixture(cls, {**cls.FILES, **cls.OBSTACLES})
        cls.source_before = snapshot(cls.shared.root / "src")
        # The system's own answer to a plain copy of each refused entry.
        pairs = [(TARGET.path("src/" + name).encode(), TARGET.path("dst/" + name).encode())
                 for name in cls.REFUSED]
        cls.codes = dict(zip(cls.REFUSED, TARGET.copy_errors(cls.shared.root, pairs)))
        if TARGET.lists_directories:
            # The directory d is listed ahead of its file, and the file
            # where it should go keeps it from being made.
            cls.codes["d/"] = TARGET.unmade_directory_error(cls.shared.root / "dst/d")

    @classmethod
    def new_fixture(cls, files=None):
        fixture = harness.Fixture(TARGET, files)
        cls.addClassCleanup(fixture.close)
        return fixture

    def check_pass(self, source_arg, destination_arg, switches, keep_going, recurse=True):
        fixture = self.shared
        fixture.remove("dst")
        fixture.make(self.OBSTACLES)
        for name, code in self.codes.items():
            self.assertNotEqual(code, 0, "the system copies %s after all" % name)

        source_text = resolve(source_arg, fixture.root).encode() + TARGET.delimiter.encode()
        destination_text = resolve(destination_arg, fixture.root).encode()
        order = scan_order(source_text, fixture.root / "src", recurse)
        refused = {source_text + TARGET.path(name).encode(): code for name, code in self.codes.items()}
        listed = [index for index, entry in enumerate(order) if entry in refused]
        self.assertTrue(listed, "no refused entry listed in %r" % order)
        if not keep_going:
            self.assertLess(listed[0], len(order) - 1, "nothing listed after %r to stop before" % order[listed[0]])
        stdout, stderr, copied = expected_run(order, refused,
                                              lambda entry: destination_text + entry[len(source_text):], keep_going)

        result = fixture.zarn(source_arg, destination_arg, *switches)
        self.assertRun(result, stdout, 1, stderr=stderr)
        # The obstacles as they were, the copies, and nothing else: no
        # directory made below the file d, no partial or temporary file.
        arrived = {}
        for entry in copied:
            relative = entry[len(source_text):].decode().replace(TARGET.delimiter, "/")
            arrived[relative] = (fixture.root / "src" / relative).read_bytes()
        obstacles = {path[len("dst/"):]: content for path, content in self.OBSTACLES.items()}
        self.assertEqual(snapshot(fixture.root / "dst"), tree_of({**obstacles, **arrived}))
        self.assertEqual(snapshot(fixture.root / "src"), self.source_before)

    def test_continue_switch_spellings(self):
        for switches, platforms in CONTINUE_SPELLINGS:
            with self.subTest(switches=switches):
                args = [Raw(s) if isinstance(s, str) else s for s in switches]
                if TARGET.name == POSIX and any(s not in ("-C", "-c", "-S", "-s") for s in switches if isinstance(s, str)):
                    # Natively anything but an option is a third operand or an unknown option.
                    result = self.shared.zarn("src", "dst/", *args)
                    self.assertEqual((result.stdout, result.returncode), (NOTHING, 2), result)
                    continue
                self.check_pass("src", "dst/", args, TARGET.name in platforms)

    def test_without_recursion(self):
        # Only b.txt is listed; the pass reports it and copies the rest.
        self.check_pass("src", "dst/", [Sw("C")], True, recurse=False)
        self.check_pass("src", "dst/", [], False, recurse=False)

    def test_absolute_roots(self):
        self.check_pass(Abs("src"), Abs("dst/"), [S, Sw("C")], True)
        self.check_pass(Abs("src"), Abs("dst/"), [S], False)

    def test_source_root_keeps_its_spelling_in_reports(self):
        # The report shows each entry as the scan built it from the argument.
        if TARGET.name != WINDOWS:
            self.skipTest("windows only: names are case-sensitive natively")
        self.check_pass("SRC", "dst/", [S, Sw("C")], True)


if __name__ == "__main__":
    unittest.main()
