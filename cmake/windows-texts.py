#!/usr/bin/env python3
"""Writes the texts of the Windows .zip: README.txt, made from the Windows
build's document (docs/windows.md) for a Windows user, and LICENSE.txt;
both with CR LF.

    windows-texts.py docs/windows.md LICENSE VERSION OUTPUT_DIR

The document's opening paragraph and the sections named in SECTIONS are
taken as they stand, turned from Markdown into plain text, so that the
two never say different things.
"""

import re
import sys
import textwrap
from pathlib import Path

# The document's sections a user of the exe needs, in its order.
SECTIONS = ["Usage", "Output", "Exit codes", "Help and version", "From a batch file"]
WIDTH = 79

# How a Windows user starts it, which the document, written for one who
# builds it, does not tell.
RUNNING = textwrap.wrap(
    "zarncopy.exe runs on Windows Vista or later, 32-bit or 64-bit, and needs "
    "no installation and no DLL beside it. It is a console program: unpack "
    "the zip into a folder, open a command prompt (cmd.exe) and type the "
    "command line there or in a batch file; double-clicking it starts it "
    "without arguments, and then it does nothing. In the folder that holds "
    "it, or from anywhere once that folder is on the PATH:", WIDTH) + [
    "", "    zarncopy C:\\Data E:\\Backup /S", ""] + textwrap.wrap(
    "copies the whole tree under C:\\Data to E:\\Backup, as \"Usage\" tells.", WIDTH) + [""]


def sections_of(markdown):
    """The text before the first "## " heading, and {heading: body lines}."""
    intro, sections, current = [], {}, None
    for line in markdown.splitlines():
        if line.startswith("## "):
            current = sections.setdefault(line[3:].strip(), [])
        elif current is None:
            intro.append(line)
        else:
            current.append(line)
    return intro, sections


def inline(text):
    """Markdown inline marks away: code spans and links keep their text."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return text.replace("`", "")


def table(rows):
    """A Markdown table as a two-column list: each first cell, then the rest
    wrapped beside it."""
    cells = [[inline(cell.strip()) for cell in row.strip().strip("|").split("|")] for row in rows]
    body = cells[2:]  # header and separator row skipped
    column = max(len(row[0]) for row in body)
    lines = []
    for row in body:
        first = "  " + row[0].ljust(column) + "  "
        lines += textwrap.wrap(" ".join(row[1:]), WIDTH, initial_indent=first,
                               subsequent_indent=" " * len(first), break_on_hyphens=False) or [first.rstrip()]
    return lines


# A list item's first line: its mark, which the lines after it are
# indented under.
ITEM = re.compile(r"^(- |\d+\. )")
# Stands for a blank that no line may be broken at.
KEEP = "\0"


def reflow(lines):
    """Prose lines, inline marks away, wrapped again to WIDTH: the document's
    lines are that wide only with their marks. List items keep their mark
    and hang under it."""
    items = []
    for line in lines:
        if ITEM.match(line) or not items:
            items.append(line.strip())
        else:
            items[-1] += " " + line.strip()
    out = []
    for item in items:
        mark = ITEM.match(item)
        hang = " " * len(mark.group(1)) if mark else ""
        # A code span stays on one line: its blanks are not for breaking.
        item = re.sub(r"`[^`]*`", lambda span: span.group(0).replace(" ", KEEP), item)
        out += [line.replace(KEEP, " ") for line in
                textwrap.wrap(inline(item), WIDTH, subsequent_indent=hang,
                              break_long_words=False, break_on_hyphens=False)]
    return out


def plain(lines):
    out, rows, prose = [], [], []
    for line in lines + [""]:
        if line.startswith("|"):
            rows.append(line)
            continue
        if rows:
            out += table(rows)
            rows = []
        if line.strip() and not line.startswith("    "):
            prose.append(line)
            continue
        if prose:
            out += reflow(prose)
            prose = []
        # Indented lines are examples: taken byte for byte.
        out.append(line)
    return out


def heading(text, mark):
    return [text, mark * len(text), ""]


def readme(markdown, version, path):
    intro, sections = sections_of(markdown)
    missing = [name for name in SECTIONS if name not in sections]
    if missing:
        sys.exit("windows-texts.py: %s has no section %s" % (path, ", ".join(missing)))
    # The opening paragraphs under the title.
    opening = [line for line in intro if not line.startswith("# ")]
    lines = heading("zarncopy %s" % version, "=") + plain(opening) + [""]
    lines += heading("Running it", "-") + RUNNING
    for name in SECTIONS:
        lines += heading(name, "-") + plain(sections[name])
    lines += heading("Licence", "-")
    lines += ["zarncopy is free software under the MIT licence; its terms are in",
              "LICENSE.txt beside this file."]
    # No runs of empty lines, none at the ends.
    text = re.sub(r"\n{3,}", "\n\n", "\n".join(line.rstrip() for line in lines)).strip("\n") + "\n"
    return text


def windows_text(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__.strip())
    readme_path, license_path, version, output = argv
    markdown = Path(readme_path).read_text(encoding="utf-8")
    Path(output, "README.txt").write_bytes(windows_text(readme(markdown, version, readme_path)))
    Path(output, "LICENSE.txt").write_bytes(windows_text(Path(license_path).read_text(encoding="utf-8")))


if __name__ == "__main__":
    main(sys.argv[1:])
