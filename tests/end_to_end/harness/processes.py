"""Running a build: a program started with its output caught in files, the
user it runs as and its limits, and the time-out on every wait."""

import os
import pwd
import resource
import subprocess
import tempfile
import time
import unittest

# A hung run would otherwise hang the whole suite.
RUN_TIMEOUT = 120

# Root reads and writes everything, so faults of access rights show only for
# another user.
UNPRIVILEGED = "nobody"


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


def open_file_limit(limit):
    """A preexec_fn that lowers the child's limit of open descriptors."""
    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return lower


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
