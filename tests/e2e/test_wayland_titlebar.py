"""End to end on Wayland: the window's own title bar, where the compositor
leaves decorations to the client. sway draws them itself unless told
otherwise; `border csd` makes it answer xdg-decoration with client-side
ones, as mutter and weston do (which give no input headless). Input comes
from the resident virtual pointer (wlinput.py), the window's place from
sway's tree, and what the program asks of the compositor from libwayland's
protocol log (WAYLAND_DEBUG), which sway ignores but a desktop acts on."""
import os
import tempfile
import time
import unittest

from waylandsession import WaylandSession
from xsession import Desktop, Program

BAR = 28  # its height at scale 1
BTN_RIGHT = 0x111
LIGHT_BAR = (225, 230, 236)        # the light theme's bar, the window focused
LIGHT_HOVER = (232, 238, 245)      # the light theme's hovered button


def pixel(frame, x, y):
    width, _, rgb = frame
    i = (y * width + x) * 3
    return tuple(rgb[i:i + 3])


def rows(frame, first, last=None):
    width, height, rgb = frame
    last = height if last is None else last
    return rgb[first * width * 3:last * width * 3]


class OwnTitleBar(Desktop):
    def setUp(self):
        self.w = WaylandSession()
        self.addCleanup(self.w.close)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.log_path = os.path.join(folder.name, "protocol")
        log = open(self.log_path, "wb")
        self.addCleanup(log.close)
        self.app = Program(self.w, env={"WAYLAND_DEBUG": "client"}, stderr=log)
        self.addCleanup(self.app.stop)
        self.win = self.app.window()
        self.w.wait_focus(self.win)
        self.without = self.w.pixels(self.win)
        self.w.run("swaymsg", f"[con_id={self.win}]", "border", "csd")
        height = self.without[1] + BAR
        self.w.wait_until(lambda: self.w.geometry(self.win)[3] == height,
                          what="the window taller by its own title bar")

    def wait_frame(self, check, what):
        """The window's pixels once `check` holds for them."""
        found = []

        def shown():
            frame = self.w.pixels(self.win)
            if check(frame):
                found.append(frame)
                return True
            return False
        self.w.wait_until(shown, what=what)
        return found[0]

    def requests(self, name):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace").count(f".{name}(")

    def test_the_bar_shows_the_title_and_a_close_button_above_the_same_content(self):
        width, height, _ = self.without
        frame = self.wait_frame(lambda f: rows(f, BAR) == rows(self.without, 0),
                                "the content unchanged below the bar")
        self.assertEqual(pixel(frame, 2, 2), LIGHT_BAR)
        bar = [[pixel(frame, x, y) for x in range(width)] for y in range(BAR - 1)]
        ink = {x for row in bar for x, colour in enumerate(row) if sum(colour) < 300}
        self.assertTrue(ink, "the bar has dark ink")
        title = [x for x in ink if x < width - BAR]
        self.assertTrue(title and min(title) > width // 4 and max(title) < width * 3 // 4,
                        f"a title centred on the bar, not within {min(title, default=None)}.."
                        f"{max(title, default=None)}")
        self.assertTrue(any(x >= width - BAR for x in ink), "the close button's cross")
        # Over the close button a disc shows where a click would go.
        disc = (width - BAR // 2, BAR // 2 - 7)
        self.assertEqual(pixel(frame, *disc), LIGHT_BAR)
        self.w.point(self.win, width - BAR // 2, BAR // 2)
        self.wait_frame(lambda f: pixel(f, *disc) == LIGHT_HOVER, "the close button lit")

    def test_a_drag_on_the_bar_moves_the_window(self):
        x, y, _, _ = self.w.geometry(self.win)
        self.w.point(self.win, 60, 12)
        self.w.button(True)
        # A move is asked for once the pointer has gone beyond the drag
        # threshold; the compositor moves the window with the pointer from
        # when it has the request, and a request of sway's own after it is
        # answered once sway has handled what came before.
        self.w.point(self.win, 72, 12)
        self.w.wait_until(lambda: self.requests("move") == 1, what="a move request")
        self.w.run("swaymsg", "-t", "get_version")
        for step in range(1, 6):
            self.w.input.ask("move", x + 72 + 24 * step, y + 12 + 16 * step, 1280, 1024)
        self.w.button(False)
        moved = (x + 120, y + 80)
        self.w.wait_until(lambda: self.w.geometry(self.win)[:2] == moved,
                          what=f"the window at {moved}, from {(x, y)}")

    def test_a_double_click_maximises_and_a_right_press_opens_the_window_menu(self):
        self.w.double_click(self.win, 100, 12)
        self.w.wait_until(lambda: self.requests("set_maximized") == 1,
                          what="one set_maximized request")
        # Two clicks further apart in time (the devices stamp each event)
        # are two clicks, not a double click; a click moves nothing.
        self.w.button(True)
        self.w.button(False)
        time.sleep(0.5)
        self.w.button(True)
        self.w.button(False)
        self.w.button(True, BTN_RIGHT)
        self.w.button(False, BTN_RIGHT)
        self.w.wait_until(lambda: self.requests("show_window_menu") == 1,
                          what="one show_window_menu request")
        self.assertEqual(self.requests("set_maximized"), 1)
        self.assertEqual(self.requests("unset_maximized"), 0)
        self.assertEqual(self.requests("move"), 0)

    def test_the_close_button_ends_the_program_as_closing_does(self):
        width = self.without[0]
        self.w.click(self.win, width - BAR // 2, BAR // 2)
        status = self.app.process.wait(timeout=10)
        self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
