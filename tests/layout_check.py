#!/usr/bin/env python3
"""The tree's layout rules, checked on every #include of lib/ and cmd/.

    layout_check.py [TREE]       prints each break as path:line: rule; exit 1 on any
    layout_check.py --self-test  the rules against made-up files

The sources are what git lists (tracked, and new files not ignored) when TREE
is a git checkout, else every C or C++ file found under lib/ and cmd/.
tests/ and bench/ are not looked at: their helpers may include anything.
"""

import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = ('.c', '.cc', '.cpp', '.cxx', '.h', '.hh', '.hpp', '.hxx', '.inl')
FOLDERS = ('lib', 'cmd')

INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^>"]*)[>"]')
GLFW_INCLUDE_NONE = re.compile(r'\s*#\s*define\s+GLFW_INCLUDE_NONE\b')

# Header families, matched from the start of the included name.
X11_HEADERS = re.compile(r'(GLFW|xcb)/|imgui_impl_glfw\.h$')
ATK_HEADERS = re.compile(r'(atk|gobject|gio|dbus)/|glib[-./]|gmodule\.h$|atk-bridge\.h$')
SD_BUS_HEADERS = re.compile(r'systemd/')
GL_HEADERS = re.compile(r'(GL|GLES\d*|EGL|KHR|glad|epoxy|OpenGL)/|imgui_impl_opengl\d*(_loader)?\.h$')
XLIB_HEADERS = re.compile(r'X11/')
# libwayland (client, cursor), xkbcommon and the protocol headers the build
# generates with wayland-scanner.
WAYLAND_HEADERS = re.compile(r'wayland-|xkbcommon/|[\w-]+-client-protocol\.h$')
# The Windows API, whose calls a library keeps in its *_win32 files (the
# POSIX form beside them), and the Win32 platform in lib/desktop/win32/.
WIN32_HEADERS = re.compile(r'(windows|windef|winbase|winuser|wingdi|winnt|winternl|ntstatus|bcrypt|'
                           r'io|psapi|werapi|memoryapi|processthreadsapi|synchapi|shellapi|'
                           r'dwmapi|winsock2|ws2tcpip)\.h$', re.IGNORECASE)
WIN32_FILE = re.compile(r'lib/desktop/win32/|lib/.*_win32\.\w+$')
PLATFORM_HEADERS = (X11_HEADERS, ATK_HEADERS, SD_BUS_HEADERS, GL_HEADERS, XLIB_HEADERS,
                    WAYLAND_HEADERS, WIN32_HEADERS)
# The platforms' folders, which the shell reaches only through the table.
PLATFORM_FOLDERS = ('desktop/x11/', 'desktop/wayland/')

# Each platform's folder and the prefix every file in it carries, as GLFW
# names its x11_*, wl_*, null_* families: a reader who knows one platform
# finds the same job in another by name.
PLATFORM_PREFIXES = {'lib/desktop/x11': 'x11_', 'lib/desktop/wayland': 'wayland_',
                     'lib/desktop/null': 'null_', 'lib/desktop/win32': 'win32_'}

# Where sd-bus may be included: the bus itself, the settings portal and the
# accessibility bridge's status watch.
SD_BUS_FOLDER = 'lib/desktop/bus/'
SD_BUS_FILES = frozenset({
    'lib/desktop/portal.cpp',
    'lib/desktop/portal.h',
    'lib/desktop/atk/atk_status.cpp',
    'lib/desktop/atk/atk_status.h',
})

# Headers the build writes into its own tree, included by their bare names.
GENERATED = re.compile(r'quillet_version\.h$|quillet_\w+_png\.h$|quillet_font_\w+\.h$|'
                       r'[\w-]+-client-protocol\.h$')

