"""Snapshots of trees on the unix side, compared before and after a run."""

import hashlib
import os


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
