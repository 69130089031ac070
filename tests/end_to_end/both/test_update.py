"""The update switch on both builds: a destination file of the same size and
modification time as its source (at the coarser time resolution of the two
file systems) is left as it stands and counted as up to date; every other
file gets exactly what a run without the switch gives it (the same reports,
the same destination tree), so each case runs twice, with and without.
"""

import os
import subprocess
import unittest
from collections import namedtuple

from harness import POSIX, WINDOWS, FixtureCase, parse_output, snapshot, target, times_of, up_to_date_count
from test_hostile_trees import mount_exfat

TARGET = target()

SECOND = 10**9
# Whole seconds in nanoseconds, in the past, so that no time of the run can
# pass for it.
T = 1_600_000_000 * SECOND
# 2500-01-01 UTC, past the 2^63 ns from 1970 that end in 2262.
YEAR_2500 = 16_725_225_600 * SECOND
YEAR_2300 = 10_413_792_000 * SECOND

# label; source: {path below src: (bytes, time)}; destination: {path below
# dst: (bytes, time), None for a directory, ("link", text)}; current: the
# destination files that stay as they stand; only, why: the one build the
# row exists on, and why not on the other.
Row = namedtuple("Row", "label source destination current only why", defaults=((), None, ""))
# A fixture, its run, and its destination's entries and directory times before the run.
Run = namedtuple("Run", "fixture result before times")
# The dry run's switch; anywhere among the arguments here.
DRY = "-n" if TARGET.name == POSIX else TARGET.switch("L")

ROWS = [
    Row("a new file", {"new.txt": (b"new", T)}, {}),
    Row("same size and time: left alone, contents not read", {"same.txt": (b"abc", T)},
        {"same.txt": (b"xyz", T)}, current=("same.txt",)),
    Row("same size, another time", {"f.txt": (b"abc", T)}, {"f.txt": (b"abc", T + SECOND)}),
    Row("same size, a time a microsecond off", {"f.txt": (b"abc", T + 1000)}, {"f.txt": (b"abc", T)}),
    Row("another size, same time", {"f.txt": (b"abcd", T)}, {"f.txt": (b"abc", T)}),
    Row("a directory where the file belongs", {"f.txt": (b"abc", T)}, {"f.txt/": None, "f.txt/in": (b"i", T)}),
    Row("a link where the file belongs, to a file of the same size and time", {"f.txt": (b"abc", T)},
        {"f.txt": ("link", "../other.txt")}, only=POSIX,
        why="Wine shows a file through a link to it as that file, with no sign of the link"),
    Row("in a subdirectory, beside a new file", {"sub/same.txt": (b"abc", T), "sub/new.txt": (b"n", T)},
        {"sub/same.txt": (b"abc", T)}, current=("sub/same.txt",)),
    # Each directory's entries are read once for all its files: every file
    # is still answered by its own entry, whatever stands beside it, and the
    # subdirectory among them (wherever the listing puts it, the pass may
    # leave the directory for it and come back) by its own entries.
    Row("one directory holding every kind at once, a subdirectory in between",
        {"mix/a-same.txt": (b"abc", T), "mix/b-later.txt": (b"abc", T + SECOND), "mix/c-longer.txt": (b"abcd", T),
         "mix/d-new.txt": (b"d", T), "mix/e-dir.txt": (b"abc", T), "mix/f-link.txt": (b"abc", T),
         "mix/m/same.txt": (b"abc", T + 2 * SECOND), "mix/m/later.txt": (b"abc", T),
         "mix/z-same.txt": (b"xy", T + 3 * SECOND)},
        {"mix/a-same.txt": (b"xyz", T), "mix/b-later.txt": (b"abc", T), "mix/c-longer.txt": (b"abc", T),
         "mix/e-dir.txt/": None, "mix/e-dir.txt/in": (b"i", T), "mix/f-link.txt": ("link", "m"),
         "mix/m/same.txt": (b"xyz", T + 2 * SECOND), "mix/m/later.txt": (b"abc", T + SECOND),
         "mix/z-same.txt": (b"zz", T + 3 * SECOND)},
        current=("mix/a-same.txt", "mix/m/same.txt", "mix/z-same.txt")),
    # Each file is answered by the entry of its own name, never by another
    # name that folds alike (twins in letter case, which Wine keeps apart on
    # a unix file system) nor by one that an ANSI listing would map to it (a
    # look-alike): each twin here has the other's size and time.
    # Both ways round, so that whichever twin a listing gives first, one
    # directory holds it as the other's.
    Row("twins in letter case at the destination, the other one of the source's time",
        {"a/twin.txt": (b"new", T + SECOND), "b/TWIN.txt": (b"new", T + SECOND)},
        {"a/twin.txt": (b"old", T), "a/TWIN.txt": (b"new", T + SECOND),
         "b/TWIN.txt": (b"old", T), "b/twin.txt": (b"new", T + SECOND)}),
    Row("a look-alike of the name, of its size and time", {"a.txt": (b"new", T + SECOND)},
        {"\u0101.txt": (b"new", T + SECOND)}),
]


