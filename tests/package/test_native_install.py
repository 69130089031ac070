"""Installing the native build: cmake --install into a staging directory or
a prefix, the manual page, and the .tar.gz and .deb packages.

CTest sets ZARN_BUILD_DIR (the native build tree), ZARN_CMAKE, ZARN_CPACK,
ZARN_VERSION (the project's version as CMake knows it) and ZARN_MAN_SOURCE
(the manual page in the source tree).
"""

import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

BUILD = os.environ.get("ZARN_BUILD_DIR", "")
CMAKE = os.environ.get("ZARN_CMAKE", "")
CPACK = os.environ.get("ZARN_CPACK", "")
VERSION = os.environ.get("ZARN_VERSION", "")
MAN_SOURCE = os.environ.get("ZARN_MAN_SOURCE", "")
if not (BUILD and CMAKE and CPACK and VERSION and MAN_SOURCE):
    raise unittest.SkipTest("ZARN_BUILD_DIR, ZARN_CMAKE, ZARN_CPACK, ZARN_VERSION and ZARN_MAN_SOURCE must be set "
                            "(ctest -R package_native sets them)")

PROGRAM = "bin/zarncopy"
MANUAL = "share/man/man1/zarncopy.1"
TIMEOUT = 300


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, timeout=TIMEOUT, **kwargs)


def files_under(root):
    """Every file and link under root, as relative paths."""
    found = set()
    for directory, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise AssertionError("%s is missing; scripts/install-deps installs it" % name)
    return path


class InstalledFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="zarn-install-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def check_installed(self, prefix_dir):
        program = prefix_dir / PROGRAM
        mode = program.stat().st_mode
        self.assertTrue(stat.S_ISREG(mode) and mode & 0o111 == 0o111, oct(mode))
        result = run([program, "--version"])
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"zarncopy %s\n" % VERSION.encode(), b""))
        self.assertEqual((prefix_dir / MANUAL).read_bytes(), Path(MAN_SOURCE).read_bytes())
        self.assertEqual(stat.S_IMODE((prefix_dir / MANUAL).stat().st_mode), 0o644)

    def test_destdir_and_prefix(self):
        # A staging directory below the prefix the package managers use.
        staging = self.tmp / "staging"
        env = {**os.environ, "DESTDIR": str(staging)}
        result = run([CMAKE, "--install", BUILD, "--prefix", "/usr/local"], env=env)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(files_under(staging), {"usr/local/" + PROGRAM, "usr/local/" + MANUAL})
        self.check_installed(staging / "usr/local")

        # A prefix of the user's own, no staging.
        prefix = self.tmp / "prefix"
        env = {key: value for key, value in os.environ.items() if key != "DESTDIR"}
        result = run([CMAKE, "--install", BUILD, "--prefix", prefix], env=env)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(files_under(prefix), {PROGRAM, MANUAL})
        self.check_installed(prefix)

    def test_manual_page_is_clean(self):
        # mandoc reports errors, warnings and style problems alike.
        result = run([tool("mandoc"), "-T", "lint", MAN_SOURCE])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, b""))
        # And it renders every section a reader looks for.
        result = run([tool("mandoc"), "-T", "ascii", MAN_SOURCE])
        self.assertEqual(result.returncode, 0, result)
        # Bold and underline come as overstrikes: a character, a backspace.
        text = re.sub(r".\x08", "", result.stdout.decode("ascii", "replace"))
        for section in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "DIAGNOSTICS", "COMPATIBILITY"):
            self.assertIn("\n" + section + "\n", text)


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="zarn-packages-"))
        result = run([CPACK, "--config", Path(BUILD) / "CPackConfig.cmake", "-B", cls.tmp, "-G", "TGZ;DEB"])
        if result.returncode != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise AssertionError("cpack failed: %r" % (result,))
        cls.deb = cls.tmp / ("zarncopy_%s_%s.deb" % (VERSION, cls.architecture()))
        cls.tgz = cls.tmp / ("zarncopy-%s-Linux.tar.gz" % VERSION)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @staticmethod
    def architecture():
        return run([tool("dpkg"), "--print-architecture"]).stdout.decode().strip()

    def test_deb_contents_and_fields(self):
        result = run([tool("dpkg-deb"), "-c", self.deb])
        self.assertEqual(result.returncode, 0, result)
        listed = {}
        for line in result.stdout.decode().splitlines():
            fields = line.split()
            listed[fields[-1]] = fields[0]
        files = {path: mode for path, mode in listed.items() if not mode.startswith("d")}
        self.assertEqual(files, {"./usr/" + PROGRAM: "-rwxr-xr-x", "./usr/" + MANUAL: "-rw-r--r--"})
        self.assertTrue(all(mode == "drwxr-xr-x" for mode in listed.values() if mode.startswith("d")), listed)

        for field, expected in (("Package", "zarncopy"), ("Version", VERSION)):
            result = run([tool("dpkg-deb"), "-f", self.deb, field])
            self.assertEqual(result.stdout.decode().strip(), expected)
        depends = run([tool("dpkg-deb"), "-f", self.deb, "Depends"]).stdout.decode()
        self.assertIn("libc6", depends)

    def test_deb_installs_and_removes_cleanly(self):
        # dpkg working on a root of its own, so the test needs no privilege
        # and leaves the machine alone. The libraries the package depends on
        # are the machine's, outside that root.
        root = self.tmp / "root"
        admin = root / "var/lib/dpkg"
        for directory in ("info", "updates"):
            (admin / directory).mkdir(parents=True)
        for name in ("status", "available"):
            (admin / name).touch()
        dpkg = [tool("dpkg"), "--root=%s" % root, "--force-not-root", "--force-depends"]

        result = run(dpkg + ["-i", self.deb])
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(files_under(root / "usr"), {PROGRAM, MANUAL})
        result = run([root / "usr" / PROGRAM, "--version"])
        self.assertEqual(result.stdout, b"zarncopy %s\n" % VERSION.encode())

        result = run(dpkg + ["-r", "zarncopy"])
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(sorted(p.name for p in root.iterdir()), ["var"], "left behind outside dpkg's own files")
        result = run([tool("dpkg-query"), "--admindir=%s" % admin, "-W", "zarncopy"])
        self.assertNotEqual(result.returncode, 0, "still known to dpkg: %r" % result)

    def test_tar_contents(self):
        top = "zarncopy-%s-Linux/" % VERSION
        with tarfile.open(self.tgz) as archive:
            files = {member.name: stat.S_IMODE(member.mode) for member in archive.getmembers() if member.isfile()}
        self.assertEqual(files, {top + PROGRAM: 0o755, top + MANUAL: 0o644})


if __name__ == "__main__":
    unittest.main()
