"""The command examples of the README, of the documents it points to for each
build, and of the manual page, run where they can
run (the Windows ones under Wine, the native ones natively) on a small tree
in a fixture, and checked against what the text beside them says.

Every example is taken from the documents themselves; each is either in
EXAMPLES, with the build that runs it and its check, or in NOT_HERE with
the reason it cannot run. An example that is added, changed or removed
makes test_every_example_is_accounted_for fail until the table follows, and
an example that stops being true fails its check.

Paths that name another machine are moved into the fixture: on Windows a
drive X:\\ becomes the fixture's directory X (Z:\\home\\me is
<fixture>\\Z\\home\\me); natively, and where a Linux path is handed to the
exe, an absolute path /p becomes <fixture>/p and ~ the fixture's home/.
"""

import errno
import os
import re
import shlex
import unittest
from pathlib import Path

import harness
from harness import POSIX, WINDOWS, FixtureCase, target, tree_of

TARGET = target()
REPO = Path(__file__).resolve().parents[3]
README = REPO / "README.md"
MANUAL = REPO / "docs" / "zarncopy.1"
# The documents that hold the README's detail: their examples are checked as its own.
DOCUMENTS = [REPO / "docs" / name for name in ("windows.md", "windows-exit-codes.md", "native.md", "guarantees.md",
                                              "development.md", "benchmarks.md")]
WINDOWS_DOCUMENT = REPO / "docs" / "windows.md"

COMMAND = re.compile(r"^(zarncopy|scripts/run\.sh|build-native/zarncopy) ")


def readme_examples():
    """Command lines in the indented blocks and code spans of the README and
    of the documents that hold its detail."""
    text = "\n".join(path.read_text(encoding="utf-8") for path in [README, *DOCUMENTS])
    found = [line.strip() for line in text.split("\n") if line.startswith("    ")]
    found += re.findall(r"`([^`]+)`", text)
    return [example for example in found if COMMAND.match(example)]


def manual_examples():
    """Command lines in the manual page's literal displays and .Ql quotes
    (without the punctuation mdoc puts after them)."""
    found, literal = [], False
    for line in MANUAL.read_text(encoding="utf-8").split("\n"):
        if line.startswith(".Bd -literal"):
            literal = True
        elif line.startswith(".Ed"):
            literal = False
        elif literal:
            found.append(line)
        elif line.startswith(".Ql "):
            found.append(re.sub(r"( [.,;:])+$", "", line[4:]))
    return [example for example in found if COMMAND.match(example)]


def batch_file():
    """The Windows document's batch-file example: its block, as it stands."""
    text = WINDOWS_DOCUMENT.read_text(encoding="utf-8")
    section = text.split("\n## From a batch file\n", 1)[1].split("\n## ", 1)[0]
    return [line[4:] for line in section.split("\n") if line.startswith("    ")]


def windows_words(command):
    """The arguments a Windows program makes of a command line: blanks part
    them, double quotes group and go, "" alone is an empty argument."""
    return [word.replace('"', "") for word in re.findall(r'(?:[^\s"]|"[^"]*")+', command)]


# Not runnable here.
SYNOPSIS = "a synopsis with placeholders"
NOT_HERE = {
    "scripts/run.sh SOURCE [DEST] [/S] [/C] [/U]": SYNOPSIS,
    "zarncopy SOURCE [DEST] [/S] [/C] [/U] [/L] [/M] [/X:PATTERN]...": SYNOPSIS,
    "build-native/zarncopy -SC SOURCE DEST": SYNOPSIS,
    "zarncopy [OPTION]... SOURCE DEST": SYNOPSIS,
    # Needs exFAT through FUSE: a row of the hostile trees runs it.
    "zarncopy -SC mnt/D/in mnt/d": "the hostile trees' source inside the destination spelt in other letter case",
}

TREE = {"a.txt": b"alpha", "sub/b.txt": b"beta"}


def under(base, files=TREE):
    return {base + "/" + path: content for path, content in files.items()}


