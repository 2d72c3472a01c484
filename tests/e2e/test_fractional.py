"""End to end at a fractional scale: the program on KWin's virtual output
at 1.5, which KWin offers its clients through wp_fractional_scale_v1. The
window must be drawn at 1.5 itself (buffers of 1.5 times its size shown
at its size through wp_viewporter), not at 2 and shrunk nor at 1 and
blown up, and show what it shows on X11 at 1.5.

What the program draws is read from libwayland's protocol log of its
requests (WAYLAND_DEBUG). KWin's capture of the window cannot be compared
pixel for pixel: its renderer maps the 527-row buffer onto 351 × 1.5 =
526.5 rows of the output, shifting edges by a fraction of a pixel towards
the bottom, so it only has to be the same picture as X11's, which a frame
drawn at 2 and shrunk by KWin is as well: that is the log's to catch."""
import os
import re
import tempfile
import unittest

from xsession import Program, XSession
from deadline import wait_until

try:
    from kwinsession import KWIN, KWin
except ImportError:  # python3-dbus: the system's Python has it
    KWIN = None

SCALE = 1.5
SIZE = (466, 351)  # the window's size in coordinates
PIXELS = (699, 527)  # at 1.5, rounded


def closeness(first, second):
    """(share of pixels that differ, mean difference per channel) of two
    frames of one size."""
    (_, _, a), (_, _, b) = first, second
    differing = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
    total = sum(abs(x - y) for x, y in zip(a, b))
    return differing / (len(a) // 3), total / len(a)


@unittest.skipIf(KWIN is None or not os.path.exists(KWIN), "not installed: kwin_wayland")
class FractionalScale(unittest.TestCase):
    def x11_frame(self):
        x = XSession()
        self.addCleanup(x.close)
        x.set_scale(SCALE)
        app = Program(x)
        self.addCleanup(app.stop)
        win = app.window()
        x.wait_focus(win)
        return x.pixels(win)

    def test_the_window_is_drawn_at_the_scale_and_shows_what_x11_shows(self):
        expected = self.x11_frame()
        self.assertEqual(expected[:2], PIXELS, "the X11 frame at 1.5")
        kwin = KWin(SCALE)
        self.addCleanup(kwin.close)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        log_path = os.path.join(folder.name, "protocol")
        with open(log_path, "wb") as log:
            app = Program(kwin, env={"WAYLAND_DEBUG": "client"}, stderr=log)
        self.addCleanup(app.stop)
        seen = []

        def shown():
            frame = kwin.active_window()
            if frame:
                seen.append(frame)
            return frame is not None and frame[:2] == PIXELS
        try:
            wait_until(shown, f"the window shown at {PIXELS}", 15)
        except AssertionError:
            raise AssertionError(f"the window's captures: {[f[:2] for f in seen[-3:]]}") from None
        share, mean = closeness(seen[-1], expected)
        self.assertTrue(share < 0.1 and mean < 4, f"not the X11 frame's picture: {share:.1%} "
                        f"of the pixels differ, by {mean:.1f} on average")

        with open(log_path, errors="replace") as f:
            protocol = f.read()
        self.assertIn("preferred_scale(180)", protocol)
        buffers = re.findall(r"create_buffer\(new id wl_buffer@\d+, 0, (\d+), (\d+),", protocol)
        self.assertEqual({tuple(map(int, b)) for b in buffers}, {PIXELS},
                         "every buffer drawn at 1.5")
        destinations = re.findall(r"set_destination\((\d+), (\d+)\)", protocol)
        self.assertEqual({tuple(map(int, d)) for d in destinations}, {SIZE},
                         "shown at the window's size")
        self.assertNotIn("set_buffer_scale(2)", protocol)


if __name__ == "__main__":
    unittest.main()
