"""The builds under test and the tools each is measured against: how
to call them, what they keep, and the notes that explain the rows."""

import os
import subprocess

from common import REPO, WINE_RUN, windows_path
from runners import NoSession, Wine


class Tool:
    """One program in the comparison: how to call it, what it keeps, and what
    its environment adds to the build's."""

    def __init__(self, name, command, summary=False, attributes=True, env=None, in_scale=False, fresh=False,
                 links=False, repeat_summary=None, mirrors=False, may_lack=False):
        self.name = name
        self.links = links            # keeps hard links within the tree, so the copy is checked for them
        self.fresh = fresh            # in the update rows: copies into a fresh destination each run
        self.command = command        # (source, dest) -> argv
        self.summary = summary        # prints "N files copied; M errors."
        # Its summary after a repeated run, of the counts copied and same.
        self.repeat_summary = repeat_summary or "{copied} files copied; {same} up to date; 0 errors."
        self.mirrors = mirrors        # removes what the source lacks; probed before its rows
        self.may_lack = may_lack      # left out with a note, not an error, where it does not mirror yet
        self.attributes = attributes  # keeps permission bits and modification times
        self.env = env or {}          # a value of None removes the variable
        self.in_scale = in_scale      # also run in the scale series


class Comparison:
    """Rows of their own on the corpora named: a reference and the tools
    measured against it (the archive switch against `cp -a`, say)."""

    def __init__(self, kind, label, corpora, reference, tools, unchanged=False):
        self.kind = kind              # as in --rows
        self.unchanged = unchanged    # repeated runs on a destination a full copy made, not fresh copies
        self.label = label            # added to the corpus name in the tables
        self.corpora = corpora
        self.reference = reference
        self.tools = [reference, *tools]


class Build:
    """One build under test: the exe, the reference it is measured against,
    the other tools, and the conditions every run of it gets (an environment,
    a command put in front, such as pinning to one processor)."""

    def __init__(self, name, label, programs, reference, tools, wrapper=(), env=None,
                 skip=None, session=None, versions=(), notes=(), update_tools=(), comparisons=()):
        self.name = name              # as in --builds
        self.label = label            # as in the tables
        self.programs = programs      # the files of ours it runs, which must exist
        self.reference = reference
        self.tools = [reference, *tools]
        self.update_tools = list(update_tools)  # the first is the update rows' reference
        self.comparisons = list(comparisons)
        self.wrapper = list(wrapper)
        self.env = env or {}
        self.skip = skip or {}        # corpus name -> why it is left out
        self.session = session        # started before the first run, stopped after the last
        self.versions = versions
        self.notes = notes

    def environment(self, tool):
        env = dict(os.environ)
        for name, value in {**self.env, **tool.env}.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def argv(self, tool, source, dest):
        return [*self.wrapper, *tool.command(source, dest)]


def first_line(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True).stdout
        return " ".join(out.splitlines()[0].split()) if out else "?"
    except OSError:
        return "?"


def source_version(exe, default):
    """What a tool of ours is: this tree's commit when it is the tree's own build."""
    if exe != default:
        return "given on the command line"
    try:
        git = subprocess.run(["git", "-C", str(REPO), "describe", "--always", "--dirty=+changes", "--abbrev=10"],
                             capture_output=True, text=True)
    except OSError:  # no git on this machine
        return "built from this tree"
    return f"built from commit {git.stdout.strip()}" if git.returncode == 0 else "built from this tree"


# The summaries of a mirror and of a dry run repeated on an unchanged tree.
MIRRORED = "{copied} files copied; {same} up to date; 0 removed; 0 errors."
LISTED = "{copied} files to copy; {same} up to date; 0 errors."


