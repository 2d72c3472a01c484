"""The Windows build (`make windows`, build-windows/) from Linux: its unit
suite under Wine, and the DLLs its programs import.

Wine runs on a prefix of its own, made by the running user in a temporary
folder (Wine refuses a prefix that another user owns), with no display, and
that prefix's server is ended with it: never any other Wine of the machine.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from tools import WINDOWS_BUILD

UNIT_TESTS = os.path.join(WINDOWS_BUILD, "tests", "unit_tests.exe")
# Every program the Windows build makes.
PROGRAMS = (UNIT_TESTS,)
# Windows' own DLLs, lower case: a program that needs any other DLL does not
# start on a plain Windows. The C runtime's API sets (api-ms-win-*) are
# Windows' own too.
SYSTEM_DLLS = frozenset({
    "kernel32.dll", "advapi32.dll", "bcrypt.dll", "msvcrt.dll", "ucrtbase.dll", "user32.dll",
    "gdi32.dll", "shell32.dll", "ole32.dll", "ntdll.dll",
})
OBJDUMP = "x86_64-w64-mingw32-objdump"


def built(test, path):
    test.assertTrue(os.path.isfile(path), f"{path} is not built: make windows")


def imported_dlls(program):
    """The DLL names of `program`'s import table."""
    dump = subprocess.run([OBJDUMP, "-p", program], capture_output=True, text=True,
                          check=True, timeout=60)
    return [line.split(":", 1)[1].strip() for line in dump.stdout.splitlines()
            if line.strip().startswith("DLL Name:")]


class WinePrefix:
    """A Wine prefix in a temporary folder of its own, with its server."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="quillet-wine-")
        test.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.folder,
            "TMPDIR": self.folder,
            "WINEPREFIX": os.path.join(self.folder, "prefix"),
            "WINEDEBUG": "-all",
            # No Mono or Gecko: nothing here needs them, and their installers
            # would ask for a display.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        }
        # Registered after the folder's removal, so run before it.
        test.addCleanup(self.end)
        self.run(["wineboot", "-i"], timeout=180)

    def run(self, command, timeout):
        return subprocess.run(command, env=self.env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL, check=False)

    def end(self):
        """Ends this prefix's server and waits until it has gone."""
        self.run(["wineserver", "-k"], timeout=60)
        self.run(["wineserver", "-w"], timeout=60)


class UnderWine(unittest.TestCase):
    def test_the_unit_suite_passes(self):
        built(self, UNIT_TESTS)
        wine = WinePrefix(self)
        ran = wine.run(["wine", UNIT_TESTS], timeout=600)
        self.assertEqual(ran.returncode, 0, ran.stdout[-6000:] + ran.stderr[-3000:])
        self.assertIn("[  PASSED  ]", ran.stdout)


class Imports(unittest.TestCase):
    def test_programs_need_only_windows_own_dlls(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                built(self, program)
                dlls = imported_dlls(program)
                self.assertIn("kernel32.dll", [dll.lower() for dll in dlls], "no import table read")
                foreign = [dll for dll in dlls if dll.lower() not in SYSTEM_DLLS
                           and not dll.lower().startswith("api-ms-win-")]
                self.assertEqual(foreign, [], f"{program} imports {dlls}")


if __name__ == "__main__":
    unittest.main()
