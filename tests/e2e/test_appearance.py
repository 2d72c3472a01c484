"""End to end: the window as the desktop sets it up. The content scale from
Xft.dpi (as X11 desktops set it), Escape, and the light or dark preference
from a stand-in settings portal on a private session bus.

Screenshots of every case go to the artifacts folder, to be looked at.
"""
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from xsession import LOOK_AT_DIALOG, Desktop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# python3-dbus and python3-gi belong to Debian's own interpreter.
DEBIAN_PYTHON = "/usr/bin/python3"

LIGHT_BACKGROUND = (244, 246, 248)
DARK_BACKGROUND = (30, 34, 40)
CONFIRMATION_GREY = (128, 128, 128)
RING_TEAL = (31, 138, 112)  # the logo's ring, in both variants
RING_WIDTH = 174            # the ring's outer width in the 1x picture

# A session bus of our own, with no services to start: what is not there
# stays absent instead of being started from the machine's own files.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">{others}
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class StandInPortal:
    """A private session bus with the stand-in portal
    (standins/standin_portal.py) on it; `address` is the bus, `calls` the
    methods called so far. The bus takes the caller's connections, and those
    of the programs of `session` where they run as another user (a Wayland
    session run by root)."""

    script = "standin_portal.py"

    def __init__(self, *args, session=None):
        self.folder = tempfile.mkdtemp(prefix="quillet-bus-")
        others = session is not None and session.as_another_user
        if others:
            os.chmod(self.folder, 0o755)
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(folder=self.folder,
                                      others='\n    <allow user="*"/>' if others else ""))
        self.process = subprocess.Popen(
            ["dbus-run-session", f"--config-file={config}", "--", DEBIAN_PYTHON,
             os.path.join(HERE, "standins", self.script), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read_lines, daemon=True)
        self.reader.start()
        self.address = self._expect("address ").split(" ", 1)[1]
        self._expect("ready")

    def _read_lines(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)  # the stand-in has ended

    def _expect(self, start, timeout=10):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the stand-in portal did not say {start!r}") from None
        if line is None:
            raise AssertionError(f"the stand-in portal ended before saying {start!r}")
        if not line.startswith(start):
            raise AssertionError(f"the stand-in portal said {line!r}, not {start!r}")
        return line

    def wait_call(self):
        """The next method called on the portal (blocks until one comes)."""
        return self._expect("called ").split(" ", 1)[1]

    def change(self, scheme):
        self.process.stdin.write(f"change {scheme}\n")
        self.process.stdin.flush()

    def send(self, sender, how, scheme):
        """SettingChanged from `sender` ("portal" or "stranger"), sent
        "direct" to the program or as a "broadcast"; returns once the program
        has handled it."""
        self.process.stdin.write(f"send {sender} {how} {scheme}\n")
        self.process.stdin.flush()
        self._expect("sent")

    def close(self):
        self.process.stdin.close()  # the stand-in ends with its input
        self.process.wait(timeout=10)
        self.reader.join(timeout=10)
        self.process.stdout.close()
        shutil.rmtree(self.folder)  # the bus's configuration and socket


class Screen(Desktop):
    """A private X server for each case, and the program started in it with
    the environment the case gives."""

    def fresh(self):
        """Ends the last case's program, server and bus; a new server."""
        self.doCleanups()
        self.x = self.session()


    def start(self, **env):
        self.app = self.launch(self.x, env=env)
        self.win = self.app.window()

    def finish(self):
        """Closes the window like a user: (status, lines written, stderr)."""
        return self.app.close(self.win)

    def corner(self):
        """The colour of the window's background, beside its top left corner."""
        width, _, data = self.x.pixels(self.win)
        at = (2 * width + 2) * 3
        return tuple(data[at:at + 3])

    def wait_background(self, colour):
        self.x.wait_until(lambda: self.corner() == colour, timeout=10,
                          what=f"the background {colour}")

    def box_of(self, colour, tolerance=0):
        """Bounding box of the pixels within `tolerance` of `colour`."""
        width, height, data = self.x.pixels(self.win)
        xs, ys = [], []
        for i in range(0, len(data), 3):
            if all(abs(data[i + c] - colour[c]) <= tolerance for c in range(3)):
                xs.append((i // 3) % width)
                ys.append((i // 3) // width)
        return (min(xs), min(ys), max(xs), max(ys)) if xs else None

    def minimum_size(self):
        """The minimum size the window asks the window manager for, or None
        where the window manager tells no one (sway): that part of the case
        is then reported as skipped."""
        size = self.x.minimum_size(self.win)
        if size is None:
            with self.subTest("the window's minimum size"):
                self.skipTest(f"no window manager on {self.x.platform} tells a window's minimum")
        return size


class Scales(Screen):
    """Scales 1, 1.5 and 2 (Xft.dpi 96, 144 and 192 on X11, the output's
    scale on Wayland). Text, buttons and the logo grow together; the logo
    is drawn from its 2x picture at 1.5 and 2; the window's minimum holds
    the open dialog whole."""

    def test_everything_grows_with_the_scale(self):
        for scale in (1, 1.5, 2):
            with self.subTest(scale=scale):
                self.fresh()
                self.x.set_scale(scale)
                self.start()
                self.wait_background(LIGHT_BACKGROUND)  # the first frame is drawn
                name = f"scale-{scale}"
                _, _, width, height = self.x.geometry(self.win)
                self.x.screenshot(self.win, f"{name}-main.png")
                ring = self.box_of(RING_TEAL, tolerance=2)
                self.assertIsNotNone(ring)
                self.assertAlmostEqual(ring[2] - ring[0] + 1, RING_WIDTH * scale, delta=2,
                                       msg="the logo's ring scales with everything else")
                # The create button spans the width below the logo, with no
                # empty half beneath it.
                self.assertGreaterEqual(width, 450 * scale)
                self.assertLess(height - (ring[3] + 1), 150 * scale)
                at_rest = self.minimum_size()
                if at_rest:
                    self.assertGreaterEqual(at_rest, (int(450 * scale), int(300 * scale)))

                self.x.key(self.win, "Return")
                self.x.wait_until(lambda: self.corner() != LIGHT_BACKGROUND,
                                  what="the shade of the key dialog")
                self.x.screenshot(self.win, f"{name}-key-dialog.png")
                dialog = self.box_of((255, 255, 255))  # the box; nothing white around it
                if at_rest:
                    minimum = self.minimum_size()
                    self.assertGreaterEqual(minimum[0], dialog[2] - dialog[0] + 1)
                    self.assertGreaterEqual(minimum[1], dialog[3] - dialog[1] + 1)

                time.sleep(LOOK_AT_DIALOG)  # a new dialog takes input once looked at
                self.x.key(self.win, "Escape")
                self.wait_background(LIGHT_BACKGROUND)
                if at_rest:
                    self.assertEqual(self.minimum_size(), at_rest)
                self.assertEqual(self.finish(), (0, [], b""))


class Escape(Screen):
    def test_escape_closes_the_uppermost_dialog_and_leaves_the_window_as_it_was(self):
        self.fresh()
        self.start()
        self.wait_background(LIGHT_BACKGROUND)
        before = self.x.pixels(self.win)
        self.x.key(self.win, "Return")  # Create PrivateKey
        self.x.wait_until(lambda: self.corner() != LIGHT_BACKGROUND, what="the key dialog")
        time.sleep(LOOK_AT_DIALOG)  # a new dialog takes input once looked at
        self.x.key(self.win, "Return")  # Copy PrivateKey
        self.x.wait_until(lambda: self.box_of(CONFIRMATION_GREY), what="the confirmation")
        time.sleep(LOOK_AT_DIALOG)

        self.x.key(self.win, "Escape")
        self.x.wait_until(lambda: not self.box_of(CONFIRMATION_GREY),
                          what="the confirmation to close")
        self.assertNotEqual(self.corner(), LIGHT_BACKGROUND, "the key dialog stays")
        # The focus is back on Copy PrivateKey: Return copies again.
        self.x.key(self.win, "Return")
        self.x.wait_until(lambda: self.box_of(CONFIRMATION_GREY), what="a second confirmation")
        time.sleep(LOOK_AT_DIALOG)

        self.x.key(self.win, "Escape", "Escape")
        self.wait_background(LIGHT_BACKGROUND)
        self.assertEqual(self.x.pixels(self.win), before, "the window looks as before")
        self.assertEqual(self.finish(), (0, [], b""))


class DarkPreference(Screen):
    """The settings portal's colour scheme, at start and as it changes."""

    def portal(self, *args):
        portal = StandInPortal(*args, session=self.x)
        self.addCleanup(portal.close)
        return portal

    def test_dark_at_start_then_light_after_a_change(self):
        cases = [
            # name, stand-in arguments, the method it serves
            ("dark", ["1"], "ReadOne"),
            # ReadOne fails as an unknown method; Read's answer is wrapped twice.
            ("dark-read-only", ["--read-only", "1"], "Read"),
        ]
        for name, args, method in cases:
            with self.subTest(name):
                self.fresh()
                portal = self.portal(*args)
                self.start(DBUS_SESSION_BUS_ADDRESS=portal.address)
                self.wait_background(DARK_BACKGROUND)
                self.assertEqual(portal.wait_call(), method)
                self.x.screenshot(self.win, f"{name}-main.png")

                # The confirmation's grey is the same on dark.
                self.x.key(self.win, "Return")
                self.x.wait_until(lambda: self.corner() != DARK_BACKGROUND,
                                  what="the key dialog's shade")
                time.sleep(LOOK_AT_DIALOG)  # a new dialog takes input once looked at
                self.x.key(self.win, "Return")
                self.x.wait_until(lambda: self.box_of(CONFIRMATION_GREY),
                                  what="the confirmation in its grey")
                self.x.screenshot(self.win, f"{name}-confirmation.png")
                time.sleep(LOOK_AT_DIALOG)
                self.x.key(self.win, "Escape", "Escape")
                self.wait_background(DARK_BACKGROUND)

                portal.change(0)
                self.wait_background(LIGHT_BACKGROUND)
                portal.change(1)
                self.wait_background(DARK_BACKGROUND)
                portal.change(2)
                self.wait_background(LIGHT_BACKGROUND)
                self.assertEqual(self.finish(), (0, [], b""))

    def test_only_the_portal_itself_changes_the_theme(self):
        # Any peer may send a signal to the program directly; the bus only
        # filters what is broadcast. Whether a change was taken shows in the
        # key dialog's shade, drawn after the program has handled it.
        cases = [
            # name, sender, how, taken
            ("a stranger's signal sent to the program", "stranger", "direct", False),
            ("a stranger's broadcast", "stranger", "broadcast", False),
            ("the portal's signal sent to the program", "portal", "direct", True),
        ]
        for name, sender, how, taken in cases:
            with self.subTest(name):
                self.fresh()
                portal = self.portal("1")
                self.start(DBUS_SESSION_BUS_ADDRESS=portal.address)
                self.wait_background(DARK_BACKGROUND)
                self.assertEqual(portal.wait_call(), "ReadOne")
                shade_on_dark = self.dialog_shade()

                portal.send(sender, how, 0)
                shade = self.dialog_shade()
                if taken:
                    self.assertNotEqual(shade, shade_on_dark)
                    self.wait_background(LIGHT_BACKGROUND)
                else:
                    self.assertEqual(shade, shade_on_dark)
                    self.wait_background(DARK_BACKGROUND)
                self.assertEqual(self.finish(), (0, [], b""))

    def dialog_shade(self):
        """Opens the key dialog, returns the shaded corner, closes it again."""
        before = self.corner()
        self.x.key(self.win, "Return")
        self.x.wait_until(lambda: self.corner() != before, what="the key dialog's shade")
        shade = self.corner()
        time.sleep(LOOK_AT_DIALOG)  # a new dialog takes input once looked at
        self.x.key(self.win, "Escape")
        self.x.wait_until(lambda: self.corner() != shade, what="the key dialog to close")
        return shade

    def test_light_and_silent_without_an_answer(self):
        cases = [
            ("no session bus", None),
            ("a bus address that leads nowhere", "unix:path=/nonexistent/quillet-bus"),
            ("a bus without a portal", ["--absent", "1"]),
            ("an answer of another type", ["dark"]),
            ("a portal that never answers", ["--silent", "1"]),
        ]
        for name, setup in cases:
            with self.subTest(name):
                self.fresh()
                env = {}
                portal = None
                if isinstance(setup, list):
                    portal = self.portal(*setup)
                    env["DBUS_SESSION_BUS_ADDRESS"] = portal.address
                elif setup:
                    env["DBUS_SESSION_BUS_ADDRESS"] = setup
                started = time.monotonic()
                self.start(**env)
                mapped = time.monotonic() - started
                if setup and setup[0] == "--silent":
                    self.assertEqual(portal.wait_call(), "ReadOne")
                    # The start waits 200 ms at most, never for the answer
                    # (which the program would give up on after 3 s).
                    self.assertLess(mapped, 2.5)
                self.wait_background(LIGHT_BACKGROUND)
                self.assertEqual(self.finish(), (0, [], b""))


if __name__ == "__main__":
    unittest.main()
