"""The end-to-end harness: the build under test and its system, fixtures in a
fresh temporary directory, tree snapshots, the program's output built and
parsed, and time-outs on every run.

ZARN_TARGET picks the build: windows (ZARN_EXE is zarncopy.exe, ZARN_PROBE
winprobe.exe, ZARN_WINE the script that runs a Windows program under Wine,
in the Wine prefix that WINEPREFIX names) or posix (ZARN_EXE is the native
binary). CTest sets them all, and PYTHONPATH to the folder that holds this
package.

What the system says (error texts, listing order, the outcome of a copy) is
asked of the system at test time: through winprobe.exe under Wine, through
the C library natively.

One module a concern: processes (running a build), targets (the builds),
snapshots, fixtures, output (what a run should print) and windows_trees
(the Windows build's answers for whole trees). The tests import the names
from here.
"""

from .fixtures import Fixture, FixtureCase, ZarnTestCase, give_tree
from .output import (expected_pass, expected_run, output_of, parse_output, parse_report_line, scan_order, stop_report,
                     up_to_date_count)
from .processes import RUN_TIMEOUT, LostRace, Running, change_during_copy, wait_until
from .snapshots import Entry, entry_at, snapshot, times_of, tree_of
from .targets import BOTH, POSIX, WINDOWS, target, winpath
from .windows_trees import (failed_directories, in_out_error_message, last_chance_pattern, system_copy_outcomes,
                            system_scan_order)
