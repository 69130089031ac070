"""Snapshots of trees on the unix side, compared before and after a run."""

import hashlib
import os
import stat
from collections import namedtuple

# What stands at a path, for the checks that look past contents: link
# texts, modes, inode numbers and link counts, modification times, blocks
# taken. Access times change by reading and are left out; so are
# directories' modification times, which only say that an entry came or
# went (a snapshot's keys say that).
Entry = namedtuple("Entry", "kind digest mode dev ino nlink mtime blocks")


def digest_of(fd):
    """The SHA-256 of what is left to read from fd, read a piece at a time."""
    hasher = hashlib.sha256()
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return hasher.hexdigest()
        hasher.update(chunk)


def read_file(name, dir_fd, digest):
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dir_fd)
    try:
        if digest:
            return digest_of(fd)
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read()
    finally:
        os.close(fd)


def entry_of(name, dir_fd, info):
    """The Entry for name, whose lstat is info; raises OSError."""
    if stat.S_ISLNK(info.st_mode):
        return Entry("link", os.readlink(name, dir_fd=dir_fd), None, info.st_dev, info.st_ino, info.st_nlink,
                     info.st_mtime_ns, None)
    if stat.S_ISDIR(info.st_mode):
        return Entry("dir", None, stat.S_IMODE(info.st_mode), info.st_dev, info.st_ino, info.st_nlink, None, None)
    return Entry("file", read_file(name, dir_fd, True), stat.S_IMODE(info.st_mode), info.st_dev, info.st_ino,
                 info.st_nlink, info.st_mtime_ns, info.st_blocks)


def entry_at(path, dir_fd=None):
    """The Entry for path (relative to dir_fd), or None when nothing stands
    there or the system cannot reach it."""
    name = os.fsencode(path)
    try:
        return entry_of(name, dir_fd, os.lstat(name, dir_fd=dir_fd))
    except OSError:
        return None


def snapshot(root, skip=(), digests=False, entries=False):
    """Everything under root, links never followed; {} where nothing stands
    at root.

    Keys are paths relative to root, "/"-separated, a directory's ending with
    "/". A file maps to its bytes (their SHA-256 with digests), a directory to
    None, a symbolic link to ("link", its text); with entries, each maps to
    its Entry instead. skip holds keys to leave out, a directory's with all
    below it.

    Steps down by descriptors, so paths longer than the system takes are
    walked too.
    """
    tree = {}
    try:
        top = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    except FileNotFoundError:
        return tree

    def walk(fd, prefix):
        for name in sorted(map(os.fsencode, os.listdir(fd))):
            info = os.lstat(name, dir_fd=fd)
            directory = stat.S_ISDIR(info.st_mode)
            key = os.fsdecode(prefix + name) + ("/" if directory else "")
            if key in skip:
                continue
            if entries:
                tree[key] = entry_of(name, fd, info)
            elif stat.S_ISLNK(info.st_mode):
                tree[key] = ("link", os.readlink(name, dir_fd=fd))
            elif directory:
                tree[key] = None
            else:
                tree[key] = read_file(name, fd, digests)
            if directory:
                inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                try:
                    walk(inner, prefix + name + b"/")
                finally:
                    os.close(inner)

    try:
        walk(top, b"")
    finally:
        os.close(top)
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


def times_of(root):
    """Every entry under root (root included), links never followed, with
    what a run that changes nothing keeps: its kind and permission bits,
    size, and modification time to the nanosecond; directories' too."""
    found = {}
    for directory, names, files in os.walk(root):
        for name in [""] + names + files:
            path = os.path.join(directory, name) if name else directory
            if not name and directory != str(root):
                continue
            info = os.lstat(path)
            found[os.path.relpath(path, root)] = (info.st_mode, info.st_size, info.st_mtime_ns)
    return found