def put(root, path, value):
    """Makes path (relative to root) as a table gives it."""
    where = root / path.rstrip("/")
    where.parent.mkdir(parents=True, exist_ok=True)
    if value is None:
        where.mkdir(exist_ok=True)
    elif value[0] == "link":
        os.symlink(value[1], where)
        # Its own time, so that two fixtures made alike do not differ by it.
        os.utime(where, ns=(T, T), follow_symlinks=False)
    else:
        where.write_bytes(value[0])
        os.utime(where, ns=(value[1], value[1]))


def directory_times(root):
    """The modification time of every directory at and below root."""
    times = {}
    for directory, _, _ in os.walk(root):
        times[directory] = os.stat(directory).st_mtime_ns
    return times


class UpdateTest(FixtureCase):
    def fixture_for(self, source, destination, where=None):
        fixture = self.new_fixture()
        if where is not None:
            where(fixture)
        for path, value in source.items():
            put(fixture.root / "src", path, value)
        put(fixture.root, "other.txt", (b"abc", T))
        (fixture.root / "dst").mkdir(exist_ok=True)
        for path, value in destination.items():
            put(fixture.root / "dst", path, value)
        return fixture

    def both_runs(self, source, destination, switches, where=None):
        """The run with the update switch and the run without it, each on a
        fixture of its own made alike: a Run for each."""
        runs = []
        for update in (True, False):
            fixture = self.fixture_for(source, destination, where)
            before = snapshot(fixture.root / "dst", entries=True)
            times = directory_times(fixture.root / "dst")
            args = ["src", TARGET.path("dst/")] + [TARGET.switch(s) for s in switches + ("U",) * update]
            runs.append(Run(fixture, fixture.zarn(*args), before, times))
        return runs

    def assertAsWithout(self, with_switch, without, current, folds=False):
        """The run with the switch did what the run without it did, except
        that it left the current files alone, unchanged to the inode and the
        time, and counted them. Where the destination folds letter case
        (folds), a name may keep the other run's spelling."""
        result, plain = with_switch.result, without.result
        self.assertEqual(result.returncode, plain.returncode, (result, plain))
        self.assertEqual(result.stderr, plain.stderr)
        reports, copied, errors = parse_output(result.stdout, result.stderr)
        plain_reports, plain_copied, plain_errors = parse_output(plain.stdout, plain.stderr)
        self.assertEqual([r.block for r in reports], [r.block for r in plain_reports])
        self.assertEqual((copied, up_to_date_count(result.stdout), errors),
                         (plain_copied - len(current), len(current), plain_errors), result)
        self.assertIsNone(up_to_date_count(plain.stdout), "without the switch the summary is as ever")
        after = snapshot(with_switch.fixture.root / "dst", entries=True)
        plain_after = snapshot(without.fixture.root / "dst", entries=True)
        for path in current:
            self.assertEqual(after[path], with_switch.before[path], path)
        # The rest alike in kind, contents and time.
        def alike(tree):
            spelt = (lambda path: path.upper()) if folds else (lambda path: path)
            kept = {spelt(path) for path in current}
            return {spelt(path): (e.kind, e.digest, e.mtime) for path, e in tree.items() if spelt(path) not in kept}
        self.assertEqual(alike(after), alike(plain_after))

    def dry_run(self, fixture, switches):
        """A dry run on fixture with switches, which changes nothing under
        it, not even a time: the destinations it lists (below dst, "/"
        between names) and its summary line."""
        # Every directory of an old time, so that a name made and removed
        # shows even where the file system keeps whole seconds.
        for directory, _, _ in os.walk(fixture.root):
            os.utime(directory, ns=(T, T))
        before = times_of(fixture.root)
        args = ["src", TARGET.path("dst/"), DRY] + [TARGET.switch(s) for s in switches]
        result = fixture.zarn(*args)
        self.assertEqual(times_of(fixture.root), before, "a dry run changes nothing")
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        lines = result.stdout.split(TARGET.eol)
        self.assertEqual(lines[-1], b"", result)
        prefix = TARGET.path("dst/").encode()
        listed = []
        for line in lines[:-2]:
            self.assertTrue(line.startswith(b"would copy "), result)
            destination = line.split(b" -> ")[-1].strip(b"'")
            self.assertTrue(destination.startswith(prefix), result)
            listed.append(destination[len(prefix):].decode().replace(TARGET.delimiter, "/"))
        return listed, lines[-2] + TARGET.eol

    def test_case_table(self):
        for row in ROWS:
            with self.subTest(row.label):
                if row.only and row.only != TARGET.name:
                    self.assertTrue(row.why, "a row for one build says why not on the other")
                    self.skipTest("the %s build only: %s" % (row.only, row.why))
                with_switch, without = self.both_runs(row.source, row.destination, ("S", "C"))
                self.assertAsWithout(with_switch, without, row.current)
                # The dry run lists what the run with the switch copied or
                # failed to copy, and finds the same files up to date.
                reports, _, _ = parse_output(with_switch.result.stdout, with_switch.result.stderr)
                listed, summary = self.dry_run(self.fixture_for(row.source, row.destination), ("S", "C", "U"))
                expected = sorted(set(row.source) - set(row.current))
                self.assertEqual(sorted(listed), expected, reports)
                self.assertEqual(summary, TARGET.dry_summary(len(expected), 0, up_to_date=len(row.current)))
                if len(row.current) == len(row.source):
                    self.assertEqual(directory_times(with_switch.fixture.root / "dst"), with_switch.times,
                                     "a directory whose files were all up to date is not touched")

    def test_a_second_run_finds_everything_up_to_date(self):
        source = {"a.txt": (b"alpha", T), "sub/b.txt": (b"beta", T + 123_456_700),
                  "sub/deeper/c.txt": (b"gamma", T + SECOND), "v1.0/d.txt": (b"", T)}
        fixture = self.fixture_for(source, {})
        args = ["src", TARGET.path("dst/"), TARGET.switch("S"), TARGET.switch("U")]
        first = fixture.zarn(*args)
        self.assertEqual((first.returncode, first.stdout, first.stderr),
                         (0, b"4 files copied; 0 up to date; 0 errors." + TARGET.eol, b""))
        tree = snapshot(fixture.root / "dst", entries=True)
        times = directory_times(fixture.root / "dst")
        second = fixture.zarn(*args)
        self.assertEqual((second.returncode, second.stdout, second.stderr),
                         (0, b"0 files copied; 4 up to date; 0 errors." + TARGET.eol, b""))
        self.assertEqual(snapshot(fixture.root / "dst", entries=True), tree)
        self.assertEqual(directory_times(fixture.root / "dst"), times)
        # A dry run after it lists nothing.
        self.assertEqual(self.dry_run(fixture, ("S", "U")), ([], TARGET.dry_summary(0, 0, up_to_date=4)))
        # Without the update switch every file would be copied again.
        listed, summary = self.dry_run(fixture, ("S",))
        self.assertEqual(sorted(listed), sorted(source))
        self.assertEqual(summary, TARGET.dry_summary(4, 0))

    def test_without_continue_the_run_stops_where_it_would_without_the_switch(self):
        # Up-to-date and new files around a directory where a file belongs:
        # whatever the listing order, both runs stop at it.
        source = {name: (name.encode(), T) for name in ("a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt")}
        destination = {"b.txt": source["b.txt"], "e.txt": source["e.txt"], "d.txt/": None, "d.txt/in": (b"i", T)}
        with_switch, without = self.both_runs(source, destination, ())
        self.assertEqual(with_switch.result.returncode, 1, with_switch.result)
        # Up to date are those of them the plain run reached: it replaced them.
        after = snapshot(without.fixture.root / "dst", entries=True)
        reached = tuple(name for name in ("b.txt", "e.txt") if after[name].ino != without.before[name].ino)
        self.assertAsWithout(with_switch, without, reached)

    def test_exfat_destination_compares_at_its_resolution(self):
        if TARGET.name == WINDOWS:
            self.skipTest("Wine names every file system NTFS that it does not know, exFAT through FUSE included, "
                          "so the Windows build compares there in 100 ns steps")
        # exFAT through FUSE keeps whole seconds, whatever finer time it is given.
        source = {"within.txt": (b"abc", T + 300_000_000), "beyond.txt": (b"abc", T + 1_500_000_000)}
        destination = {"within.txt": (b"abc", T), "beyond.txt": (b"abc", T)}
        with_switch, without = self.both_runs(source, destination, ("C",), where=self.exfat_destination)
        self.assertAsWithout(with_switch, without, ("within.txt",))

    def test_a_twin_in_other_letter_case_never_replaces_a_file_found_up_to_date(self):
        """Readme.txt and README.TXT lead to one destination file where letter
        case folds (exFAT natively, any directory under Wine), and both are of
        its size and time. Whichever is listed first is found up to date, and
        the other is reported, as without the switch, where the first is
        copied: a file the run answers for is never taken by its twin."""
        where = self.exfat_destination if TARGET.name == POSIX else None
        source = {"Readme.txt": (b"abc", T), "README.TXT": (b"xyz", T)}
        destination = {"Readme.txt": (b"abc", T)}
        with_switch, without = self.both_runs(source, destination, ("C",), where=where)
        self.assertAsWithout(with_switch, without, ("Readme.txt",), folds=True)
        # The dry run finds the same twin up to date and makes nothing to find out.
        listed, summary = self.dry_run(self.fixture_for(source, destination, where), ("C", "U"))
        self.assertEqual(summary, TARGET.dry_summary(len(listed), 0, up_to_date=1))
        self.assertLessEqual(set(listed), {"Readme.txt", "README.TXT"})

    def test_a_dry_run_makes_no_name_to_learn_whether_letter_case_folds(self):
        """Twins whose names hold no plain letter to look up in the other
        case, on exFAT through FUSE (a file system the type does not tell):
        the real run learns that they fold by making a name there; the dry
        run must not, and takes the twin as one to copy."""
        if TARGET.name == WINDOWS:
            self.skipTest("the Windows build folds names by its own rule, without asking the file system")
        source = {"\u00e9": (b"abc", T), "\u00c9": (b"xyz", T)}
        destination = {"\u00e9": (b"abc", T)}
        listed, summary = self.dry_run(self.fixture_for(source, destination, self.exfat_destination), ("C", "U"))
        self.assertEqual(summary, TARGET.dry_summary(len(listed), 0, up_to_date=1))
        self.assertEqual(len(listed), 1)

    def test_a_source_inside_the_destination_is_refused_as_without_the_switch(self):
        # dst/in copied into dst/: in/in/fNN maps onto the source's own
        # in/fNN, of its size and time; never found up to date there. Enough
        # of them for workers to check some ahead of the pass.
        standing = {"in/f%02d" % n: (b"abc", T) for n in range(60)}
        standing.update({"in/in/f%02d" % n: (b"xyz", T) for n in range(60)})
        runs = []
        for update in (True, False):
            fixture = self.fixture_for({}, standing)
            args = [TARGET.path("dst/in"), TARGET.path("dst/"), TARGET.switch("S"), TARGET.switch("C")]
            result = fixture.zarn(*(args + [TARGET.switch("U")] * update))
            runs.append((result, snapshot(fixture.root / "dst", entries=True)))
        (with_switch, tree), (without, plain_tree) = runs
        self.assertEqual(with_switch.returncode, 1, with_switch)
        self.assertEqual((with_switch.returncode, with_switch.stderr), (without.returncode, without.stderr))
        reports, copied, errors = parse_output(with_switch.stdout, with_switch.stderr)
        plain_reports, plain_copied, plain_errors = parse_output(without.stdout, without.stderr)
        self.assertEqual([r.block for r in reports], [r.block for r in plain_reports])
        self.assertEqual((copied, up_to_date_count(with_switch.stdout), errors), (plain_copied, 0, plain_errors))
        self.assertEqual({path: (e.kind, e.digest) for path, e in tree.items()},
                         {path: (e.kind, e.digest) for path, e in plain_tree.items()})
        self.assertEqual(tree["in/f00"].digest, plain_tree["in/f00"].digest)

    def test_times_past_2262_and_before_1970(self):
        """A source on a file system that holds times past 2262 (tmpfs, XFS,
        btrfs): a source of 2500 and a destination file of 1915, 2^64 ns
        apart, are not the same time, and the old contents are replaced."""
        source = {"far.txt": (b"new", YEAR_2500), "same.txt": (b"abc", YEAR_2300 + 1)}
        destination = {"far.txt": (b"old", YEAR_2500 - 2**64), "same.txt": (b"xyz", YEAR_2300 + 1)}
        with_switch, without = self.both_runs(source, destination, ("C",), where=self.tmpfs_source)
        self.assertAsWithout(with_switch, without, ("same.txt",))
        self.assertEqual((with_switch.fixture.root / "dst/far.txt").read_bytes(), b"new")

    def tmpfs_source(self, fixture):
        """The destination stays where the fixture is: ext4 holds 1901 to 2446."""
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        where = fixture.root / "src"
        where.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "zarn-times", str(where)], check=True)
        self.addCleanup(subprocess.run, ["umount", str(where)], check=True)

    def exfat_destination(self, fixture):
        tree = ExfatTree(fixture.root)
        self.addCleanup(tree.close)
        mount_exfat(tree, "dst")


class ExfatTree:
    """What mount_exfat needs of a fixture: its root and what to undo."""

    def __init__(self, root):
        self.root, self.undo = root, []

    def close(self):
        for step in reversed(self.undo):
            step()


if __name__ == "__main__":
    unittest.main()
