"""A private X server and the real program in it, for end-to-end tests.

Each XSession starts its own Xvfb (on a display number it picks itself) and
a throw-away HOME; the program under test sees nothing of the machine's own
session. Drives the window with xdotool, reads the clipboard with xclip and
the screen with ImageMagick's import.

QUILLET_TEST_PLATFORM=wayland (set by the e2e.wayland.* CTest entries)
gives every Desktop test a headless sway instead (waylandsession.py), with
the same face: the suites that do not depend on X run on either platform.
A session the platform cannot give (an X server without an extension, a
depth, TCP) skips its test there.
"""
import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from deadline import wait_until
from lines import Lines
from tools import ARTIFACTS, PROGRAM, XCLOSE

TITLE = "Generate QZR Account Key"
FOCUS_RING = (45, 108, 223)  # the light theme's focus colour

# A new dialog drops input until it has been on screen for 250 ms. Once a
# test sees one, it waits this long before it acts, as a person who reads
# the dialog would: the wait is the behaviour under test, not a guess at
# when the program is ready.
LOOK_AT_DIALOG = 0.4

PLATFORM = os.environ.get("QUILLET_TEST_PLATFORM", "x11")
if PLATFORM not in ("x11", "wayland"):
    raise ValueError(f"QUILLET_TEST_PLATFORM={PLATFORM!r}: neither x11 nor wayland")


