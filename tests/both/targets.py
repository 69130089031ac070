"""The build under test, chosen by ZARN_TARGET, with its conventions and the
system's own answers (error texts, listing order, the outcome of a copy).

ZARN_TARGET=windows: ZARN_EXE is zarncopy.exe, ZARN_PROBE winprobe.exe and
ZARN_WINE the script that runs a Windows program under Wine.
ZARN_TARGET=posix: ZARN_EXE is the native binary.
"""

import contextlib
import os
import pwd
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

# A hung run would otherwise hang the whole suite.
RUN_TIMEOUT = 120

# Root reads and writes everything, so faults of access rights show only for
# another user.
UNPRIVILEGED = "nobody"


def unprivileged_ids():
    """(uid, gid) of the user to run as when root's rights would hide a fault;
    skips the test where switching to it is impossible."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("running as another user needs root to switch to it (the CI runs as root)")
    try:
        entry = pwd.getpwnam(UNPRIVILEGED)
    except KeyError:
        raise unittest.SkipTest("there is no user %r to run as" % UNPRIVILEGED)
    return entry.pw_uid, entry.pw_gid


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

    def run(self, program, args, cwd, user=False, open_files=None):
        """Runs program; user: as the unprivileged user; open_files: under
        that limit of open descriptors."""
        raise NotImplementedError

    def system_text(self, code):
        raise NotImplementedError

    def listing_error(self, directory, cwd, user=False):
        """0, or the system's code when it refuses to list directory (a
        program-side path relative to cwd), asked as the program would run."""
        raise NotImplementedError

    def close(self):
        """Releases what the target set up for runs as another user."""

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
        self._account = None

    def account(self):
        """The unprivileged user with a Wine prefix of its own, made on first
        use (that takes a while)."""
        if self._account is None:
            sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
            import zarn_e2e
            self._account = zarn_e2e.Account()
        return self._account

    def run(self, program, args, cwd, user=False, open_files=None):
        if user:
            result = self.account().run([str(program)] + list(args), cwd,
                                        preexec_fn=open_file_limit(open_files) if open_files else None)
            return Result(result.returncode, result.stdout, result.raw_stderr, result.stderr)
        if open_files:
            with self._server_held():
                return self._run(program, args, cwd, open_file_limit(open_files))
        return self._run(program, args, cwd, None)

    def _run(self, program, args, cwd, preexec_fn):
        # Output goes to files, not pipes: a Wine server started by the run
        # keeps inherited descriptors open for a while after the program ends.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            completed = subprocess.run([self.wine, str(program)] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, timeout=RUN_TIMEOUT, preexec_fn=preexec_fn)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        own = b"".join(line for line in stderr.splitlines(keepends=True) if not line.startswith(b"wine: "))
        return Result(completed.returncode, stdout, stderr, own)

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

    def probe_output(self, args, cwd=None):
        result = self.run(self.probe, args, cwd or tempfile.gettempdir())
        if result.returncode != 0:
            raise AssertionError("winprobe %r failed: %r" % (args, result))
        return result.stdout

    def system_text(self, code):
        if code not in self._texts:
            self._texts[code] = trim_system_text(self.probe_output(["msg", str(code)]))
        return self._texts[code]

    def listing_error(self, directory, cwd, user=False):
        output = self.account().probe_output if user else self.probe_output
        # A failed listing ends with "! " and the system's code.
        for line in output(["listattr", os.fsencode(directory).hex()], cwd).split(b"\n"):
            if line.startswith(b"! "):
                return int(line[2:])
        return 0

    def close(self):
        if self._account is not None:
            self._account.close()
            self._account = None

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

    def run(self, program, args, cwd, user=False, open_files=None):
        completed = subprocess.run([str(program)] + [os.fsencode(a) for a in args], cwd=cwd,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT,
                                   preexec_fn=open_file_limit(open_files) if open_files else None,
                                   **self._as_user(user))
        return Result(completed.returncode, completed.stdout, completed.stderr, completed.stderr)

    @staticmethod
    def _as_user(user):
        if not user:
            return {}
        uid, gid = unprivileged_ids()
        return {"user": uid, "group": gid, "extra_groups": []}

    def system_text(self, code):
        # Python's os.strerror is the C library's, and Python leaves the
        # messages' locale at C.
        return trim_system_text(os.strerror(code).encode())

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
