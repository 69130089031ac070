"""A tree changed under a running copy, for the Windows tests (which run from
this folder, as CTest starts them)."""

from harness import (WINDOWS, LostRace, change_during_copy, expected_pass, failed_directories, output_of, snapshot,
                     system_copy_outcomes, system_scan_order, target)


class SourceChangesDuringCopy:
    """For a ZarnTestCase: a tree of a few thousand small files, some of
    which are changed on the unix side (removed, made unreadable) after the
    scan has listed them and before the copy reaches them.

    Catching that moment is a race with the program: a run that is quicker
    than the test is tried again, and after ATTEMPTS lost races the test is
    skipped; a slow machine never fails it."""

    DIRECTORIES = 40
    FILES_EACH = 100
    ATTEMPTS = 3

    def check_changed_during_copy(self, change, user=False):
        """change(unix path) spoils one source file; user: the program and
        the probe run as the unprivileged user."""
        build = target(WINDOWS)
        self.make({"src/d%02d/f%03d.txt" % (d, f): b"%d.%d" % (d, f)
                   for d in range(self.DIRECTORIES) for f in range(self.FILES_EACH)})
        source_before = snapshot(self.root / "src")
        order = system_scan_order(b"src\\", True, self.root, user)

        def relative(entry):
            return entry[len(b"src\\"):].decode().replace("\\", "/")

        def unix(entry):
            return self.root / entry.decode().replace("\\", "/")

        def destination_of(entry):
            return b"dst\\" + entry[len(b"src\\"):]

        def attempt(switches, victims):
            self.remove("dst")
            for entry in order:
                path = unix(entry)
                if path.exists():
                    path.unlink()
                path.write_bytes(source_before[relative(entry)])
            running = build.start(self.exe, ["src", "dst\\"] + switches, self.root, user=user)
            self.addCleanup(running.stop)
            return change_during_copy(running, unix(destination_of(order[0])),
                                      lambda: [change(unix(entry)) for entry in victims],
                                      [unix(destination_of(entry)) for entry in before_victims])

        # (switches, entries spoilt, by their index in the listing order)
        cases = [(["/S", "/C"], [len(order) // 2, len(order) - 1]), (["/S"], [len(order) // 2])]
        for switches, indexes in cases:
            with self.subTest(switches=switches):
                victims = [order[i] for i in indexes]
                before_victims = [order[i - 1] for i in indexes]
                lost = []
                for _ in range(self.ATTEMPTS):
                    try:
                        result = attempt(switches, victims)
                        break
                    except LostRace as race:
                        lost.append(str(race))
                else:
                    self.skipTest("the run was quicker than the test %d times: %s" % (self.ATTEMPTS, lost[-1]))

                # What the system says now to a copy of each spoilt file.
                failures = system_copy_outcomes([(entry, b"scratch\\" + entry[len(b"src\\"):]) for entry in victims],
                                                self.root, user)
                self.remove("scratch")
                self.assertEqual(set(failures), set(victims), "the system copies a spoilt file after all")
                lines, copied = expected_pass(order, failures, destination_of, "/C" in switches)
                self.assertRun(result, output_of(lines), 1)
                expected = {relative(entry): unix(entry).read_bytes() for entry in copied}
                expected.update(failed_directories(lines, order, b"src\\"))
                self.assertTree(self.root / "dst", expected)
                gone = {relative(entry) for entry in victims if not unix(entry).exists()}
                self.assertEqual(snapshot(self.root / "src"),
                                 {path: content for path, content in source_before.items() if path not in gone})
