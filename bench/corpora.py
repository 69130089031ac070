"""The corpora: trees made from a fixed seed, kept between runs, and the
check of a copy against its source."""

import hashlib
import json
import os
import random
import shutil
import stat
import time

from common import MIB, SEED, BenchError, log

# Bump when the generator changes, so that cached corpora are made again.
GENERATOR_VERSION = 1


class Corpus:
    def __init__(self, name, kind, main_rows=True, **params):
        self.name = name
        self.kind = kind
        self.main_rows = main_rows  # every tool of the build runs on it, not only the comparisons naming it
        self.params = params
        self.root = None       # the source tree, once made
        self.manifest = None   # relative path -> (size, mode, mtime_ns, sha1)
        self.dirs = None       # relative paths of the directories below the root
        self.links = None      # the sets of relative paths that are names of one file
        self.bytes = 0

    def key(self):
        text = json.dumps([self.kind, self.params, SEED, GENERATOR_VERSION], sort_keys=True)
        return f"{self.name}-{hashlib.sha1(text.encode()).hexdigest()[:12]}"

    def expected_bytes(self):
        p = self.params
        if self.kind == "tree":
            return p["files"] * (p["min_size"] + p["max_size"]) // 2
        if self.kind == "links":  # half the names are second names
            return p["files"] * (p["min_size"] + p["max_size"]) // 4
        if self.kind == "large":
            return p["count"] * p["size"]
        return p["files"] * p["max_size"] // 2


def file_attributes(rng):
    """A mode and a modification time, so that preserving them is checked."""
    r = rng.random()
    mode = 0o600 if r < 0.1 else 0o755 if r < 0.15 else 0o644
    mtime_ns = (1_500_000_000 + rng.randrange(200_000_000)) * 1_000_000_000 + rng.randrange(1_000_000_000)
    return mode, mtime_ns


def write_file(path, data, mode, mtime_ns):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        if data:
            os.write(fd, data)
        os.fchmod(fd, mode)
        os.utime(fd, ns=(mtime_ns, mtime_ns))
    finally:
        os.close(fd)


