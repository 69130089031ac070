"""The program's output: what a pass should print, built from the system's
own listing order and texts, and a run's output parsed back into reports."""

import os
import re
from pathlib import Path

from .targets import target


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


# With the update switch the summary also counts the files found up to date.
SUMMARY = re.compile(rb"(\d+) files copied; (?:(\d+) up to date; )?(\d+) errors\.")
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
    return reports, int(summary.group(1)), int(summary.group(3))


def up_to_date_count(stdout):
    """The files a run with the update switch found up to date, as its
    summary says; None for a summary without that count."""
    summary = SUMMARY.fullmatch(stdout[:-len(target().eol)].split(target().eol)[-1])
    assert summary, "no summary line at the end: %r" % stdout[-200:]
    return None if summary.group(2) is None else int(summary.group(2))
