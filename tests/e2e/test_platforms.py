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
buffer; a scale far beyond the output's size costs no more memory than
the output shows, and none of it once the scale is back; and a keymap that
claims more than its file holds leaves the keys working."""
import os
import re
import subprocess
import time
import unittest

from deadline import wait_until
from tools import ARTIFACTS, FIXED_GETRANDOM, KEEP_DUMPABLE
from xsession import Desktop, Program, XSession
from waylandsession import Between, WaylandSession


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


def frame_maps(pid):
    """The size in bytes of each of the presenter's buffers (memfds named
    "frame") that `pid` maps."""
    sizes = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            if line.rstrip().endswith("/memfd:frame (deleted)"):
                start, end = (int(a, 16) for a in line.split()[0].split("-"))
                sizes.append(end - start)
    return sizes


def frame_buffers(pid):
    """How many of the presenter's buffers `pid` maps."""
    return len(frame_maps(pid))


def wait_for_steps(app, steps, what, timeout=10):
    """Reads the program's protocol log (libwayland's) until each pattern of
    `steps` has come, in order, after the lines already looked at; returns
    the match of each."""
    deadline = time.monotonic() + timeout
    read = getattr(app.lines, "looked", 0)
    steps, matches = list(steps), []
    while steps and time.monotonic() < deadline:
        app.lines.read_for(0.05)
        for _, text in app.lines.lines[read:]:
            read += 1
            if found := re.search(steps[0], text):
                matches.append(found)
                steps.pop(0)
                if not steps:
                    break  # what follows is for the next look
    app.lines.looked = read
    if steps:
        raise AssertionError(f"the protocol log never showed {what} (waiting for {steps[0]!r})")
    return matches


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


MIB = 1 << 20
COMMIT = r"-> wl_surface@\d+\.commit\(\)"
SYNC = r"-> wl_display@1\.sync\(new id wl_callback@(\d+)\)"


class FrameMemory(unittest.TestCase):
    """Output scale 1000, then 1 again: the frame at 1000 no larger than
    the output shows, and the memory it took back with the system once the
    frame at 1 is shown, while the window sits idle. Whether the compositor
    lets go of the larger buffer with the frame that replaces it (sway) or
    only later (the go-between holds sway's releases back until told)."""

    def test_a_scale_spike_leaves_no_large_buffer_behind(self):
        for late in (False, True):
            with self.subTest(release="late" if late else "at once"):
                self.spike(late)
                self.doCleanups()

    def spike(self, late):
        session = WaylandSession()
        self.addCleanup(session.close)
        env = {"WAYLAND_DEBUG": "1", "LD_PRELOAD": os.path.abspath(KEEP_DUMPABLE)}
        between = None
        if late:
            between = Between(session)
            self.addCleanup(between.close)
            env["WAYLAND_DISPLAY"] = Between.display
        app = Program(session, env=env, stderr=subprocess.STDOUT)
        self.addCleanup(app.stop)
        win = app.window()
        wait_for_steps(app, [COMMIT], "the first frame")
        # 1280 x 1024 pixels: at scale 1000 about one coordinate each way,
        # which a window of hundreds fills many times over.
        session.set_scale(1000)
        # The frame before is let go of with it: both buffers free but the
        # one shown.
        wait_for_steps(app, [r"-> wl_surface@\d+\.set_buffer_scale\(1000\)", COMMIT,
                             r"wl_buffer@\d+\.release\(\)"], "a frame at scale 1000")
        spike = frame_maps(app.pid)
        self.assertLess(sum(spike), 64 * MIB,
                        f"buffers at scale 1000 of {[s // MIB for s in spike]} MiB: "
                        "a frame larger than the output shows")
        if late:
            between.ask("hold", "holding")
        session.set_scale(1)
        *_, sync = wait_for_steps(app, [r"-> wl_surface@\d+\.set_buffer_scale\(1\)", COMMIT,
                                        SYNC], "a frame at scale 1 again")
        # Its present() has ended: the compositor has handled the commit.
        wait_for_steps(app, [rf"wl_callback@{sync[1]}\.done\("], "the frame at scale 1 taken")
        _, _, width, height = session.geometry(win)
        # Both buffers at most the frame's size at scale 1 (and its last
        # page): the larger one went back.
        bound = 2 * (width * height * 4 + 4096)
        if late:
            self.assertGreater(sum(frame_maps(app.pid)), bound,
                               "the larger buffer went before the compositor let go of it")
            between.ask("release", "released 1")

        def small():
            app.lines.read_for(0)  # the log must not fill its pipe
            return sum(frame_maps(app.pid)) <= bound
        try:
            wait_until(small, "the buffers back at the window's size", timeout=10)
        except AssertionError:
            self.fail(f"buffers of {[s // 1024 for s in frame_maps(app.pid)]} KiB stay for a "
                      f"{width} x {height} frame at scale 1")
        self.assertLess(sum(frame_maps(app.pid)), 32 * MIB)


class LyingKeymap(unittest.TestCase):
    def test_a_keymap_larger_than_its_file_leaves_the_keys_working(self):
        # Behind wlbetween.py, which hands sway's keymap on and then, asked,
        # one of 64 KiB declared as 1 GiB: a keymap mapped at its word
        # faults at the first key (SIGBUS).
        session = WaylandSession()
        self.addCleanup(session.close)
        between = Between(session)
        self.addCleanup(between.close)
        app = Program(session, env={"WAYLAND_DISPLAY": Between.display})
        self.addCleanup(app.stop)
        win = app.window()
        session.wait_focus(win)  # the first frame is on screen; no key has come
        between.ask("lie", "lied")
        # The key comes after the lie on the same stream: the program has
        # the lie by then, and keeps the keymap it had.
        try:
            session.key_to_dialog(win, "Return")
        except AssertionError as e:
            self.fail(f"no dialog after the key ({e}); the program's status: "
                      f"{app.process.poll()} (-7: SIGBUS)")
        status, out, err = app.close(win)
        self.assertEqual((status, out, err), (0, [], b""))


if __name__ == "__main__":
    unittest.main()
