"""Shared helpers for the end-to-end tests: running zarncopy.exe and the probe
under Wine on fixture trees in a fresh temporary directory per test.

ZARN_EXE, ZARN_PROBE and ZARN_WINE name the program, the probe and the script
that runs a Windows program under Wine (CTest sets all three).
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

EXE = os.environ.get("ZARN_EXE", "")
PROBE = os.environ.get("ZARN_PROBE", "")
WINE = os.environ.get("ZARN_WINE", "")

if not (EXE and PROBE and WINE):
    raise unittest.SkipTest("ZARN_EXE, ZARN_PROBE and ZARN_WINE must name the program, the probe "
                            "and the Wine script (ctest --test-dir build-e2e -R end_to_end sets them)")

# A hung run would otherwise hang the whole suite.
RUN_TIMEOUT = 120

CRLF = b"\r\n"
EXE_NAME = "zarncopy.exe"


def summary(copied, errors):
    return b"%d files copied; %d errors.\r\n" % (copied, errors)


def winpath(path):
    """The Windows name of a unix path through Wine's drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


def drop_wine_lines(stderr):
    """Standard error without the lines Wine itself writes."""
    lines = stderr.splitlines(keepends=True)
    return b"".join(line for line in lines if not line.startswith(b"wine: "))


def trim_system_text(text):
    """A system text as the failure report carries it: trailing bytes 0 to 32
    and full stops cut."""
    end = len(text)
    while end > 0 and (text[end - 1] <= 32 or text[end - 1] == ord(".")):
        end -= 1
    return text[:end]


def in_out_error_message(code):
    messages = {
        2: b"File not found",
        3: b"Invalid filename",
        4: b"Too many open files",
        5: b"File access denied",
        100: b"Read beyond end of file",
        101: b"Disk full",
        106: b"Invalid numeric input",
    }
    return messages.get(code, b"I/O error %d" % code)


class Result:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.raw_stderr = completed.stderr
        self.stderr = drop_wine_lines(self.raw_stderr)

    def __repr__(self):
        return "exit %r, stdout %r, stderr %r" % (self.returncode, self.stdout, self.raw_stderr)


def run_windows(argv, cwd, env=None, stdout=None, stdin=subprocess.DEVNULL, **kwargs):
    """Runs a Windows program through the Wine script; argv[0] is the program.

    Standard output (unless redirected by the caller) and standard error are
    caught in files rather than pipes: a Wine server started by the run keeps
    the inherited descriptors open for a while after the program has ended,
    and reading a pipe to its end would wait for that.
    """
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        completed = subprocess.run([WINE] + list(argv), cwd=cwd, env=full_env, stdin=stdin,
                                   stdout=out if stdout is None else stdout, stderr=err,
                                   timeout=RUN_TIMEOUT, **kwargs)
        out.seek(0)
        err.seek(0)
        completed.stdout = out.read() if stdout is None else b""
        completed.stderr = err.read()
    return Result(completed)


class Probe:
    """What the system says, asked through winprobe.exe."""

    _messages = {}
    _oem = {}

    @classmethod
    def run(cls, args, cwd, env=None, **kwargs):
        return run_windows([PROBE] + list(args), cwd, env, **kwargs)

    @classmethod
    def output(cls, args, cwd, env=None):
        result = cls.run(args, cwd, env)
        if result.returncode != 0:
            raise AssertionError("winprobe %r failed: %r" % (args, result))
        return result.stdout

    @classmethod
    def message(cls, code, env=None):
        """The system's text for an error code as the failure report carries it."""
        key = (code, tuple(sorted((env or {}).items())))
        if key not in cls._messages:
            cls._messages[key] = trim_system_text(cls.output(["msg", str(code)], tempfile.gettempdir(), env))
        return cls._messages[key]

    @classmethod
    def acp(cls, cwd, env=None):
        return int(cls.output(["acp"], cwd, env))

    @classmethod
    def listings(cls, dirs, cwd, env=None):
        """For each directory, the names the system lists, in its order."""
        blocks, names = [], []
        # Each name ends with a line feed, each directory with an empty line.
        for line in cls.output(["list"] + list(dirs), cwd, env).split(b"\n")[:-1]:
            if line:
                names.append(line)
            else:
                blocks.append(names)
                names = []
        return blocks

    @classmethod
    def copy_error(cls, source, destination, cwd, env=None):
        """0 or the system's error code for CopyFileA(source, destination)."""
        return int(cls.output(["copy", source, destination], cwd, env))

    @classmethod
    def set_attributes(cls, attributes, paths, cwd):
        codes = cls.output(["setattr", str(attributes)] + list(paths), cwd).split()
        if any(int(code) != 0 for code in codes):
            raise AssertionError("SetFileAttributesA failed for %r: %r" % (paths, codes))

    @classmethod
    def attributes(cls, paths, cwd):
        return [int(value) for value in cls.output(["getattr"] + list(paths), cwd).split()]

    @classmethod
    def oem(cls, text):
        """text converted from the ANSI to the OEM code page."""
        if text not in cls._oem:
            cls._oem[text] = cls.output(["oem", text.hex()], tempfile.gettempdir())
        return cls._oem[text]

    @classmethod
    def spawn(cls, mode, command_line, cwd, env=None, **kwargs):
        """Runs the exact command line from a Windows parent with the given
        standard output (inherit, null or invalid)."""
        return cls.run(["spawn", mode, command_line.hex()], cwd, env, **kwargs)