def native_build(exe, default_exe, ways_exe=None):
    workers = min(os.sysconf("SC_NPROCESSORS_ONLN"), 8)

    def zarncopy(source, dest):
        return [str(exe), str(source), str(dest) + "/", "-S"]

    def zarncopy_ways(source, dest):
        return [str(ways_exe), str(source), str(dest) + "/", "-S"]

    def cp_a(source, dest):
        return ["cp", "-a", str(source), str(dest)]

    def rsync_a(source, dest):
        return ["rsync", "-aHAX", str(source) + "/", str(dest) + "/"]

    update = Tool("zarncopy -u", lambda s, d: [*zarncopy(s, d), "-u"], summary=True)
    mirror = Tool("zarncopy -u --delete", lambda s, d: [*zarncopy(s, d), "-u", "--delete"], summary=True,
                  repeat_summary=MIRRORED, mirrors=True)
    dry_run = Tool("zarncopy -n -u", lambda s, d: [*zarncopy(s, d), "-n", "-u"], summary=True,
                   repeat_summary=LISTED)
    rsync_delete = Tool("rsync -rt --delete", lambda s, d: ["rsync", "-r", "-t", "--delete", str(s) + "/", str(d) + "/"])

    ways = []
    if ways_exe:
        for way in ("own", "temporary", "nameless"):
            ways.append(Tool(f"ways: {way}", zarncopy_ways, summary=True, env={"ZARNCOPY_BENCH_WAY": way}))
            ways.append(Tool(f"ways: {way} JOBS=1", zarncopy_ways, summary=True,
                             env={"ZARNCOPY_BENCH_WAY": way, "ZARNCOPY_JOBS": "1"}))

    return Build(
        "native", "native", [exe] + ([ways_exe] if ways_exe else []),
        reference=Tool("cp --preserve", lambda s, d: ["cp", "-r", "--preserve=mode,timestamps", str(s), str(d)],
                       in_scale=True),
        tools=[
            Tool("zarncopy", zarncopy, summary=True, in_scale=True),
            Tool("zarncopy JOBS=1", zarncopy, summary=True, env={"ZARNCOPY_JOBS": "1"}, in_scale=True),
            Tool("cp -r", lambda s, d: ["cp", "-r", str(s), str(d)], attributes=False),
            Tool("rsync", lambda s, d: ["rsync", "-r", "-p", "-t", str(s) + "/", str(d) + "/"]),
            *ways,
        ],
        update_tools=[
            Tool("cp -ru", lambda s, d: ["cp", "-ru", "--preserve=mode,timestamps", str(s) + "/.", str(d)]),
            update,
            Tool("rsync -rt", lambda s, d: ["rsync", "-r", "-t", str(s) + "/", str(d) + "/"]),
        ],
        comparisons=[
            Comparison("archive", "-a", ("small", "links"), Tool("cp -a", cp_a, links=True), [
                Tool("zarncopy -a", lambda s, d: [*zarncopy(s, d), "-a"], summary=True, links=True),
                Tool("zarncopy -a JOBS=1", lambda s, d: [*zarncopy(s, d), "-a"], summary=True, links=True,
                     env={"ZARNCOPY_JOBS": "1"}),
                Tool("rsync -aHAX", rsync_a, links=True),
            ]),
            Comparison("sync", "--sync", ("small", "large"), Tool("zarncopy", zarncopy, summary=True), [
                Tool("zarncopy --sync", lambda s, d: [*zarncopy(s, d), "--sync"], summary=True),
            ]),
            Comparison("mirror", "unchanged, --delete", ("small",), rsync_delete, [mirror], unchanged=True),
            Comparison("mirror", "unchanged, --delete and -n", ("small",), update, [mirror, dry_run],
                       unchanged=True),
        ],
        # zarncopy by default picks its own number of workers, whatever the caller's environment says.
        env={"ZARNCOPY_JOBS": None},
        session=NoSession(),
        versions=lambda: [first_line(["cp", "--version"]), first_line(["rsync", "--version"]),
                          f"zarncopy {source_version(exe, default_exe)}"],
        notes=[
            f"\"cp --preserve\" is `cp -r --preserve=mode,timestamps` (the reference), \"cp -r\" plain "
            f"`cp -r` (keeps no modification times), \"rsync\" `rsync -r -p -t`. \"zarncopy\" runs with "
            f"its default number of workers (one per processor online, at most 8: {workers} here), "
            f"\"zarncopy JOBS=1\" with `ZARNCOPY_JOBS=1`, the sequential copy pass.",
            "\"-a\" rows: the archive switches against `cp -a` (the reference there): zarncopy `-S -a`, "
            "`rsync -aHAX`; their copies are also checked for the source's hard links, name by name. "
            "\"links\" is a tree like \"small\" where half the names are second names (hard links) of files "
            "elsewhere in it, mostly in another directory; only the \"-a\" rows run on it. \"--sync\" rows: "
            "zarncopy with `--sync` against the same run without it (the reference there); its `syncfs` "
            "waits for whatever else is being written to the same file system as well.",
            "\"unchanged, --delete\" rows: zarncopy `-S -u --delete` against `rsync -rt --delete` (the "
            "reference there) on a destination equal to the source; \"unchanged, --delete and -n\" rows: "
            "the same mirror run and the dry run `-S -n -u` against `-S -u` (the reference there).",
            *(["\"ways: own\", \"ways: temporary\" and \"ways: nameless\" are the --ways-exe build making each "
               "new file up to 1 MiB under its own name (the default), under a temporary name renamed where the "
               "name is free, or without a name and linked (files over 1 MiB are made without a name by all three)."]
              if ways_exe else []),
        ])


