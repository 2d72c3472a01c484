"""End to end: the window drawn without OpenGL, on X servers with and without
GLX and MIT-SHM, and refused on a visual it cannot draw into."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from tools import KEEP_DUMPABLE, PROGRAM  # noqa: E402
from xsession import Desktop  # noqa: E402

# The program seals itself; its maps are read through this shim, which
# keeps it readable by its own user.

# What a GL driver brings into a process.
GL_LIBRARIES = ("libGL", "libOpenGL", "libGLX", "libEGL", "libGLdispatch", "mesa", "libLLVM",
                "libdrm", "libgbm", "swrast", "dri")


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        return [line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6]


SHM_DEST = 0o1000  # marked for removal once the last process detaches


def segments_of(pid):
    """The mode of each System V segment that `pid` created."""
    with open("/proc/sysvipc/shm") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return [int(row[2], 8) for row in rows if int(row[4]) == pid]


class Presentation(Desktop):
    def run_key_flow(self, x, win):
        """The whole key flow by keyboard; returns the two copied texts."""
        def clipboard(length):
            return x.wait_until(lambda: (c := x.clipboard()) and len(c) == length and c,
                                what=f"a {length}-character clipboard")
        key_dialog = x.key_to_dialog(win, "Return")      # Create PrivateKey
        confirmation = x.key_to_dialog(win, "Return")    # Copy PrivateKey
        private = clipboard(51)
        x.key(win, "Return", "Tab")                      # OK, then on to Copy PubKey
        x.wait_focus(win, away_from=(confirmation, key_dialog))
        x.key_to_dialog(win, "space")
        public = clipboard(52)
        x.key(win, "Return")                             # OK on the confirmation
        return private, public

    def test_servers_without_glx_and_without_mit_shm(self):
        cases = [("with GLX and MIT-SHM", (), True),
                 ("without GLX", ("GLX",), True),
                 ("without GLX and MIT-SHM", ("GLX", "MIT-SHM"), False)]
        for name, off, shared in cases:
            with self.subTest(name):
                x = self.session(*off)
                app = self.launch(x, env={"LD_PRELOAD": os.path.abspath(KEEP_DUMPABLE)})
                win = app.window()
                x.wait_focus(win)  # the first frame is on screen
                files = mapped_files(app.pid)
                gl = [f for f in files if any(g in os.path.basename(f) for g in GL_LIBRARIES)]
                self.assertEqual(gl, [], "no GL driver in the process")
                sysv = [f for f in files if f.startswith("/SYSV")]
                if shared:
                    # Attached by the server and already marked for removal.
                    self.assertTrue(sysv and all(f.endswith("(deleted)") for f in sysv), files)
                    self.assertEqual({oct(m) for m in segments_of(app.pid)},
                                     {oct(SHM_DEST | 0o600)}, "private, to be removed")
                else:
                    self.assertEqual(sysv, [])
                private, public = self.run_key_flow(x, win)
                self.assertRegex(private, r"^5[HJK][1-9A-HJ-NP-Za-km-z]{49}$")
                self.assertRegex(public, r"^QZ[4-8][1-9A-HJ-NP-Za-km-z]{49}$")
                self.assertEqual(app.close(win), (0, [], b""))
                self.assertEqual(segments_of(app.pid), [], "the segment went with the process")

    def test_a_visual_it_cannot_draw_into_is_one_line(self):
        done = self.session(depth=16).run(PROGRAM, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertIn("TrueColor of depth 24 or 32", lines[0])


class LostDisplay(Desktop):
    """A display that goes away under the program (its server killed, the
    link cut) ends it with its own one line and status 1, as a presenter
    that can no longer reach the display does, never with Xlib's words."""

    def test_a_killed_server_ends_the_program_with_its_own_line(self):
        line = f"{os.path.basename(PROGRAM)}: lost the X display: the connection to the server broke\n"
        cases = [("at rest, the main window shown", ()),
                 ("with a key dialog open", ("Return",))]
        for name, keys in cases:
            with self.subTest(name):
                x = self.session()
                app = self.launch(x)
                win = app.window()
                x.wait_focus(win)  # the first frame is on screen
                if keys:
                    x.key_to_dialog(win, *keys)
                x.server.terminate()
                x.server.wait(timeout=10)
                status, lines, err = app.finish(timeout=10)
                self.assertEqual(err.decode(errors="replace"), line)
                self.assertEqual((status, lines), (1, []))


if __name__ == "__main__":
    unittest.main()
