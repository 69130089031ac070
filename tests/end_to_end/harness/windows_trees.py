"""The Windows build's answers for whole trees, asked of the system through
the probe (as the unprivileged user with user=True)."""

import re

from .output import expected_pass, output_of
from .processes import LostRace, change_during_copy
from .snapshots import snapshot
from .targets import WINDOWS, WindowsTarget, target

EXE_NAME = WindowsTarget.exe_name
INVALID_NAME = 123
DEVICES = {b"CON", b"PRN", b"AUX", b"NUL"} | {b"%s%d" % (kind, n) for kind in (b"COM", b"LPT") for n in range(1, 10)}


def in_out_error_message(code):
    messages = {
        2: b"File not found",
        3: b"Invalid filename",
        4: b"Too many open files",
        5: b"File access denied",
        100: b"Read beyond end of file",
        101: b"Disk full",
        106: b"Invalid numeric input",
    }
    return messages.get(code, b"I/O error %d" % code)


def last_chance_pattern(class_name, message):
    """The last-chance report on standard error, in the OEM code page as the
    program writes it; the address is left open."""
    build = target(WINDOWS)
    if message and not message.endswith(b"."):
        message += b"."
    head = build.oem(b"Exception " + class_name + b" in module " + EXE_NAME.encode() + b" at ")
    tail = build.oem(b"." + build.eol + message + build.eol)
    return re.compile(re.escape(head) + b"[0-9A-F]{8}" + re.escape(tail + build.eol) + b"\\Z")


def name_refused(name):
    """123 for a listed name the path rules would turn into another name (a
    trailing dot or space) or a device's, else 0."""
    base = name.split(b".", 1)[0].rstrip(b" :").upper()
    return INVALID_NAME if name.endswith((b".", b" ")) or base in DEVICES else 0


def system_scan_order(root, recurse, cwd, user=False, refused=None):
    """scan_order told entirely by the system: what is a directory comes from
    the attribute word of the listing, so names that the code page alters
    (and that exist under no such name on the unix side) are handled as the
    program handles them. One probe run per level of the tree.

    Entries that the program reports without trying them stand in the order
    too: a directory whose listing failed (its path, ending with a
    backslash) and a name the path rules would change. refused, a dict,
    receives their codes; without it there must be none."""
    DIRECTORY = 16
    build = target(WINDOWS)
    listed = {}
    level = [root]
    while level:
        next_level = []
        for directory, entries in zip(level, build.listings_with_attributes(level, cwd, user)):
            listed[directory] = entries
            if recurse:
                next_level.extend(directory + name + b"\\" for attributes, name in entries
                                  if attributes is not None and attributes & DIRECTORY
                                  and not name.startswith(b".") and not name_refused(name))
        level = next_level

    order = []
    codes = {}

    def walk(directory):
        for attributes, name in listed[directory]:
            if attributes is None:
                codes[directory] = name  # the code of the failed listing
                order.append(directory)
            elif not attributes & DIRECTORY:
                order.append(directory + name)
                if name_refused(name):
                    codes[directory + name] = name_refused(name)
            elif recurse and not name.startswith(b"."):
                if name_refused(name):
                    codes[directory + name + b"\\"] = name_refused(name)
                    order.append(directory + name + b"\\")
                else:
                    walk(directory + name + b"\\")

    walk(root)
    if refused is None:
        assert not codes, "entries refused without a place to tell: %r" % codes
    else:
        refused.update(codes)
    return order


def directory_levels(path):
    """Every directory above a file path, outermost first."""
    parts = path.split(b"\\")[:-1]
    return [b"\\".join(parts[:i]) for i in range(1, len(parts) + 1) if parts[i - 1]]


def system_copy_outcomes(pairs, cwd, user=False):
    """{source: error code} for the (source, destination) pairs the system
    refuses to copy: each destination's directories are created level by
    level first, as far as the system allows, then the file is copied. The
    copies it makes are real, so the caller clears the destination
    afterwards."""
    build = target(WINDOWS)
    levels = []
    for _, destination in pairs:
        levels.extend(level for level in directory_levels(destination) if level not in levels)
    if levels:
        build.make_directories(levels, cwd, user=user)
    codes = build.copy_errors(cwd, pairs, user=user)
    return {source: code for (source, _), code in zip(pairs, codes) if code != 0}


def failed_directories(lines, order, root, codec="ascii", refused=()):
    """The destination directories (snapshot keys) of the entries that the
    pass tried and failed, from the lines expected_pass gives: each is made
    before its copy is tried, and stays. Refused entries are never tried."""
    directories = {}
    for index in {index for index, _ in lines if index is not None}:
        if order[index] in refused:
            continue
        rest = order[index][len(root):]
        if b"\\" in rest:
            directories[rest.rsplit(b"\\", 1)[0].decode(codec).replace("\\", "/") + "/"] = None
    return directories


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
