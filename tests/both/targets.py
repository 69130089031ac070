"""The build under test, chosen by ZARN_TARGET, with its conventions and the
system's own answers (error texts, listing order, the outcome of a copy).

ZARN_TARGET=windows: ZARN_EXE is zarncopy.exe, ZARN_PROBE winprobe.exe and
ZARN_WINE the script that runs a Windows program under Wine.
ZARN_TARGET=posix: ZARN_EXE is the native binary.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

# A hung run would otherwise hang the whole suite.
RUN_TIMEOUT = 120


def trim_system_text(text):
    """A system text as a failure report carries it: trailing bytes 0 to 32
    and full stops cut."""
    end = len(text)
    while end > 0 and (text[end - 1] <= 32 or text[end - 1] == ord(".")):
        end -= 1
    return text[:end]


class Result:
    def __init__(self, returncode, stdout, stderr, own_stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.raw_stderr = stderr
        # What the program itself wrote, without the emulator's own lines.
        self.stderr = own_stderr

    def __repr__(self):
        return "exit %r, stdout %r, stderr %r" % (self.returncode, self.stdout, self.raw_stderr)


class Target:
    name = ""
    delimiter = ""
    eol = b""
    prefixes = ()
    exe_name = ""

    def __init__(self, exe):
        if not exe or not os.path.isfile(exe):
            raise unittest.SkipTest("ZARN_EXE must name the %s build of zarncopy (got %r)" % (self.name, exe))
        self.exe = exe

    # Conventions.

    def path(self, text):
        """A path written with / in the case tables, in this system's spelling."""
        return text.replace("/", self.delimiter)

    def switch(self, letter, prefix=None):
        return (prefix or self.prefixes[0]) + letter

    def summary(self, copied, errors):
        return b"%d files copied; %d errors." % (copied, errors) + self.eol

    def report(self, code, source, destination):
        """The three lines of a copy the system refused with code (the first
        one's message spans two lines)."""
        return (b"EOSError: System Error.  Code: %d." % code + self.eol + self.system_text(code) + self.eol +
                b"  " + source + self.eol + b"  " + destination + self.eol)

    def install(self, directory):
        """A copy of the program in directory, so that what it sends to its own
        directory stays inside the fixture."""
        target = Path(directory) / self.exe_name
        shutil.copy2(self.exe, target)
        return target

    # What the system says; each subclass asks its own system.

    def run(self, program, args, cwd):
        raise NotImplementedError

    def system_text(self, code):
        raise NotImplementedError

    def listings(self, directories):
        """For each directory (a unix Path), the names the system lists, in its
        order, without . and .."""
        raise NotImplementedError

    def copy_errors(self, cwd, pairs):
        """0 or the system's error code for a plain copy of each (source,
        destination) pair of program-side paths relative to cwd."""
        raise NotImplementedError

    def absolute(self, path):
        """The program's name for an absolute unix path."""
        raise NotImplementedError