class DocumentExamples(FixtureCase):
    def drive_args(self, fixture, words):
        """Windows words with each drive X:\\ moved into the fixture."""
        return [re.sub(r"\b([A-Z]):\\", lambda m: harness.winpath(fixture.root / m.group(1)) + "\\", word)
                for word in words]

    def posix_args(self, fixture, words):
        return [str(fixture.root) + word if word.startswith("/") else word for word in words]

    def run_copy(self, example, files, expected, cwd=None, words=None):
        """Runs the example's arguments on files in a fixture and checks that
        exactly expected arrived, with the summary and exit code 0."""
        fixture = self.new_fixture(files)
        before = fixture.tree()
        if words is None:
            words = windows_words(example) if TARGET.name == WINDOWS else example.split()
            words = words[1:]
        convert = self.drive_args if TARGET.name == WINDOWS else self.posix_args
        result = fixture.zarn(*convert(fixture, words), cwd=fixture.root / cwd if cwd else None)
        self.assertRun(result, TARGET.summary(len(expected), 0), 0)
        self.assertEqual(fixture.tree(), {**before, **tree_of(expected)})

    # Windows.

    def run_sh_windows_paths(self, example):
        # scripts/run.sh hands its words to the exe; the test runs the built exe.
        words = shlex.split(example)[1:]
        destination = words[1].rstrip("\\").replace("Z:\\", "Z/").replace("\\", "/")
        self.run_copy(example, under("Z/home/me/data"), under(destination), words=words)

    def run_sh_linux_paths(self, example):
        # Wine reads a Linux path as one on drive Z:, so the source is found;
        # the destination holds no backslash, so the files land in the exe's
        # own directory and nothing in the one named.
        fixture = self.new_fixture(under("home/me/data"))
        before = fixture.tree()
        source, destination, *switches = shlex.split(example)[1:]
        result = fixture.zarn(str(fixture.root) + source, str(fixture.root) + destination, *switches)
        self.assertRun(result, TARGET.summary(len(TREE), 0), 0)
        self.assertEqual(fixture.tree(), {**before, **tree_of(under("bin"))})

    def run_sh_relative(self, example):
        self.run_copy(example, under("src"), under("out"), words=shlex.split(example)[1:])

    def usage_request(self, example):
        fixture = self.new_fixture(under("src"))
        before = fixture.tree()
        result = fixture.zarn(*windows_words(example)[1:])
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        lines = result.stdout.split(TARGET.eol)
        self.assertEqual(lines[0], b"zarncopy " + harness_version())
        # The synopsis, the switches and the exit codes.
        self.assertIn(b"Usage: zarncopy SOURCE [DEST] [/S] [/C] [/U] [/L] [/M] [/X:PATTERN]...", lines)
        for switch in (b"/S ", b"/C ", b"/U ", b"/L "):
            self.assertTrue([line for line in lines if line.strip().startswith(switch)], result)
        self.assertIn(b"Exit codes:", lines)
        self.assertEqual(fixture.tree(), before, "a request copies nothing")

    def empty_source(self, example):
        fixture = self.new_fixture(under("D"))
        before = fixture.tree()
        result = fixture.zarn(*self.drive_args(fixture, windows_words(example)[1:]))
        self.assertRun(result, b"", 0)
        self.assertEqual(fixture.tree(), before)

    def drives(self, example):
        self.run_copy(example, {"C/Data/Sub/File.txt": b"f"}, {"E/Backup/Sub/File.txt": b"f"})

    def source_inside_destination(self, example):
        # in\in\b.txt would land in in\, the source: reported, not copied.
        fixture = self.new_fixture({"D/Save/in/a.txt": b"alpha", "D/Save/in/in/b.txt": b"beta"})
        before = fixture.tree()
        result = fixture.zarn(*self.drive_args(fixture, windows_words(example)[1:]))
        self.assertEqual((result.returncode, result.stderr), (1, b""), result)
        self.assertIn(b"Code: 1921.", result.stdout)
        self.assertTrue(result.stdout.endswith(TARGET.summary(1, 1)), result)
        self.assertEqual(fixture.tree(), {**before, **tree_of({"D/Save/a.txt": b"alpha"})})

    def usage_beside_a_source(self, example):
        self.run_copy(example, under("C/Data"), {"bin/a.txt": b"alpha"})

    def batch(self, example):
        lines = batch_file()
        self.assertIn(example, lines)
        cases = [
            # (SRC, DST, a failure in the way, what is printed last, whether
            #  zarncopy ran, exit code, what arrives)
            ("src", "dst", False, b"", True, 0, under("dst")),
            ("src", "dst", True, b"Some files were not copied", True, 1,
             {"dst/sub/b.txt": b"beta", "dst/a.txt/": None}),
            # An empty or unset directory stops the script before the copy,
            # and so does a source that does not exist, which zarncopy itself
            # would take for an empty one and end with 0.
            ("", "dst", False, b"SRC is not set", False, 1, {}),
            ("src", "", False, b"DST is not set", False, 1, {}),
            ("misspelt", "dst", False, b"{SRC} does not exist", False, 1, {}),
        ]
        for source, destination, failure, said, copies, code, arrives in cases:
            with self.subTest(SRC=source, DST=destination, failure=failure):
                fixture = self.new_fixture(under("src"))
                if failure:
                    # A directory where a.txt should go: the copy is refused.
                    fixture.make({"dst/a.txt/": None})
                before = fixture.tree()
                root = harness.winpath(fixture.root)
                said = said.replace(b"{SRC}", (root + "\\" + source).encode())
                script = ["@echo off",
                          "set SRC=" + (root + "\\" + source if source else ""),
                          "set DST=" + (root + "\\" + destination if destination else "")] + lines
                (fixture.root / "copy.bat").write_bytes("\r\n".join(script).encode() + b"\r\n")
                result = TARGET.run("cmd", ["/c", root + "\\copy.bat"], fixture.bin)
                self.assertEqual(result.returncode, code, result)
                self.assertTrue(result.stdout.rstrip().endswith(said), result)
                copied = len([path for path, content in arrives.items() if content is not None])
                summary = TARGET.summary(copied, 1 if failure else 0)
                if copies:
                    self.assertIn(summary, result.stdout)
                else:
                    self.assertEqual(result.stdout.rstrip(), said, "the script stops before the copy")
                after = {**before, **tree_of(arrives), "copy.bat": (fixture.root / "copy.bat").read_bytes()}
                self.assertEqual(fixture.tree(), after)

    # Native.

    def source_with_a_hyphen(self, example):
        self.run_copy(example, under("-data"), under("backup"))

    def absolute_roots(self, example):
        self.run_copy(example, under("data"), under("backup"))

    def current_directory(self, example):
        # Only the files directly in the current directory, out/ made there.
        self.run_copy(example, under("here"), {"here/out/a.txt": b"alpha"}, cwd="here")

    def shell_or_echo(self, example):
        for failure in (False, True):
            with self.subTest(failure=failure):
                fixture = self.new_fixture(under("home/data"))
                if failure:
                    # A directory where a file's copy would go: a failed file.
                    (fixture.root / "home/data/blocked").write_bytes(b"b")
                    os.makedirs(fixture.root / "backup/data/blocked")
                command = re.sub(r"(?<=\s)/", shlex.quote(str(fixture.root)) + "/", example)
                command = shlex.quote(str(fixture.exe)) + command[len("zarncopy"):]
                result = TARGET.run("/bin/sh", ["-c", command], fixture.root,
                                    env={"HOME": str(fixture.root / "home")})
                # The echo's status is the command's: 0 either way.
                self.assertEqual(result.returncode, 0, result)
                if failure:
                    # The failure on standard error, the summary and the echo on standard output.
                    blocked = os.fsencode(fixture.root / "home/data/blocked")
                    self.assertEqual(result.stderr, TARGET.report(errno.EISDIR, blocked,
                                                                  os.fsencode(fixture.root / "backup/data/blocked")))
                    self.assertEqual(result.stdout, TARGET.summary(2, 1) + b"not every file copied\n")
                    os.rmdir(fixture.root / "backup/data/blocked")
                else:
                    self.assertEqual((result.stdout, result.stderr), (TARGET.summary(2, 0), b""))
                self.assertEqual(harness.snapshot(fixture.root / "backup/data"), tree_of(TREE))

    def leave_out_example(self, example):
        files = {"project/a.txt": b"alpha", "project/src/main.c": b"main", "project/.git/config": b"git",
                 "project/build/x.o": b"o", "project/src/build/y.o": b"o", "project/build.txt": b"kept"}
        self.run_copy(example, files, {"backup/a.txt": b"alpha", "backup/src/main.c": b"main",
                                       "backup/build.txt": b"kept"})

    def dry_run_example(self, example):
        """A dry run beside a destination that holds one file of the tree,
        of its size and time: it lists each file a run would copy (with the
        update switch, the other one alone), counts as the text says and
        changes nothing, not even a time."""
        windows = TARGET.name == WINDOWS
        source, destination = ("C/Data", "E/Backup") if windows else ("data", "backup")
        fixture = self.new_fixture({**under(source), destination + "/a.txt": b"alpha"})
        stamp = 1_500_000_000 * 10**9
        for path in (source + "/a.txt", destination + "/a.txt"):
            os.utime(fixture.root / path, ns=(stamp, stamp))
        words = self.drive_args(fixture, windows_words(example)[1:]) if windows else example.split()[1:]
        update = any(word.lower() in ("/u", "-u") or word.startswith("-") and "u" in word for word in words)

        def spelt(path):
            return harness.winpath(fixture.root / path).encode() if windows else TARGET.quoted(path.encode())

        names = ["sub/b.txt"] if update else ["a.txt", "sub/b.txt"]
        expected = [b"would copy " + spelt(source + "/" + name) + b" -> " + spelt(destination + "/" + name)
                    for name in names]
        before = harness.times_of(fixture.root)
        result = fixture.zarn(*words)
        self.assertEqual(harness.times_of(fixture.root), before, "a dry run changes nothing")
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        lines = result.stdout.split(TARGET.eol)
        self.assertEqual(sorted(lines[:-2]), sorted(expected), result)
        self.assertEqual(lines[-2] + TARGET.eol,
                         TARGET.dry_summary(len(names), 0, up_to_date=1 if update else None))

    def mirror_dry_run_example(self, example):
        """The mirror's dry run beside a destination that holds one file of
        the tree, up to date, and a directory the tree no longer has: it lists
        the copy and the removals, counts them, and changes nothing."""
        fixture = self.new_fixture({**under("data"), "backup/a.txt": b"alpha", "backup/old/gone.txt": b"g"})
        stamp = 1_500_000_000 * 10**9
        for path in ("data/a.txt", "backup/a.txt"):
            os.utime(fixture.root / path, ns=(stamp, stamp))
        before = harness.times_of(fixture.root)
        result = fixture.zarn(*example.split()[1:])
        self.assertEqual(harness.times_of(fixture.root), before, "a dry run changes nothing")
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        self.assertEqual(result.stdout, b"would copy 'data/sub/b.txt' -> 'backup/sub/b.txt'\n"
                         b"would remove 'backup/old/gone.txt'\nwould remove 'backup/old'\n"
                         b"1 files to copy; 1 up to date; 2 to remove; 0 errors.\n")

    def help_into_head(self, example):
        # head takes the first line and goes: no failure, nothing on standard error.
        fixture = self.new_fixture()
        command = shlex.quote(str(fixture.exe)) + example[len("zarncopy"):]
        for _ in range(20):
            result = TARGET.run("/bin/bash", ["-c", "set -o pipefail; " + command], fixture.root)
            self.assertEqual((result.returncode, result.stderr), (0, b""), result)
            self.assertEqual(result.stdout, b"zarncopy " + harness_version() + b"\n")

    # The table: each example's build and check.

    EXAMPLES = {
        "scripts/run.sh 'Z:\\home\\me\\data' 'Z:\\home\\me\\backup\\' /S": (WINDOWS, run_sh_windows_paths),
        "scripts/run.sh 'Z:\\home\\me\\data' 'Z:\\tmp\\backup' /S": (WINDOWS, run_sh_windows_paths),
        "scripts/run.sh src 'out\\' /S": (WINDOWS, run_sh_relative),
        "scripts/run.sh /home/me/data /home/me/backup/ /S": (WINDOWS, run_sh_linux_paths),
        "zarncopy /?": (WINDOWS, usage_request),
        "zarncopy -?": (WINDOWS, usage_request),
        'zarncopy "" D:\\x': (WINDOWS, empty_source),
        "zarncopy C:\\Data E:\\Backup /S": (WINDOWS, drives),
        "zarncopy C:\\Data /?": (WINDOWS, usage_beside_a_source),
        "zarncopy C:\\Data E:\\Backup /S /L": (WINDOWS, dry_run_example),
        "zarncopy D:\\Save\\in D:\\Save\\ /S": (WINDOWS, source_inside_destination),
        'zarncopy "%SRC%" "%DST%\\" /S /C': (WINDOWS, batch),
        "zarncopy -S -- -data backup": (POSIX, source_with_a_hyphen),
        "zarncopy -S /data /backup": (POSIX, absolute_roots),
        'zarncopy -SC ~/data /backup/data || echo "not every file copied"': (POSIX, shell_or_echo),
        "zarncopy . out": (POSIX, current_directory),
        "zarncopy -S --exclude=.git/ --exclude=build/ project backup": (POSIX, leave_out_example),
        "zarncopy --help | head -1": (POSIX, help_into_head),
        "zarncopy -nSu data backup": (POSIX, dry_run_example),
        "zarncopy -nSu --delete data backup": (POSIX, mirror_dry_run_example),
    }

    def test_every_example_is_accounted_for(self):
        found = set(readme_examples() + manual_examples())
        known = set(self.EXAMPLES) | set(NOT_HERE)
        self.assertEqual(found - known, set(), "examples in the documents that this table does not run")
        self.assertEqual(known - found, set(), "examples of this table that the documents no longer hold")

    def test_examples(self):
        for example, (build, check) in self.EXAMPLES.items():
            with self.subTest(example):
                if build != TARGET.name:
                    self.skipTest("%s only" % build)
                check(self, example)


def harness_version():
    version = os.environ.get("ZARN_VERSION", "").encode()
    if not version:
        raise AssertionError("ZARN_VERSION must hold the project's version (CTest sets it)")
    return version


if __name__ == "__main__":
    unittest.main()
