"""Trees that real users have and that a copier can get wrong without a word:
deep, long, unlistable, aliasing, linked, sparse, copied onto themselves.
Every run, on both builds where the tree can exist, is held to what a script
that looks only at the exit code relies on:

After a run with the continue switch, every file in the scan's reach (the
source directory; with S its whole tree, except on Windows directories whose
name begins with a full stop; links below the source never followed) is
exactly one of: at its destination under its own name with identical
contents, and counted; the source path of a failure report; under a
directory that a failure report names. Natively every directory of the tree
is made too (empty ones included), or reported, or under a reported one.
The count of copied files is the number of files that arrived, the exit code
is 0 exactly when there are no errors, the source is unchanged and nothing
else appears at the destination. Without the continue switch the run stops
at its first report, and what it counted is still true.

Reports that only these trees bring about are also compared line by line,
with the system's own codes and texts asked of the system at test time.
"""

import errno
import os
import random
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from collections import namedtuple
from pathlib import Path

from harness import BOTH, POSIX, WINDOWS, Fixture, entry_at, give_tree, parse_output, snapshot, target

TARGET = target()

# The Windows build's codes for a name the path rules would change and for a
# destination already written in the same run; their texts come from the
# system.
ERROR_INVALID_NAME = 123
ERROR_ALREADY_EXISTS = 183
# The system's code for a path whose directory is missing.
ERROR_PATH_NOT_FOUND = 3
# The Windows build's code for a file copied onto itself.
ERROR_SHARING_VIOLATION = 32
# The Windows build's code for a destination directory reached through a
# link (or under another directory's short name), and for a source directory
# link that leads back to a directory above it.
ERROR_CANT_RESOLVE_FILENAME = 1921
# Each build's code for a destination directory it will not write through
# (a link there, or another directory's short name), and for one that lies
# inside the source.
LINK_REFUSED = ERROR_CANT_RESOLVE_FILENAME if TARGET.name == WINDOWS else errno.ELOOP
# A file copied onto itself: refused as Windows refuses it, or as taken.
ONTO_ITSELF = ERROR_SHARING_VIOLATION if TARGET.name == WINDOWS else errno.EEXIST
INSIDE_THE_SOURCE = ERROR_CANT_RESOLVE_FILENAME if TARGET.name == WINDOWS else errno.EEXIST

# Deep trees hold a directory per level; the walks below recurse per level.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 10000))


def tearDownModule():
    TARGET.close()


def settled(tree):
    """tree without link counts: replacing a destination name that was a hard
    link to a file elsewhere lowers that file's count and nothing else."""
    return {path: entry._replace(nlink=None) for path, entry in tree.items()}


def beside(run):
    """Everything in the fixture outside the source and destination trees,
    by path relative to the fixture (the program's copy included)."""
    root = os.path.realpath(run.tree.root)
    roots = {os.path.relpath(os.path.realpath(path), root) + "/" for path in (run.source_root, run.destination_root)}
    return snapshot(run.tree.root, skip=roots, entries=True)


def in_reach(tree, recurse, root):
    """The files of a source snapshot that the scan must reach: everything
    but directories at the top, and with recurse below every directory (on
    Windows every directory whose name does not begin with a full stop; a
    link is a file here: it is never followed). The Windows build lists a link to a directory as a directory:
    with recurse it stands in reach as that directory (its path ending with
    "/"), which the trees here only hold where it leads back up, so that it
    must be reported."""
    files = []
    for path, entry in tree.items():
        if entry.kind == "dir":
            continue
        if TARGET.name == WINDOWS and entry.kind == "link" and os.path.isdir(os.path.join(root, path)):
            if recurse:
                files.append(path + "/")
            continue
        parts = path.split("/")
        if len(parts) > 1 and not recurse:
            continue
        if TARGET.skips_dot_directories and any(part.startswith(".") for part in parts[:-1]):
            continue
        files.append(path)
    return files


def directories_in_reach(tree, recurse):
    """The directories of a source snapshot that the pass must make: with
    recurse, natively, every one (paths ending with "/")."""
    if not (recurse and TARGET.lists_directories):
        return []
    return [path for path, entry in tree.items() if entry.kind == "dir"]


# The table. build(tree) makes the fixture under tree.root; args are the
# command line after the program ("-S"/"-C" stand for the build's own
# switches, other texts are paths written with "/"); user runs as an
# unprivileged user, open_files under that descriptor limit; reports(run)
# gives the report blocks the tree must bring (compared as a whole, order
# aside) or None where only the promise is checked; clean demands 0 errors;
# extra(test, run) checks what the promise cannot say.

Case = namedtuple("Case", "label build args builds user open_files reports clean extra limits",
                  defaults=(("src", "dst/", "-S", "-C"), BOTH, False, None, None, False, None, None))


def contents(*paths):
    """Each file with contents of its own, so that no file can pass for
    another."""
    return {path: b"contents of " + path.encode() for path in paths}


# Fixtures.

def deep_tree(levels):
    """One file per level, levels directories deep: one open listing per
    level would exhaust a low descriptor limit long before the bottom."""
    def build(tree):
        path = tree.root / "src"
        path.mkdir()
        for level in range(levels):
            (path / "f").write_bytes(b"level %d" % level)
            path = path / "d"
            path.mkdir()
    return build


# Levels of names long enough that a few of them pass the longest path the
# system takes (4,096 bytes for Linux and so for Wine's unix side), with a
# margin either way so that the fixture's own location does not matter.
LONG_NAME_LEVELS = 17


def long_name(level):
    return b"L%02d" % level + b"n" * 240


