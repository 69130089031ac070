"""Shared helpers for the end-to-end tests: running zarncopy.exe and the probe
under Wine on fixture trees in a fresh temporary directory per test.

ZARN_EXE, ZARN_PROBE and ZARN_WINE name the program, the probe and the script
that runs a Windows program under Wine (CTest sets all three).
"""

import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time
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


# Faults: runs that something happens to while they go, runs as another user,
# and the system's own answer for every entry of a listing.

class Running:
    """A Windows program started through the Wine script and not waited for
    yet; output is caught in files as in run_windows."""

    def __init__(self, argv, cwd, env=None, **kwargs):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self.process = subprocess.Popen([WINE] + list(argv), cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                                        stdout=self._out, stderr=self._err, **kwargs)

    def finished(self):
        return self.process.poll() is not None

    def stop(self):
        """Ends the run if it is still going (for clean-ups after a failure)."""
        if not self.finished():
            self.process.kill()
            self.process.wait()

    def wait(self, timeout=RUN_TIMEOUT):
        try:
            returncode = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise
        try:
            self._out.seek(0)
            self._err.seek(0)
            completed = subprocess.CompletedProcess(self.process.args, returncode, self._out.read(),
                                                    self._err.read())
        finally:
            self._out.close()
            self._err.close()
        return Result(completed)