RULES = {
    'x11': 'GLFW and XCB headers are included only under lib/desktop/x11/',
    'wayland': 'libwayland, xkbcommon and the generated protocol headers are included only under '
               'lib/desktop/wayland/',
    'atk': 'ATK, GLib, GObject, libdbus and the ATK bridge are included only under lib/desktop/atk/',
    'sd-bus': 'sd-bus is included only in lib/desktop/bus/, lib/desktop/portal.* and '
              'lib/desktop/atk/atk_status.*',
    'win32': 'Windows API headers are included only in a library\'s *_win32 files and under '
             'lib/desktop/win32/',
    'gl': 'no OpenGL header in lib/ or cmd/',
    'glfw-gl': 'GLFW is included after #define GLFW_INCLUDE_NONE, so that it brings no OpenGL header',
    'ui-desktop': 'lib/ui/ includes nothing of desktop/',
    'ui-platform': 'lib/ui/ includes no platform header',
    'lib-cmd': 'nothing under lib/ includes cmd/',
    'shell-platform': 'the shell in lib/desktop/ includes nothing of desktop/x11/ or desktop/wayland/ '
                      'but in platforms.cpp',
    'prefix': "a platform's files carry its prefix (lib/desktop/x11/x11_*, wayland/wayland_*, "
              "null/null_*, win32/win32_*)",
    'folder': "our own includes name their library's folder (\"ui/window.h\"), never a bare name",
}


def broken(path, name, quoted, glfw_include_none, exists):
    """The rules that including `name` in `path` breaks."""
    rules = []
    if X11_HEADERS.match(name) and not path.startswith('lib/desktop/x11/'):
        rules.append('x11')
    if WAYLAND_HEADERS.match(name) and not path.startswith('lib/desktop/wayland/'):
        rules.append('wayland')
    if ATK_HEADERS.match(name) and not path.startswith('lib/desktop/atk/'):
        rules.append('atk')
    if SD_BUS_HEADERS.match(name) and not (path.startswith(SD_BUS_FOLDER) or path in SD_BUS_FILES):
        rules.append('sd-bus')
    if WIN32_HEADERS.match(name) and not WIN32_FILE.match(path):
        rules.append('win32')
    if GL_HEADERS.match(name):
        rules.append('gl')
    if name.startswith('GLFW/') and not glfw_include_none:
        rules.append('glfw-gl')
    if path.startswith('lib/ui/'):
        if name.startswith('desktop/'):
            rules.append('ui-desktop')
        if any(family.match(name) for family in PLATFORM_HEADERS):
            rules.append('ui-platform')
    if path.startswith('lib/') and name.startswith('cmd/'):
        rules.append('lib-cmd')
    if (os.path.dirname(path) == 'lib/desktop' and name.startswith(PLATFORM_FOLDERS)
            and path != 'lib/desktop/platforms.cpp'):
        rules.append('shell-platform')
    # Our headers are found from lib/ (the libraries) or from the tree's top
    # (cmd/, resources/): a quoted name must be a file from one of them.
    if quoted and not GENERATED.fullmatch(name):
        from_lib = exists('lib/' + name)
        from_top = not name.startswith('lib/') and '/' in name and exists(name)
        if not (from_lib or from_top):
            rules.append('folder')
    return rules


def violations(path, text, exists):
    """(line number, rule) for each break of a rule in the file `path`."""
    found = []
    prefix = PLATFORM_PREFIXES.get(os.path.dirname(path))
    if prefix and not os.path.basename(path).startswith(prefix):
        found.append((1, 'prefix'))
    glfw_include_none = False
    for number, line in enumerate(text.splitlines(), 1):
        if GLFW_INCLUDE_NONE.match(line):
            glfw_include_none = True
        include = INCLUDE.match(line)
        if include is None:
            continue
        quoted = include.group(1) == '"'
        name = include.group(2).strip()
        for rule in broken(path, name, quoted, glfw_include_none, exists):
            found.append((number, rule))
    return found


