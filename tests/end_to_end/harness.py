"""The end-to-end harness: the build under test and its system, fixtures in a
fresh temporary directory, tree snapshots, the program's output built and
parsed, and time-outs on every run.

ZARN_TARGET picks the build: windows (ZARN_EXE is zarncopy.exe, ZARN_PROBE
winprobe.exe, ZARN_WINE the script that runs a Windows program under Wine,
in the Wine prefix that WINEPREFIX names) or posix (ZARN_EXE is the native
binary). CTest sets them all, and PYTHONPATH to this folder.

What the system says (error texts, listing order, the outcome of a copy) is
asked of the system at test time: through winprobe.exe under Wine, through
the C library natively.
"""

import contextlib
import hashlib
import os
import pwd
import re
import resource
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

# A hung run would otherwise hang the whole suite.
RUN_TIMEOUT = 120

# Root reads and writes everything, so faults of access rights show only for
# another user.
UNPRIVILEGED = "nobody"

WINDOWS = "windows"
POSIX = "posix"
BOTH = (WINDOWS, POSIX)


def trim_system_text(text):
    """A system text as a failure report carries it: trailing bytes 0 to 32
    and full stops cut."""
    end = len(text)
    while end > 0 and (text[end - 1] <= 32 or text[end - 1] == ord(".")):
        end -= 1
    return text[:end]


def unprivileged_ids():
    """(uid, gid) of the user to run as when root's rights would hide a fault;
    skips the test where switching to it is impossible."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        raise unittest.SkipTest("running as another user needs root to switch to it (the CI runs as root)")
    try:
        entry = pwd.getpwnam(UNPRIVILEGED)
    except KeyError:
        raise unittest.SkipTest("there is no user %r to run as" % UNPRIVILEGED)
    return entry.pw_uid, entry.pw_gid


def as_user_options():
    uid, gid = unprivileged_ids()
    return {"user": uid, "group": gid, "extra_groups": []}


def give_tree(root):
    """Hands a whole fixture to the unprivileged user (links themselves, not
    what they point to)."""
    uid, gid = unprivileged_ids()
    os.chown(root, uid, gid)
    for directory, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.chown(os.path.join(directory, name), uid, gid, follow_symlinks=False)


def open_file_limit(limit):
    """A preexec_fn that lowers the child's limit of open descriptors."""
    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return lower


# Runs.