class WindowsTarget(Target):
    name = "windows"
    delimiter = "\\"
    eol = b"\r\n"
    prefixes = ("/", "-")
    exe_name = "zarncopy.exe"

    _texts = {}

    def __init__(self):
        super().__init__(os.environ.get("ZARN_EXE", ""))
        self.probe = os.environ.get("ZARN_PROBE", "")
        self.wine = os.environ.get("ZARN_WINE", "")
        if not (self.probe and self.wine):
            raise unittest.SkipTest("ZARN_PROBE and ZARN_WINE must name winprobe.exe and the Wine script")

    def run(self, program, args, cwd):
        # Output goes to files, not pipes: a Wine server started by the run
        # keeps inherited descriptors open for a while after the program ends.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            completed = subprocess.run([self.wine, str(program)] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, timeout=RUN_TIMEOUT)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        own = b"".join(line for line in stderr.splitlines(keepends=True) if not line.startswith(b"wine: "))
        return Result(completed.returncode, stdout, stderr, own)

    def probe_output(self, args, cwd=None):
        result = self.run(self.probe, args, cwd or tempfile.gettempdir())
        if result.returncode != 0:
            raise AssertionError("winprobe %r failed: %r" % (args, result))
        return result.stdout

    def system_text(self, code):
        if code not in self._texts:
            self._texts[code] = trim_system_text(self.probe_output(["msg", str(code)]))
        return self._texts[code]

    def listings(self, directories):
        directories = list(directories)
        output = self.probe_output(["list"] + [self.absolute(d) for d in directories])
        blocks, names = [], []
        # Each name ends with a line feed, each directory with an empty line.
        for line in output.split(b"\n")[:-1]:
            if line:
                if line not in (b".", b".."):
                    names.append(line)
            else:
                blocks.append(names)
                names = []
        assert len(blocks) == len(directories), (directories, output)
        return dict(zip(directories, blocks))

    def copy_errors(self, cwd, pairs):
        args = ["copyhex"]
        for source, destination in pairs:
            args += [source.hex(), destination.hex()]
        return [int(code) for code in self.probe_output(args, cwd).split()]

    def command_line(self, args, cwd):
        """The command line a Windows program receives for these arguments."""
        line = self.probe_output(["cmdline"] + list(args), cwd)
        # The probe's own name and subcommand come first.
        return line[line.index(b"cmdline") + len(b"cmdline"):]

    def absolute(self, path):
        # The unix root is Wine's drive Z:.
        return "Z:" + str(path).replace("/", "\\")


class PosixTarget(Target):
    name = "posix"
    delimiter = "/"
    eol = b"\n"
    prefixes = ("-",)
    exe_name = "zarncopy"

    def __init__(self):
        super().__init__(os.environ.get("ZARN_EXE", ""))

    def run(self, program, args, cwd):
        completed = subprocess.run([str(program)] + [os.fsencode(a) for a in args], cwd=cwd,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        return Result(completed.returncode, completed.stdout, completed.stderr, completed.stderr)

    def system_text(self, code):
        # Python's os.strerror is the C library's, and Python leaves the
        # messages' locale at C.
        return trim_system_text(os.strerror(code).encode())

    def listings(self, directories):
        # os.listdir keeps readdir's order.
        return {d: os.listdir(os.fsencode(d)) for d in directories}

    def copy_errors(self, cwd, pairs):
        codes = []
        for source, destination in pairs:
            try:
                shutil.copyfile(os.path.join(os.fsencode(cwd), source), os.path.join(os.fsencode(cwd), destination))
                codes.append(0)
            except OSError as error:
                codes.append(error.errno)
        return codes

    def absolute(self, path):
        return str(path)


def target_from_environment():
    name = os.environ.get("ZARN_TARGET", "")
    if name == "windows":
        return WindowsTarget()
    if name == "posix":
        return PosixTarget()
    raise unittest.SkipTest("ZARN_TARGET must be windows or posix (got %r); "
                            "ctest -R end_to_end_both sets it with the paths of the builds" % name)


def snapshot(root, skip=()):
    """Every file (relative unix path -> bytes) and directory (relative path
    ending in / -> None) under root."""
    tree = {}
    root = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        prefix = b"" if rel == b"." else rel + b"/"
        for name in dirnames:
            tree[os.fsdecode(prefix + name) + "/"] = None
        for name in filenames:
            key = os.fsdecode(prefix + name)
            if key in skip:
                continue
            with open(os.path.join(dirpath, name), "rb") as f:
                tree[key] = f.read()
    return tree


def tree_of(files):
    """A snapshot-shaped tree from {relative path: bytes, or None for a
    directory}, with every parent directory."""
    tree = {}
    for path, content in files.items():
        path = path.rstrip("/")
        tree[path + "/" if content is None else path] = content
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            tree["/".join(parts[:i]) + "/"] = None
    return tree