def sources(tree):
    """The C and C++ files of lib/ and cmd/, relative to `tree`, with '/'."""
    listed = None
    try:
        top = subprocess.run(['git', '-C', tree, 'rev-parse', '--show-toplevel'],
                             capture_output=True, text=True, check=False)
        if top.returncode == 0 and os.path.samefile(top.stdout.strip(), tree):
            files = subprocess.run(['git', '-C', tree, 'ls-files', '-z', '--cached', '--others',
                                    '--exclude-standard', '--', *FOLDERS],
                                   capture_output=True, text=True, check=True)
            listed = [name for name in files.stdout.split('\0') if name]
    except (OSError, subprocess.CalledProcessError) as error:
        print(f'layout_check: git: {error}; walking the folders instead', file=sys.stderr)
        listed = None
    if listed is None:
        listed = []
        for folder in FOLDERS:
            for here, dirs, names in os.walk(os.path.join(tree, folder)):
                dirs.sort()
                for name in names:
                    listed.append(os.path.relpath(os.path.join(here, name), tree))
    paths = {name.replace(os.sep, '/') for name in listed}
    return sorted(name for name in paths
                  if name.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(tree, name)))


def check(tree):
    def exists(name):
        return os.path.isfile(os.path.join(tree, name))

    files = sources(tree)
    if not files:
        print(f'layout_check: no sources under {", ".join(FOLDERS)} in {tree}', file=sys.stderr)
        return 1
    count = 0
    for path in files:
        with open(os.path.join(tree, path), encoding='utf-8', errors='replace') as source:
            text = source.read()
        for number, rule in violations(path, text, exists):
            print(f'{path}:{number}: {RULES[rule]}')
            count += 1
    return 1 if count else 0


