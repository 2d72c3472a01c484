"""End to end: the window drawn without OpenGL, on X servers with and without
GLX and MIT-SHM, and refused on a visual it cannot draw into; the memory the
frames go through, whatever the window's size does; and frames over a slow
link, past a late answer and under a flood of exposes."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from deadline import wait_until  # noqa: E402
from signs import resident_kib  # noqa: E402
from standins.slowlink import LateLink, SlowLink  # noqa: E402
from tools import KEEP_DUMPABLE, PROGRAM, XPEER  # noqa: E402
from xsession import FOCUS_RING, LOOK_AT_DIALOG, Desktop, colour_box  # noqa: E402

# The program seals itself; its maps are read through this shim, which
# keeps it readable by its own user.

# What a GL driver brings into a process.
GL_LIBRARIES = ("libGL", "libOpenGL", "libGLX", "libEGL", "libGLdispatch", "mesa", "libLLVM",
                "libdrm", "libgbm", "swrast", "dri")


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        return [line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6]


def segments_of(pid):
    """The mode of each System V segment that `pid` created."""
    with open("/proc/sysvipc/shm") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return [int(row[2], 8) for row in rows if int(row[4]) == pid]


FRAME_MEMFD = "/memfd:frame"  # the presenter's shared memory, as /proc/PID/maps names it


def frame_mappings(pid):
    """(start, end, VmFlags) of each mapping of the presenter's memfd, from
    /proc/PID/smaps."""
    found = []
    with open(f"/proc/{pid}/smaps") as f:
        current = None
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                current = None
                if len(fields) >= 6 and fields[5].startswith(FRAME_MEMFD):
                    start, end = (int(a, 16) for a in fields[0].split("-"))
                    current = [start, end, set()]
                    found.append(current)
            elif current is not None and fields[0] == "VmFlags:":
                current[2] = set(fields[1:])
    return [tuple(m) for m in found]


def read_memory(pid, start, end):
    with open(f"/proc/{pid}/mem", "rb") as f:
        f.seek(start)
        return f.read(end - start)


def cpu_seconds(pid):
    """User and system time of all of a process's threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def while_running(app, look):
    """`look()`, or an AssertionError with the program's last words once it
    has ended (a window that went midway makes the look itself fail)."""
    def ended():
        if app.process.poll() is None:
            return None
        return AssertionError(f"the program ended with {app.process.returncode}: "
                              f"{app.process.stderr.read().decode().strip()}")
    if (error := ended()):
        raise error
    try:
        return look()
    except (subprocess.SubprocessError, OSError):
        if (error := ended()):
            raise error from None
        raise


def screen_focus(x, size=(1280, 800)):
    """The box of the focus ring on the whole screen, or None."""
    width, height = size
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=x.env,
                          capture_output=True, check=True, timeout=20).stdout
    return colour_box(width, height, data, FOCUS_RING)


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
                # No System V segment, which any process of the user could
                # attach by its id.
                self.assertEqual([f for f in files if f.startswith("/SYSV")], [])
                self.assertEqual(segments_of(app.pid), [])
                frames = frame_mappings(app.pid)
                if shared:
                    # A memfd, which only the server's mapping and ours reach,
                    # locked against swap and left out of core dumps.
                    self.assertEqual(len(frames), 1, files)
                    self.assertLessEqual({"lo", "dd"}, frames[0][2], frames)
                else:
                    self.assertEqual(frames, [])
                private, public = self.run_key_flow(x, win)
                self.assertRegex(private, r"^5[HJK][1-9A-HJ-NP-Za-km-z]{49}$")
                self.assertRegex(public, r"^QZ[4-8][1-9A-HJ-NP-Za-km-z]{49}$")
                self.assertEqual(segments_of(app.pid), [])
                self.assertEqual(app.close(win), (0, [], b""))

    def test_what_the_server_lost_is_sent_again_with_put_image(self):
        # PutImage sends only what changed; what the server reports exposed
        # (here: the window unmapped and mapped again, its pixels gone, as
        # the server keeps no copy) is sent whatever changed.
        x = self.session("MIT-SHM")
        app = self.launch(x)
        win = app.window()
        x.wait_focus(win)
        shown = x.pixels(win)
        x.run("xdotool", "windowunmap", "--sync", win)
        x.run("xdotool", "windowmap", "--sync", win)
        x.wait_until(lambda: x.pixels(win) == shown, timeout=10,
                     what="the window drawn again as it was")
        self.assertEqual(app.close(win), (0, [], b""))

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


