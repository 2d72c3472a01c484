"""End to end: our own title bar under GNOME's mutter, which leaves
decorations to its Wayland clients (it has no xdg-decoration), as the
program meets it on a GNOME desktop: the program as mutter's own Wayland
client on a headless mutter (no X display), the pointer through mutter's
RemoteDesktop seat, and what mutter did read from the program's protocol
log (WAYLAND_DEBUG): the configures it sent, and where on the surface the
pointer is (clipboard_desktops.NativeProgram). mutter has no window menu of
its own without GNOME Shell, so the right press's request is left to the
sway suite (test_wayland_titlebar.py)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import clipboard_desktops as desktops  # noqa: E402
from deadline import wait_until  # noqa: E402
from test_clipboard_desktops import TITLE_BAR, needs  # noqa: E402

CONFIGURE = r"xdg_toplevel@\d+\.configure\((\d+), (\d+), array\[\d+\]\)"
# A press on the bar this far from its left end, on no button.
ON_BAR = (100, TITLE_BAR // 2)


@needs("mutter", "Xwayland", "xdpyinfo")
class MutterTitleBar(unittest.TestCase):
    def setUp(self):
        self.app = desktops.NativeProgram()
        self.addCleanup(self.app.close)

    def configured(self, after, what):
        """(width, height) of mutter's first configure after line `after`."""
        _, found = self.app.wait(CONFIGURE, what, after)
        return int(found.group(1)), int(found.group(2))

    def test_a_double_click_maximises_and_another_puts_it_back(self):
        app = self.app
        monitor = app.wait(r"wl_output@\d+\.mode\(\d+, (\d+), (\d+), \d+\)", "the monitor")[1]
        screen = (int(monitor.group(1)), int(monitor.group(2)))
        before = app.width()
        at = app.mark()
        app.click(*ON_BAR, times=2)
        asked = app.wait(r"xdg_toplevel@\d+\.set_maximized\(\)", "set_maximized", at)[0]
        self.assertEqual(self.configured(asked, "mutter's configure"), screen)
        # The window now fills the monitor: its bar is at the top.
        at = app.mark()
        app.click(*ON_BAR, times=2)
        asked = app.wait(r"xdg_toplevel@\d+\.unset_maximized\(\)", "unset_maximized", at)[0]
        self.assertEqual(self.configured(asked, "mutter's configure")[0], before)

    def test_a_drag_on_the_bar_moves_the_window(self):
        app = self.app
        app.point(*ON_BAR)
        at = app.mark()
        pressed = app.pointer_at(at)
        app.press(True)
        # The move is asked for once the press is dragged beyond the
        # threshold (titlebar::Gesture): a few steps there.
        for _ in range(10):
            app.input.ask("move", 4, 0)
            if app.log.find(r"xdg_toplevel@\d+\.move\(", at):
                break
        app.wait(r"xdg_toplevel@\d+\.move\(", "a move request", at)
        # mutter takes the pointer (the surface hears it leave) with the
        # first motion after it has the request.
        for _ in range(50):
            app.input.ask("move", 4, 3)
            if app.log.find(r"wl_pointer@\d+\.leave\(", at):
                break
        taken = app.wait(r"wl_pointer@\d+\.leave\(", "mutter to take the pointer", at)[0]
        grabbed = app.pointer_at(taken)
        for _ in range(6):
            app.input.ask("move", 20, 15)
        at = app.mark()
        app.press(False)
        # mutter gives the surface the pointer again with the next motion,
        # and puts the window in its place with a frame of its own after
        # it: where the pointer is on the surface is asked again until it
        # says so.
        app.input.ask("move", 1, 0)
        app.wait(r"wl_pointer@\d+\.enter\(", "the pointer back on the window", at)
        last = []

        def where_grabbed():
            last[:] = [app.settle()]
            # The window went with the pointer: it is about where on the
            # surface it was when the button went down (mutter holds the
            # window by the press's point) or when mutter took it, not 150
            # pixels or so on as it would be had the window stayed. mutter
            # anchors its grab at the pointer when it handles the move,
            # which may be a motion or two after the one that took the
            # pointer from the surface (each a few accelerated pixels): 16
            # pixels tell a window that went with the pointer from one that
            # stayed, whichever motion mutter took.
            return last[0] and any(max(abs(last[0][0] - point[0]),
                                       abs(last[0][1] - point[1])) < 16
                                   for point in (pressed, grabbed))
        try:
            wait_until(where_grabbed, "the window to go with the pointer", 5)
        except AssertionError:
            self.fail(f"the pointer at {last[0]} of the window after the drag, pressed at "
                      f"{pressed}, taken at {grabbed}")

    def test_the_close_button_ends_the_program_as_closing_does(self):
        app = self.app
        app.click(app.width() - TITLE_BAR // 2, TITLE_BAR // 2)
        status, _, errors = app.finish(timeout=10)
        self.assertEqual((status, errors), (0, []), "the exit, and standard error beside the "
                                                    "protocol log")
        self.assertFalse(app.log.find(r"xdg_toplevel@\d+\.close\(\)"),
                         "mutter asked for the close: no click of ours did it")


if __name__ == "__main__":
    unittest.main()
