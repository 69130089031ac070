"""The Windows exe as it is shipped: its manifest and version resource, read
from the file with pefile, its lack of symbols, and the .zip package.

CTest sets ZARN_EXE (zarncopy.exe), ZARN_VERSION (the project's version as
CMake knows it), ZARN_STRIPPED (1 for a release build), ZARN_BUILD_DIR (the
cross build tree), ZARN_CMAKE, ZARN_CPACK, ZARN_README_SOURCE (docs/windows.md) and
ZARN_LICENSE (LICENSE).
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
import zipfile
from pathlib import Path

import second_build

EXE = os.environ.get("ZARN_EXE", "")
VERSION = os.environ.get("ZARN_VERSION", "")
if not (EXE and VERSION):
    raise unittest.SkipTest("ZARN_EXE and ZARN_VERSION must be set (ctest -R windows_exe sets them)")

RT_VERSION = 16
RT_MANIFEST = 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"

# The systems' published compatibility ids, Vista to 10 and 11.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}


def version_numbers():
    """The project's version as Windows writes it: four numbers, missing ones 0."""
    parts = [int(part) for part in VERSION.split(".")]
    return tuple(parts + [0] * (4 - len(parts)))


def load_pe():
    try:
        import pefile
    except ImportError as error:
        raise AssertionError("pefile is missing for %s: scripts/install-deps installs python3-pefile; "
                             "configure with the system's python3" % os.sys.executable) from error
    return pefile, pefile.PE(EXE)


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pefile, cls.pe = load_pe()

    @classmethod
    def tearDownClass(cls):
        cls.pe.close()

    def resources_of_type(self, type_id):
        """(name or id, language, bytes) of each resource of the type."""
        found = []
        for entry in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if entry.id != type_id:
                continue
            for named in entry.directory.entries:
                for language in named.directory.entries:
                    data = language.data.struct
                    found.append((named.id, language.id, self.pe.get_data(data.OffsetToData, data.Size)))
        return found

    def test_manifest(self):
        manifests = self.resources_of_type(RT_MANIFEST)
        # Id 1 is the one the loader reads for a program's own manifest.
        self.assertEqual([name for name, _, _ in manifests], [1])
        text = manifests[0][2]
        root = ElementTree.fromstring(text)
        self.assertEqual(root.tag, ASM_V1 + "assembly")

        identity = root.find(ASM_V1 + "assemblyIdentity")
        self.assertEqual(identity.get("version"), ".".join(map(str, version_numbers())))
        self.assertEqual(identity.get("processorArchitecture"), "x86")

        levels = root.findall(".//%srequestedExecutionLevel" % ASM_V3)
        self.assertEqual([(level.get("level"), level.get("uiAccess")) for level in levels], [("asInvoker", "false")])

        ids = [os.get("Id").lower() for os in root.findall(".//%ssupportedOS" % COMPATIBILITY)]
        self.assertEqual(sorted(ids), sorted(SUPPORTED_OS))

        long_paths = root.findall(".//%swindowsSettings/%slongPathAware" % (ASM_V3, WINDOWS_SETTINGS_2016))
        self.assertEqual([element.text.strip() for element in long_paths], ["true"])

        # Paths stay in the system's ANSI code page: no code page of its own,
        # in any namespace.
        self.assertFalse([element.tag for element in root.iter() if element.tag.endswith("activeCodePage")])

    def test_version_resource(self):
        self.assertEqual(len(self.resources_of_type(RT_VERSION)), 1)
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        numbers = version_numbers()
        packed = (numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3])
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), packed)
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), packed)
        self.assertEqual(fixed.FileType, 1, "an application")

        strings = {}
        for info in self.pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                strings.update(table.entries)
        self.assertEqual(strings.get(b"FileVersion"), VERSION.encode())
        self.assertEqual(strings.get(b"ProductVersion"), VERSION.encode())
        self.assertEqual(strings.get(b"OriginalFilename"), b"zarncopy.exe")
        self.assertEqual(strings.get(b"InternalName"), b"zarncopy")
        self.assertTrue(strings.get(b"FileDescription"))
        # Maker and copyright as LICENSE states them, and no other fields.
        license_text = Path(os.environ.get("ZARN_LICENSE", "")).read_bytes()
        notice = re.search(rb"^Copyright \(c\) \d+ (.+)$", license_text, re.M)
        self.assertEqual(strings.get(b"LegalCopyright"), notice.group(0))
        self.assertEqual(strings.get(b"CompanyName"), notice.group(1))
        self.assertEqual(set(strings), {b"CompanyName", b"FileDescription", b"FileVersion", b"InternalName",
                                        b"LegalCopyright", b"OriginalFilename", b"ProductName", b"ProductVersion"})

    def test_header_asks_for_vista_and_holds_no_time(self):
        # It imports functions that Windows Vista (6.0) brought; a header
        # that says 6.0 lets an older system refuse it with its own message.
        optional = self.pe.OPTIONAL_HEADER
        self.assertEqual((optional.MajorSubsystemVersion, optional.MinorSubsystemVersion), (6, 0))
        self.assertEqual((optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion), (6, 0))
        self.assertEqual(optional.Subsystem, self.pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"])
        # No time of the link anywhere in the headers a build could stamp.
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)
        self.assertEqual(self.pe.DIRECTORY_ENTRY_RESOURCE.struct.TimeDateStamp, 0)
        for entry in getattr(self.pe, "DIRECTORY_ENTRY_DEBUG", []):
            self.assertEqual(entry.struct.TimeDateStamp, 0)
        for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", []):
            self.assertEqual(entry.struct.TimeDateStamp, 0, entry.dll)

    def test_release_exe_has_no_symbols(self):
        if os.environ.get("ZARN_STRIPPED") != "1":
            self.skipTest("not a release build")
        header = self.pe.FILE_HEADER
        self.assertEqual((header.PointerToSymbolTable, header.NumberOfSymbols), (0, 0))
        # Debug sections have long names, which live in the symbol table's
        # string table and show as "/4" and the like.
        names = [section.Name.rstrip(b"\0") for section in self.pe.sections]
        self.assertFalse([name for name in names if name.startswith((b"/", b".debug"))], names)


