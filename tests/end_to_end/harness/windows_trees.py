"""The Windows build's answers for whole trees, asked of the system through
the probe (as the unprivileged user with user=True)."""

import re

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