class FrameMemory(Desktop):
    """What the memory the frames go through holds, and how much of it there
    is, as the window's size and dialogs change."""

    def launch_readable(self, x):
        """The program, its memory readable by its own user; its window, at
        the screen's top left, with its first frame on screen."""
        app = self.launch(x, env={"LD_PRELOAD": os.path.abspath(KEEP_DUMPABLE)})
        win = app.window()
        x.wait_focus(win)
        x.run("xdotool", "windowmove", win, "0", "0")
        return app, win

    def resize(self, x, win, width, height):
        """Resizes the window and waits until a frame at the new size is on
        the screen: the focus ring, which the layout centres, has moved."""
        before = screen_focus(x)
        x.run("xdotool", "windowsize", win, str(width), str(height))
        x.wait_until(lambda: (b := screen_focus(x)) != before and b, timeout=20,
                     what=f"a frame at {width}x{height}")

    def assert_holds_only_the_frame(self, app, x, win, what):
        """The shared memory holds the frame on screen, or zeros, and zeros
        beyond it."""
        (start, end, _), = frame_mappings(app.pid)
        width, height, rgb = x.pixels(win)
        memory = read_memory(app.pid, start, end)
        frame, tail = memory[:width * height * 4], memory[width * height * 4:]
        self.assertEqual(tail.count(0), len(tail), f"{what}: {len(tail) - tail.count(0)} of "
                         f"the {len(tail)} bytes beyond the {width}x{height} frame are not zero")
        if frame.count(0) != len(frame):
            shown = bytes(b for triple in zip(frame[2::4], frame[1::4], frame[0::4])
                          for b in triple)
            self.assertTrue(shown == rgb, f"{what}: the memory holds another frame than the "
                            "one on screen")

    def test_a_smaller_frame_or_a_closed_dialog_leaves_nothing_behind(self):
        x = self.session()
        app, win = self.launch_readable(x)
        self.resize(x, win, 1000, 760)
        x.key_to_dialog(win, "Return")  # Create PrivateKey
        # Smaller, but not so much that the memory is made again.
        self.resize(x, win, 820, 640)
        self.assert_holds_only_the_frame(app, x, win, "a smaller frame with the key dialog")
        before = x.focus(win)
        x.key(win, "Escape")
        x.wait_focus(win, away_from=(before,))
        self.assert_holds_only_the_frame(app, x, win, "the key dialog closed")

    def test_memory_follows_the_window_back_down(self):
        # What the frames take is capped at the screen's size, and given
        # back when the window shrinks again.
        x = self.session()
        app, win = self.launch_readable(x)
        _, _, width, height = x.geometry(win)
        start = resident_kib(app.pid)
        rows = []
        for w, h in ((8000, 8000), (width, height)):
            self.resize(x, win, w, h)
            rows.append((w, h, resident_kib(app.pid)))
        print(f"\nresident at {width}x{height}: {start} KiB; " +
              "; ".join(f"at {w}x{h}: {kib} KiB" for w, h, kib in rows), file=sys.stderr)
        (_, _, large), (_, _, back) = rows
        # The screen's 1280x800 frame is 4 MB; an 8000x8000 one 256 MB.
        self.assertLess(large - start, 48 * 1024, "the frame was capped at the screen's size")
        self.assertLess(back - start, 1536, "the memory went back")