# The Windows document's sections that README.txt carries for the Windows user.
README_SECTIONS = ["Usage", "Output", "Exit codes", "Help and version", "From a batch file"]


def readme_sections(markdown):
    """{heading: body} of the document's "## " sections."""
    parts = re.split(r"^## (.+)$", markdown, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


class ZipPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.environ.get("ZARN_BUILD_DIR", "")
        cpack = os.environ.get("ZARN_CPACK", "")
        cls.readme = os.environ.get("ZARN_README_SOURCE", "")
        cls.license = os.environ.get("ZARN_LICENSE", "")
        if not (build and cpack and cls.readme and cls.license):
            raise AssertionError("ZARN_BUILD_DIR, ZARN_CPACK, ZARN_README_SOURCE and ZARN_LICENSE must be set")
        tmp = Path(tempfile.mkdtemp(prefix="zarn-zip-"))
        try:
            result = subprocess.run([cpack, "--config", str(Path(build) / "CPackConfig.cmake"), "-B", str(tmp),
                                     "-G", "ZIP"], capture_output=True, timeout=300)
            if result.returncode != 0:
                raise AssertionError("cpack failed: %r" % (result,))
            top = "zarncopy-%s-win32/" % VERSION
            with zipfile.ZipFile(tmp / ("zarncopy-%s-win32.zip" % VERSION)) as archive:
                cls.files = {name[len(top):]: archive.read(name) for name in archive.namelist()
                             if not name.endswith("/")}
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_holds_the_exe_the_licence_and_a_readme(self):
        self.assertEqual(sorted(self.files), ["LICENSE.txt", "README.txt", "zarncopy.exe"])
        self.assertEqual(self.files["zarncopy.exe"], Path(EXE).read_bytes())
        # Every line of the texts ends with CR LF, and nothing else holds a CR.
        for name in ("LICENSE.txt", "README.txt"):
            text = self.files[name]
            self.assertTrue(text.endswith(b"\r\n"), name)
            self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), name)
            self.assertEqual(text.count(b"\r"), text.count(b"\r\n"), name)
        self.assertEqual(self.files["LICENSE.txt"].replace(b"\r\n", b"\n"), Path(self.license).read_bytes())

    def test_readme_is_the_usage_part_for_windows_users(self):
        text = self.files["README.txt"].replace(b"\r\n", b"\n").decode("utf-8")
        lines = text.split("\n")
        self.assertEqual(lines[0], "zarncopy " + VERSION)
        sections = readme_sections(Path(self.readme).read_text(encoding="utf-8"))
        for name in README_SECTIONS:
            self.assertIn("\n%s\n%s\n" % (name, "-" * len(name)), text)
            # Every example of the section, byte for byte and in its place.
            examples = [line for line in sections[name].split("\n") if line.startswith("    ")]
            self.assertTrue(examples, name)
            for example in examples:
                self.assertIn(example, lines, name)
        self.assertIn("LICENSE.txt", text)
        # Plain text, and nothing of the developer's tools or notation.
        for mark in ("`", "## ", "|---", "](", "CMake", "Wine", "Debian", "scripts/", "build/", "' -> '"):
            self.assertNotIn(mark, text)
        # For any console window or editor.
        self.assertEqual([line for line in lines if len(line) > 79], [])

    def test_readme_tells_how_to_run_it(self):
        text = self.files["README.txt"].replace(b"\r\n", b"\n").decode("utf-8")
        self.assertIn("\nRunning it\n----------\n", text)
        running = " ".join(text.split("\nRunning it\n----------\n", 1)[1].split("\nUsage\n", 1)[0].split())
        for words in ("Windows Vista or later", "command prompt", "zarncopy C:\\Data E:\\Backup /S"):
            self.assertIn(words, running)
        # The batch example stops when a directory is not set, before the copy.
        batch = text.split("\nFrom a batch file\n", 1)[1].split("\n")
        examples = [line.strip() for line in batch if line.startswith("    ")]
        self.assertLess(examples.index("if not defined SRC echo SRC is not set & exit /b 1"),
                        examples.index('zarncopy "%SRC%" "%DST%\\" /S /C'))