def scan_order(root, recurse, cwd, unix_root, env=None):
    """The entries the scan should list, in the system's listing order.

    root is the source root as the program settles it (bytes, ending with a
    backslash); unix_root is the same directory on the unix side, where
    directories are told from files.
    """
    entries = []

    def scan(directory, unix_directory):
        [names] = Probe.listings([directory], cwd, env)
        for name in names:
            unix_path = Path(unix_directory) / os.fsdecode(name)
            if unix_path.is_dir():
                if recurse and not name.startswith(b"."):
                    scan(directory + name + b"\\", unix_path)
            else:
                entries.append(directory + name)

    scan(root, unix_root)
    return entries


def failure_report_lines(code, source, destination, env=None):
    """The report of a copy that the system refused with code, as the three
    lines the program prints (the first one's message spans two lines)."""
    return [b"EOSError: System Error.  Code: %d." % code + CRLF + Probe.message(code, env) + CRLF,
            b"  " + source + CRLF,
            b"  " + destination + CRLF]


def failure_report(code, source, destination, env=None):
    return b"".join(failure_report_lines(code, source, destination, env))


def expected_pass(order, failures, destination_of, keep_going):
    """What the copy pass should do with the entries in scan order, given the
    entries that fail ({entry: system error code}).

    Returns the lines it writes, each as (index of its entry or None for the
    summary, bytes), and the entries it copies.
    """
    lines = []
    copied = []
    for index, entry in enumerate(order):
        if entry in failures:
            report = failure_report_lines(failures[entry], entry, destination_of(entry))
            lines.extend((index, line) for line in report)
            if not keep_going:
                break
        else:
            copied.append(entry)
    errors = len({index for index, _ in lines})
    lines.append((None, summary(len(copied), errors)))
    return lines, copied


def last_chance_pattern(class_name, message):
    """The last-chance report on standard error, in the OEM code page as the
    program writes it; the address is left open."""
    if message and not message.endswith(b"."):
        message += b"."
    head = Probe.oem(b"Exception " + class_name + b" in module " + EXE_NAME.encode() + b" at ")
    tail = Probe.oem(b"." + CRLF + message + CRLF)
    return re.compile(re.escape(head) + b"[0-9A-F]{8}" + re.escape(tail + CRLF) + b"\\Z")


def snapshot(root):
    """Every file (relative path -> bytes) and directory (relative path ending
    in / -> None) under root."""
    root = Path(root)
    tree = {}
    if not root.exists():
        return tree
    for dirpath, dirnames, filenames in os.walk(os.fsencode(root)):
        rel = os.path.relpath(dirpath, os.fsencode(root))
        prefix = b"" if rel == b"." else rel + b"/"
        for name in dirnames:
            tree[os.fsdecode(prefix + name) + "/"] = None
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as f:
                tree[os.fsdecode(prefix + name)] = f.read()
    return tree


def tree_of(files):
    """A snapshot-shaped tree from {relative file path: bytes}, with every
    parent directory."""
    tree = {}
    for path, content in files.items():
        tree[path] = content
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            tree["/".join(parts[:i]) + "/"] = None
    return tree


class ZarnTestCase(unittest.TestCase):
    """A fresh directory per test, with a copy of the program in bin/ so that
    files sent to the executable's directory stay inside the fixture."""

    maxDiff = None

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="zarn-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.root = Path(self._tmp.name)
        self.bin = self.root / "bin"
        self.bin.mkdir()
        shutil.copyfile(EXE, self.bin / EXE_NAME)
        self.exe = self.bin / EXE_NAME

    def make(self, files, base=None):
        """Creates files ({relative path: bytes}); a value of None makes an
        empty directory."""
        base = Path(base) if base else self.root
        for path, content in files.items():
            target = base / path
            if content is None:
                target.mkdir(parents=True, exist_ok=True)
            else:
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(content)

    def zarn(self, *args, cwd=None, env=None, exe=None, **kwargs):
        exe = exe or self.exe
        return run_windows([str(exe)] + list(args), cwd or self.root, env, **kwargs)

    def zarn_line(self, command_line, mode="inherit", cwd=None, env=None, **kwargs):
        """Runs the program from a Windows parent with this exact command line
        (bytes, the program's name first)."""
        return Probe.spawn(mode, command_line, cwd or self.root, env, **kwargs)

    def assertRun(self, result, stdout, returncode, stderr=b""):
        self.assertEqual(result.stdout, stdout, result)
        self.assertEqual(result.stderr, stderr, result)
        self.assertEqual(result.returncode, returncode, result)

    def assertTree(self, root, files, ignore=()):
        actual = snapshot(root)
        for name in ignore:
            actual.pop(name, None)
        self.assertEqual(actual, tree_of(files))

    def assertMissing(self, *paths):
        for path in paths:
            self.assertFalse((self.root / path).exists(), "%s should not exist" % path)

    def remove(self, *paths):
        """Removes what an earlier case of a table left, if anything."""
        for path in paths:
            target = self.root / path
            if target.is_dir():
                shutil.rmtree(target)
            elif target.exists():
                target.unlink()

    def clear_bin(self):
        for entry in self.bin.iterdir():
            if entry.name != EXE_NAME:
                self.remove(entry)

    def bin_tree(self):
        """What the run left beside the program in its directory."""
        tree = snapshot(self.bin)
        tree.pop(EXE_NAME, None)
        return tree
