"""Where the end-to-end suites find what they run: the program, the helper
programs and preloaded libraries built beside it, the Debian package, the
build folder and CMake. Every suite takes these paths from here.

Under CTest, tests/CMakeLists.txt writes them into tools.json in its build
tree and names that file in E2E_TOOLS; a name the file does not give is
found where that tree would build it. Run by hand, with E2E_TOOLS unset,
every path is in the source tree's build/ folder, where `make build` and the
test_programs target put them, whatever the current folder:

    cd tests/e2e && python3 -m unittest test_clipboard
"""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def _given():
    path = os.environ.get("E2E_TOOLS")
    if not path:
        return {}
    with open(path) as f:
        return json.load(f)


_GIVEN = _given()
_TAKEN = set()


def _take(name, default):
    """The path the table gives `name`, else `default`."""
    _TAKEN.add(name)
    return _GIVEN.get(name, default)


def _built(name, *where):
    """The path the table gives `name`, else `where` under the build folder."""
    return _take(name, os.path.join(BUILD, *where))


# The build folder, and the CMake that configured it.
BUILD = _take("BUILD", os.path.join(SOURCE, "build"))
CMAKE = _take("CMAKE", "cmake")

# The program under test.
PROGRAM = _built("PROGRAM", "quillet_cli")
# The Debian package `make package` makes.
DEB = _built("DEB", "quillet_1.0_amd64.deb")
# The Windows build's folder (make windows).
WINDOWS_BUILD = _take("WINDOWS_BUILD", os.path.join(SOURCE, "build-windows"))
# Where the suites keep their screenshots.
ARTIFACTS = _built("ARTIFACTS", "e2e-artifacts")

# Helper programs, built into tests/e2e/ of the build folder: X clients
# (tests/e2e/helpers/x*.c) and the windowless probe of the program's signal
# handling (tests/e2e/helpers/signal_probe.cpp).
XCLOSE = _built("XCLOSE", "tests", "e2e", "xclose")
XCLIPMANAGER = _built("XCLIPMANAGER", "tests", "e2e", "xclipmanager")
XSELECTION = _built("XSELECTION", "tests", "e2e", "xselection")
XHOSTILE = _built("XHOSTILE", "tests", "e2e", "xhostile")
XPEER = _built("XPEER", "tests", "e2e", "xpeer")
SIGNAL_PROBE = _built("SIGNAL_PROBE", "tests", "e2e", "signal_probe")

# Libraries the suites preload into the program (tests/e2e/helpers/*.c).
FAILING_GETRANDOM = _built("FAILING_GETRANDOM", "tests", "e2e", "libfailing_getrandom.so")
FIXED_GETRANDOM = _built("FIXED_GETRANDOM", "tests", "e2e", "libfixed_getrandom.so")
KEEP_DUMPABLE = _built("KEEP_DUMPABLE", "tests", "e2e", "libkeep_dumpable.so")
SLOW_OWNER = _built("SLOW_OWNER", "tests", "e2e", "libslow_owner.so")
SLOW_TIME = _built("SLOW_TIME", "tests", "e2e", "libslow_time.so")
TEARDOWN_MARK = _built("TEARDOWN_MARK", "tests", "e2e", "libteardown_mark.so")

# A name in the table that nothing here takes is a slip in one of the two.
_UNKNOWN = sorted(set(_GIVEN) - _TAKEN)
if _UNKNOWN:
    raise KeyError(f"{os.environ['E2E_TOOLS']} gives paths tools.py does not know: "
                   f"{', '.join(_UNKNOWN)}")
