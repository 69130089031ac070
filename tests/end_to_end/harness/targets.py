"""The builds under test, each asking its own system what it says: the
Windows build through winprobe.exe under Wine, the native one through the
C library."""

import atexit
import contextlib
import errno
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from .processes import RUN_TIMEOUT, UNPRIVILEGED, Running, as_user_options, open_file_limit, unprivileged_ids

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


class Target:
    name = ""
    delimiter = ""
    eol = b""
    prefixes = ()
    exe_name = ""
    # The copy's rules: whether the scan passes over directories whose names
    # begin with a dot, whether it lists every directory so that the pass
    # makes empty ones, and whether each failure is one line on standard
    # error (else a block of lines on standard output).
    skips_dot_directories = True
    lists_directories = False
    reports_on_stderr = False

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

    def dry_summary(self, to_copy, errors, up_to_date=None):
        """The summary of a dry run, which says what a real run would do."""
        middle = b"" if up_to_date is None else b"%d up to date; " % up_to_date
        return b"%d files to copy; " % to_copy + middle + b"%d errors." % errors + self.eol

    def report_lines(self, code, source, destination, env=None):
        """The report of a copy the system refused with code, as the three
        lines the program prints (the first one's message spans two lines)."""
        return [b"EOSError: System Error.  Code: %d." % code + self.eol + self.system_text(code, env) + self.eol,
                b"  " + source + self.eol,
                b"  " + destination + self.eol]

    def report(self, code, source, destination, env=None):
        return b"".join(self.report_lines(code, source, destination, env))

    def verbose_line(self, source, destination):
        """The line -v prints for a file copied."""
        raise NotImplementedError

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
            # Its Wine server stays until closed, also for a module that
            # never closes its target.
            atexit.register(self.close)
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

    def final_path_error(self, directory, cwd):
        """0 when the system tells where directory lies, or its error code."""
        return int(self.probe_output(["finalpath", self.path(directory)], cwd).split()[0])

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
        self._wine = target.wine
        try:
            # One server for the prefix while the account lives, as for the
            # tests' own prefix (scripts/wine-run tells why).
            held = subprocess.run([self._wine, "--hold-server"], env={**os.environ, **self.env}, cwd=self.home,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=RUN_TIMEOUT, **as_user_options())
            if held.returncode != 0:
                self.close()
                raise unittest.SkipTest("no Wine server stays for user %r: %r" % (UNPRIVILEGED, held.stderr))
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
        subprocess.run([self._wine, "--end-server"], env={**os.environ, **self.env}, cwd=self.home,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=90,
                       **as_user_options())
        self._home.cleanup()


class PosixTarget(Target):
    name = POSIX
    delimiter = "/"
    eol = b"\n"
    prefixes = ("-",)
    exe_name = "zarncopy"
    skips_dot_directories = False
    lists_directories = True
    reports_on_stderr = True

    def __init__(self):
        super().__init__()
        self._quoted = {}

    @staticmethod
    def unmade_directory_error(path):
        """The system's code for a destination directory that cannot be made
        at path (a unix Path): mkdir's own, or where a name stands there, why
        it cannot be entered as a directory (a file: "Not a directory", a
        link: "Too many levels of symbolic links")."""
        try:
            os.mkdir(path)
        except OSError as error:
            if error.errno != errno.EEXIST:
                return error.errno
        else:
            os.rmdir(path)
            raise AssertionError("the system makes %s after all" % path)
        # A link is refused as a link, whatever it leads to, as the build
        # resolves every name below the roots (openat2 without links).
        if os.path.islink(path):
            return errno.ELOOP
        try:
            os.close(os.open(path, os.O_RDONLY | os.O_DIRECTORY))
        except OSError as error:
            return error.errno
        raise AssertionError("a directory stands at %s" % path)

    def quoted(self, name):
        """name (bytes) as the system's own tools quote it in messages: asked
        of ls, whose names and errors are quoted as cp's are, in a UTF-8
        locale."""
        if name not in self._quoted:
            with tempfile.TemporaryDirectory(prefix="zarn-quote-") as empty:
                # Relative names are looked up in an empty directory: ls
                # quotes what it lists and what it cannot find alike.
                done = subprocess.run(["ls", "-d", "--quoting-style=shell-escape-always", "--", name], cwd=empty,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      env={**os.environ, "LC_ALL": "C.UTF-8"}, timeout=RUN_TIMEOUT)
            if done.returncode == 0:
                assert done.stdout.endswith(b"\n") and done.stdout.count(b"\n") == 1, done
                self._quoted[name] = done.stdout[:-1]
            else:
                prefix = b"ls: cannot access "
                assert done.stderr.startswith(prefix), done
                self._quoted[name] = done.stderr[len(prefix):done.stderr.rindex(b": ")]
        return self._quoted[name]

    def report_lines(self, code, source, destination, env=None):
        """The one line on standard error for a copy the system refused."""
        return [b"zarncopy: cannot copy " + self.quoted(source) + b" to " + self.quoted(destination) + b": " +
                self.system_text(code, env) + self.eol]

    def verbose_line(self, source, destination):
        return self.quoted(source) + b" -> " + self.quoted(destination) + self.eol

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
