"""Timed runs: one run of a tool under GNU time, the rounds that take
turns, their medians, and the Wine session the Windows runs share."""

import os
import re
import shutil
import statistics
import subprocess
import time

from common import MIB, TIME, WINE_RUN, BenchError, log, windows_path
from corpora import verify_copy


SUMMARY = re.compile(rb"(\d+) files copied; (\d+) errors\.")


def timed_run(build, tool, argv, runs_dir):
    """Runs argv under GNU time: its exit code and output, the wall time,
    the peak RSS in bytes and the CPU time (user and system) in seconds."""
    out_path = runs_dir / "output.txt"
    time_path = runs_dir / "time.txt"
    # GNU time reports the peak RSS and the CPU time of the child and of every
    # descendant it waited for. Python cannot measure its own child: a child
    # spawned from it starts its peak from Python's memory, which exec does
    # not reset.
    timed = [TIME, "-f", "%M %U %S", "-o", str(time_path), "--", *argv]
    with open(out_path, "wb") as out:
        started = time.perf_counter()
        returncode = subprocess.call(timed, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=build.environment(tool))
        elapsed = time.perf_counter() - started
    peak_kib, user, system = time_path.read_text().splitlines()[-1].split()
    return returncode, out_path.read_bytes(), elapsed, int(peak_kib) * 1024, float(user) + float(system)


def run_once(build, tool, corpus, runs_dir):
    dest = runs_dir / "dest"
    if dest.exists():
        shutil.rmtree(dest)
    argv = build.argv(tool, corpus.root, dest)
    os.sync()  # earlier runs' writes (and the last destination's removal) go out now, not during this one
    returncode, output, elapsed, peak, cpu = timed_run(build, tool, argv, runs_dir)
    if returncode != 0:
        raise BenchError(f"{tool.name} on corpus {corpus.name} ended with {returncode}:\n"
                         f"  {' '.join(map(str, argv))}\n{output.decode(errors='replace')[-2000:]}")
    if tool.summary:
        found = SUMMARY.findall(output)
        want = (str(len(corpus.manifest)).encode(), b"0")
        if not found or found[-1] != want:
            raise BenchError(f"{tool.name} on corpus {corpus.name}: expected "
                             f"'{len(corpus.manifest)} files copied; 0 errors.', got:\n"
                             f"{output.decode(errors='replace')[-2000:]}")
    verify_copy(corpus, dest, tool.attributes, tool.name, tool.links)
    shutil.rmtree(dest)
    return elapsed, peak, cpu


def measure(build, corpus, tools, pairs, runs_dir):
    """Warm-up, then `pairs` rounds of every tool in turn."""
    log(f"{build.label}, {corpus.name}: {len(corpus.manifest)} files, {corpus.bytes / MIB:.1f} MiB; "
        f"warm-up, then {pairs} rounds of {', '.join(t.name for t in tools)}")
    for tool in tools:
        run_once(build, tool, corpus, runs_dir)
    times = {t.name: [] for t in tools}
    rss = {t.name: [] for t in tools}
    cpu = {t.name: [] for t in tools}
    for i in range(pairs):
        line = []
        for tool in tools:
            elapsed, peak, cpu_s = run_once(build, tool, corpus, runs_dir)
            times[tool.name].append(elapsed)
            rss[tool.name].append(peak)
            cpu[tool.name].append(cpu_s)
            line.append(f"{tool.name} {elapsed:.3f} s")
        log(f"  round {i + 1}/{pairs}: " + ", ".join(line))
    return times, rss, cpu


def summarise(times, rss, cpu, reference):
    rows = {}
    for name, ts in times.items():
        ratios = [t / r for t, r in zip(ts, times[reference])]
        rows[name] = {
            "median": statistics.median(ts),
            "min": min(ts),
            "max": max(ts),
            "ratio": statistics.median(ratios),
            "rss": max(rss[name]),
            "cpu": statistics.median(cpu[name]),
        }
    return rows


class Wine:
    """A persistent wineserver of the benchmark's own prefix, pinned to
    processor 0 like every program run in it, so that no run pays for
    starting the server and others' Wine work does not share it."""

    def __init__(self, prefix, tmp, floor_exe):
        self.env = {"WINEPREFIX": str(prefix)}
        self.prefix = prefix
        self.tmp = tmp
        self.floor_exe = floor_exe
        self.started = False

    def run(self, argv, **kwargs):
        return subprocess.run(argv, env=dict(os.environ, **self.env), **kwargs)

    def __enter__(self):
        self.prefix.parent.mkdir(parents=True, exist_ok=True)
        probe = self.tmp / "wine-probe"
        shutil.rmtree(probe, ignore_errors=True)
        (probe / "src").mkdir(parents=True)
        (probe / "src" / "f").write_bytes(b"x")
        argv = ["taskset", "-c", "0", WINE_RUN, self.floor_exe, windows_path(probe / "src"),
                windows_path(probe / "dst") + "\\"]
        if not (self.prefix / "system.reg").exists():
            log(f"making the Wine prefix {self.prefix} ...")
            self.run(argv, check=True, stdout=subprocess.DEVNULL)
        # Wait for this prefix's server, left from making it or from earlier
        # work in it, to end; servers of other prefixes are none of ours.
        try:
            self.run(["wineserver", "-w"], timeout=120)
        except subprocess.TimeoutExpired:
            raise BenchError(f"the wineserver of {self.prefix} is still busy after 2 min; "
                             "is something else running in that prefix?")
        self.run(["taskset", "-c", "0", "wineserver", "-p"], check=True)
        self.started = True
        shutil.rmtree(probe / "dst", ignore_errors=True)
        self.run(argv, check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(probe)
        return self

    def __exit__(self, *exc):
        if self.started:
            self.run(["wineserver", "-k"])
            self.started = False


class NoSession:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