def tree_layout(rng, files, depth, min_per_dir, max_per_dir):
    """Directories (breadth first, at most `depth` levels below the root) and
    the number of files in each, summing to exactly `files`."""
    ndirs = max(1, round(files * 2 / (min_per_dir + max_per_dir)))
    lo = min(min_per_dir, files // ndirs)
    hi = max(max_per_dir, -(-files // ndirs))
    branching = 1
    while sum(branching ** k for k in range(depth + 1)) < ndirs:
        branching += 1
    dirs = [("", 0)]
    i = 0
    while len(dirs) < ndirs:
        parent, level = dirs[i]
        i += 1
        if level == depth:
            continue
        for c in range(rng.randint(branching, branching + 2)):
            if len(dirs) == ndirs:
                break
            dirs.append((os.path.join(parent, f"dir{c:02d}"), level + 1))
    counts = [rng.randint(lo, hi) for _ in dirs]
    total = sum(counts)
    while total != files:
        j = rng.randrange(len(counts))
        if total > files and counts[j] > lo:
            counts[j] -= 1
            total -= 1
        elif total < files and counts[j] < hi:
            counts[j] += 1
            total += 1
    return [d for d, _ in dirs], counts


def make_links_tree(rng, root, p):
    """A tree like "small" where half the names are second names of files
    that stand elsewhere in the tree, mostly in another directory."""
    dirs, counts = tree_layout(rng, p["files"], p["depth"], p["min_per_dir"], p["max_per_dir"])
    firsts, second_slots = [], []
    for rel, count in zip(dirs, counts):
        d = root / rel
        d.mkdir(exist_ok=True)
        for j in range((count + 1) // 2):
            mode, mtime_ns = file_attributes(rng)
            data = rng.randbytes(rng.randint(p["min_size"], p["max_size"]))
            write_file(d / f"file{j:02d}.dat", data, mode, mtime_ns)
            firsts.append(d / f"file{j:02d}.dat")
        second_slots += [d / f"link{j:02d}.dat" for j in range(count // 2)]
    rng.shuffle(firsts)
    for target, name in zip(firsts, second_slots):
        os.link(target, name)


def make_corpus(corpus, root):
    rng = random.Random(f"{SEED}-{corpus.name}-{json.dumps(corpus.params, sort_keys=True)}")
    p = corpus.params
    root.mkdir(parents=True)
    if corpus.kind == "tree":
        dirs, counts = tree_layout(rng, p["files"], p["depth"], p["min_per_dir"], p["max_per_dir"])
        for rel, count in zip(dirs, counts):
            d = root / rel
            d.mkdir(exist_ok=True)
            for j in range(count):
                mode, mtime_ns = file_attributes(rng)
                data = rng.randbytes(rng.randint(p["min_size"], p["max_size"]))
                write_file(d / f"file{j:02d}.dat", data, mode, mtime_ns)
    elif corpus.kind == "large":
        chunk = 4 * MIB
        for k in range(p["count"]):
            mode, mtime_ns = file_attributes(rng)
            path = root / f"large{k}.bin"
            with open(path, "wb") as f:
                left = p["size"]
                while left:
                    n = min(chunk, left)
                    f.write(rng.randbytes(n))
                    left -= n
            os.chmod(path, mode)
            os.utime(path, ns=(mtime_ns, mtime_ns))
    elif corpus.kind == "links":
        make_links_tree(rng, root, p)
    elif corpus.kind == "wide":
        for j in range(p["files"]):
            mode, mtime_ns = file_attributes(rng)
            size = 0 if rng.random() < 0.5 else rng.randint(1, p["max_size"])
            write_file(root / f"w{j:05d}.txt", rng.randbytes(size), mode, mtime_ns)
    else:
        raise ValueError(corpus.kind)


def ensure_corpus(corpus, tmp):
    base = tmp / "corpora"
    base.mkdir(parents=True, exist_ok=True)
    root = base / corpus.key()
    done = base / (corpus.key() + ".done")
    if not done.exists():
        if root.exists():
            shutil.rmtree(root)
        log(f"making corpus {corpus.name} in {root} ...")
        started = time.monotonic()
        make_corpus(corpus, root)
        os.sync()
        done.write_text(json.dumps({"kind": corpus.kind, "params": corpus.params, "seed": SEED}) + "\n")
        log(f"  made in {time.monotonic() - started:.1f} s")
    corpus.root = root
    corpus.manifest, corpus.dirs = read_tree(root)
    corpus.links = link_sets(root)
    second_names = {rel for names in corpus.links for rel in sorted(names)[1:]}
    corpus.bytes = sum(v[0] for rel, v in corpus.manifest.items() if rel not in second_names)


def sha1_of(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha1").hexdigest()


def read_tree(root):
    files = {}
    dirs = set()
    pending = [""]
    while pending:
        rel = pending.pop()
        with os.scandir(root / rel if rel else root) as it:
            for entry in it:
                sub = os.path.join(rel, entry.name)
                if entry.is_dir(follow_symlinks=False):
                    dirs.add(sub)
                    pending.append(sub)
                else:
                    st = entry.stat(follow_symlinks=False)
                    files[sub] = (st.st_size, stat.S_IMODE(st.st_mode), st.st_mtime_ns, sha1_of(entry.path))
    return files, dirs


def link_sets(root):
    """The names of each file that has more than one under root, as a set of
    frozensets of relative paths."""
    names = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
                names.setdefault((st.st_dev, st.st_ino), set()).add(os.path.relpath(path, root))
    return {frozenset(v) for v in names.values() if len(v) > 1}


def verify_copy(corpus, dest, check_attributes, tool, check_links=False):
    """The destination must hold the same files with the same contents (and,
    natively, the same permission bits and modification times), and nothing else."""
    if not dest.is_dir():
        raise BenchError(f"{tool}: no destination directory {dest} after the run")
    got, got_dirs = read_tree(dest)
    problems = []
    for rel in sorted(corpus.manifest.keys() - got.keys())[:5]:
        problems.append(f"missing: {rel}")
    for rel in sorted(got.keys() - corpus.manifest.keys())[:5]:
        problems.append(f"unexpected file: {rel}")
    for rel in sorted(got_dirs ^ corpus.dirs)[:5]:
        problems.append(f"directory in only one tree: {rel}")
    for rel in sorted(corpus.manifest.keys() & got.keys()):
        want, have = corpus.manifest[rel], got[rel]
        if want[0] != have[0] or want[3] != have[3]:
            problems.append(f"contents differ: {rel} (size {want[0]} -> {have[0]})")
        elif check_attributes and want[1] != have[1]:
            problems.append(f"mode differs: {rel} ({want[1]:o} -> {have[1]:o})")
        elif check_attributes and want[2] != have[2]:
            problems.append(f"modification time differs: {rel} ({want[2]} -> {have[2]})")
        if len(problems) >= 10:
            break
    if check_links and not problems:
        got_links = link_sets(dest)
        for names in sorted(sorted(n) for n in corpus.links - got_links)[:5]:
            problems.append(f"names of one file, no longer one at the destination: {', '.join(names)}")
        for names in sorted(sorted(n) for n in got_links - corpus.links)[:5]:
            problems.append(f"names of one file at the destination, not at the source: {', '.join(names)}")
    if problems:
        raise BenchError(f"{tool} made a wrong copy of corpus {corpus.name} in {dest} "
                         f"(left there for a look):\n  " + "\n  ".join(problems))


def corpora_for(tiny):
    if tiny:
        small = dict(files=300, depth=4, min_per_dir=10, max_per_dir=30, min_size=512, max_size=8192)
        return {
            "small": Corpus("small", "tree", **small),
            "large": Corpus("large", "large", count=4, size=1 * MIB),
            "wide": Corpus("wide", "wide", files=500, max_size=64),
            "links": Corpus("links", "links", main_rows=False, **small),
            "scale": [Corpus(f"scale-{n}", "tree", **dict(small, files=n)) for n in (100, 300, 1000)],
        }
    small = dict(files=20_000, depth=4, min_per_dir=10, max_per_dir=30, min_size=512, max_size=8192)
    return {
        "small": Corpus("small", "tree", **small),
        "large": Corpus("large", "large", count=4, size=256 * MIB),
        "wide": Corpus("wide", "wide", files=50_000, max_size=64),
        "links": Corpus("links", "links", main_rows=False, **small),
        "scale": [Corpus(f"scale-{n}", "tree", **dict(small, files=n)) for n in (1_000, 10_000, 100_000)],
    }