# (file, its text, the rules it breaks) against a made-up tree.
SELF_TEST_TREE = frozenset({
    'lib/ui/window.h', 'lib/ui/style.h', 'lib/desktop/platform.h',
    'lib/desktop/x11/x11_platform.h', 'lib/desktop/x11/x11_wait.h',
    'lib/desktop/wayland/wayland_platform.h', 'lib/desktop/wayland/wayland_scale.h',
    'cmd/keywindow.h', 'resources/resources.h', 'tests/keywindow_fixture.h',
})
SELF_TEST_CASES = [
    # GLFW and XCB
    ('lib/desktop/x11/x11_present.cpp', '#include <xcb/xcb.h>\n#include <xcb/shm.h>', []),
    ('lib/desktop/x11/x11_platform.cpp', '#define GLFW_INCLUDE_NONE\n#include <GLFW/glfw3.h>', []),
    ('lib/desktop/shell.cpp', '#include <xcb/xcb.h>', ['x11']),
    ('lib/desktop/null/null_platform.cpp', '  #  include <xcb/xcbext.h>  // a comment', ['x11']),
    ('cmd/quillet_cli.cpp', '#define GLFW_INCLUDE_NONE\n#include <GLFW/glfw3.h>', ['x11']),
    ('lib/desktop/stage.cpp', '#include <imgui_impl_glfw.h>', ['x11']),
    # libwayland, xkbcommon, the generated protocol headers
    ('lib/desktop/wayland/wayland_connection.h', '#include <wayland-client.h>', []),
    ('lib/desktop/wayland/wayland_input.cpp', '#include <wayland-cursor.h>\n'
     '#include <xkbcommon/xkbcommon.h>\n#include <linux/input-event-codes.h>', []),
    ('lib/desktop/wayland/wayland_platform.cpp', '#include "xdg-shell-client-protocol.h"\n'
     '#include "xdg-decoration-unstable-v1-client-protocol.h"', []),
    ('lib/desktop/shell.cpp', '#include <wayland-client.h>', ['wayland']),
    ('lib/desktop/platforms.cpp', '#include <wayland-client-core.h>', ['wayland']),
    ('lib/desktop/x11/x11_platform.cpp', '#include <xkbcommon/xkbcommon.h>', ['wayland']),
    ('cmd/keywindow.cpp', '#include "viewporter-client-protocol.h"', ['wayland']),
    ('lib/desktop/stage.cpp', '#include <fractional-scale-v1-client-protocol.h>', ['wayland']),
    ('lib/ui/window.cpp', '#include <wayland-cursor.h>', ['wayland', 'ui-platform']),
    # ATK, GLib, GObject, libdbus, the bridge
    ('lib/desktop/atk/atk_library.h', '#include <atk/atk.h>\n#include <atk-bridge.h>\n'
     '#include <glib.h>\n#include <glib-object.h>\n#include <gobject/gvaluecollector.h>\n'
     '#include <dbus/dbus.h>', []),
    ('lib/desktop/shell.cpp', '#include <atk/atk.h>', ['atk']),
    ('lib/desktop/portal.cpp', '#include <glib.h>', ['atk']),
    ('lib/desktop/bus/session_bus.cpp', '#include <glib/gstdio.h>', ['atk']),
    ('lib/process/threads.cpp', '#include <gobject/gobject.h>', ['atk']),
    ('lib/desktop/x11/x11_clipboard.cpp', '#include <dbus/dbus.h>', ['atk']),
    ('cmd/keywindow.cpp', '#include <atk-bridge.h>', ['atk']),
    # sd-bus
    ('lib/desktop/bus/session_bus.h', '#include <systemd/sd-bus.h>', []),
    ('lib/desktop/portal.cpp', '#include <systemd/sd-bus.h>', []),
    ('lib/desktop/atk/atk_status.h', '#include <systemd/sd-bus.h>', []),
    ('lib/desktop/atk/atk_bridge.cpp', '#include <systemd/sd-bus.h>', ['sd-bus']),
    ('lib/desktop/shell.cpp', '#include <systemd/sd-bus.h>', ['sd-bus']),
    ('cmd/quillet_cli.cpp', '#include <systemd/sd-journal.h>', ['sd-bus']),
    # the Windows API
    ('lib/secret/secret_win32.cpp', '#include <windows.h>', []),
    ('lib/keys/keys_win32.cpp', '#include <windows.h>\n#include <bcrypt.h>', []),
    ('lib/output/output_win32.cpp', '#include <io.h>', []),
    ('lib/desktop/win32/win32_window.cpp', '#include <windows.h>\n#include <dwmapi.h>', []),
    ('lib/keys/keys.cpp', '#include <bcrypt.h>', ['win32']),
    ('lib/secret/secret_posix.cpp', '#include <Windows.h>', ['win32']),
    ('lib/desktop/shell.cpp', '#include <windows.h>', ['win32']),
    ('cmd/quillet_cli.cpp', '#include <io.h>', ['win32']),
    ('lib/ui/window_win32.cpp', '#include <windows.h>', ['ui-platform']),
    ('lib/ui/style.cpp', '#include <winuser.h>', ['win32', 'ui-platform']),
    # OpenGL
    ('lib/desktop/x11/x11_present.cpp', '#include <GL/gl.h>', ['gl']),
    ('cmd/quillet_cli.cpp', '#include <GL/glcorearb.h>', ['gl']),
    ('lib/desktop/stage.cpp', '#include <imgui_impl_opengl3.h>', ['gl']),
    ('lib/desktop/x11/x11_platform.cpp', '#include <GLFW/glfw3.h>', ['glfw-gl']),
    ('lib/desktop/x11/x11_platform.cpp',
     '#include <GLFW/glfw3.h>\n#define GLFW_INCLUDE_NONE', ['glfw-gl']),
    # lib/ui
    ('lib/ui/window.cpp', '#include "ui/window.h"\n#include <imgui.h>\n#include <string.h>', []),
    ('lib/ui/window.cpp', '#include "desktop/platform.h"', ['ui-desktop']),
    ('lib/ui/renderer.cpp', '#include <X11/Xlib.h>', ['ui-platform']),
    ('lib/ui/renderer.cpp', '#include <xcb/xcb.h>', ['x11', 'ui-platform']),
    ('lib/ui/accessible.cpp', '#include <atk/atk.h>', ['atk', 'ui-platform']),
    ('lib/ui/style.cpp', '#include <systemd/sd-bus.h>', ['sd-bus', 'ui-platform']),
    ('lib/ui/style.cpp', '#include <GL/gl.h>', ['gl', 'ui-platform']),
    ('lib/ui/widgets.cpp', '#include "cmd/keywindow.h"', ['lib-cmd']),
    # nothing under lib/ includes cmd/
    ('lib/desktop/shell.cpp', '#include "cmd/keywindow.h"', ['lib-cmd']),
    ('cmd/quillet_cli.cpp', '#include "cmd/keywindow.h"\n#include "desktop/platform.h"', []),
    # the shell and the platform table
    ('lib/desktop/platforms.cpp', '#include "desktop/x11/x11_platform.h"', []),
    ('lib/desktop/platforms.cpp', '#include "desktop/wayland/wayland_platform.h"', []),
    ('lib/desktop/shell.cpp', '#include "desktop/x11/x11_platform.h"', ['shell-platform']),
    ('lib/desktop/stage.h', '#include "desktop/x11/x11_wait.h"', ['shell-platform']),
    ('lib/desktop/shell.cpp', '#include "desktop/wayland/wayland_platform.h"', ['shell-platform']),
    ('lib/desktop/portal.cpp', '#include "desktop/wayland/wayland_scale.h"', ['shell-platform']),
    ('lib/desktop/wayland/wayland_present.cpp', '#include "desktop/wayland/wayland_scale.h"', []),
    ('lib/desktop/null/null_platform.cpp', '#include "desktop/platform.h"', []),
    # a platform's files carry its prefix
    ('lib/desktop/x11/pixel_order.cpp', '', ['prefix']),
    ('lib/desktop/wayland/rules.h', '', ['prefix']),
    ('lib/desktop/null/headless.h', '', ['prefix']),
    ('lib/desktop/win32/win32_window.cpp', '', []),
    ('lib/desktop/stage.cpp', '', []),
    # folder-named includes
    ('lib/ui/style.cpp', '#include "quillet_font_sans.h"\n#include "quillet_font_mono_bold.h"', []),
    ('cmd/quillet_cli.cpp', '#include "quillet_version.h"\n#include "resources/resources.h"', []),
    ('lib/ui/widgets.cpp', '#include "quillet_qzr_png.h"', []),
    ('lib/ui/widgets.cpp', '#include "window.h"', ['folder']),
    ('lib/desktop/shell.cpp', '#include "platform.h"', ['folder']),
    ('lib/desktop/platforms.cpp', '#include "x11/x11_platform.h"', ['folder']),
    ('lib/ui/style.cpp', '#include "lib/ui/window.h"', ['folder']),
    ('cmd/quillet_cli.cpp', '#include "keywindow.h"', ['folder']),
    ('cmd/keywindow.cpp', '#include "keywindow_fixture.h"', ['folder']),
    ('lib/ui/style.cpp', '#include "quillet_style.h"', ['folder']),
    ('lib/ui/style.cpp', '#include "imgui.h"', ['folder']),
    # what is not an include is not looked at
    ('lib/ui/style.cpp', '// #include <xcb/xcb.h>\n * #include "window.h"', []),
]


def self_test():
    failures = 0
    for path, text, expected in SELF_TEST_CASES:
        got = [rule for _, rule in violations(path, text, SELF_TEST_TREE.__contains__)]
        if got != expected:
            failures += 1
            print(f'{path}: {text!r}: expected {expected}, got {got}')
    seen = {rule for _, _, expected in SELF_TEST_CASES for rule in expected}
    for rule in sorted(set(RULES) - seen):
        failures += 1
        print(f'no case breaks the rule {rule!r}')
    print(f'{len(SELF_TEST_CASES) - failures}/{len(SELF_TEST_CASES)} cases as expected'
          if not failures else f'{failures} failures')
    return 1 if failures else 0


def main(args):
    if args == ['--self-test']:
        return self_test()
    if len(args) > 1 or (args and args[0].startswith('-')):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return check(os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), '..')))


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
