"""A second build of the program from the same sources, configured as a
given build tree was but in a directory of its own and without the tests,
for the package tests: its packages must be byte for byte those of the
first, and it must build without GoogleTest.
"""

import os
import re
import subprocess
from pathlib import Path

# What a build tree's cache says about the program's own compile and link:
# the second build takes these over, whatever the environment says now.
CARRIED_OVER = ("CMAKE_BUILD_TYPE", "CMAKE_TOOLCHAIN_FILE", "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER",
                "CMAKE_C_FLAGS", "CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS", "ZARN_CPPFLAGS", "ZARN_HARDENING",
                "ZARN_SANITIZE", "ZARN_TSAN")
# The flags CMake would read at a first configure; the cache's are given instead.
FLAG_VARIABLES = ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS")
TIMEOUT = 1500


def cache_entries(build):
    """{name: (type, value)} of a build tree's CMakeCache.txt."""
    entries = {}
    for line in (Path(build) / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        match = re.match(r"^([A-Za-z_][A-Za-z0-9_.+-]*):([A-Z]+)=(.*)$", line)
        if match:
            entries[match.group(1)] = (match.group(2), match.group(3))
    return entries


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, timeout=TIMEOUT, **kwargs)


def clean_environment():
    return {key: value for key, value in os.environ.items() if key not in FLAG_VARIABLES}


def configure(cmake, build, where, *options, env=None, carried=CARRIED_OVER):
    """Configures the sources of build in where, with the build's own
    settings (those named in carried, and its generator), BUILD_TESTING off
    and GoogleTest's sources named as missing; returns the result."""
    entries = cache_entries(build)
    args = [cmake, "-S", entries["CMAKE_HOME_DIRECTORY"][1], "-B", where, "-G", entries["CMAKE_GENERATOR"][1],
            "-DBUILD_TESTING=OFF", "-DZARN_GTEST_SOURCE=%s" % (Path(where) / "no-googletest")]
    args += ["-D%s:%s=%s" % (name, entries[name][0], entries[name][1]) for name in carried if name in entries]
    return run(args + list(options), env=env if env is not None else clean_environment())


def build_again(cmake, build, where):
    """Configures and builds the program again in where (see configure);
    raises AssertionError with CMake's output when either fails."""
    for args in (None, [cmake, "--build", where, "--target", "zarncopy", "-j", str(os.cpu_count() or 2)]):
        result = configure(cmake, build, where) if args is None else run(args, env=clean_environment())
        if result.returncode != 0:
            raise AssertionError("second build failed: %s\n%s" % (result.args, (result.stdout + result.stderr).decode()))


def cpack(cpack_command, config, where, epoch, *generators):
    """Packs with a CPack configuration into where, with SOURCE_DATE_EPOCH
    set to epoch; returns {file name: bytes} of the packages made."""
    args = [cpack_command, "--config", config, "-B", where]
    if generators:
        args += ["-G", ";".join(generators)]
    result = run(args, env={**clean_environment(), "SOURCE_DATE_EPOCH": str(epoch)})
    if result.returncode != 0:
        raise AssertionError("cpack failed: %s\n%s" % (result.args, (result.stdout + result.stderr).decode()))
    return {path.name: path.read_bytes() for path in Path(where).iterdir() if path.is_file()}