def colour_box(width, height, data, colour):
    """Bounding box (x0, y0, x1, y1) of the pixels of exactly `colour` in
    `data`, rgb bytes of `width` x `height`, or None."""
    target = bytes(colour)
    xs, ys = [], []
    for y in range(height):
        row = data[y * width * 3:(y + 1) * width * 3]
        start = row.find(target)
        while start != -1:
            if start % 3 == 0:
                xs.append(start // 3)
                ys.append(y)
            start = row.find(target, start + 1)
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None


class Driving:
    """What a session does the same way on every platform, in terms of what
    each gives: pixels(), key(), keys_at_once()."""

    def find_colour(self, window, colour):
        """Bounding box (x0, y0, x1, y1) of the pixels of exactly `colour`."""
        return colour_box(*self.pixels(window), colour)

    def focused_button_centre(self, window):
        box = self.find_colour(window, FOCUS_RING)
        if box is None:
            raise AssertionError("no focused button on screen")
        return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2

    def focus(self, window):
        """The box of the focus ring on screen, or None."""
        return self.find_colour(window, FOCUS_RING)

    def wait_focus(self, window, at=None, away_from=()):
        """Waits until the focus ring shows (at the box `at`, if given, and at
        none of the boxes `away_from`); returns its box."""
        return self.wait_until(
            lambda: (b := self.focus(window)) and (at is None or b == at) and
            b not in away_from and b, what=f"the focus ring at {at} and not at {away_from}")

    def open_dialog(self, window, action, before=None):
        """Runs `action`, which opens a dialog over a settled screen, and
        returns once the dialog is on screen (the focus ring has left
        `before`, by default where it is now, for the dialog's first button)
        and has been looked at for LOOK_AT_DIALOG; returns the new focus
        ring's box."""
        if before is None:
            before = self.focus(window)
        action()
        box = self.wait_focus(window, away_from=(before,))
        time.sleep(LOOK_AT_DIALOG)
        return box

    def key_to_dialog(self, window, *keys, before=None):
        """Sends keys at once, the last of which opens a dialog; see
        open_dialog."""
        return self.open_dialog(window, lambda: self.keys_at_once(window, *keys), before)

    def wait_until(self, predicate, timeout=5.0, what="condition"):
        return wait_until(predicate, what, timeout)


class XSession(Driving):
    """`extensions_off` names X extensions the server goes without (GLX,
    MIT-SHM); `depth` is its screen's. With `tcp` the server also listens
    on 127.0.0.1, port 6000 + its display number (`tcp_port`), as a remote
    display would be reached."""

    platform = "x11"
    screen = (1280, 800)
    # Where the program's connections to the server go.
    server_socket = "/tmp/.X11-unix/X"
    # Whether the programs in it run as another user than the caller's.
    as_another_user = False

    def __init__(self, *extensions_off, depth=24, tcp=False):
        self.home = tempfile.mkdtemp(prefix="quillet-e2e-")
        off = [arg for name in extensions_off for arg in ("-extension", name)]
        listen = ["-listen", "tcp"] if tcp else ["-nolisten", "tcp"]
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0",
             f"{self.screen[0]}x{self.screen[1]}x{depth}", *listen, "-noreset", *off],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.tcp_port = 6000 + int(number) if tcp else None
        # The paths the program's connections to this server may take.
        path = "/tmp/.X11-unix/X" + number
        self.server_sockets = {path, "@" + path}
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display,
                    "HOME": self.home}

    def close(self):
        """Ends the server and removes the home, whatever state they are in.
        A server that has not ended 10 s after SIGTERM (seen once, on a
        loaded machine, after its client was killed) is killed, and the lock
        file and socket it would have removed go with it."""
        try:
            self.server.terminate()
            try:
                self.server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait(timeout=10)
                number = self.display[1:]
                for path in (f"/tmp/.X{number}-lock", f"/tmp/.X11-unix/X{number}"):
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(path)
        finally:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def run(self, *args, check=True, timeout=10):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True,
                              check=check, timeout=timeout)

    def window(self, name=TITLE, timeout=10.0, app=None):
        """The id of the mapped window with this title, waiting for it; fails
        at once if `app` (a Popen) ends first."""
        def found():
            search = self.run("xdotool", "search", "--onlyvisible", "--name", name, check=False)
            if search.returncode == 0 and search.stdout.split():
                return search.stdout.split()[0]
            if app is not None and app.poll() is not None:
                err = app.stderr.read().decode() if app.stderr else ""
                raise AssertionError(f"the program ended with {app.returncode} before its "
                                     f"window appeared: {err}")
            return None
        return wait_until(found, f"a window named {name!r}", timeout)

    def geometry(self, window):
        """(x, y, width, height) of a window."""
        out = self.run("xdotool", "getwindowgeometry", "--shell", window).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, window, x, y):
        self.run("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")

    def focus_window(self, window):
        """Gives `window` the input focus, as a window manager does when it
        shows a new window, and waits until the server says it has it."""
        self.run("xdotool", "windowfocus", "--sync", window)

    def key(self, window, *keys):
        """Sends keys in order; the program takes them in the order they came."""
        for k in keys:
            self.run("xdotool", "key", "--window", window, k)

    def keys_at_once(self, window, *keys):
        """Sends keys in one go, as fast as xdotool types."""
        self.run("xdotool", "key", "--window", window, *keys)

    def type_keys(self, window, keys, delay):
        """Sends `keys` one by one, `delay` seconds apart."""
        self.run("xdotool", "key", "--window", window, "--delay", str(round(delay * 1000)),
                 *keys, timeout=60)

    def title(self, window):
        return self.run("xdotool", "getwindowname", window).stdout.strip()

    def set_scale(self, scale):
        """The content scale, as X11 desktops set it: Xft.dpi. The X server
        keeps its resources only while it does not reset, which this
        server never does."""
        subprocess.run(["xrdb", "-nocpp", "-merge"], input=f"Xft.dpi: {round(96 * scale)}\n",
                       text=True, env=self.env, check=True, timeout=10)

    def minimum_size(self, window):
        """The minimum size the window asks the window manager for."""
        out = self.run("xprop", "-id", window, "WM_NORMAL_HINTS").stdout
        for line in out.splitlines():
            if "minimum size:" in line:
                words = line.split()
                return int(words[-3]), int(words[-1])
        raise AssertionError(f"no minimum size in {out!r}")

    def clipboard(self):
        """The clipboard's text as any client reads it: while the program's
        window has the focus, a read it reports as another program's."""
        out = self.run("xclip", "-o", "-selection", "clipboard", check=False)
        return out.stdout if out.returncode == 0 else None

    @contextlib.contextmanager
    def focus_away(self, window):
        """The input focus away from `window` (on the root window), as when
        the user has moved to another program to paste; given back to
        `window` afterwards. Once `window` has gone, nothing to move."""
        if self.run("xwininfo", "-id", window, check=False).returncode != 0:
            yield
            return
        root = re.search(r"Window id: (0x[0-9a-f]+)",
                         self.run("xwininfo", "-root").stdout).group(1)
        self.run("xdotool", "windowfocus", "--sync", root)
        try:
            yield
        finally:
            self.focus_window(window)

    def paste(self, window):
        """The clipboard's text as the user pastes it: into another program,
        with the focus away from `window`."""
        with self.focus_away(window):
            return self.clipboard()

    def pixels(self, window):
        """(width, height, rgb bytes) of a window's contents."""
        _, _, width, height = self.geometry(window)
        data = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"],
                              env=self.env, capture_output=True, check=True, timeout=10).stdout
        return width, height, data

    def screenshot(self, window, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        subprocess.run(["import", "-window", window, path], env=self.env, check=True, timeout=10)
        return path

    def close_window(self, window):
        self.run(XCLOSE, window)

    # The programs run as the caller, from where they are.
    def command(self, argv, program):
        return list(argv)

    def environment(self, env):
        return {**self.env, **(env or {})}


class Program:
    """A program started in a session, the real one unless `command` says
    otherwise, with the session's environment and `env` on top (as the
    session's user, where that is another: see waylandsession.py). Standard
    input is /dev/null and both outputs are pipes unless `popen` says
    otherwise; `lines` reads standard output line by line. `stop` ends it
    by pid whatever state it is in, so a test that fails midway leaves
    nothing running. Started with start_new_session=True, it is stopped
    with its whole process group: a program under strace lives on,
    detached, when strace alone is killed."""

    def __init__(self, x, command=None, env=None, **popen):
        popen.setdefault("stdin", subprocess.DEVNULL)
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        self.x = x
        self.group = popen.get("start_new_session", False)
        self.process = subprocess.Popen(x.command(command or [PROGRAM], PROGRAM),
                                        env=x.environment(env), **popen)
        self._lines = None

    @property
    def pid(self):
        return self.process.pid

    @property
    def lines(self):
        if self._lines is None:
            self._lines = Lines(self.process.stdout)
        return self._lines

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def window(self, name=TITLE, timeout=10.0):
        """Its window's id, once mapped; fails at once if the program ends first."""
        return self.x.window(name, timeout, app=self.process)

    def finish(self, timeout=10.0):
        """Waits for the end: (exit status, the lines it wrote, standard error)."""
        texts = self.lines.drain(timeout) if self.process.stdout else None
        status = self.process.wait(timeout=timeout)
        err = self.process.stderr.read() if self.process.stderr else b""
        return status, texts, err

    def close(self, window=None, timeout=10.0):
        """Closes its window as the window manager would, then finish()."""
        self.x.close_window(window or self.window())
        return self.finish(timeout)

    def stop(self):
        if self.process.poll() is None:
            if self.group:
                os.killpg(self.pid, signal.SIGKILL)
            else:
                self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


def new_session(*extensions_off, depth=24, tcp=False, focus_new_windows=True):
    """A session of the platform the suite runs on (QUILLET_TEST_PLATFORM).
    Without `focus_new_windows`, a new window has no input focus until
    focus_window() gives it, as on a bare X server, which gives none."""
    if PLATFORM == "wayland":
        if extensions_off or depth != 24 or tcp:
            raise unittest.SkipTest("an X server's own options (extensions, depth, TCP): "
                                    "X11 only")
        from waylandsession import WaylandSession
        return WaylandSession(focus_new_windows=focus_new_windows)
    return XSession(*extensions_off, depth=depth, tcp=tcp)


class Desktop(unittest.TestCase):
    """A test that starts X sessions and programs in them; each is ended
    when the test is, programs before their sessions."""

    def session(self, *extensions_off, depth=24, tcp=False):
        x = new_session(*extensions_off, depth=depth, tcp=tcp)
        self.addCleanup(x.close)
        return x

    def launch(self, x, command=None, env=None, **popen):
        program = Program(x, command, env, **popen)
        self.addCleanup(program.stop)
        return program