def wait_until(predicate, timeout, interval=0.001):
    """Polls predicate until it holds (True) or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def change_during_copy(running, first_copy, change, untouched, timeout=RUN_TIMEOUT):
    """Lets a run scan, then changes the source under it.

    Waits until first_copy (a unix path) appears: the list is complete before
    the first file is copied, so the scan is over by then. Calls change() and
    checks that none of the unix paths in untouched exists yet, so that the
    change came before the copy reached them. Returns the run's Result.
    """
    if not wait_until(lambda: os.path.lexists(first_copy) or running.finished(), timeout):
        running.stop()
        raise AssertionError("no copy appeared within %d s" % timeout)
    if running.finished():
        raise AssertionError("the run ended before %s appeared: %r" % (first_copy, running.wait()))
    change()
    reached = [path for path in untouched if os.path.lexists(path)]
    if reached:
        running.stop()
        raise AssertionError("the copy reached %r before the source could be changed; the tree is too "
                             "small for this machine" % reached)
    return running.wait(timeout)


def listing_with_attributes(dirs, cwd, output=None):
    """For each directory (bytes), [(attribute word, name)] as the system
    lists them, in its order, ended by (None, code) when the listing failed.
    output runs the probe (Probe.output unless another account's)."""
    output = output or Probe.output
    blocks, entries = [], []
    # Few enough directories per call to stay well inside a command line.
    for start in range(0, len(dirs), 40):
        text = output(["listattr"] + [d.hex() for d in dirs[start:start + 40]], cwd)
        for line in text.split(b"\n")[:-1]:
            if line.startswith(b"! "):
                entries.append((None, int(line[2:])))
            elif line:
                attributes, name = line.split(b" ", 1)
                entries.append((int(attributes), name))
            else:
                blocks.append(entries)
                entries = []
    return blocks


INVALID_NAME = 123
DEVICES = {b"CON", b"PRN", b"AUX", b"NUL"} | {b"%s%d" % (kind, n) for kind in (b"COM", b"LPT") for n in range(1, 10)}


def name_refused(name):
    """123 for a listed name the path rules would turn into another name (a
    trailing dot or space) or a device's, else 0."""
    base = name.split(b".", 1)[0].rstrip(b" :").upper()
    return INVALID_NAME if name.endswith((b".", b" ")) or base in DEVICES else 0


def system_scan_order(root, recurse, cwd, output=None, refused=None):
    """scan_order told entirely by the system: what is a directory comes from
    the attribute word of the listing, so names that the code page alters
    (and that exist under no such name on the unix side) are handled as the
    program handles them. One probe run per level of the tree.

    Entries that the program reports without trying them stand in the order
    too: a directory whose listing failed (its path, ending with a
    backslash) and a name the path rules would change. refused, a dict,
    receives their codes; without it there must be none."""
    DIRECTORY = 16
    listed = {}
    level = [root]
    while level:
        next_level = []
        for directory, entries in zip(level, listing_with_attributes(level, cwd, output)):
            listed[directory] = entries
            if recurse:
                next_level.extend(directory + name + b"\\" for attributes, name in entries
                                  if attributes is not None and attributes & DIRECTORY
                                  and not name.startswith(b".") and not name_refused(name))
        level = next_level

    order = []
    codes = {}

    def walk(directory):
        for attributes, name in listed[directory]:
            if attributes is None:
                codes[directory] = name  # the code of the failed listing
                order.append(directory)
            elif not attributes & DIRECTORY:
                order.append(directory + name)
                if name_refused(name):
                    codes[directory + name] = name_refused(name)
            elif recurse and not name.startswith(b"."):
                if name_refused(name):
                    codes[directory + name + b"\\"] = name_refused(name)
                    order.append(directory + name + b"\\")
                else:
                    walk(directory + name + b"\\")

    walk(root)
    if refused is None:
        assert not codes, "entries refused without a place to tell: %r" % codes
    else:
        refused.update(codes)
    return order


def directory_levels(path):
    """Every directory above a file path, outermost first."""
    parts = path.split(b"\\")[:-1]
    return [b"\\".join(parts[:i]) for i in range(1, len(parts) + 1) if parts[i - 1]]


def system_copy_outcomes(pairs, cwd, output=None):
    """{source: error code} for the (source, destination) pairs the system
    refuses to copy, asked of the system itself: each destination's
    directories are created level by level first, as far as the system
    allows, then the file is copied. The copies it makes are real, so the
    caller clears the destination afterwards."""
    output = output or Probe.output
    levels = []
    for _, destination in pairs:
        levels.extend(level for level in directory_levels(destination) if level not in levels)
    if levels:
        output(["mkdirs"] + [level.hex() for level in levels], cwd)
    failures = {}
    for start in range(0, len(pairs), 20):
        chunk = pairs[start:start + 20]
        args = ["copyhex"]
        for source, destination in chunk:
            args += [source.hex(), destination.hex()]
        for (source, _), code in zip(chunk, output(args, cwd).split()):
            if int(code) != 0:
                failures[source] = int(code)
    return failures


class Account:
    """An unprivileged user with a Wine prefix of its own.

    Root reads and writes everything, so faults of access rights show only
    for another user. Making a prefix takes a while: make one per class, and
    close it at the end. Raises unittest.SkipTest where no run as another
    user is possible.
    """

    NAME = "nobody"

    def __init__(self):
        if not hasattr(os, "geteuid") or os.geteuid() != 0:
            raise unittest.SkipTest("running the program as an unprivileged user needs root to switch to it "
                                    "(the CI runs the tests as root)")
        try:
            entry = pwd.getpwnam(self.NAME)
        except KeyError:
            raise unittest.SkipTest("there is no user %r to run the program as" % self.NAME)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self._home = tempfile.TemporaryDirectory(prefix="zarn-account-")
        self.home = Path(self._home.name)
        os.chmod(self.home, 0o755)
        os.chown(self.home, self.uid, self.gid)
        self.env = {"HOME": str(self.home), "WINEPREFIX": str(self.home / "prefix"),
                    "USER": self.NAME, "LOGNAME": self.NAME}
        # The build tree may lie where the user cannot reach.
        self.probe = self.home / "winprobe.exe"
        shutil.copyfile(PROBE, self.probe)
        os.chmod(self.probe, 0o755)
        try:
            first = self.run([self.probe, "acp"], self.home)
        except (OSError, subprocess.SubprocessError) as error:
            self._home.cleanup()
            raise unittest.SkipTest("cannot start Wine as user %r: %s" % (self.NAME, error))
        if first.returncode != 0:
            self.close()
            raise unittest.SkipTest("Wine does not run as user %r with a prefix of its own: %r" % (self.NAME, first))

    def run(self, argv, cwd, env=None, **kwargs):
        return run_windows([str(a) if isinstance(a, Path) else a for a in argv], cwd,
                           {**self.env, **(env or {})}, **self.process_options(), **kwargs)

    def start(self, argv, cwd, env=None):
        return Running([str(a) if isinstance(a, Path) else a for a in argv], cwd,
                       {**self.env, **(env or {})}, **self.process_options())

    def process_options(self):
        return {"user": self.uid, "group": self.gid, "extra_groups": []}

    def probe_output(self, args, cwd, env=None):
        result = self.run([self.probe] + list(args), cwd, env)
        if result.returncode != 0:
            raise AssertionError("winprobe %r as %s failed: %r" % (args, self.NAME, result))
        return result.stdout

    def give(self, path):
        """Hands a directory to the user, so that it may create files in it."""
        os.chown(path, self.uid, self.gid)
        os.chmod(path, 0o755)

    def close(self):
        # Wine's server for the prefix would otherwise outlive the directory.
        if shutil.which("wineserver"):
            subprocess.run(["wineserver", "-k"], env={**os.environ, **self.env}, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60, **self.process_options())
        self._home.cleanup()


def failed_directories(lines, order, root, codec="ascii", refused=()):
    """The destination directories (snapshot keys) of the entries that the
    pass tried and failed, from the lines expected_pass gives: each is made
    before its copy is tried, and stays. Refused entries are never tried."""
    directories = {}
    for index in {index for index, _ in lines if index is not None}:
        if order[index] in refused:
            continue
        rest = order[index][len(root):]
        if b"\\" in rest:
            directories[rest.rsplit(b"\\", 1)[0].decode(codec).replace("\\", "/") + "/"] = None
    return directories


class SourceChangesDuringCopy:
    """For a ZarnTestCase: a tree of a few thousand small files, some of
    which are changed on the unix side (removed, made unreadable) after the
    scan has listed them and before the copy reaches them."""

    DIRECTORIES = 40
    FILES_EACH = 100

    def check_changed_during_copy(self, change, start, output=None):
        """change(unix path) spoils one source file; start(argv) starts the
        program; output runs the probe as the same user."""
        self.make({"src/d%02d/f%03d.txt" % (d, f): b"%d.%d" % (d, f)
                   for d in range(self.DIRECTORIES) for f in range(self.FILES_EACH)})
        source_before = snapshot(self.root / "src")
        order = system_scan_order(b"src\\", True, self.root, output)

        def unix(entry):
            return self.root / entry.decode().replace("\\", "/")

        def destination_of(entry):
            return b"dst\\" + entry[len(b"src\\"):]

        # (switches, entries spoilt, by their index in the listing order)
        cases = [(["/S", "/C"], [len(order) // 2, len(order) - 1]), (["/S"], [len(order) // 2])]
        for switches, indexes in cases:
            with self.subTest(switches=switches):
                self.remove("dst")
                for entry in order:
                    path = unix(entry)
                    if path.exists():
                        path.unlink()
                    path.write_bytes(source_before[entry[len(b"src\\"):].decode().replace("\\", "/")])
                victims = [order[i] for i in indexes]
                running = start([str(self.exe), "src", "dst\\"] + switches)
                self.addCleanup(running.stop)
                result = change_during_copy(running, unix(destination_of(order[0])),
                                            lambda: [change(unix(entry)) for entry in victims],
                                            [unix(destination_of(entry)) for entry in victims])

                # What the system says now to a copy of each spoilt file.
                failures = system_copy_outcomes([(entry, b"scratch\\" + entry[len(b"src\\"):]) for entry in victims],
                                                self.root, output)
                self.remove("scratch")
                self.assertEqual(set(failures), set(victims), "the system copies a spoilt file after all")
                lines, copied = expected_pass(order, failures, destination_of, "/C" in switches)
                self.assertRun(result, b"".join(line for _, line in lines), 1)
                expected = {entry[len(b"src\\"):].decode().replace("\\", "/"): unix(entry).read_bytes()
                            for entry in copied}
                expected.update(failed_directories(lines, order, b"src\\"))
                self.assertTree(self.root / "dst", expected)
                gone = {entry[len(b"src\\"):].decode().replace("\\", "/") for entry in victims
                        if not unix(entry).exists()}
                self.assertEqual(snapshot(self.root / "src"),
                                 {path: content for path, content in source_before.items() if path not in gone})