class SecondBuild(unittest.TestCase):
    """The exe built again elsewhere, as the build tree was configured but
    without the tests and GoogleTest: the same exe and, at one
    SOURCE_DATE_EPOCH, the same zip."""

    EPOCH = 1700000000

    def test_same_bytes(self):
        build = os.environ.get("ZARN_BUILD_DIR", "")
        cmake = os.environ.get("ZARN_CMAKE", "")
        cpack = os.environ.get("ZARN_CPACK", "")
        if not (build and cmake and cpack):
            raise AssertionError("ZARN_BUILD_DIR, ZARN_CMAKE and ZARN_CPACK must be set")
        tmp = Path(tempfile.mkdtemp(prefix="zarn-second-build-"))
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        where = tmp / "build"
        second_build.build_again(cmake, build, where)
        self.assertTrue((where / "zarncopy.exe").read_bytes() == Path(EXE).read_bytes(), "the exes differ")
        first = second_build.cpack(cpack, Path(build) / "CPackConfig.cmake", tmp / "first", self.EPOCH)
        again = second_build.cpack(cpack, where / "CPackConfig.cmake", tmp / "again", self.EPOCH)
        name = "zarncopy-%s-win32.zip" % VERSION
        self.assertEqual((sorted(first), sorted(again)), ([name], [name]))
        self.assertTrue(first[name] == again[name], "the zips differ")
        # Every member's time is the epoch's: local time, to two seconds.
        local = time.localtime(self.EPOCH)
        with zipfile.ZipFile(tmp / "first" / name) as archive:
            stamps = {info.date_time for info in archive.infolist()}
        self.assertEqual(stamps, {tuple(local[:5]) + (local.tm_sec - local.tm_sec % 2,)})


if __name__ == "__main__":
    unittest.main()
