"""End to end: the real program in a private X server, used as a person would."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.dirname(__file__))

import keyvectors  # noqa: E402  (independent key arithmetic)
from tools import PROGRAM  # noqa: E402
from xsession import Desktop  # noqa: E402

B58 = keyvectors.ALPHABET


def decode58(text):
    n = 0
    for c in text:
        n = n * 58 + B58.index(c)
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return b"\0" * (len(text) - len(text.lstrip("1"))) + body


def public_for(private_text):
    payload = decode58(private_text)
    return keyvectors.texts(int.from_bytes(payload[1:33], "big"))[1]


class KeyWindowEndToEnd(Desktop):
    def setUp(self):
        self.x = self.session()
        self.app = self.launch(self.x)
        self.win = self.app.window()
        self.main = self.x.wait_focus(self.win)  # the first frame is on screen

    def finish(self):
        """Closes the window like a user: (status, lines written, stderr)."""
        return self.app.close(self.win)

    def wait_clipboard(self, length):
        return self.x.wait_until(lambda: (c := self.x.clipboard()) and len(c) == length and c,
                                 what=f"a {length}-character clipboard")

    def test_window_title_size_and_clean_close(self):
        self.assertEqual(self.x.title(self.win), "Generate QZR Account Key")
        if self.x.platform == "wayland":
            # What docks and task bars know the window by, and a window of
            # its own, not one through an X bridge.
            self.assertEqual(self.x.app_id(self.win), "quillet")
            self.assertEqual(self.x.view(self.win)["shell"], "xdg_shell")
        x, y, width, height = self.x.geometry(self.win)
        self.assertGreaterEqual(width, 450)
        self.assertGreaterEqual(height, 300)
        # Centred on the screen (1280 x 800 on X11, 1280 x 1024 on Wayland).
        screen_width, screen_height = self.x.screen
        self.assertLessEqual(abs(x + width / 2 - screen_width / 2), 2)
        self.assertLessEqual(abs(y + height / 2 - screen_height / 2), 2)
        self.x.screenshot(self.win, "main-window.png")
        status, out, err = self.finish()
        self.assertEqual((status, out, err), (0, [], b""))

    def test_mouse_create_and_copy_both_texts(self):
        _, _, width, height = self.x.geometry(self.win)
        # The create button spans the bottom.
        keyDialog = self.x.open_dialog(self.win,
                                       lambda: self.x.click(self.win, width // 2, height - 20))
        self.x.screenshot(self.win, "key-dialog.png")
        # The dialog puts the focus on "Copy PrivateKey"; click where it is.
        confirmation = self.x.open_dialog(
            self.win, lambda: self.x.click(self.win, *self.x.focused_button_centre(self.win)))
        private = self.wait_clipboard(51)
        self.assertRegex(private, r"^5[HJK][1-9A-HJ-NP-Za-km-z]{49}$")

        self.x.key(self.win, "Return", "Tab")  # OK on the confirmation, then to "Copy PubKey"
        self.x.wait_focus(self.win, away_from=(confirmation, keyDialog))
        self.x.click(self.win, *self.x.focused_button_centre(self.win))
        public = self.wait_clipboard(52)
        self.assertRegex(public, r"^QZ[4-8][1-9A-HJ-NP-Za-km-z]{49}$")
        self.assertEqual(public, public_for(private), "the two texts belong together")

        status, out, err = self.finish()
        self.assertEqual((status, out, err), (0, [], b""))

    def test_keyboard_alone(self):
        # Each key that opens a dialog is followed by a look at that dialog.
        keyDialog = self.x.key_to_dialog(self.win, "Return")        # Create PrivateKey
        confirmation = self.x.key_to_dialog(self.win, "Return")     # Copy PrivateKey
        private = self.wait_clipboard(51)
        self.x.key(self.win, "Return", "Tab")   # OK, then on to Copy PubKey
        copyPubKey = self.x.wait_focus(self.win, away_from=(confirmation, keyDialog))
        self.x.key_to_dialog(self.win, "space")
        public = self.wait_clipboard(52)
        self.assertEqual(public, public_for(private))
        self.x.key(self.win, "Return")          # OK on the confirmation
        self.x.wait_focus(self.win, at=copyPubKey)
        self.x.key(self.win, "Tab", "Return")   # OK on the key dialog
        self.x.wait_focus(self.win, at=self.main)
        self.x.key_to_dialog(self.win, "Return")  # a new pair
        self.x.key(self.win, "Return")
        second = self.x.wait_until(lambda: (c := self.x.clipboard()) != public and
                                   c and len(c) == 51 and c, what="a second private key")
        self.assertNotEqual(second, private)
        status, out, err = self.finish()
        self.assertEqual((status, out, err), (0, [], b""))

    def test_a_key_without_a_time_acts_on_a_dialog_that_has_waited(self):
        # Keys whose time the program cannot tell (every key on X11; on
        # Wayland one from a device on no clock) count from when they
        # reached it: one that wakes the program after a dialog has waited
        # on screen acts on it.
        self.x.key_to_dialog(self.win, "Return")
        if self.x.platform == "wayland":
            self.x.input.ask("unstamped-keys", "Escape")
        else:
            self.x.key(self.win, "Escape")
        self.x.wait_focus(self.win, at=self.main)
        status, out, err = self.finish()
        self.assertEqual((status, out, err), (0, [], b""))

    def test_close_with_the_key_dialog_open(self):
        self.x.key_to_dialog(self.win, "Return")
        status, out, err = self.finish()
        self.assertEqual((status, out, err), (0, [], b""))


class NoDisplay(unittest.TestCase):
    # (what the environment names, what the one line must say): neither a
    # Wayland compositor nor an X display, each platform's reason in it.
    ROWS = [
        ("nothing", {}, ["WAYLAND_DISPLAY is not set", "DISPLAY"]),
        ("a compositor socket that is not there",
         {"WAYLAND_DISPLAY": "wayland-gone", "XDG_RUNTIME_DIR": "/nonexistent"},
         ["no Wayland compositor at wayland-gone", "DISPLAY"]),
        ("no runtime folder for the socket", {"WAYLAND_DISPLAY": "wayland-gone"},
         ["no Wayland compositor at wayland-gone: XDG_RUNTIME_DIR", "DISPLAY"]),
    ]

    def test_one_clear_line_and_status_1(self):
        for name, extra, says in self.ROWS:
            with self.subTest(name):
                env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent",
                       **extra}
                done = subprocess.run([PROGRAM], env=env, capture_output=True, text=True,
                                      timeout=10)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn("cannot open a window", lines[0])
                for part in says:
                    self.assertIn(part, lines[0])


if __name__ == "__main__":
    unittest.main()
