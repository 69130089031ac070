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
    where directories are told from files. Where the build lists
    directories, each one below the root comes just before its entries,
    ending with the delimiter."""
    build = target()
    delimiter = build.delimiter.encode()
    directory = Path(directory)
    directories = [directory]

    def entered(name):
        return not (build.skips_dot_directories and name.startswith(b"." if isinstance(name, bytes) else "."))

    if recurse:
        for dirpath, dirnames, _ in os.walk(directory):
            dirnames[:] = [name for name in dirnames if entered(name)]
            directories.extend(Path(dirpath) / name for name in dirnames)
    listings = build.listings(directories)
    entries = []

    def scan(text, unix):
        for name in listings[unix]:
            path = unix / os.fsdecode(name)
            if not path.is_dir():
                entries.append(text + name)
            elif recurse and entered(name):
                if build.lists_directories:
                    entries.append(text + name + delimiter)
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
    delimiter = build.delimiter.encode()
    unmade = None  # a directory that failed: its report covers what lies below it
    for index, entry in enumerate(order):
        if unmade and entry.startswith(unmade):
            continue
        if entry in failures:
            report = build.report_lines(failures[entry], entry, destination_of(entry), env)
            lines.extend((index, line) for line in report)
            if build.lists_directories and entry.endswith(delimiter):
                unmade = entry
            if not keep_going:
                break
        elif not entry.endswith(delimiter):  # a directory made is no file copied
            copied.append(entry)
    errors = len({index for index, _ in lines})
    lines.append((None, build.summary(len(copied), errors)))
    return lines, copied


def output_of(lines):
    return b"".join(line for _, line in lines)


def expected_run(order, failures, destination_of, keep_going, env=None):
    """The same as (standard output, standard error, entries copied): the
    reports go where the build writes them."""
    lines, copied = expected_pass(order, failures, destination_of, keep_going, env)
    if not target().reports_on_stderr:
        return output_of(lines), b"", copied
    return lines[-1][1], output_of(lines[:-1]), copied


class Report:
    def __init__(self, block, source, destination):
        self.block, self.source, self.destination = block, source, destination

    def __repr__(self):
        return "Report(%r)" % self.block


# With the update switch the summary also counts the files found up to date.
SUMMARY = re.compile(rb"(\d+) files copied; (?:(\d+) up to date; )?(\d+) errors\.")
# The native build's last line on standard error after a stop signal it took.
STOP = re.compile(rb"zarncopy: stopped by (SIG[A-Z]+) after (\d+) of (\d+) entries listed\n\Z")


def stop_report(stderr):
    """(the signal's name, entries done, entries listed) of the stop line
    that ends stderr, or None where there is none."""
    found = STOP.search(stderr)
    return None if found is None else (found.group(1).decode(), int(found.group(2)), int(found.group(3)))
SYSTEM_ERROR = b"EOSError: System Error.  Code: "


REPORT_LINE = re.compile(rb"zarncopy: cannot copy (.+)\n")


def shell_word(text):
    """(the bytes a shell reads from the word at the start of text, the
    rest of text after it): quoted runs, $'...' runs with C escapes, and
    backslashed bytes; the word ends at an unquoted blank or colon (a
    quoted name has neither outside its quotes)."""
    word = bytearray()
    i = 0
    escapes = {ord("n"): 10, ord("t"): 9, ord("r"): 13, ord("a"): 7, ord("b"): 8, ord("f"): 12, ord("v"): 11}
    while i < len(text) and text[i] not in b" :":
        if text.startswith(b"$'", i):
            i += 2
            while text[i] != ord("'"):
                if text[i] == ord("\\"):
                    if text[i + 1] in escapes:
                        word.append(escapes[text[i + 1]])
                        i += 2
                    elif 48 <= text[i + 1] <= 55:
                        word.append(int(text[i + 1:i + 4], 8))
                        i += 4
                    else:
                        word.append(text[i + 1])
                        i += 2
                else:
                    word.append(text[i])
                    i += 1
            i += 1
        elif text[i] == ord("'"):
            end = text.index(b"'", i + 1)
            word += text[i + 1:end]
            i = end + 1
        elif text[i] == ord('"'):
            i += 1
            while text[i] != ord('"'):
                if text[i] == ord("\\") and text[i + 1] in b'"\\$`':
                    i += 1
                word.append(text[i])
                i += 1
            i += 1
        elif text[i] == ord("\\"):
            word.append(text[i + 1])
            i += 2
        else:
            word.append(text[i])
            i += 1
    return bytes(word), text[i:]


def parse_report_line(line):
    """The Report of one line a native run wrote on standard error."""
    match = REPORT_LINE.fullmatch(line)
    assert match, "not a report line: %r" % line
    source, rest = shell_word(match.group(1))
    assert rest.startswith(b" to "), "not a report line: %r" % line
    destination, rest = shell_word(rest[len(b" to "):])
    assert rest.startswith(b": ") and len(rest) > 2, "a report line without its reason: %r" % line
    return Report(line, source, destination)


def parse_output(stdout, stderr=b""):
    """([Report], copied, errors) of a run's standard output, and where the
    build reports there, its standard error; raises AssertionError on
    anything else."""
    if target().reports_on_stderr:
        summary = SUMMARY.fullmatch(stdout[:-1]) if stdout.endswith(b"\n") else None
        assert summary, "standard output is not the summary alone: %r" % stdout[-200:]
        # A run a signal ended says so last.
        reports = [parse_report_line(line) for line in STOP.sub(b"", stderr).splitlines(keepends=True)]
        return reports, int(summary.group(1)), int(summary.group(3))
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