def over_long_path(tree):
    """A chain of long directory names from src down to a directory whose
    path passes the system's limit, with files only at the top and below that
    directory: no other failure comes in between."""
    tree.make(contents("src/top.txt", "src/zzz/last.txt"))
    fd = os.open(tree.root / "src", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(LONG_NAME_LEVELS):
            os.mkdir(long_name(level), dir_fd=fd)
            inner = os.open(long_name(level), os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.mkdir(b"deeper", dir_fd=fd)
        for name in (b"inner.txt", b"deeper/inner.txt"):
            out = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(out, b"past the limit: " + name)
            os.close(out)
    finally:
        os.close(fd)


def first_unlistable(run):
    """The shallowest directory of the long chain that the system will not
    list for the program, with its code."""
    path = "src"
    for level in range(LONG_NAME_LEVELS):
        path += "/" + os.fsdecode(long_name(level))
        code = TARGET.listing_error(TARGET.path(path), run.tree.root, run.case.user)
        if code:
            return path[len("src/"):], code
    raise AssertionError("the system lists every level of the long chain")


def unlistable_directory(tree):
    tree.make(contents("src/a.txt", "src/locked/inner.txt", "src/locked/sub/deeper.txt", "src/z/b.txt"))
    give_tree(tree.root)
    os.chmod(tree.root / "src/locked", 0)


def unlistable_root(tree):
    tree.make(contents("src/a.txt", "src/sub/b.txt"))
    give_tree(tree.root)
    os.chmod(tree.root / "src", 0)


def aliased_names(tree):
    """Names the Windows path rules read as other names: `a.` is read and
    written as `a`, the files of `d.` are those of `d`, `aux.c` is a device."""
    tree.make(contents("src/a", "src/a.", "src/b ", "src/d/x.txt", "src/d./x.txt", "src/e /y.txt",
                        "src/aux.c", "src/plain.txt"))


def backslash_names(tree):
    """Names holding a backslash, which a unix file system allows and Wine
    lists as they are: one beside a real directory of that spelling (read as
    a path, it is the other file), one inside a dot-directory that the
    Windows scan passes over, one file and one directory with no match."""
    tree.make(contents("src/sub/evil", "src/sub\\evil", "src/.cfg/key", "src/.cfg\\key", "src/back\\slash",
                       "src/dir\\name/f.txt", "src/plain.txt"))


def nothing_made_for_backslash_names(test, run):
    """The Windows build makes no directory for a refused name: the
    destination holds what the copied files need and nothing else."""
    if TARGET.name == WINDOWS:
        test.assertEqual(sorted(os.listdir(run.destination_root)), ["plain.txt", "sub"])


def letter_case_twins(tree):
    tree.make(contents("src/Readme.txt", "src/README.TXT", "src/sub/notes.txt", "src/sub/NOTES.txt"))


# exFAT keeps modification times in steps of two seconds; whole even seconds
# arrive as they are.
EXFAT_TIME = 1_600_000_000


def mount_exfat(tree, at):
    """An empty exFAT file system at tree.root/at, through FUSE from a loop
    device: names that differ only in letter case are one file there, and
    the file system gives each spelling an inode number of its own."""
    tools = ["mkfs.exfat", "losetup", "mount.exfat-fuse", "umount"]
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        raise unittest.SkipTest("no %s here (scripts/install-deps installs them)" % ", ".join(missing))
    if os.geteuid() != 0:
        raise unittest.SkipTest("loop devices and FUSE mounts need root")
    if not os.path.exists("/dev/fuse"):
        raise unittest.SkipTest("no /dev/fuse here")
    handle, image = tempfile.mkstemp(prefix="zarn-exfat-", suffix=".img")
    os.close(handle)
    tree.undo.append(lambda: os.unlink(image))
    os.truncate(image, 16 << 20)
    subprocess.run(["mkfs.exfat", image], check=True, capture_output=True)
    loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
    if loop.returncode != 0:
        raise unittest.SkipTest("no loop device to be had: %s" % loop.stderr.strip())
    device = loop.stdout.strip()
    tree.undo.append(lambda: subprocess.run(["losetup", "-d", device], capture_output=True))
    (tree.root / at).mkdir()
    mounted = subprocess.run(["mount.exfat-fuse", device, str(tree.root / at)], capture_output=True, text=True)
    if mounted.returncode != 0:
        raise unittest.SkipTest("exfat-fuse cannot mount here: %s" % mounted.stderr.strip())
    tree.undo.append(lambda: subprocess.run(["umount", str(tree.root / at)], check=True))
    tree.folds_case = True


def exfat_files(tree, paths):
    tree.make(contents(*paths))
    for path in paths:
        os.utime(tree.root / path, (EXFAT_TIME, EXFAT_TIME))


def case_folding_destination(tree):
    """The destination on exFAT: src/A.txt and src/a.txt lead to one file."""
    mount_exfat(tree, "dst")
    exfat_files(tree, ["src/A.txt", "src/a.txt", "src/D/f", "src/d/f", "src/d/only.txt", "src/plain.txt"])


def source_inside_destination_spelt_otherwise(tree):
    """On exFAT, mnt/D/in copied into mnt/d, which is mnt/D spelt in other
    letter case: in/b.txt maps into the source root itself."""
    mount_exfat(tree, "mnt")
    exfat_files(tree, ["mnt/D/in/a.txt", "mnt/D/in/in/b.txt", "mnt/D/kept.txt"])
    # The checks look at the destination under the spelling it is stored by.
    tree.destination_name = "mnt/D"


def onto_itself_spelt_otherwise(tree):
    """On exFAT, mnt/Self copied to mnt/self: each file onto itself, under
    names whose inode numbers differ."""
    mount_exfat(tree, "mnt")
    exfat_files(tree, ["mnt/Self/a.txt", "mnt/Self/sub/b.txt"])
    tree.destination_name = "mnt/Self"


def mount_or_skip(tree, arguments, at):
    """Runs mount with arguments for tree.root/at, undone with the tree."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        raise unittest.SkipTest("mounting needs root and mount(8)")
    mounted = subprocess.run(["mount"] + arguments + [str(tree.root / at)], capture_output=True, text=True)
    if mounted.returncode != 0:
        raise unittest.SkipTest("no mount here: %s" % mounted.stderr.strip())
    tree.undo.append(lambda: subprocess.run(["umount", "-l", str(tree.root / at)], check=True))


def source_mounted_below_destination(tree):
    """dst/sub is the source itself, bind-mounted there (no link anywhere):
    src/sub/f would land on src/f, src/sub/deeper/g in a new src/deeper."""
    tree.make(contents("src/f", "src/sub/f", "src/sub/deeper/g", "src/z.txt"))
    tree.make({"dst/sub/": None, "dst/backup/": None})
    mount_or_skip(tree, ["--bind", str(tree.root / "src")], "dst/sub")
    # Another mount below the destination is written into as ever.
    mount_or_skip(tree, ["-t", "tmpfs", "-o", "size=1m", "tmpfs"], "dst/backup")
    tree.make({"dst/backup/old.txt": b"on the backup disk"})
    tree.make(contents("src/backup/new.txt"))


def directories_numbered_alike(tree):
    """src and dst each a file system of its own whose directories were made
    in the same order, so that each destination directory has the number of
    the source directory it stands for: only the whole identity (volume and
    number, and the times) tells them apart, never the number alone."""
    tree.make({"src/": None, "dst/": None})
    for root in ("src", "dst"):
        mount_or_skip(tree, ["-t", "tmpfs", "-o", "size=1m", "tmpfs"], root)
    for level in ("sub/", "sub/deeper/", "other/"):
        tree.make({"src/" + level: None, "dst/" + level: None})
    numbers = {os.stat(tree.root / root / "sub/deeper").st_ino for root in ("src", "dst")}
    if len(numbers) != 1:
        raise unittest.SkipTest("this system numbers the files of each tmpfs apart")
    tree.make(contents("src/a.txt", "src/sub/b.txt", "src/sub/deeper/c.txt", "src/other/d.txt"))


def read_only_mount(tree):
    """The destination does not exist, and would lie in a file system
    mounted read-only."""
    tree.make(contents("src/a.txt", "src/sub/b.txt"))
    tree.make({"ro/": None})
    mount_or_skip(tree, ["-t", "tmpfs", "-o", "size=1m", "tmpfs"], "ro")
    subprocess.run(["mount", "-o", "remount,ro", str(tree.root / "ro")], check=True, capture_output=True)


def no_room_for_directories(tree):
    """A destination file system that runs out of inodes part-way: first
    files in new directories get no directory."""
    tree.make({"src/d%02d/f" % d: b"file in directory %d" % d for d in range(30)})
    tree.make({"dst/": None})
    mount_or_skip(tree, ["-t", "tmpfs", "-o", "size=1m,nr_inodes=24", "tmpfs"], "dst")


def not_arrived(run, code):
    """Each file in reach that did not arrive, reported with code; where the
    build makes directories in their place, a directory that is missing at
    the destination is reported instead (the highest one), for all below it."""
    reports = []
    for path in run.reach:
        if os.path.exists(os.path.join(run.destination_root, path)):
            continue
        parts = path.split("/")[:-1]
        missing = [i for i in range(1, len(parts) + 1)
                   if not os.path.isdir(os.path.join(run.destination_root, *parts[:i]))]
        if missing and TARGET.lists_directories:
            report = run.directory_report("/".join(parts[:missing[0]]), code)
            if report not in reports:
                reports.append(report)
        else:
            reports.append(run.file_report(path, code))
    return reports


# Levels of the link graph: 2^(LINK_LEVELS - 1) ways to its one file.
LINK_LEVELS = 30


def link_graph(tree):
    """Hidden directories .l/d0 ... each with two directory links a and b to
    the next, one file in the last, and top -> .l/d0. The Windows build
    follows links: it enters each directory once, by the link the system
    lists first, and reports the other in its place."""
    for level in range(LINK_LEVELS):
        tree.make({"src/.l/d%d/" % level: None})
    tree.make(contents("src/.l/d%d/f" % (LINK_LEVELS - 1)))
    for level in range(LINK_LEVELS - 1):
        for name in ("a", "b"):
            tree.link("src/.l/d%d/%s" % (level, name), "../d%d" % (level + 1))
    tree.link("src/top", ".l/d0")
    if TARGET.name != WINDOWS:
        return
    # The way taken, and the order of the scan, from the system's listings.
    levels = [tree.root / "src/.l" / ("d%d" % level) for level in range(LINK_LEVELS - 1)]
    listings = TARGET.listings(levels)
    way, refused = "top/", []
    order = [way]
    for level in levels:
        first, second = [os.fsdecode(name) for name in listings[level] if name in (b"a", b"b")]
        refused.append(way + second + "/")
        way += first + "/"
        order.append(way)
    refused.reverse()  # the deepest is met first, on the way back
    tree.reach = [way + "f"] + refused
    tree.order = order + [way + "f"] + refused


def large_files(tree):
    """Files large enough for the native workers to copy ahead."""
    tree.make({"src/%02d.bin" % i: bytes([i]) * (400 << 10) for i in range(12)})
    tree.make({"src/big.bin": b"b" * (2 << 20)})


LINK_TIME = 1_000_000_000_456_000_000


def every_kind_of_link(tree):
    tree.make(contents("src/a.txt", "src/sub/b.txt", "outside/o.txt", "outside/dir/c.txt"))
    for name, text in [("src/to_file", "a.txt"),
                       ("src/to_directory", "sub"),
                       ("src/absolute_outside", str(tree.root / "outside/o.txt")),
                       ("src/to_outside_directory", "../outside/dir"),
                       ("src/dangling", "nowhere"),
                       ("src/itself", "itself"),
                       ("src/sub/up", ".."),
                       ("src/sub/here", ".")]:
        tree.link(name, text, LINK_TIME)


def source_through_a_link(tree):
    tree.make(contents("real/a.txt", "real/sub/b.txt"))
    tree.link("src", "real")


SPARSE_SIZE = 256 << 20


def sparse_file(tree):
    tree.make(contents("src/small.txt"))
    with open(tree.root / "src/sparse.img", "wb") as f:
        for offset in (0, 100 << 20, SPARSE_SIZE - 4096):
            f.seek(offset)
            f.write(b"data at %d " % offset * 100)
        f.truncate(SPARSE_SIZE)
    info = os.stat(tree.root / "src/sparse.img")
    if info.st_blocks * 512 >= info.st_size // 2:
        raise unittest.SkipTest("the file system under %s keeps no holes" % tree.root)


def holes_kept(test, run):
    source = os.stat(run.tree.root / "src/sparse.img")
    copy = os.stat(run.tree.root / "dst/sparse.img")
    # A copy written out in full takes the whole size (2 blocks of 512 bytes
    # per KiB); allow the file system a mebibyte of its own.
    test.assertLessEqual(copy.st_blocks, source.st_blocks + 2048,
                         "the copy of a %d-block sparse file takes %d blocks" % (source.st_blocks, copy.st_blocks))


def onto_itself(tree):
    tree.make(contents("src/a.txt", "src/sub/b.txt", "src/.hidden/c.txt"))
    os.link(tree.root / "src/a.txt", tree.root / "src/sub/hard_link_to_a")
    tree.link("src/link", "a.txt")


def read_only_destination(tree):
    tree.make(contents("src/ro.txt", "src/rw.txt", "src/sub/new.txt"))
    tree.make({"dst/ro.txt": b"the old read-only destination", "dst/rw.txt": b"an old writable destination"})
    give_tree(tree.root)
    os.chmod(tree.root / "dst/ro.txt", 0o444)


# Destinations that are not plain, fresh trees.

def destination_directory_link_out(tree):
    """dst/out leads to a directory beside the roots, which holds a file of
    the same name as one the source brings."""
    tree.make(contents("src/a.txt", "src/out/f.txt", "src/out/deeper/g.txt", "outside/f.txt", "outside/keep.txt"))
    tree.make({"dst/": None})
    tree.link("dst/out", "../outside")


def destination_link_to_a_long_path(tree):
    """dst/far leads out to a directory whose full path is longer than the
    buffers the system's path functions start with."""
    far = "outside/" + "/".join(["d" * 60] * 5)
    tree.make(contents("src/far/f.txt", far + "/keep.txt"))
    tree.make({"dst/": None})
    tree.link("dst/far", "../" + far)


def destination_directory_link_to_nothing(tree):
    """dst/sub leads nowhere: nothing may be made where it points."""
    tree.make(contents("src/a.txt", "src/sub/f.txt", "src/sub/deeper/g.txt"))
    tree.make({"dst/": None})
    tree.link("dst/sub", "../nowhere")


def destination_file_links_out(tree):
    """dst/f.txt leads to a file beside the roots, dst/a.txt to nothing."""
    tree.make(contents("src/a.txt", "src/f.txt", "outside/o.txt"))
    tree.link("dst/f.txt", "../outside/o.txt")
    tree.link("dst/a.txt", "../nowhere")


def destination_root_through_a_link(tree):
    """The destination root is taken as given: a link there is followed."""
    tree.make(contents("src/a.txt", "src/sub/b.txt"))
    tree.make({"real_dst/sub/": None})
    tree.link("dst", "real_dst")


def destination_link_into_source(tree):
    tree.make(contents("src/a.txt", "src/sub/b.txt", "src/sub/deeper/c.txt"))
    tree.make({"dst/": None})
    tree.link("dst/sub", "../src")


def destination_hard_link_to_source(tree):
    """dst/b.txt is another name of src/a.txt: replacing it must not reach
    src/a.txt."""
    tree.make(contents("src/a.txt", "src/b.txt"))
    tree.make({"dst/": None})
    os.link(tree.root / "src/a.txt", tree.root / "dst/b.txt")


def destination_link_to_sibling(tree):
    tree.make(contents("src/sub/f", "src/sub2/f"))
    tree.make({"dst/sub/": None})
    tree.link("dst/sub2", "sub")


def short_name(directory, name):
    """The short name that Windows gives name in directory, as `dir /x`
    shows it, or None."""
    result = TARGET.run("cmd", ["/c", "dir", "/x"], directory)
    for line in result.stdout.split(b"\n"):
        match = re.search(rb"\s(\S+~\S+)\s+" + re.escape(name.encode()) + rb"\s*$", line)
        if match:
            return match.group(1).decode()
    return None


def short_name_twins(tree):
    """Beside LongFileName.txt and ProjectReports, a file and a directory
    named as their short names: each pair leads to one destination."""
    tree.make(contents("src/LongFileName.txt", "src/ProjectReports/r.txt"))
    tree.short_file = short_name(tree.root / "src", "LongFileName.txt")
    tree.short_directory = short_name(tree.root / "src", "ProjectReports")
    if not (tree.short_file and tree.short_directory):
        raise unittest.SkipTest("the system shows no short names here")
    tree.make(contents("src/" + tree.short_file, "src/%s/r.txt" % tree.short_directory,
                       "src/%s/s.txt" % tree.short_directory))


def short_name_twins_below_a_short_root(tree):
    """The same twins, copied into a destination named by its own short
    name: the run must still know what it wrote there."""
    short_name_twins(tree)
    tree.make({"DestinationFolder/": None})
    tree.destination_name = "DestinationFolder"
    tree.short_root = short_name(tree.root, "DestinationFolder")
    if not tree.short_root:
        raise unittest.SkipTest("the system shows no short name for the destination")


def short_name_reports(run):
    """Whichever of each pair comes second meets the first one's copy: a file
    is reported as already there, the files of a directory as written where
    the name does not lead."""
    tree, reports = run.tree, []
    if run.later("LongFileName.txt", tree.short_file) == tree.short_file:
        reports.append(run.file_report(tree.short_file, ERROR_ALREADY_EXISTS))
    if run.later("ProjectReports/r.txt", tree.short_directory + "/r.txt") != "ProjectReports/r.txt":
        reports += [run.file_report(tree.short_directory + "/" + name, ERROR_CANT_RESOLVE_FILENAME)
                    for name in ("r.txt", "s.txt")]
    return reports


def source_inside_destination(tree):
    """Copying dst/in into dst: src/in/b.txt maps into dst/in, the source."""
    tree.make(contents("dst/in/a.txt", "dst/in/in/b.txt", "dst/kept.txt"))


def link_cycles(tree):
    tree.make(contents("src/a.txt", "src/sub/b.txt"))
    tree.link("src/loop", ".")
    tree.link("src/sub/up", "..")


# A documentation tree of many packages, as systems keep one: a copyright
# and compressed change logs in each package's directory, read-only files
# and scripts, HTML with dot-files and a dot-directory, an empty file, a few
# larger files, and the links such trees hold: packages whose directory is a
# link to another's, files linked to a sibling's, links leading out of the
# tree, and one leading nowhere. Made here, the same on every machine.
DOC_PACKAGES = ["cmake", "cmake-data", "make", "g++", "g++-12", "libstdc++6", "python3", "python3.11",
                "python3-minimal", "locales", "util-linux", "mount", "rsync", "time", "libwine", "git"]


def documentation_tree(keep_links):
    def build(tree):
        rng = random.Random(35)
        files = {}
        for number, package in enumerate(DOC_PACKAGES):
            top = "doc-source/%s/" % package
            files[top + "copyright"] = ("Files: *\nCopyright: %d the %s authors\n" % (1990 + number, package)).encode()
            files[top + "changelog.Debian.gz"] = rng.randbytes(rng.randrange(200, 9000))
            if number % 3 == 0:
                files[top + "NEWS.gz"] = rng.randbytes(rng.randrange(100, 4000))
                files[top + "README.Debian"] = b"Notes on %s.\n" % package.encode() * rng.randrange(1, 60)
            if number % 4 == 1:
                for example in range(rng.randrange(2, 8)):
                    files[top + "examples/example-%d.sh" % example] = b"#!/bin/sh\necho %d\n" % example
            if number % 5 == 2:
                for page in range(rng.randrange(5, 20)):
                    files[top + "html/page%02d.html" % page] = rng.randbytes(rng.randrange(0, 20000))
                files[top + "html/_static/style.css"] = b"body { margin: 0 }\n"
                files[top + "html/.buildinfo"] = b"config: 0\n"
                files[top + "html/.doctrees/index.doctree"] = rng.randbytes(3000)
        files["doc-source/git/RelNotes/empty.txt"] = b""
        files["doc-source/git/technical/pack-format.txt"] = rng.randbytes(300_000)  # larger than one buffer
        files["doc-source/cmake-data/html/search-index.js"] = rng.randbytes(700_000)
        links = {
            "doc-source/libstdc++6-dev": "g++-12",  # a package's directory as a link to another's
            "doc-source/python3.11/changelog.Debian.gz": "../python3/changelog.Debian.gz",
            "doc-source/mount/copyright": "../util-linux/copyright",
            "doc-source/make/GPL-3": "../../outside/licenses/GPL-3",  # out of the tree
            "doc-source/rsync/GPL-3": "/usr/share/common-licenses/GPL-3",  # absolute
            "doc-source/git/contrib": "../../nowhere/contrib",  # leading nowhere
        }
        if keep_links:
            files = {path: data for path, data in files.items() if path not in links}
        tree.make(files)
        for number, path in enumerate(sorted(files)):
            where = tree.root / path
            if path.endswith(".sh"):
                os.chmod(where, 0o755)
            elif number % 7 == 0:
                os.chmod(where, 0o444)
            when = (1_200_000_000 + 86_400 * number) * 10**9
            os.utime(where, ns=(when, when))
        tree.make({"outside/licenses/GPL-3": b"the licence, outside the tree"})
        if keep_links:
            for path, text in links.items():
                tree.link(path, text, mtime_ns=1_100_000_000 * 10**9)
    return build


TABLE = [
    Case("a 1,200-level tree under a limit of 64 open descriptors", deep_tree(1200), builds=(POSIX,),
         open_files=64, clean=True),
    # Windows paths stop at 260 characters; 120 levels stay below that.
    Case("a 120-level tree under a limit of 64 open descriptors", deep_tree(120), builds=(WINDOWS,),
         open_files=64, clean=True),
    Case("a directory whose path passes the system's limit", over_long_path,
         reports=lambda run: [run.directory_report(*first_unlistable(run))]),
    Case("a directory the user may not list", unlistable_directory, user=True,
         reports=lambda run: [run.directory_report("locked", run.listing_error("src/locked"))]),
    Case("a source directory the user may not list", unlistable_root, user=True,
         reports=lambda run: [run.directory_report("", run.listing_error("src"))]),
    Case("names with a trailing dot or space, and a device name", aliased_names,
         reports=lambda run: [] if TARGET.name == POSIX else [
             run.file_report("a.", ERROR_INVALID_NAME), run.file_report("b ", ERROR_INVALID_NAME),
             run.file_report("aux.c", ERROR_INVALID_NAME),
             run.directory_report("d.", ERROR_INVALID_NAME), run.directory_report("e ", ERROR_INVALID_NAME)]),
    Case("names holding a backslash", backslash_names,
         reports=lambda run: [] if TARGET.name == POSIX else [
             run.file_report("sub\\evil", ERROR_INVALID_NAME), run.file_report(".cfg\\key", ERROR_INVALID_NAME),
             run.file_report("back\\slash", ERROR_INVALID_NAME), run.directory_report("dir\\name", ERROR_INVALID_NAME)],
         extra=nothing_made_for_backslash_names),
    Case("names that differ only in letter case", letter_case_twins,
         reports=lambda run: [] if TARGET.name == POSIX else [
             run.file_report(run.later("Readme.txt", "README.TXT"), ERROR_ALREADY_EXISTS),
             run.file_report(run.later("sub/notes.txt", "sub/NOTES.txt"), ERROR_ALREADY_EXISTS)]),
    Case("links of every kind, recursing", every_kind_of_link, builds=(POSIX,), clean=True),
    Case("links of every kind, top level only", every_kind_of_link, args=("src", "dst/", "-C"), builds=(POSIX,),
         clean=True),
    Case("the source directory given as a link", source_through_a_link, builds=(POSIX,), clean=True),
    Case("a sparse file", sparse_file, builds=(POSIX,), clean=True, extra=holes_kept),
    Case("a directory copied onto itself", onto_itself, args=("src", "src/", "-S", "-C"),
         reports=lambda run: [run.file_report(path, ONTO_ITSELF) for path in run.reach]),
    # The Windows build refuses a read-only destination as Windows does; the
    # end-to-end permission tests hold it to the system's own code.
    Case("a read-only destination file", read_only_destination, builds=(POSIX,), user=True,
         reports=lambda run: [run.file_report("ro.txt", errno.EACCES)]),
    # Links and other names in a destination that is not fresh, and links
    # in the source that lead back up.
    # Natively the pass makes each directory ahead of its files: a link
    # where one goes fails that, and the report covers its files.
    Case("a destination directory link pointing out", destination_directory_link_out,
         reports=lambda run: [run.unmade("out")] if TARGET.lists_directories else [
             run.file_report(path, LINK_REFUSED) for path in ("out/f.txt", "out/deeper/g.txt")]),
    Case("a destination directory link to a long path", destination_link_to_a_long_path,
         reports=lambda run: [run.unmade("far")] if TARGET.lists_directories else [
             run.file_report("far/f.txt", run.long_path_refusal())]),
    # Natively the link is refused as a link. Wine does not see a link that
    # leads nowhere at all: the files for it are reported as the system
    # reports a missing directory (Windows itself shows the link, and the
    # Windows build refuses it as a link).
    Case("a destination directory link that leads nowhere", destination_directory_link_to_nothing,
         reports=lambda run: [run.unmade("sub")] if TARGET.lists_directories else [
             run.file_report(path, ERROR_PATH_NOT_FOUND) for path in ("sub/f.txt", "sub/deeper/g.txt")],
         extra=lambda test, run: test.assertFalse(os.path.lexists(run.tree.root / "nowhere"))),
    Case("destination file links pointing out and nowhere", destination_file_links_out, clean=True),
    Case("the destination directory given as a link", destination_root_through_a_link, clean=True),
    Case("a destination link back into the source", destination_link_into_source,
         reports=lambda run: [run.unmade("sub")] if TARGET.lists_directories else [
             run.file_report(path, LINK_REFUSED) for path in ("sub/b.txt", "sub/deeper/c.txt")]),
    Case("a destination hard link to a source file", destination_hard_link_to_source, clean=True),
    Case("a destination link to a sibling", destination_link_to_sibling,
         reports=lambda run: [run.unmade("sub2")] if TARGET.lists_directories else [
             run.file_report("sub2/f", LINK_REFUSED)]),
    Case("short-name twins of a file and a directory", short_name_twins, builds=(WINDOWS,),
         reports=short_name_reports),
    Case("short-name twins below a destination named by its short name", short_name_twins_below_a_short_root,
         args=("src", lambda tree: tree.short_root + "/", "-S", "-C"), builds=(WINDOWS,), reports=short_name_reports),
    Case("a source inside the destination", source_inside_destination, args=("dst/in", "dst/", "-S", "-C"),
         reports=lambda run: [run.file_report("in/b.txt", INSIDE_THE_SOURCE)]),
    Case("source links that lead back up", link_cycles, builds=(WINDOWS,),
         reports=lambda run: [run.directory_report(path, ERROR_CANT_RESOLVE_FILENAME) for path in ("loop", "sub/up")]),
    # The native build copies top as a link and never follows it.
    Case("a graph of links doubling at each level", link_graph,
         reports=lambda run: [] if TARGET.name == POSIX else [
             run.directory_report(path.rstrip("/"), ERROR_CANT_RESOLVE_FILENAME)
             for path in run.reach if path.endswith("/")]),
    Case("a destination that folds letter case (exFAT)", case_folding_destination, builds=(POSIX,),
         reports=lambda run: [run.file_report(run.later("A.txt", "a.txt"), errno.EEXIST),
                              run.file_report(run.later("D/f", "d/f"), errno.EEXIST)]),
    # Other spellings and mounts of the source: refused as the source,
    # however the path reads.
    Case("a source inside the destination spelt in other letter case (exFAT)",
         source_inside_destination_spelt_otherwise, args=("mnt/D/in", "mnt/d/", "-S", "-C"),
         reports=lambda run: [run.file_report("in/b.txt", INSIDE_THE_SOURCE)]),
    Case("a directory copied onto itself spelt in other letter case (exFAT)", onto_itself_spelt_otherwise,
         args=("mnt/Self", "mnt/self/", "-S", "-C"),
         reports=lambda run: [run.file_report(path, ONTO_ITSELF) for path in run.reach]),
    Case("the source bind-mounted below the destination", source_mounted_below_destination,
         reports=lambda run: [run.file_report("sub/f", INSIDE_THE_SOURCE)] + (
             [run.directory_report("sub/deeper", INSIDE_THE_SOURCE)] if TARGET.lists_directories else
             [run.file_report("sub/deeper/g", INSIDE_THE_SOURCE)])),
    Case("source and destination directories numbered alike on file systems of their own",
         directories_numbered_alike, clean=True),
    # A directory that cannot be made is reported with its own reason.
    Case("a destination that would lie in a read-only mount", read_only_mount, args=("src", "ro/dst/", "-S", "-C"),
         builds=(POSIX,), reports=lambda run: not_arrived(run, errno.EROFS)),
    Case("a destination that runs out of inodes for its directories", no_room_for_directories, builds=(POSIX,),
         reports=lambda run: not_arrived(run, errno.ENOSPC)),
    # A limit on the address space that leaves no room for the workers'
    # stacks: the pass copies alone. Sanitizers reserve far more than that.
    Case("workers that cannot start", large_files, builds=(POSIX,), clean=True,
         limits={resource.RLIMIT_AS: 16 << 20}),
    Case("a file over the file size limit", large_files, builds=(POSIX,), limits={resource.RLIMIT_FSIZE: 1 << 20},
         reports=lambda run: [run.file_report("big.bin", errno.EFBIG)]),
    Case("a documentation tree of many packages, links included", documentation_tree(True),
         args=("doc-source", "dst/", "-S", "-C"), builds=(POSIX,), clean=True),
    Case("a documentation tree of many packages without links", documentation_tree(False),
         args=("doc-source", "dst/", "-S", "-C"), builds=(WINDOWS,), clean=True),
]


def shorten(text, limit=100):
    """A path or output fit for a failure message: deep and long paths
    would bury it."""
    text = os.fsdecode(text) if isinstance(text, bytes) else text
    return text if len(text) <= limit else "...%s (%d characters)" % (text[-limit:], len(text))


class Run:
    """One case's fixture, its roots as the program and the unix side name
    them, and the system's answers the expected reports need."""

    def __init__(self, case, tree):
        self.case, self.tree = case, tree
        # An argument may be known only once the fixture stands.
        self.args = [arg(tree) if callable(arg) else arg for arg in case.args]
        source_arg, destination_arg = self.args[0], self.args[1]
        self.recurse = "-S" in self.args
        delimiter = TARGET.delimiter
        self.source_text = TARGET.path(source_arg).rstrip(delimiter) + delimiter
        self.destination_text = TARGET.path(destination_arg)
        assert self.destination_text.endswith(delimiter)
        # The source root itself is followed when it is a link.
        self.source_root = os.path.realpath(tree.root / source_arg)
        # The unix side's name for it, where the program is given another.
        self.destination_root = tree.root / getattr(tree, "destination_name", destination_arg.rstrip("/"))
        self._order = None

    def argv(self, keep_going):
        args = []
        for arg in self.args:
            if arg in ("-S", "-C"):
                if arg == "-C" and not keep_going:
                    continue
                args.append(TARGET.switch(arg[1]))
            else:
                args.append(TARGET.path(arg))
        return args

    def zarn(self, keep_going):
        limits = {}
        if self.case.limits:
            def lower():
                for kind, limit in self.case.limits.items():
                    resource.setrlimit(kind, (limit, limit))
            limits["preexec_fn"] = lower
        return TARGET.run(self.tree.exe, self.argv(keep_going), self.tree.root, user=self.case.user,
                          open_files=self.case.open_files, **limits)

    # Program-side texts of paths relative to the source ("/"-separated).

    def source_of(self, relative):
        return (self.source_text + TARGET.path(os.fsdecode(relative))).encode()

    def destination_of(self, relative):
        return (self.destination_text + TARGET.path(os.fsdecode(relative))).encode()

    def file_report(self, relative, code):
        return TARGET.report(code, self.source_of(relative), self.destination_of(relative))

    def directory_report(self, relative, code):
        """A directory's report: both paths end with the delimiter."""
        ending = TARGET.delimiter if relative else ""
        return TARGET.report(code, self.source_of(relative) + ending.encode(),
                             self.destination_of(relative) + ending.encode())

    def unmade(self, relative):
        """Natively, the report of a directory of the source that cannot be
        made at the destination, where a link stands: with the system's own
        answer to making it. It covers the files below it."""
        code = TARGET.unmade_directory_error(Path(self.destination_root) / relative)
        return self.directory_report(relative, code)

    def long_path_refusal(self):
        """The code a directory reached through a link to a long path is
        refused with. Where the system cannot tell where such a directory
        lies (Wine looks up final paths no longer than MAX_PATH: "more
        data"), the Windows build writes nowhere and reports the system's
        reason."""
        if TARGET.name != WINDOWS:
            return LINK_REFUSED
        return TARGET.final_path_error("dst/far", self.tree.root) or LINK_REFUSED

    def listing_error(self, path):
        code = TARGET.listing_error(TARGET.path(path), self.tree.root, self.case.user)
        assert code, "the system lists %s after all" % path
        return code

    def order(self):
        """Every file and every directory in reach, program-side, in the
        order the scan lists them (a directory just before its entries)."""
        if self._order is None and hasattr(self.tree, "order"):
            # A tree whose links the scan follows tells its order itself.
            self._order = [self.source_of(path.rstrip("/")) + (TARGET.delimiter.encode() if path.endswith("/") else b"")
                           for path in self.tree.order]
        if self._order is None:
            self._order = []
            fd = os.open(self.source_root, os.O_RDONLY | os.O_DIRECTORY)
            try:
                self._list(self.source_text.encode(), os.fsencode(self.source_root), fd)
            finally:
                os.close(fd)
        return self._order

    def _list(self, text, unix, fd):
        # The system's order: readdir's natively (by descriptor, so that
        # over-long paths are listed too), Wine's own for the Windows build.
        if TARGET.name == POSIX:
            names = [os.fsencode(name) for name in os.listdir(fd)]
        else:
            names = TARGET.listings([Path(os.fsdecode(unix))])[Path(os.fsdecode(unix))]
        for name in names:
            try:
                info = os.lstat(name, dir_fd=fd)
            except FileNotFoundError:
                continue  # a name Wine lists otherwise than the unix side
            if TARGET.name == WINDOWS and stat.S_ISLNK(info.st_mode) and os.path.isdir(os.path.join(unix, name)):
                # Listed as a directory; the trees here hold such links only
                # where they lead back up, so they are not entered.
                if self.recurse:
                    self._order.append(text + name + TARGET.delimiter.encode())
            elif not stat.S_ISDIR(info.st_mode):
                self._order.append(text + name)
            elif self.recurse and not (TARGET.skips_dot_directories and name.startswith(b".")):
                inner = text + name + TARGET.delimiter.encode()
                self._order.append(inner)
                child = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                try:
                    self._list(inner, os.path.join(unix, name), child)
                finally:
                    os.close(child)

    def position(self, source):
        """A report's place in the order; the source root comes first."""
        if source == self.source_text.encode():
            return -1
        return self.order().index(source)

    def later(self, a, b):
        """Whichever of two files (relative paths) the scan lists second."""
        order = self.order()
        return max(a, b, key=lambda relative: order.index(self.source_of(relative)))


class HostileTrees(unittest.TestCase):
    maxDiff = None

    def check(self, case):
        if TARGET.name not in case.builds:
            self.skipTest("not a tree the %s build can meet" % TARGET.name)
        if case.limits and resource.RLIMIT_AS in case.limits and os.environ.get("ZARN_SANITIZED") == "1":
            self.skipTest("a sanitized build reserves more address space than any such limit")
        run, reports = self.run_case(case, keep_going=True)
        if case.clean:
            self.assertEqual(reports, [], "a tree that must copy without errors")
        if case.reports is not None:
            self.assertEqual(sorted(r.block for r in reports), sorted(case.reports(run)))
        if case.extra:
            case.extra(self, run)
        if reports:
            # Once more without the continue switch, on a fresh fixture.
            _, stopped = self.run_case(case, keep_going=False)
            self.assertEqual(len(stopped), 1, "the run without the continue switch reported nothing")
            self.assertIn(stopped[0].block, [r.block for r in reports], "a report the full run did not make")

    def run_case(self, case, keep_going):
        tree = Fixture(TARGET)
        self.addCleanup(tree.close)
        # What a fixture set up beyond its directory (mounts, devices) is
        # undone first, last made first.
        tree.undo = []
        self.addCleanup(lambda: [undo() for undo in reversed(tree.undo)])
        case.build(tree)
        run = Run(case, tree)
        source_before = snapshot(run.source_root, entries=True)
        destination_before = snapshot(run.destination_root, entries=True)
        run.beside_before = settled(beside(run))
        # A tree whose links the scan follows tells its reach itself.
        run.reach = getattr(tree, "reach", None) or in_reach(source_before, run.recurse, run.source_root)
        self.assertTrue(run.reach, "the fixture has no file in reach")
        for relative in run.reach:
            # The checker maps by plain joining; the program replaces every
            # further occurrence of the source root too.
            rest = run.source_of(relative.rstrip("/"))[len(run.source_text):]
            self.assertNotIn(run.source_text.encode().lower(), rest.lower(), "the source root recurs in %r" % rest)
        result = run.zarn(keep_going)
        return run, self.assertPromise(run, result, source_before, destination_before, keep_going)

    def assertPromise(self, run, result, source_before, destination_before, keep_going):
        """Checks one run against the promise; returns its reports."""
        if not TARGET.reports_on_stderr:
            self.assertEqual(result.stderr, b"", result)
        try:
            reports, copied, errors = parse_output(result.stdout, result.stderr)
        except AssertionError as error:
            self.fail("%s\n%r" % (error, result))
        self.assertEqual(errors, len(reports), "errors counted against reports printed")
        self.assertEqual(result.returncode, 0 if errors == 0 else 1, result)

        # The source as it was, entry by entry: contents, inode numbers and
        # link counts (a copy onto itself must not split a hard link).
        source_after = settled(snapshot(run.source_root, entries=True))
        settled_before = settled(source_before)
        changed = [shorten(path) for path in set(settled_before) | set(source_after)
                   if settled_before.get(path) != source_after.get(path)]
        self.assertEqual(changed[:5], [], "%d entries of the source changed" % len(changed))

        reported = {r.source for r in reports}
        reported_directories = [r.source for r in reports if r.source.endswith(TARGET.delimiter.encode())]
        arrived, landed, states = [], set(), {}
        # Where the destination folds letter case, a file reached by one
        # spelling may be listed under another, with numbers of its own.
        folds = getattr(run.tree, "folds_case", False)
        # A name holding the delimiter reads as the path of another file
        # (sub\\evil beside sub/evil): where several files share a text, one
        # that arrived is not the one its report stands for.
        texts = [run.source_of(relative.rstrip("/")) for relative in run.reach]
        for relative in run.reach:
            directory = relative.endswith("/")
            source = run.source_of(relative.rstrip("/")) + (TARGET.delimiter.encode() if directory else b"")
            # A file reached through a link is not in the snapshot.
            original = source_before.get(relative) or entry_at(os.path.join(run.source_root, relative))
            copy = not directory and self.arrived(original, os.path.join(run.destination_root, relative))
            shared = texts.count(run.source_of(relative.rstrip("/"))) > 1
            states[relative] = (bool(copy), source in reported and not (copy and shared),
                                any(source.startswith(d) and source != d for d in reported_directories))
            if copy:
                arrived.append(relative)
                # Told by identity: a link in the destination tree may have
                # led the copy elsewhere.
                landed.add((copy.dev, copy.ino))
                landed.add(relative.lower() if folds else relative)
        # A run that stopped leaves the files after its failure untried.
        untried = not keep_going and reports
        wrong = [(path, state) for path, state in states.items()
                 if sum(state) > 1 or (sum(state) == 0 and not untried)]
        if wrong:
            self.fail("%d of %d files in reach are not exactly one of (arrived, reported, under a reported "
                      "directory), for example:\n%s\n%s" % (
                          len(wrong), len(run.reach),
                          "\n".join("%s %s" % (shorten(path), state) for path, state in wrong[:5]),
                          shorten((result.stdout + result.stderr)[-1500:], 1500)))
        self.assertEqual(copied, len(arrived), "files counted against files that arrived")
        # Natively every directory arrives, empty ones too, as one: made or
        # already there; else reported, or under a reported one.
        missing = []
        for relative in directories_in_reach(source_before, run.recurse):
            source = run.source_of(relative)
            covered = any(source.startswith(d) for d in reported_directories)
            made = os.path.isdir(os.path.join(run.destination_root, relative))
            if not (made or covered or untried):
                missing.append(shorten(relative))
        self.assertEqual(missing[:5], [], "%d directories neither made nor reported" % len(missing))

        if reports:
            # Each report stands where its entry is listed.
            positions = [run.position(r.source) for r in reports]
            self.assertEqual(positions, sorted(set(positions)), "reports out of the listing order")
        if not keep_going:
            self.assertLessEqual(len(reports), 1, "the run went on after a failure")
            if reports:
                # Everything listed before the failure arrived, nothing after it.
                listed_before = run.order()[:max(positions[0], 0)]
                before = {path for path in listed_before if not path.endswith(TARGET.delimiter.encode())}
                self.assertEqual({run.source_of(path) for path in arrived}, before)

        # Nothing at the destination but what arrived and what stood there.
        after = snapshot(run.destination_root, entries=True)
        unexpected = [shorten(path) for path, entry in after.items()
                      if entry.kind != "dir" and (entry.dev, entry.ino) not in landed
                      and (path.lower() if folds else path) not in landed
                      and destination_before.get(path) != entry]
        self.assertEqual(unexpected[:5], [], "%d files at the destination that no counted entry put there"
                         % len(unexpected))
        gone = [shorten(path) for path in destination_before if path not in after]
        self.assertEqual(gone[:5], [], "%d entries the destination had are gone" % len(gone))

        # Nothing beside the two roots: links in the destination may lead
        # there, and nothing may be written through them.
        beside_after = settled(beside(run))
        changed = [shorten(path) for path in set(run.beside_before) | set(beside_after)
                   if run.beside_before.get(path) != beside_after.get(path)]
        self.assertEqual(changed[:5], [], "%d entries beside the roots changed" % len(changed))
        return reports

    def arrived(self, source, destination):
        """The entry at destination when it holds what source holds, as
        another file; else None."""
        entry = entry_at(destination)
        if entry is None or entry.kind != source.kind or entry.digest != source.digest:
            return None
        if (entry.dev, entry.ino) == (source.dev, source.ino):
            return None  # the source file itself
        # The native build keeps modification times, of links too; the
        # Windows build's are the system's.
        if TARGET.name == POSIX and entry.mtime != source.mtime:
            return None
        return entry


def add_cases():
    for index, case in enumerate(TABLE):
        name = "test_%02d_%s" % (index, re.sub(r"[^a-z0-9]+", "_", case.label.lower()).strip("_"))
        setattr(HostileTrees, name, lambda self, case=case: self.check(case))


add_cases()

if __name__ == "__main__":
    unittest.main()
