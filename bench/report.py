"""The report: Markdown tables of the rows, with the command, machine,
load and tool versions they were measured with."""

import datetime
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

from common import MIB


def machine_line(tmp):
    model = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", str(tmp)], capture_output=True, text=True).stdout
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, "
            f"corpora and copies on {fs.strip() or '?'}")


def corpus_label(corpus):
    if corpus.links:
        files = len(corpus.manifest) - sum(len(names) - 1 for names in corpus.links)
        return f"{corpus.name} ({len(corpus.manifest):,} names of {files:,} files, {corpus.bytes / MIB:,.1f} MiB)"
    return f"{corpus.name} ({len(corpus.manifest):,} files, {corpus.bytes / MIB:,.1f} MiB)"


def main_table(results, pairs_of):
    lines = [
        "| build | corpus | rounds | tool | median wall s | min–max s | ratio to reference | median CPU s "
        "| peak RSS MiB |",
        "|---|---|---:|---|---:|---:|---:|---:|---:|",
    ]
    for build, corpus, rows, reference in results:
        for name, r in rows.items():
            ratio = "1.00 (reference)" if name == reference else f"{r['ratio']:.2f}"
            lines.append(f"| {build.label} | {corpus_label(corpus)} | {pairs_of(corpus)} | {name} | "
                         f"{r['median']:.3f} | {r['min']:.3f}–{r['max']:.3f} | {ratio} | {r['cpu']:.2f} | "
                         f"{r['rss'] / MIB:.1f} |")
    return lines


def scale_table(build, series, pairs_of):
    lines = [
        "| build | files | rounds | tool | median wall s | µs per file | per file vs smallest | ratio to reference "
        "| peak RSS MiB | RSS growth per added file, bytes | mean source path, bytes |",
        "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    first = {}
    previous = {}
    for corpus, rows, _ in series:
        n = len(corpus.manifest)
        path_bytes = statistics.mean(len(os.fsencode(os.path.join(corpus.root, rel))) for rel in corpus.manifest)
        for name, r in rows.items():
            per_file = r["median"] / n
            first.setdefault(name, per_file)
            growth = "–"
            if name in previous:
                prev_n, prev_rss = previous[name]
                growth = f"{(r['rss'] - prev_rss) / (n - prev_n):.0f}"
            previous[name] = (n, r["rss"])
            ratio = "1.00 (reference)" if name == build.reference.name else f"{r['ratio']:.2f}"
            lines.append(f"| {build.label} | {n:,} | {pairs_of(corpus)} | {name} | {r['median']:.3f} | "
                         f"{per_file * 1e6:.1f} | {per_file / first[name]:.2f} | {ratio} | {r['rss'] / MIB:.1f} | "
                         f"{growth} | {path_bytes:.0f} |")
    return lines


def report(args, builds, results, scale_results, tmp, began, load_at_start, pairs_of):
    versions = [v for b in builds for v in b.versions()]
    out = [
        f"Measured {datetime.date.today().isoformat()}{' (tiny corpora: the numbers mean nothing)' if args.tiny else ''}.",
        "",
        f"Command: `bench/run {' '.join(sys.argv[1:])}`.",
        f"Machine: {machine_line(tmp)}.",
        f"Load average (1 min): {load_at_start:.2f} at the start, {os.getloadavg()[0]:.2f} at the end; "
        f"the run took {(time.monotonic() - began) / 60:.0f} min.",
        f"Tools: {'; '.join(versions)}.",
        "",
    ]
    if results:
        out += main_table(results, pairs_of)
        out += [
            "",
            "Wall time of the whole process (for Wine, start-up included) after one warm-up run per tool, "
            "tools taking turns, `sync` before every run; the ratio is the median of the per-round ratios to "
            "the reference. Every run copied into a fresh destination that was then checked against the "
            "source (file set, sizes, SHA-1 of the contents; natively also permission bits and modification "
            "times) and removed outside the timing.",
            "",
            "Peak RSS: the largest maximum resident set size among the tool's processes, from GNU time "
            "(for rsync, the largest of its processes; under Wine, the process running the exe, Wine's "
            "loader included, the shared wineserver not counted). About 1 MiB is the floor of the "
            "measurement: a child starts from the size of the measuring process.",
            "",
            "CPU time: user and system time of the tool's processes that GNU time waited for, the median "
            "over the rounds (under Wine, the wineserver not counted).",
        ]
    for build in builds:
        for note in build.notes:
            out += ["", note]
    for build, series in scale_results:
        out += ["", f"Scale series, {build.label} (same kind of tree as \"small\"):", ""]
        out += scale_table(build, series, pairs_of)
    if scale_results:
        out += [
            "",
            "RSS growth per added file: the change in peak RSS from the row above, divided by the files added; "
            "compare with the mean source path length.",
        ]
    print("\n".join(out))
