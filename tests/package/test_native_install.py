"""Installing the native build: cmake --install into a staging directory or
a prefix, the manual page, the copyright and changelog, and the .tar.gz and
.deb packages, the .deb reviewed by lintian.

CTest sets ZARN_BUILD_DIR (the native build tree), ZARN_CMAKE, ZARN_CPACK,
ZARN_VERSION (the project's version as CMake knows it), ZARN_SANITIZED (1 in
a tree built under a sanitizer), ZARN_MAN_SOURCE
(the manual page in the source tree), ZARN_LICENSE (LICENSE) and
ZARN_CHANGELOG_SOURCE (the changelog in the source tree).
"""

import gzip
import io
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

import second_build

BUILD = os.environ.get("ZARN_BUILD_DIR", "")
CMAKE = os.environ.get("ZARN_CMAKE", "")
CPACK = os.environ.get("ZARN_CPACK", "")
VERSION = os.environ.get("ZARN_VERSION", "")
MAN_SOURCE = os.environ.get("ZARN_MAN_SOURCE", "")
LICENSE = os.environ.get("ZARN_LICENSE", "")
CHANGELOG_SOURCE = os.environ.get("ZARN_CHANGELOG_SOURCE", "")
# A sanitized build is no release: its checks replace the hardening flags,
# and a second build of it for the package comparison would only cost time.
SANITIZED = os.environ.get("ZARN_SANITIZED") == "1"
if not (BUILD and CMAKE and CPACK and VERSION and MAN_SOURCE and LICENSE and CHANGELOG_SOURCE):
    raise unittest.SkipTest("ZARN_BUILD_DIR, ZARN_CMAKE, ZARN_CPACK, ZARN_VERSION, ZARN_MAN_SOURCE, ZARN_LICENSE and "
                            "ZARN_CHANGELOG_SOURCE must be set (ctest -R package_native sets them)")

PROGRAM = "bin/zarncopy"
MANUAL = "share/man/man1/zarncopy.1.gz"
COPYRIGHT = "share/doc/zarncopy/copyright"
CHANGELOG = "share/doc/zarncopy/changelog.gz"
INSTALLED = {PROGRAM: 0o755, MANUAL: 0o644, COPYRIGHT: 0o644, CHANGELOG: 0o644}
TIMEOUT = 300

# What lintian may still say about the .deb, even as a note at its most
# pedantic, with the reason; anything else fails the test.
LINTIAN_ACCEPTED = {}
# The names of mdoc's macros, but those that are English words as well (At,
# In, It, No, An, Do, So), which the text may hold.
MDOC_MACROS = set("""Ad Ap Ar Bd Bf Bk Bl Bo Bc Bq Brq Bsx Bx Cd Cm Dd Dl Dc Dq Dt Dv Dx Ec Ed Ef Ek El Em En Eo Er
    Es Ev Ex Fa Fc Fd Fl Fn Fo Ft Fx Hf Ic Lb Li Lk Lp Ms Mt Nd Nm Ns Nx Oc Oo Op Os Ot Ox Pa Pc Pf Po Pp Pq Qc Ql Qo
    Qq Re Rs Rv Sc Sh Sm Sq Ss St Sx Sy Ta Tn Ud Ux Va Vt Xc Xo Xr""".split())
# Any time at all, as long as both packings get the same one.
EPOCH = 1700000000


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, timeout=TIMEOUT, **kwargs)


def files_under(root):
    """Every file and link under root, as relative paths."""
    found = set()
    for directory, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def license_parts():
    """(the copyright line's year and holder, the terms) of LICENSE."""
    text = Path(LICENSE).read_text(encoding="utf-8")
    match = re.search(r"^Copyright \(c\) (\d+) (.+)$", text, re.M)
    terms = text[text.index("Permission is hereby granted"):].strip()
    return match.group(1) + " " + match.group(2), terms


def installed_manual():
    """The manual page as the build installs it: the source with the
    version in its footer."""
    text = Path(MAN_SOURCE).read_bytes()
    return re.sub(rb"^\.Os$", b".Os zarncopy " + VERSION.encode(), text, flags=re.M)