def wine_build(exe, floor_exe, default_exe, default_floor, prefix, tmp):
    wine = Wine(prefix, tmp, floor_exe)

    def zarncopy(*switches):
        return lambda s, d: [str(exe), windows_path(s), windows_path(d) + "\\", "/S", *switches]

    full_copy = Tool("zarncopy.exe, full copy", zarncopy(), summary=True, attributes=False, fresh=True)
    update = Tool("zarncopy.exe /U", zarncopy("/U"), summary=True, attributes=False)
    return Build(
        "wine", "Windows under Wine", [exe, floor_exe],
        reference=Tool("floorcopy.exe", lambda s, d: [str(floor_exe), windows_path(s), windows_path(d) + "\\"],
                       summary=True, attributes=False),
        tools=[Tool("zarncopy.exe", lambda s, d: [str(exe), windows_path(s), windows_path(d) + "\\", "/S"],
                    summary=True, attributes=False)],
        update_tools=[full_copy, update],
        comparisons=[
            Comparison("mirror", "unchanged, /M and /L", ("small",), full_copy, [
                update,
                Tool("zarncopy.exe /U /M", zarncopy("/U", "/M"), summary=True, attributes=False,
                     repeat_summary=MIRRORED, mirrors=True, may_lack=True),
                Tool("zarncopy.exe /L /U", zarncopy("/L", "/U"), summary=True, attributes=False,
                     repeat_summary=LISTED),
            ], unchanged=True),
        ],
        wrapper=["taskset", "-c", "0", str(WINE_RUN)],
        env=wine.env,
        skip={"wide": "Wine scans the whole destination directory for every file it creates",
              "links": "the Windows build keeps no hard links",
              "scale": "left out unless --scale-wine"},
        session=wine,
        versions=lambda: [first_line(["wine", "--version"]), f"zarncopy.exe {source_version(exe, default_exe)}",
                          f"floorcopy.exe {source_version(floor_exe, default_floor)}"],
        notes=[
            "Wine runs are pinned to processor 0 (`taskset -c 0`), wineserver too. \"wide\" is left out "
            "for the Windows build: Wine scans the whole destination directory for every file it creates "
            "(its lookup ignores case), so the cost there is Wine's, not the program's.",
            "\"unchanged, /M and /L\" rows: the exe with `/S /U`, `/S /U /M` (mirror) and `/S /L /U` (dry run) "
            "on a destination equal to the source, against its own full copy into a fresh destination "
            "(the reference there).",
        ])