class Result:
    def __init__(self, returncode, stdout, stderr, own_stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.raw_stderr = stderr
        # What the program itself wrote, without the emulator's own lines.
        self.stderr = own_stderr

    def __repr__(self):
        return "exit %r, stdout %r, stderr %r" % (self.returncode, self.stdout, self.raw_stderr)


class Running:
    """A program started and not waited for yet.

    Standard output (unless the caller gives one) and standard error go to
    files rather than pipes: a Wine server started by the run keeps the
    inherited descriptors open for a while after the program has ended, and
    reading a pipe to its end would wait for that.
    """

    def __init__(self, argv, cwd, env=None, stdout=None, own_stderr=lambda err: err, **popen):
        self._out = tempfile.TemporaryFile() if stdout is None else None
        self._err = tempfile.TemporaryFile()
        self._own_stderr = own_stderr
        self.process = subprocess.Popen(argv, cwd=cwd, env={**os.environ, **(env or {})}, stdin=subprocess.DEVNULL,
                                        stdout=self._out if stdout is None else stdout, stderr=self._err, **popen)

    def finished(self):
        return self.process.poll() is not None

    def stop(self):
        """Ends the run if it is still going (for clean-ups after a failure),
        dropping what it wrote."""
        if not self.finished():
            self.process.kill()
            self.process.wait()
        for caught in (self._out, self._err):
            if caught is not None:
                caught.close()

    def wait(self, timeout=RUN_TIMEOUT):
        try:
            returncode = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise
        stdout = b""
        if self._out is not None:
            self._out.seek(0)
            stdout = self._out.read()
            self._out.close()
        self._err.seek(0)
        stderr = self._err.read()
        self._err.close()
        return Result(returncode, stdout, stderr, self._own_stderr(stderr))


def wait_until(predicate, timeout, interval=0.001):
    """Polls predicate until it holds (True) or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


class LostRace(Exception):
    """A run finished a step before the test could act in the middle of it."""


def change_during_copy(running, first_copy, change, untouched, timeout=RUN_TIMEOUT):
    """Lets a run scan, then changes the source under it.

    Waits until first_copy (a unix path) appears: the list is complete before
    the first file is copied, so the scan is over by then. Calls change() and
    checks that none of the unix paths in untouched exists yet. Give there
    the destinations of the entries listed just before the changed ones: the
    copies go one at a time in listing order, so while those are missing the
    copy has not opened a changed entry (its own destination may be missing
    while its copy is under way). Raises LostRace (after ending the run) when
    the run was quicker than the test; returns its Result.
    """
    if not wait_until(lambda: os.path.lexists(first_copy) or running.finished(), timeout):
        running.stop()
        raise AssertionError("no copy appeared within %d s" % timeout)
    if running.finished():
        raise LostRace("the run ended before %s was seen: %r" % (first_copy, running.wait()))
    change()
    reached = [path for path in untouched if os.path.lexists(path)]
    if reached:
        running.stop()
        raise LostRace("the copy reached %r before the source was changed" % reached)
    return running.wait(timeout)


# The builds.

class Target:
    name = ""
    delimiter = ""
    eol = b""
    prefixes = ()
    exe_name = ""

    def __init__(self):
        self.exe = os.environ.get("ZARN_EXE", "")
        if not self.exe or not os.path.isfile(self.exe):
            raise unittest.SkipTest("ZARN_EXE must name the %s build of zarncopy (got %r)" % (self.name, self.exe))

    # Conventions.

    def path(self, text):
        """A path written with / in the tests, in this system's spelling."""
        return text.replace("/", self.delimiter)

    def switch(self, letter, prefix=None):
        return (prefix or self.prefixes[0]) + letter

    def summary(self, copied, errors):
        return b"%d files copied; %d errors." % (copied, errors) + self.eol

    def report_lines(self, code, source, destination, env=None):
        """The report of a copy the system refused with code, as the three
        lines the program prints (the first one's message spans two lines)."""
        return [b"EOSError: System Error.  Code: %d." % code + self.eol + self.system_text(code, env) + self.eol,
                b"  " + source + self.eol,
                b"  " + destination + self.eol]

    def report(self, code, source, destination, env=None):
        return b"".join(self.report_lines(code, source, destination, env))

    def install(self, directory):
        """A copy of the program in directory, so that what it sends to its own
        directory stays inside the fixture."""
        target = Path(directory) / self.exe_name
        shutil.copy2(self.exe, target)
        return target

    # Runs.

    def start(self, program, args, cwd, env=None, user=False, open_files=None, stdout=None, **popen):
        """Starts program; user: as the unprivileged user; open_files: under
        that limit of open descriptors."""
        raise NotImplementedError

    def run(self, program, args, cwd, env=None, user=False, open_files=None, stdout=None, timeout=RUN_TIMEOUT,
            **popen):
        return self.start(program, args, cwd, env, user, open_files, stdout, **popen).wait(timeout)

    # What the system says; each build asks its own system.

    def system_text(self, code, env=None):
        raise NotImplementedError

    def listings(self, directories):
        """For each directory (a unix Path), the names the system lists, in its
        order, without . and .."""
        raise NotImplementedError

    def listing_error(self, directory, cwd, user=False):
        """0, or the system's code when it refuses to list directory (a
        program-side path relative to cwd), asked as the program would run."""
        raise NotImplementedError

    def copy_errors(self, cwd, pairs):
        """0 or the system's error code for a plain copy of each (source,
        destination) pair of program-side paths relative to cwd."""
        raise NotImplementedError

    def absolute(self, path):
        """The program's name for an absolute unix path."""
        raise NotImplementedError

    def close(self):
        """Releases what the target set up for runs as another user."""


def drop_wine_lines(stderr):
    """Standard error without the lines Wine itself writes: the loader's,
    and the server's when the run happened to start the server."""
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith((b"wine: ", b"wineserver: ")))


