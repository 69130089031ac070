"""Repeated runs on a destination a full copy made before: the update
rows ("unchanged", "1 % changed")."""

import copy
import os
import random
import re
import shutil
import subprocess
import time

from common import SEED, BenchError, log
from corpora import read_tree
from runners import summarise, timed_run


UPDATE_SUMMARY = re.compile(rb"(\d+) files copied; (\d+) up to date; (\d+) errors\.")
CHANGED_SHARE = 100  # one file in this many is touched in the "1 % changed" row


def update_run(build, tool, source, dest, runs_dir, expect):
    """One timed run of an update tool from source into dest (made afresh
    first for a tool that copies into a fresh destination); expect is
    (copied, up to date) for zarncopy's summary."""
    if tool.fresh and dest.exists():
        shutil.rmtree(dest)
    argv = build.argv(tool, source, dest)
    os.sync()
    returncode, output, elapsed, peak, cpu = timed_run(build, tool, argv, runs_dir)
    if returncode != 0:
        raise BenchError(f"{tool.name} ended with {returncode}:\n  {' '.join(map(str, argv))}\n"
                         f"{output.decode(errors='replace')[-2000:]}")
    if tool.summary and not tool.fresh:
        found = UPDATE_SUMMARY.findall(output)
        want = tuple(str(n).encode() for n in expect) + (b"0",)
        if not found or found[-1] != want:
            raise BenchError(f"{tool.name}: expected '{expect[0]} files copied; {expect[1]} up to date; 0 errors.', "
                             f"got:\n{output.decode(errors='replace')[-2000:]}")
    return elapsed, peak, cpu


def measure_updates(build, corpus, pairs, runs_dir):
    """The "unchanged" and "1 % changed" rows: each tool in turn, round by
    round, on a private copy of the corpus (its files get new times) and a
    destination of its own, made by a full copy outside the timing and
    checked against the source at the end."""
    source = runs_dir / "update-source"
    shutil.rmtree(source, ignore_errors=True)
    subprocess.run(["cp", "-a", str(corpus.root), str(source)], check=True)
    tools = build.update_tools
    dests = {t.name: runs_dir / f"update-dest-{i}" for i, t in enumerate(tools)}
    for dest in dests.values():
        shutil.rmtree(dest, ignore_errors=True)
        subprocess.run(["cp", "-a", str(source), str(dest)], check=True)
    files = sorted(corpus.manifest)
    touched = random.Random(SEED).sample(files, max(1, len(files) // CHANGED_SHARE))
    rows = []
    for label, changes in (("unchanged", 0), ("1 % changed", len(touched))):
        log(f"{build.label}, {corpus.name}, {label}: warm-up, then {pairs} rounds of "
            f"{', '.join(t.name for t in tools)}")
        times = {t.name: [] for t in tools}
        rss = {t.name: [] for t in tools}
        cpu = {t.name: [] for t in tools}
        # Each round's touch lies whole seconds after the last one's, which
        # every tool sees (rsync compares whole seconds), however fast the
        # rounds follow each other.
        base = time.time_ns() // 1_000_000_000 * 1_000_000_000
        for round_number in range(pairs + 1):
            if changes:
                now = base + (round_number + 1) * 2_000_000_000
                for rel in touched:
                    os.utime(source / rel, ns=(now, now))
            line = []
            for i, tool in enumerate(tools):
                # Every tool but the first of a round finds the touched files
                # as that round's first found them: new to its own destination.
                elapsed, peak, cpu_s = update_run(build, tool, source, dests[tool.name], runs_dir,
                                                  (changes, len(files) - changes))
                if round_number > 0:
                    times[tool.name].append(elapsed)
                    rss[tool.name].append(peak)
                    cpu[tool.name].append(cpu_s)
                    line.append(f"{tool.name} {elapsed:.3f} s")
            if round_number > 0:
                log(f"  round {round_number}/{pairs}: " + ", ".join(line))
        row_corpus = copy.copy(corpus)
        row_corpus.name = f"{corpus.name}, {label}"
        rows.append((row_corpus, summarise(times, rss, cpu, tools[0].name), tools[0].name))
    want, _ = read_tree(source)
    for tool in tools:
        got, _ = read_tree(dests[tool.name])
        if not tool.attributes:  # size and contents only
            got = {k: (v[0], v[3]) for k, v in got.items()}
        if got != (want if tool.attributes else {k: (v[0], v[3]) for k, v in want.items()}):
            wrong = sorted(k for k in want.keys() | got.keys() if want.get(k) != got.get(k))[:5]
            raise BenchError(f"{tool.name} left its destination {dests[tool.name]} unlike the source: {wrong}")
    for path in [source, *dests.values()]:
        shutil.rmtree(path, ignore_errors=True)
    return rows
