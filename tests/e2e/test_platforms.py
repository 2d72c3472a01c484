"""The program's window on Wayland is the window it shows on X11: at the
same scale, each screen of it is the same frame, pixel for pixel, in a
headless sway and in Xvfb. Both draw with one CPU renderer; what differs
between them is the platform (its sizes, its scale, its pixel order, what
reaches the compositor), and that is what a difference here points at.

The random source is the preloaded shim of the scalar 1, whose widely
published key pair is safe to show, so that the key dialog is the same
on both.

On Wayland alone: a frame that draws what the window already shows (the
focus sway gives a new window, with its configure) costs no second
buffer."""
import os
import re
import subprocess
import time
import unittest

from tools import ARTIFACTS, FIXED_GETRANDOM, KEEP_DUMPABLE
from xsession import Desktop, Program, XSession
from waylandsession import WaylandSession


def differences(first, second):
    """(count, bounding box) of the pixels where two frames of one size differ."""
    (width, _, a), (_, _, b) = first, second
    xs, ys = [], []
    for i in range(0, len(a), 3):
        if a[i:i + 3] != b[i:i + 3]:
            xs.append((i // 3) % width)
            ys.append((i // 3) // width)
    return len(xs), ((min(xs), min(ys), max(xs), max(ys)) if xs else None)


class SameFrames(Desktop):
    def start(self, session):
        app = Program(session, env={"LD_PRELOAD": os.path.abspath(FIXED_GETRANDOM)})
        self.addCleanup(app.stop)
        win = app.window()
        try:
            session.wait_focus(win)  # its first frame is on screen
        except AssertionError:
            path = session.screenshot(win, f"no-focus-ring-{session.platform}.png")
            self.fail(f"no focus ring in its colour on {session.platform}: see {path}")
        return app, win

    def assert_same(self, shown, name):
        frames = [session.pixels(win) for session, win in shown]
        sizes = [frame[:2] for frame in frames]
        if sizes[0] == sizes[1] and frames[0][2] == frames[1][2]:
            return
        for (session, win) in shown:
            session.screenshot(win, f"{name}-{session.platform}.png")
        self.assertEqual(sizes[0], sizes[1], f"{name}: the frames' sizes (X11, Wayland)")
        count, box = differences(*frames)
        self.fail(f"{name}: {count} pixels differ, within {box}; both frames are in {ARTIFACTS}")

    def test_each_screen_is_the_same_frame_on_both_platforms(self):
        for scale in (1, 2):
            with self.subTest(scale=scale):
                shown = []
                for platform in (XSession, WaylandSession):
                    session = platform()
                    self.addCleanup(session.close)
                    session.set_scale(scale)
                    app, win = self.start(session)
                    shown.append((session, win))
                self.assert_same(shown, f"scale-{scale}-main")
                for session, win in shown:
                    session.key_to_dialog(win, "Return")
                self.assert_same(shown, f"scale-{scale}-key-dialog")
                self.doCleanups()


def frame_buffers(pid):
    """How many of the presenter's buffers (memfds named "frame") `pid` maps."""
    with open(f"/proc/{pid}/maps") as f:
        return sum(1 for line in f if line.rstrip().endswith("/memfd:frame (deleted)"))


class OneBuffer(unittest.TestCase):
    def test_a_configure_that_changes_nothing_drawn_takes_no_second_buffer(self):
        session = WaylandSession()
        self.addCleanup(session.close)
        # The protocol log (libwayland's, on standard error) shows when the
        # configure that comes with the focus has been answered.
        app = Program(session, env={"WAYLAND_DEBUG": "1",
                                    "LD_PRELOAD": os.path.abspath(KEEP_DUMPABLE)},
                      stderr=subprocess.STDOUT)
        self.addCleanup(app.stop)
        app.window()
        steps = [r"wl_keyboard@\d+\.enter\(", r"xdg_surface@\d+\.configure\(",
                 r"-> xdg_surface@\d+\.ack_configure\(", r"-> wl_surface@\d+\.commit\(\)"]
        deadline, read = time.monotonic() + 10, 0
        while steps and time.monotonic() < deadline:
            app.lines.read_for(0.05)
            for _, text in app.lines.lines[read:]:
                read += 1
                if steps and re.search(steps[0], text):
                    steps.pop(0)
        self.assertEqual(steps, [], "the focus's configure answered with a commit")
        self.assertEqual(frame_buffers(app.pid), 1)


if __name__ == "__main__":
    unittest.main()