class BusyServer(Desktop):
    """Frames over a slow link, past a late answer, and under a flood of
    exposes."""

    def test_a_slow_link_keeps_the_key_dialog_and_sends_what_changed(self):
        x = self.session(tcp=True)
        link = SlowLink(x.tcp_port, 120_000)
        self.addCleanup(link.close)
        app = self.launch(x, env={"DISPLAY": link.display})
        win = app.window(timeout=60)

        def focus():
            return while_running(app, lambda: x.focus(win))
        x.wait_until(focus, timeout=60, what="the first frame over the link")
        _, _, width, height = x.geometry(win)
        whole = width * height * 4
        before = focus()
        x.key(win, "Return")  # Create PrivateKey
        box = x.wait_until(lambda: (b := focus()) and b != before and b, timeout=60,
                           what="the key dialog over the link")
        shown = time.monotonic()

        def quiet():
            """The link has gone quiet: the frame is all through (at rest the
            program sends nothing)."""
            count = link.up
            time.sleep(1.0)
            return link.up == count
        wait_until(quiet, "the key dialog's frame to be through", timeout=60)

        # A focus change sends what changed, not the whole frame: counted
        # from the key until the link has gone quiet with the new focus on
        # screen.
        sent = link.up
        x.key(win, "Tab")
        x.wait_until(lambda: (b := focus()) and b != box and b, timeout=60,
                     what="the focus change over the link")
        wait_until(quiet, "the focus change's frame to be through", timeout=60)
        focus_change = link.up - sent
        print(f"\na focus change sent {focus_change} bytes; the whole {width}x{height} frame "
              f"is {whole}", file=sys.stderr)
        self.assertLess(focus_change, whole // 4)

        # Past 10 s at 120 kB/s, the key dialog is still open.
        time.sleep(max(0.0, 10.0 - (time.monotonic() - shown)))
        self.assertTrue(focus(), "the key dialog is still on screen")
        x.key(win, "Escape")
        self.assertEqual(app.close(win, timeout=60), (0, [], b""))

    def test_terminated_while_a_frame_crawls_it_ends_at_once_with_0(self):
        # A frame that waits for a slow link does not hold up the stop: the
        # signal's line, status 0, well within the watch's 5 s.
        x = self.session(tcp=True)
        link = SlowLink(x.tcp_port, 60_000)
        self.addCleanup(link.close)
        app = self.launch(x, env={"DISPLAY": link.display})
        app.window(timeout=60)
        # The first frame is on its way: its pixels have started to cross.
        wait_until(lambda: link.up > 200_000, "the first frame on the link", timeout=60)
        sent = time.monotonic()
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.finish(timeout=30), (0, ["terminated"], b""))
        self.assertLess(time.monotonic() - sent, 3.0)

    def test_a_late_answer_is_waited_out_and_frames_stay_shared(self):
        # The server answers one frame 8 s late, as it does when another
        # client grabs it while the frame is on its way. (A grab alone
        # cannot be timed to catch the frame: the window's own connection
        # asks the server for the window's size first and waits there.)
        x = self.session()
        link = LateLink(x.display)
        self.addCleanup(link.close)
        app = self.launch(x, env={"DISPLAY": link.display,
                                  "LD_PRELOAD": os.path.abspath(KEEP_DUMPABLE)})
        win = app.window()
        x.wait_focus(win)
        self.assertEqual(len(frame_mappings(app.pid)), 1, "frames go through shared memory")
        link.hold(8.0)
        before = x.focus(win)
        # The press's frame is answered 8 s late; the dialog's frame follows.
        x.key(win, "Return")
        wait_until(link.held.is_set, "the late answer", timeout=30)
        dialog = x.wait_until(
            lambda: while_running(app, lambda: (b := x.focus(win)) and b != before and b),
            what="the key dialog after the late answer")
        time.sleep(LOOK_AT_DIALOG)
        x.key(win, "Escape")
        x.wait_focus(win, away_from=(dialog,))
        self.assertEqual(len(frame_mappings(app.pid)), 1, "frames still go through shared memory")
        self.assertEqual(app.close(win), (0, [], b""))

    def test_an_expose_flood_costs_a_bounded_share_of_a_core(self):
        # 2000 exposes a second, fewer than the program takes: each could
        # cost a frame. At most one a refresh (60 Hz) may.
        x = self.session()
        app = self.launch(x)
        win = app.window()
        x.wait_focus(win)
        used = cpu_seconds(app.pid)
        began = time.monotonic()
        flood = x.run(XPEER, "exposes", win, "2", "2000", timeout=60)
        elapsed = time.monotonic() - began
        used = cpu_seconds(app.pid) - used
        _, sent, _, frames = flood.stdout.split()
        print(f"\n{sent} exposes in {elapsed:.1f} s: {frames} frames, {used:.2f} s of the "
              "program's CPU", file=sys.stderr)
        self.assertLess(int(frames), 60 * elapsed)
        self.assertLess(used, 0.5 * elapsed)
        x.key_to_dialog(win, "Return")  # still drawing
        self.assertEqual(app.close(win), (0, [], b""))


if __name__ == "__main__":
    unittest.main()