def winpath(path):
    """The Windows name of a unix path through Wine's drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


class WindowsTarget(Target):
    name = WINDOWS
    delimiter = "\\"
    eol = b"\r\n"
    prefixes = ("/", "-")
    exe_name = "zarncopy.exe"

    def __init__(self):
        super().__init__()
        self.probe = os.environ.get("ZARN_PROBE", "")
        self.wine = os.environ.get("ZARN_WINE", "")
        if not (self.probe and self.wine):
            raise unittest.SkipTest("ZARN_PROBE and ZARN_WINE must name winprobe.exe and the Wine script")
        self._account = None
        self._texts = {}
        self._oem = {}

    def account(self):
        """The unprivileged user with a Wine prefix of its own, made on first
        use (that takes a while)."""
        if self._account is None:
            self._account = Account(self)
        return self._account

    def close(self):
        if self._account is not None:
            self._account.close()
            self._account = None

    def start(self, program, args, cwd, env=None, user=False, open_files=None, stdout=None, **popen):
        if user:
            account = self.account()
            env = {**account.env, **(env or {})}
            popen.update(as_user_options())
            # Programs in fixtures are handed over with them; the probe is copied.
            program = account.probe if program == self.probe else program
        if open_files:
            popen["preexec_fn"] = open_file_limit(open_files)
        return Running([self.wine, str(program)] + [str(a) for a in args], cwd, env, stdout,
                       own_stderr=drop_wine_lines, **popen)

    def run(self, program, args, cwd, env=None, user=False, open_files=None, stdout=None, timeout=RUN_TIMEOUT,
            **popen):
        if open_files and not user:
            with self._server_held():
                return super().run(program, args, cwd, env, user, open_files, stdout, timeout, **popen)
        return super().run(program, args, cwd, env, user, open_files, stdout, timeout, **popen)

    @contextlib.contextmanager
    def _server_held(self):
        """Keeps the prefix's Wine server up around a run under a lower
        descriptor limit: a server that the run itself started would inherit
        the limit, and Wine could not even load its own libraries. The limit
        then bears on the program's process alone."""
        holder = subprocess.Popen([self.wine, self.probe, "hold"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        try:
            line = holder.stdout.readline()
            if line.strip() != b"ready":
                raise AssertionError("winprobe hold did not start: %r" % line)
            yield
        finally:
            holder.stdin.close()
            holder.stdout.close()
            holder.wait(RUN_TIMEOUT)

    # The probe.

    def probe_run(self, args, cwd=None, env=None, user=False, **popen):
        return self.run(self.probe, args, cwd or tempfile.gettempdir(), env, user, **popen)

    def probe_output(self, args, cwd=None, env=None, user=False):
        result = self.probe_run(args, cwd, env, user)
        if result.returncode != 0:
            raise AssertionError("winprobe %r failed%s: %r" % (args, " as " + UNPRIVILEGED if user else "", result))
        return result.stdout

    def system_text(self, code, env=None):
        key = (code, tuple(sorted((env or {}).items())))
        if key not in self._texts:
            self._texts[key] = trim_system_text(self.probe_output(["msg", str(code)], env=env))
        return self._texts[key]

    def acp(self, env=None):
        return int(self.probe_output(["acp"], env=env))

    def oem(self, text):
        """text converted from the ANSI to the OEM code page."""
        if text not in self._oem:
            self._oem[text] = self.probe_output(["oem", text.hex()])
        return self._oem[text]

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

    def listings_with_attributes(self, dirs, cwd, user=False):
        """For each directory (bytes), [(attribute word, name)] as the system
        lists them, in its order, ended by (None, code) when the listing
        failed."""
        blocks, entries = [], []
        # Few enough directories per call to stay well inside a command line.
        for start in range(0, len(dirs), 40):
            text = self.probe_output(["listattr"] + [d.hex() for d in dirs[start:start + 40]], cwd, user=user)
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

    def listing_error(self, directory, cwd, user=False):
        [entries] = self.listings_with_attributes([os.fsencode(directory)], cwd, user)
        return next((code for attributes, code in entries if attributes is None), 0)

    def copy_errors(self, cwd, pairs, env=None, user=False):
        codes = []
        # Few enough pairs per call to stay well inside a command line.
        for start in range(0, len(pairs), 20):
            args = ["copyhex"]
            for source, destination in pairs[start:start + 20]:
                args += [os.fsencode(source).hex(), os.fsencode(destination).hex()]
            codes += [int(code) for code in self.probe_output(args, cwd, env, user).split()]
        return codes

    def copy_error(self, source, destination, cwd, env=None):
        """0 or the system's error code for CopyFileA(source, destination),
        the paths handed over as text: the command line converts them to the
        ANSI code page as it does the program's own arguments."""
        return int(self.probe_output(["copy", source, destination], cwd, env))

    def make_directories(self, paths, cwd, env=None, user=False):
        """CreateDirectoryA on each path (bytes) in order: 0 or the error code
        of each."""
        return [int(code) for code in self.probe_output(["mkdirs"] + [p.hex() for p in paths], cwd, env, user).split()]

    def set_attributes(self, attributes, paths, cwd):
        codes = self.probe_output(["setattr", str(attributes)] + list(paths), cwd).split()
        if any(int(code) != 0 for code in codes):
            raise AssertionError("SetFileAttributesA failed for %r: %r" % (paths, codes))

    def attributes(self, paths, cwd):
        return [int(value) for value in self.probe_output(["getattr"] + list(paths), cwd).split()]

    def command_line(self, args, cwd, env=None):
        """The command line a Windows program receives for these arguments."""
        line = self.probe_output(["cmdline"] + list(args), cwd, env)
        # The probe's own name and subcommand come first.
        return line[line.index(b"cmdline") + len(b"cmdline"):]

    def spawn(self, mode, command_line, cwd, env=None):
        """Runs the exact command line from a Windows parent with the given
        standard output (inherit, null or invalid)."""
        return self.probe_run(["spawn", mode, command_line.hex()], cwd, env)

    def absolute(self, path):
        # The unix root is Wine's drive Z:.
        return winpath(path)


class Account:
    """The unprivileged user with a Wine prefix of its own.

    Making the prefix takes a while, so the target makes one on first use
    and closes it at the end. Raises unittest.SkipTest where no run as
    another user is possible.
    """

    def __init__(self, target):
        self.uid, self.gid = unprivileged_ids()
        self._home = tempfile.TemporaryDirectory(prefix="zarn-account-")
        self.home = Path(self._home.name)
        os.chmod(self.home, 0o755)
        os.chown(self.home, self.uid, self.gid)
        self.env = {"HOME": str(self.home), "WINEPREFIX": str(self.home / "prefix"),
                    "USER": UNPRIVILEGED, "LOGNAME": UNPRIVILEGED}
        # The build tree may lie where the user cannot reach.
        self.probe = self.home / "winprobe.exe"
        shutil.copyfile(target.probe, self.probe)
        os.chmod(self.probe, 0o755)
        try:
            first = Running([target.wine, str(self.probe), "acp"], self.home, self.env, own_stderr=drop_wine_lines,
                            **as_user_options()).wait()
        except (OSError, subprocess.SubprocessError) as error:
            self._home.cleanup()
            raise unittest.SkipTest("cannot start Wine as user %r: %s" % (UNPRIVILEGED, error))
        if first.returncode != 0:
            self.close()
            raise unittest.SkipTest("Wine does not run as user %r with a prefix of its own: %r" % (UNPRIVILEGED,
                                                                                                   first))

    def give(self, path):
        """Hands a directory to the user, so that it may create files in it."""
        os.chown(path, self.uid, self.gid)
        os.chmod(path, 0o755)

    def close(self):
        # Wine's server for the prefix would otherwise outlive the directory.
        if shutil.which("wineserver"):
            subprocess.run(["wineserver", "-k"], env={**os.environ, **self.env}, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60, **as_user_options())
        self._home.cleanup()


class PosixTarget(Target):
    name = POSIX
    delimiter = "/"
    eol = b"\n"
    prefixes = ("-",)
    exe_name = "zarncopy"

    def start(self, program, args, cwd, env=None, user=False, open_files=None, stdout=None, **popen):
        if user:
            popen.update(as_user_options())
        if open_files:
            popen["preexec_fn"] = open_file_limit(open_files)
        return Running([str(program)] + [os.fsencode(a) for a in args], cwd, env, stdout, **popen)

    def system_text(self, code, env=None):
        # Python's os.strerror is the C library's, and Python leaves the
        # messages' locale at C.
        return trim_system_text(os.strerror(code).encode())

    def listings(self, directories):
        # os.listdir keeps readdir's order.
        return {d: os.listdir(os.fsencode(d)) for d in directories}

    def listing_error(self, directory, cwd, user=False):
        ids = unprivileged_ids() if user else None
        # Asked in a child, which may change its user and directory freely;
        # the path stays relative, as the program gives it.
        pid = os.fork()
        if pid == 0:
            code = 255
            try:
                if ids:
                    os.setgroups([])
                    os.setgid(ids[1])
                    os.setuid(ids[0])
                os.chdir(cwd)
                os.listdir(os.fsencode(directory))
                code = 0
            except OSError as error:
                code = error.errno
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)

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


_TARGET = None


def target(required=None):
    """The build under test, made once per process. required names the one
    build a module is for; the others skip it."""
    global _TARGET
    name = os.environ.get("ZARN_TARGET", "")
    if required and name != required:
        raise unittest.SkipTest("%s build only (ZARN_TARGET is %r)" % (required, name))
    if _TARGET is None:
        if name == WINDOWS:
            _TARGET = WindowsTarget()
        elif name == POSIX:
            _TARGET = PosixTarget()
        else:
            raise unittest.SkipTest("ZARN_TARGET must be windows or posix (got %r); ctest -R end_to_end sets it "
                                    "with the paths of the builds" % name)
    return _TARGET


# Trees.

def snapshot(root, skip=(), digests=False):
    """Every file (relative unix path -> bytes, or their SHA-256 with
    digests), directory (relative path ending in / -> None) and symbolic
    link (relative path -> ("link", its text); never followed) under root;
    {} where root does not exist."""
    tree = {}
    root = os.fsencode(root)

    def walk(directory, prefix):
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            key = os.fsdecode(prefix + name)
            if os.path.islink(path):
                tree[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                tree[key + "/"] = None
                walk(path, prefix + name + b"/")
            elif key not in skip:
                with open(path, "rb") as f:
                    tree[key] = hashlib.sha256(f.read()).hexdigest() if digests else f.read()

    if os.path.isdir(root):
        walk(root, b"")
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


class Fixture:
    """A fresh directory with a copy of the program in bin/, so that files
    sent to the executable's directory stay inside it."""

    def __init__(self, target, files=None):
        self.target = target
        self._tmp = tempfile.TemporaryDirectory(prefix="zarn-e2e-")
        self.root = Path(self._tmp.name)
        self.bin = self.root / "bin"
        self.bin.mkdir()
        self.exe = target.install(self.bin)
        self.exe_key = "bin/" + target.exe_name
        self.make(files or {})

    def make(self, files, base=None):
        """Creates files ({relative path, as text or bytes: bytes}); a value
        of None makes an empty directory."""
        base = Path(base) if base else self.root
        for path, content in files.items():
            where = base / os.fsdecode(path)
            if content is None:
                where.mkdir(parents=True, exist_ok=True)
            else:
                where.parent.mkdir(parents=True, exist_ok=True)
                where.write_bytes(content)

    def link(self, path, text, mtime_ns=None):
        (self.root / path).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(text, self.root / path)
        if mtime_ns is not None:
            # An old time, so that a kept time cannot be the time of the copy.
            os.utime(self.root / path, ns=(mtime_ns, mtime_ns), follow_symlinks=False)

    def remove(self, *paths):
        """Removes what an earlier case of a table left, if anything."""
        for path in paths:
            where = self.root / path
            if where.is_dir() and not where.is_symlink():
                shutil.rmtree(where)
            elif where.exists() or where.is_symlink():
                where.unlink()

    def clear_bin(self):
        for entry in self.bin.iterdir():
            if entry.name != self.target.exe_name:
                self.remove(entry)

    def bin_tree(self):
        """What the runs left beside the program in its directory."""
        return snapshot(self.bin, skip={self.target.exe_name})

    def tree(self):
        """Everything in the fixture but the program itself."""
        return snapshot(self.root, skip={self.exe_key})

    def zarn(self, *args, cwd=None, env=None, exe=None, **kwargs):
        return self.target.run(exe or self.exe, list(args), cwd or self.root, env, **kwargs)

    def close(self):
        self._tmp.cleanup()


class FixtureCase(unittest.TestCase):
    """Fresh fixtures for a test, removed after it."""

    maxDiff = None

    def new_fixture(self, files=None):
        fixture = Fixture(target(), files)
        self.addCleanup(fixture.close)
        return fixture

    def assertRun(self, result, stdout, returncode, stderr=b""):
        self.assertEqual(result.stdout, stdout, result)
        self.assertEqual(result.stderr, stderr, result)
        self.assertEqual(result.returncode, returncode, result)

    def assertTree(self, root, files, ignore=()):
        actual = snapshot(root, skip=set(ignore))
        self.assertEqual(actual, tree_of(files))


class ZarnTestCase(FixtureCase):
    """One fixture per test, its parts at hand."""

    def setUp(self):
        self.target = target()
        fixture = self.fixture = self.new_fixture()
        self.root, self.bin, self.exe = fixture.root, fixture.bin, fixture.exe
        self.make, self.remove, self.zarn = fixture.make, fixture.remove, fixture.zarn
        self.clear_bin, self.bin_tree = fixture.clear_bin, fixture.bin_tree

    def assertMissing(self, *paths):
        for path in paths:
            self.assertFalse((self.root / path).exists(), "%s should not exist" % path)


# The program's output.

def scan_order(root_text, directory, recurse):
    """The entries the scan should list, in the system's listing order:
    root_text is the source root as the program settles it (bytes, ending
    with the delimiter), directory the same directory on the unix side,
    where directories are told from files."""
    build = target()
    delimiter = build.delimiter.encode()
    directory = Path(directory)
    directories = [directory]
    if recurse:
        for dirpath, dirnames, _ in os.walk(directory):
            dirnames[:] = [name for name in dirnames if not name.startswith(".")]
            directories.extend(Path(dirpath) / name for name in dirnames)
    listings = build.listings(directories)
    entries = []

    def scan(text, unix):
        for name in listings[unix]:
            path = unix / os.fsdecode(name)
            if not path.is_dir():
                entries.append(text + name)
            elif recurse and not name.startswith(b"."):
                scan(text + name + delimiter, path)

    scan(root_text, directory)
    return entries


def expected_pass(order, failures, destination_of, keep_going, env=None):
    """What the copy pass should do with the entries in scan order, given the
    entries that fail ({entry: system error code}).

    Returns the lines it writes, each as (index of its entry or None for the
    summary, bytes), and the entries it copies.
    """
    build = target()
    lines = []
    copied = []
    for index, entry in enumerate(order):
        if entry in failures:
            report = build.report_lines(failures[entry], entry, destination_of(entry), env)
            lines.extend((index, line) for line in report)
            if not keep_going:
                break
        else:
            copied.append(entry)
    errors = len({index for index, _ in lines})
    lines.append((None, build.summary(len(copied), errors)))
    return lines, copied


def output_of(lines):
    return b"".join(line for _, line in lines)


class Report:
    def __init__(self, block, source, destination):
        self.block, self.source, self.destination = block, source, destination

    def __repr__(self):
        return "Report(%r)" % self.block


SUMMARY = re.compile(rb"(\d+) files copied; (\d+) errors\.")
SYSTEM_ERROR = b"EOSError: System Error.  Code: "


def parse_output(stdout):
    """([Report], copied, errors) of a run's standard output; raises
    AssertionError on anything else."""
    eol = target().eol
    assert stdout.endswith(eol), "output does not end with a line end: %r" % stdout[-200:]
    lines = stdout[:-len(eol)].split(eol)
    summary = SUMMARY.fullmatch(lines.pop())
    assert summary, "no summary line at the end: %r" % stdout[-200:]
    reports = []
    while lines:
        head = [lines.pop(0)]
        assert b": " in head[0] and not head[0].startswith(b" "), "not a report's first line: %r" % head[0]
        if head[0].startswith(SYSTEM_ERROR):
            head.append(lines.pop(0))  # the system's text, not indented
        paths = lines[:2]
        del lines[:2]
        assert len(paths) == 2 and all(p.startswith(b"  ") for p in paths), "report without its paths: %r" % head
        block = b"".join(line + eol for line in head + paths)
        reports.append(Report(block, paths[0][2:], paths[1][2:]))
    return reports, int(summary.group(1)), int(summary.group(2))


# The Windows build's answers for whole trees, asked of the system through
# the probe (as the unprivileged user with user=True).

EXE_NAME = WindowsTarget.exe_name
INVALID_NAME = 123
DEVICES = {b"CON", b"PRN", b"AUX", b"NUL"} | {b"%s%d" % (kind, n) for kind in (b"COM", b"LPT") for n in range(1, 10)}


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


def last_chance_pattern(class_name, message):
    """The last-chance report on standard error, in the OEM code page as the
    program writes it; the address is left open."""
    build = target(WINDOWS)
    if message and not message.endswith(b"."):
        message += b"."
    head = build.oem(b"Exception " + class_name + b" in module " + EXE_NAME.encode() + b" at ")
    tail = build.oem(b"." + build.eol + message + build.eol)
    return re.compile(re.escape(head) + b"[0-9A-F]{8}" + re.escape(tail + build.eol) + b"\\Z")


def name_refused(name):
    """123 for a listed name the path rules would turn into another name (a
    trailing dot or space) or a device's, else 0."""
    base = name.split(b".", 1)[0].rstrip(b" :").upper()
    return INVALID_NAME if name.endswith((b".", b" ")) or base in DEVICES else 0


def system_scan_order(root, recurse, cwd, user=False, refused=None):
    """scan_order told entirely by the system: what is a directory comes from
    the attribute word of the listing, so names that the code page alters
    (and that exist under no such name on the unix side) are handled as the
    program handles them. One probe run per level of the tree.

    Entries that the program reports without trying them stand in the order
    too: a directory whose listing failed (its path, ending with a
    backslash) and a name the path rules would change. refused, a dict,
    receives their codes; without it there must be none."""
    DIRECTORY = 16
    build = target(WINDOWS)
    listed = {}
    level = [root]
    while level:
        next_level = []
        for directory, entries in zip(level, build.listings_with_attributes(level, cwd, user)):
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


def system_copy_outcomes(pairs, cwd, user=False):
    """{source: error code} for the (source, destination) pairs the system
    refuses to copy: each destination's directories are created level by
    level first, as far as the system allows, then the file is copied. The
    copies it makes are real, so the caller clears the destination
    afterwards."""
    build = target(WINDOWS)
    levels = []
    for _, destination in pairs:
        levels.extend(level for level in directory_levels(destination) if level not in levels)
    if levels:
        build.make_directories(levels, cwd, user=user)
    codes = build.copy_errors(cwd, pairs, user=user)
    return {source: code for (source, _), code in zip(pairs, codes) if code != 0}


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
    scan has listed them and before the copy reaches them.

    Catching that moment is a race with the program: a run that is quicker
    than the test is tried again, and after ATTEMPTS lost races the test is
    skipped; a slow machine never fails it."""

    DIRECTORIES = 40
    FILES_EACH = 100
    ATTEMPTS = 3

    def check_changed_during_copy(self, change, user=False):
        """change(unix path) spoils one source file; user: the program and
        the probe run as the unprivileged user."""
        build = target(WINDOWS)
        self.make({"src/d%02d/f%03d.txt" % (d, f): b"%d.%d" % (d, f)
                   for d in range(self.DIRECTORIES) for f in range(self.FILES_EACH)})
        source_before = snapshot(self.root / "src")
        order = system_scan_order(b"src\\", True, self.root, user)

        def relative(entry):
            return entry[len(b"src\\"):].decode().replace("\\", "/")

        def unix(entry):
            return self.root / entry.decode().replace("\\", "/")

        def destination_of(entry):
            return b"dst\\" + entry[len(b"src\\"):]

        def attempt(switches, victims):
            self.remove("dst")
            for entry in order:
                path = unix(entry)
                if path.exists():
                    path.unlink()
                path.write_bytes(source_before[relative(entry)])
            running = build.start(self.exe, ["src", "dst\\"] + switches, self.root, user=user)
            self.addCleanup(running.stop)
            return change_during_copy(running, unix(destination_of(order[0])),
                                      lambda: [change(unix(entry)) for entry in victims],
                                      [unix(destination_of(entry)) for entry in before_victims])

        # (switches, entries spoilt, by their index in the listing order)
        cases = [(["/S", "/C"], [len(order) // 2, len(order) - 1]), (["/S"], [len(order) // 2])]
        for switches, indexes in cases:
            with self.subTest(switches=switches):
                victims = [order[i] for i in indexes]
                before_victims = [order[i - 1] for i in indexes]
                lost = []
                for _ in range(self.ATTEMPTS):
                    try:
                        result = attempt(switches, victims)
                        break
                    except LostRace as race:
                        lost.append(str(race))
                else:
                    self.skipTest("the run was quicker than the test %d times: %s" % (self.ATTEMPTS, lost[-1]))

                # What the system says now to a copy of each spoilt file.
                failures = system_copy_outcomes([(entry, b"scratch\\" + entry[len(b"src\\"):]) for entry in victims],
                                                self.root, user)
                self.remove("scratch")
                self.assertEqual(set(failures), set(victims), "the system copies a spoilt file after all")
                lines, copied = expected_pass(order, failures, destination_of, "/C" in switches)
                self.assertRun(result, output_of(lines), 1)
                expected = {relative(entry): unix(entry).read_bytes() for entry in copied}
                expected.update(failed_directories(lines, order, b"src\\"))
                self.assertTree(self.root / "dst", expected)
                gone = {relative(entry) for entry in victims if not unix(entry).exists()}
                self.assertEqual(snapshot(self.root / "src"),
                                 {path: content for path, content in source_before.items() if path not in gone})