def check_documents(test, root):
    """The manual page, the changelog and the copyright file as installed
    below root."""
    # Compressed as much as gzip can, without a time inside (the header's
    # MTIME is 0, its XFL 2), and otherwise as written.
    for path, text in ((MANUAL, installed_manual()), (CHANGELOG, Path(CHANGELOG_SOURCE).read_bytes())):
        packed = (root / path).read_bytes()
        test.assertEqual((packed[4:8], packed[8]), (b"\0\0\0\0", 2), path)
        test.assertEqual(gzip.decompress(packed), text, path)
    test.assertIn(b"\n.Os zarncopy %s\n" % VERSION.encode(), gzip.decompress((root / MANUAL).read_bytes()))

    # Debian's machine-readable copyright: a header paragraph, then one for
    # every file, with the licence's terms from LICENSE.
    paragraphs = [dict(parse_fields(block)) for block in (root / COPYRIGHT).read_text().split("\n\n")]
    test.assertEqual(len(paragraphs), 2, paragraphs)
    header, files = paragraphs
    test.assertEqual(header["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    test.assertEqual(header["Upstream-Name"], "zarncopy")
    notice, terms = license_parts()
    test.assertEqual(files["Files"], "*")
    test.assertEqual(files["Copyright"], notice)
    name, _, text = files["License"].partition("\n")
    test.assertEqual(name, "Expat", "Debian's name for the MIT licence")
    test.assertEqual(text, terms)


def parse_fields(block):
    """(name, value) of each field of a control-style paragraph; continuation
    lines lose their leading blank, and a lone "." is an empty line."""
    fields = []
    for line in block.strip("\n").split("\n"):
        if line.startswith(" "):
            name, value = fields[-1]
            fields[-1] = (name, value + "\n" + ("" if line == " ." else line[1:]))
        else:
            name, _, value = line.partition(":")
            fields.append((name, value.strip()))
    return fields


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
        self.assertTrue(stat.S_ISREG(program.stat().st_mode))
        for path, mode in INSTALLED.items():
            self.assertEqual(stat.S_IMODE((prefix_dir / path).stat().st_mode), mode, path)
        result = run([program, "--version"])
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"zarncopy %s\n" % VERSION.encode(), b""))
        check_documents(self, prefix_dir)

    def test_destdir_and_prefix(self):
        # A staging directory below the prefix the package managers use.
        staging = self.tmp / "staging"
        env = {**os.environ, "DESTDIR": str(staging)}
        result = run([CMAKE, "--install", BUILD, "--prefix", "/usr/local"], env=env)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(files_under(staging), {"usr/local/" + path for path in INSTALLED})
        self.check_installed(staging / "usr/local")

        # A prefix of the user's own, no staging.
        prefix = self.tmp / "prefix"
        env = {key: value for key, value in os.environ.items() if key != "DESTDIR"}
        result = run([CMAKE, "--install", BUILD, "--prefix", prefix], env=env)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(files_under(prefix), set(INSTALLED))
        self.check_installed(prefix)

    def lint(self, page):
        """What mandoc -T lint says of a page, errors, warnings and style
        alike, but for its notes on this machine's own manual pages: a
        manual database out of date, or a page it lacks (cp and rsync are
        referred to whether or not they are installed here)."""
        result = run([tool("mandoc"), "-T", "lint", page])
        machine = re.compile(r"^mandoc: (outdated mandoc\.db lacks \S+ entry|.*referenced manual not found: Xr)")
        said = [line for line in (result.stdout + result.stderr).decode().splitlines() if not machine.match(line)]
        # Its exit status tells style notes (1) from worse (2 and up).
        self.assertIn(result.returncode, (0, 1), result)
        return said

    def test_manual_page_is_clean(self):
        self.assertEqual(self.lint(MAN_SOURCE), [])
        # As installed, its footer names the program and version, which
        # mandoc notes in its style level only: the systems it was written
        # for name themselves there.
        page = self.tmp / "zarncopy.1"
        page.write_bytes(installed_manual())
        line = installed_manual().split(b"\n").index(b".Os zarncopy " + VERSION.encode()) + 1
        self.assertEqual(self.lint(page), ["mandoc: %s:%d:5: STYLE: operating system explicitly specified: "
                                           "Os zarncopy (NetBSD)" % (page, line)])
        # man-db formats with groff: the page is headed by its volume alone,
        # and its footer names the program and version.
        result = run([tool("groff"), "-mandoc", "-Tascii", "-P-cbou", page])
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        rendered = result.stdout.decode("ascii").strip("\n").split("\n")
        self.assertEqual(rendered[0].split(), ["ZARNCOPY(1)", "General", "Commands", "Manual", "ZARNCOPY(1)"])
        self.assertEqual(rendered[-1].split()[:2] + rendered[-1].split()[-2:],
                         ["zarncopy", VERSION, "zarncopy", VERSION])
        result = run([tool("mandoc"), "-T", "ascii", page])
        self.assertEqual(result.returncode, 0, result)
        # Bold and underline come as overstrikes: a character, a backspace.
        text = re.sub(r".\x08", "", result.stdout.decode("ascii", "replace"))
        for section in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "DIAGNOSTICS", "COMPATIBILITY",
                        "SEE ALSO", "BUGS"):
            self.assertIn("\n" + section + "\n", text)
        self.assertRegex(text, r"\nzarncopy %s +\S.*\S +zarncopy %s\n*$" % (re.escape(VERSION), re.escape(VERSION)))
        see_also = text.split("\nSEE ALSO\n", 1)[1].split("\n\n", 1)[0]
        self.assertEqual(see_also.split(), ["cp(1),", "rsync(1)"])
        # Bugs go to the address the package names as its maintainer's.
        bugs = " ".join(text.split("\nBUGS\n", 1)[1].split("\n\n", 1)[0].split())
        maintainer = run([tool("dpkg-parsechangelog"), "-l", CHANGELOG_SOURCE, "-S", "Maintainer"]).stdout.decode()
        address = re.search(r"<(.+)>", maintainer).group(1)
        self.assertIn(" " + address + ",", bugs)

    def test_manual_page_renders_every_quote_whole(self):
        """Each quoted text of the page renders whole, in its quotes, with
        both formatters, and no macro's name is left in the text: a word
        that is a macro's name (No, Ns) is taken as that macro, and eats or
        shows text, unless it is escaped."""
        quoted = []
        for line in Path(MAN_SOURCE).read_text(encoding="utf-8").splitlines():
            tokens = line[1:].split() if line.startswith(".") else []
            for at, token in enumerate(tokens):
                if token == "Dq":
                    words = []
                    for word in tokens[at + 1:]:
                        if word in (",", ".", ";", ":", ")", "Dq"):
                            break
                        words.append(word.replace("\\&", ""))
                    quoted.append(" ".join(words))
        self.assertIn("No space left on device", quoted)
        # Lines long enough that no word is broken at a hyphen.
        renderings = {"mandoc": [tool("mandoc"), "-T", "ascii", "-O", "width=1000", MAN_SOURCE],
                      "groff": [tool("groff"), "-mandoc", "-Tascii", "-P-cbou", "-rLL=2000n", MAN_SOURCE]}
        for name, command in renderings.items():
            result = run(command)
            self.assertEqual(result.returncode, 0, result)
            text = " ".join(re.sub(r".\x08", "", result.stdout.decode("ascii", "replace")).split())
            missing = [phrase for phrase in quoted if '"%s"' % phrase not in text]
            self.assertEqual(missing, [], name)
            self.assertEqual(sorted(set(re.findall(r"\b[A-Z][a-z]{1,2}\b", text)) & MDOC_MACROS), [], name)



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
        self.assertEqual(files, {"./usr/" + path: stat.filemode(stat.S_IFREG | mode) for path, mode in INSTALLED.items()})
        self.assertTrue(all(mode == "drwxr-xr-x" for mode in listed.values() if mode.startswith("d")), listed)

        control = dict(parse_fields(run([tool("dpkg-deb"), "-f", self.deb]).stdout.decode()))
        self.assertEqual((control["Package"], control["Version"]), ("zarncopy", VERSION))
        self.assertIn("libc6", control["Depends"])
        # A name and an address of the project's own, as the changelog signs.
        self.assertRegex(control["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>$")
        changelog = run([tool("dpkg-parsechangelog"), "-l", CHANGELOG_SOURCE, "-S", "Maintainer"])
        self.assertEqual(changelog.stdout.decode().strip(), control["Maintainer"])
        # The synopsis, then a paragraph of its own.
        synopsis, _, description = control["Description"].partition("\n")
        self.assertTrue(synopsis and len(description.split()) >= 20, control["Description"])

    def test_changelog_names_this_version(self):
        result = run([tool("dpkg-parsechangelog"), "-l", CHANGELOG_SOURCE, "-S", "Version"])
        self.assertEqual((result.returncode, result.stdout.decode().strip()), (0, VERSION), result)

    def test_lintian_finds_nothing_even_pedantic(self):
        # Errors, warnings, notes (-I), pedantic and experimental tags; of a
        # sanitized build's package, errors and warnings only.
        levels = [] if SANITIZED else ["--info", "--pedantic", "--display-experimental"]
        result = run([tool("lintian"), "--no-cfg", *levels, self.deb])
        tags = {}
        for line in result.stdout.decode().splitlines():
            match = re.match(r"^([EWIPX]): zarncopy(?: [a-z]+)?: (\S+)", line)
            if match:
                tags[match.group(2)] = match.group(1)
        self.assertEqual({tag for tag, level in tags.items() if level == "E"}, set(), result.stdout.decode())
        self.assertEqual(set(tags) - set(LINTIAN_ACCEPTED), set(), result.stdout.decode())
        # lintian ends with a failure for errors, whatever was parsed above.
        self.assertEqual(result.returncode, 0, result)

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
        self.assertEqual(files_under(root / "usr"), set(INSTALLED))
        result = run([root / "usr" / PROGRAM, "--version"])
        self.assertEqual(result.stdout, b"zarncopy %s\n" % VERSION.encode())
        check_documents(self, root / "usr")

        result = run(dpkg + ["-r", "zarncopy"])
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(sorted(p.name for p in root.iterdir()), ["var"], "left behind outside dpkg's own files")
        result = run([tool("dpkg-query"), "--admindir=%s" % admin, "-W", "zarncopy"])
        self.assertNotEqual(result.returncode, 0, "still known to dpkg: %r" % result)

    def test_tar_contents(self):
        top = "zarncopy-%s-Linux/" % VERSION
        with tarfile.open(self.tgz) as archive:
            files = {member.name: stat.S_IMODE(member.mode) for member in archive.getmembers() if member.isfile()}
        self.assertEqual(files, {top + path: mode for path, mode in INSTALLED.items()})



class DistributionBuild(unittest.TestCase):
    """The build as a distribution makes it: flags from the environment,
    the tool alone, and packages that a second build makes again byte for
    byte."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="zarn-distribution-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_environment_flags_reach_every_compile_and_link(self):
        # dpkg-buildflags with every hardening feature, as a package build
        # exports them before it configures.
        env = {**second_build.clean_environment(), "DEB_BUILD_MAINT_OPTIONS": "hardening=+all"}
        flags = {}
        for name in second_build.FLAG_VARIABLES:
            result = run([tool("dpkg-buildflags"), "--get", name], env=env, cwd=self.tmp)
            flags[name] = shlex.split(result.stdout.decode())
        self.assertIn("-D_FORTIFY_SOURCE=2", flags["CPPFLAGS"])
        self.assertIn("-Wl,-z,now", flags["LDFLAGS"])
        env.update({name: " ".join(value) for name, value in flags.items()})
        where = self.tmp / "build"
        # The build tree's compilers and build type, the flags from here.
        result = second_build.configure(CMAKE, BUILD, where, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", env=env,
                                        carried=("CMAKE_BUILD_TYPE", "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER"))
        self.assertEqual(result.returncode, 0, result)

        commands = json.loads((where / "compile_commands.json").read_text())
        ours = [entry for entry in commands if "/src/" in entry["file"]]
        self.assertTrue(ours)
        for entry in ours:
            words = shlex.split(entry["command"])
            self.assertEqual([flag for flag in flags["CXXFLAGS"] + flags["CPPFLAGS"] if flag not in words], [],
                             entry["file"])
            # The distribution's _FORTIFY_SOURCE, and not the build's own too.
            self.assertEqual([word for word in words if "_FORTIFY_SOURCE" in word], ["-D_FORTIFY_SOURCE=2"],
                             entry["file"])
        link = shlex.split((where / "CMakeFiles/zarncopy.dir/link.txt").read_text())
        self.assertEqual([flag for flag in flags["LDFLAGS"] if flag not in link], [])

    def test_without_googletest_only_the_tests_need_it(self):
        # With the tests, a missing GoogleTest stops the configure and says
        # how to build without it.
        result = second_build.configure(CMAKE, BUILD, self.tmp / "with-tests", "-DBUILD_TESTING=ON")
        self.assertNotEqual(result.returncode, 0, result)
        self.assertIn(b"-DBUILD_TESTING=OFF", result.stderr)

    @unittest.skipIf(SANITIZED, "a sanitized build is no release")
    def test_a_second_build_packs_the_same_bytes(self):
        # The tool alone, built again elsewhere without GoogleTest (see
        # second_build), packed at one SOURCE_DATE_EPOCH with this tree.
        where = self.tmp / "build"
        second_build.build_again(CMAKE, BUILD, where)
        first = second_build.cpack(CPACK, Path(BUILD) / "CPackConfig.cmake", self.tmp / "first", EPOCH, "TGZ", "DEB")
        again = second_build.cpack(CPACK, where / "CPackConfig.cmake", self.tmp / "again", EPOCH, "TGZ", "DEB")
        self.assertEqual(sorted(first), sorted(again))
        self.assertEqual(len(first), 2, sorted(first))
        for name in first:
            self.assertTrue(first[name] == again[name], "%s differs between the two builds" % name)

        # Every time in them is the epoch's.
        with tarfile.open(self.tmp / "first" / ("zarncopy-%s-Linux.tar.gz" % VERSION)) as archive:
            self.assertEqual({member.mtime for member in archive.getmembers()}, {EPOCH})
        deb = self.tmp / "first" / ("zarncopy_%s_%s.deb" % (VERSION, Packages.architecture()))
        result = run([tool("dpkg-deb"), "--fsys-tarfile", deb])
        with tarfile.open(fileobj=io.BytesIO(result.stdout)) as archive:
            self.assertEqual({member.mtime for member in archive.getmembers()}, {EPOCH})

        # The source package, from either tree: the same bytes, and the
        # sources only.
        first = second_build.cpack(CPACK, Path(BUILD) / "CPackSourceConfig.cmake", self.tmp / "source", EPOCH)
        again = second_build.cpack(CPACK, where / "CPackSourceConfig.cmake", self.tmp / "source-again", EPOCH)
        name = "zarncopy-%s-source.tar.gz" % VERSION
        self.assertEqual((sorted(first), sorted(again)), ([name], [name]))
        self.assertTrue(first[name] == again[name], "the source packages differ")
        with tarfile.open(fileobj=io.BytesIO(first[name])) as archive:
            members = archive.getmembers()
        self.assertEqual({member.mtime for member in members}, {EPOCH})
        top = "zarncopy-%s-source/" % VERSION
        packed = {member.name[len(top):] for member in members if member.isfile() or member.issym()}
        self.check_only_sources(packed)
        self.check_packed_again_from_the_archive(first[name], top)

    def check_packed_again_from_the_archive(self, archive_bytes, top):
        """The source archive holds its epoch, and in the tree it unpacks to,
        which has no history, the recipe of the native build's document
        finds that epoch and packs the same archive again."""
        with tarfile.open(fileobj=io.BytesIO(archive_bytes)) as archive:
            self.assertEqual(archive.extractfile(top + "SOURCE_DATE_EPOCH").read(), b"%d\n" % EPOCH)
            archive.extractall(self.tmp / "unpacked")
        tree = self.tmp / "unpacked" / top
        recipe = [line for line in (tree / "docs" / "native.md").read_text(encoding="utf-8").splitlines()
                  if line.startswith("    SOURCE_DATE_EPOCH=$(")]
        self.assertEqual(len(recipe), 1, recipe)
        epoch = run(["sh", "-c", recipe[0].strip().split("$(", 1)[1].split(") cmake", 1)[0]], cwd=tree)
        self.assertEqual(epoch.stdout, b"%d\n" % EPOCH, epoch)
        where = self.tmp / "from-archive"
        result = run([CMAKE, "-S", tree, "-B", where, "-DBUILD_TESTING=OFF"], env=second_build.clean_environment())
        self.assertEqual(result.returncode, 0, result)
        again = second_build.cpack(CPACK, where / "CPackSourceConfig.cmake", self.tmp / "source-from-archive",
                                   int(epoch.stdout))
        self.assertTrue(again == {"zarncopy-%s-source.tar.gz" % VERSION: archive_bytes},
                        "the source archive packed again from itself differs")

    def check_only_sources(self, packed):
        """Every file git holds is packed, and nothing git leaves out."""
        source = second_build.cache_entries(BUILD)["CMAKE_HOME_DIRECTORY"][1]
        git = shutil.which("git")
        if git is None or run([git, "-C", source, "rev-parse"]).returncode != 0:
            self.skipTest("the sources are no git checkout")
        tracked = set(run([git, "-C", source, "ls-files", "-z"]).stdout.decode().split("\0")) - {""}
        self.assertEqual(tracked - packed, set(), "tracked files missing from the source package")
        ignored = run([git, "-C", source, "check-ignore", "--no-index", "--stdin", "-z"],
                      input="\0".join(sorted(packed)).encode()).stdout.decode().split("\0")
        self.assertEqual([path for path in ignored if path], [], "files git ignores in the source package")
        self.assertFalse([path for path in packed if path == ".git" or path.startswith(".git/")])


if __name__ == "__main__":
    unittest.main()
