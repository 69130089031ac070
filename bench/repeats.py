"""Repeated runs on a destination a full copy made before: the update
rows ("unchanged", "1 % changed")."""

import copy
import os
import random
import shutil
import subprocess
import time

from common import SEED, BenchError, log
from corpora import read_tree
from runners import summarise, timed_run


CHANGED_SHARE = 100  # one file in this many is touched in the "1 % changed" row


def summary_line(output):
    """The last summary line of a run, the counts of a repeated run in it."""
    lines = [line.strip() for line in output.decode(errors="replace").splitlines() if " up to date; " in line]
    return lines[-1] if lines else None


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
        want = tool.repeat_summary.format(copied=expect[0], same=expect[1])
        if summary_line(output) != want:
            raise BenchError(f"{tool.name}: expected '{want}', got:\n{output.decode(errors='replace')[-2000:]}")
    return elapsed, peak, cpu


def repeat_rounds(build, tools, source, dests, pairs, runs_dir, touched, title):
    """A warm-up round, then `pairs` rounds of every tool in turn on its own
    destination; with touched files, each round gives them a new time first."""
    log(f"{title}: warm-up, then {pairs} rounds of {', '.join(t.name for t in tools)}")
    files = sum(len(names) for _, _, names in os.walk(source))
    times = {t.name: [] for t in tools}
    rss = {t.name: [] for t in tools}
    cpu = {t.name: [] for t in tools}
    # Each round's touch lies whole seconds after the last one's, which
    # every tool sees (rsync compares whole seconds), however fast the
    # rounds follow each other.
    base = time.time_ns() // 1_000_000_000 * 1_000_000_000
    for round_number in range(pairs + 1):
        if touched:
            now = base + (round_number + 1) * 2_000_000_000
            for rel in touched:
                os.utime(source / rel, ns=(now, now))
        line = []
        for tool in tools:
            # Every tool but the first of a round finds the touched files
            # as that round's first found them: new to its own destination.
            elapsed, peak, cpu_s = update_run(build, tool, source, dests[tool.name], runs_dir,
                                              (len(touched), files - len(touched)))
            if round_number > 0:
                times[tool.name].append(elapsed)
                rss[tool.name].append(peak)
                cpu[tool.name].append(cpu_s)
                line.append(f"{tool.name} {elapsed:.3f} s")
        if round_number > 0:
            log(f"  round {round_number}/{pairs}: " + ", ".join(line))
    return summarise(times, rss, cpu, tools[0].name)


def private_trees(corpus, tools, runs_dir):
    """A private copy of the corpus (its files get new times) and a
    destination for each tool, made by a full copy outside the timing."""
    source = runs_dir / "update-source"
    shutil.rmtree(source, ignore_errors=True)
    subprocess.run(["cp", "-a", str(corpus.root), str(source)], check=True)
    dests = {t.name: runs_dir / f"update-dest-{i}" for i, t in enumerate(tools)}
    for dest in dests.values():
        shutil.rmtree(dest, ignore_errors=True)
        subprocess.run(["cp", "-a", str(source), str(dest)], check=True)
    return source, dests


def check_and_remove(tools, source, dests):
    """Every destination must end as the source (size and contents only for
    a tool that keeps no attributes); then all of them go."""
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


def measure_updates(build, corpus, pairs, runs_dir):
    """The "unchanged" and "1 % changed" rows: each tool in turn, round by
    round, checked against the source at the end."""
    tools = build.update_tools
    source, dests = private_trees(corpus, tools, runs_dir)
    touched = random.Random(SEED).sample(sorted(corpus.manifest), max(1, len(corpus.manifest) // CHANGED_SHARE))
    rows = []
    for label, changes in (("unchanged", []), ("1 % changed", touched)):
        title = f"{build.label}, {corpus.name}, {label}"
        rows.append((labelled(corpus, label), repeat_rounds(build, tools, source, dests, pairs, runs_dir, changes,
                                                            title), tools[0].name))
    check_and_remove(tools, source, dests)
    return rows


def labelled(corpus, label):
    row_corpus = copy.copy(corpus)
    row_corpus.name = f"{corpus.name}, {label}"
    return row_corpus


def removes(build, tool, runs_dir):
    """Whether a mirroring tool removes what its source lacks: a stray file
    at the destination of a one-file tree must go, and its summary say so.
    Returns None when it does, else what it did instead."""
    probe = runs_dir / "mirror-probe"
    shutil.rmtree(probe, ignore_errors=True)
    for side in ("src", "dst"):
        (probe / side).mkdir(parents=True)
        (probe / side / "f").write_bytes(b"x")
    (probe / "dst" / "stray").write_bytes(b"y")
    returncode, output, _, _, _ = timed_run(build, tool, build.argv(tool, probe / "src", probe / "dst"), runs_dir)
    stray_left = (probe / "dst" / "stray").exists()
    shutil.rmtree(probe)
    line = summary_line(output) or output.decode(errors="replace").strip()[-200:]
    if returncode == 0 and not stray_left and "1 removed; " in line:
        return None
    return f"exit code {returncode}, the stray file {'kept' if stray_left else 'removed'}, output: {line!r}"


def measure_mirror(build, corpus, comparison, pairs, runs_dir):
    """Rows of repeated runs on an unchanged tree for a comparison of
    mirroring tools. A tool the build cannot run yet (a switch the exe does
    not take) is left out with a note, once its probe shows it removes
    nothing; any other tool that fails the probe ends the benchmark."""
    tools = []
    for tool in comparison.tools:
        failure = removes(build, tool, runs_dir) if tool.mirrors else None
        if failure and not tool.may_lack:
            raise BenchError(f"{tool.name} does not mirror: {failure}")
        if failure:
            note = f"\"{tool.name}\" was left out of the \"{comparison.label}\" rows: it does not mirror yet ({failure})."
            log(f"skipping {tool.name}: {note}")
            build.notes.append(note)
            continue
        tools.append(tool)
    if len(tools) < 2:
        return []
    source, dests = private_trees(corpus, tools, runs_dir)
    title = f"{build.label}, {corpus.name}, {comparison.label}"
    rows = repeat_rounds(build, tools, source, dests, pairs, runs_dir, [], title)
    check_and_remove(tools, source, dests)
    return [(labelled(corpus, comparison.label), rows, tools[0].name)]
