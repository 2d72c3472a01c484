"""The Wayland session the suites run the program in (waylandsession.py),
checked against a native Wayland client that reports what reaches it:
`wev`, which prints every keyboard and pointer event with the keysym the
client's keymap gives it. What the suites conclude on Wayland is only as
good as this: a key that arrives as another key, a click that lands a
scale away, or a session that leaves a folder or a process behind."""
import os
import re
import shutil
import subprocess
import time
import unittest

from waylandsession import WaylandSession


def needs(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    return unittest.skipIf(missing, f"not installed: {', '.join(missing)}")


def pressed_keys(report):
    """(time, keysym) of each key press in wev's report, in order."""
    return [(int(t), sym) for t, sym in re.findall(
        r"wl_keyboard\] key: .*time: (\d+); .*state: 1 \(pressed\)\n\s+sym: (\S+)", report)]


def monotonic_ms():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


def pointer_events(report):
    """[('at', x, y) | ('button', code, state)] from wev's report: where the
    pointer entered the surface or moved to, and its buttons."""
    events = []
    for line in report.splitlines():
        if (m := re.search(r"wl_pointer\] (?:enter|motion): .*x, y: ([\d.]+), ([\d.]+)", line)):
            events.append(("at", float(m[1]), float(m[2])))
        elif (m := re.search(r"wl_pointer\] button: .*button: (\d+) .*state: (\d)", line)):
            events.append(("button", int(m[1]), int(m[2])))
    return events


@needs("sway", "swaymsg", "grim", "wev", "xkbcli")
class Harness(unittest.TestCase):
    def session(self, scale=1):
        w = WaylandSession()
        self.addCleanup(w.close)
        if scale != 1:
            w.set_scale(scale)
        return w

    def client(self, w):
        """wev in the session, its window shown and focused; its report
        comes whole once it has ended (its output is a pipe it buffers)."""
        wev = subprocess.Popen([*w.account.prefix, "wev", "-f", "wl_pointer",
                                "-f", "wl_keyboard:key"], env=w.env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (wev.poll() is None and wev.kill(), wev.wait(timeout=10),
                                 wev.stdout.close()))
        return wev, w.window("wev", app=wev)

    def report(self, w, wev, win):
        """Closes the client's window as a user would; its report."""
        w.close_window(win)
        out, _ = wev.communicate(timeout=10)
        self.assertEqual(wev.returncode, 0, "the client ended on its own when asked to close")
        return out

    def test_each_key_arrives_as_the_key_it_names(self):
        rows = [  # what the suites send, the keysym a client of the us layout sees
            ("Return", "Return"),
            ("Tab", "Tab"),
            ("shift+Tab", "ISO_Left_Tab"),  # Shift reaches the client's keymap state
            ("space", "space"),
            ("Escape", "Escape"),
            ("Tab", "Tab"),  # and Shift is released again
        ]
        w = self.session()
        wev, win = self.client(w)
        before = monotonic_ms()
        w.key(win, *[sent for sent, _ in rows])
        after = monotonic_ms()
        pressed = [(t, sym) for t, sym in pressed_keys(self.report(w, wev, win))
                   if sym != "Shift_L"]
        self.assertEqual([sym for _, sym in pressed], [sym for _, sym in rows])
        # Stamped on the clock real devices use (CLOCK_MONOTONIC), which
        # clients judge a key's time by.
        for t, sym in pressed:
            self.assertTrue(before <= t <= after, f"{sym} at {t}, sent in [{before}, {after}]")

    def test_a_click_lands_on_the_pixel_it_names_and_pixels_are_the_outputs(self):
        rows = [  # output scale, the pixel clicked in the window's frame
            (1, (100, 60)),
            (2, (100, 60)),  # at 2, half as far in the client's surface coordinates
            (2, (301, 7)),
        ]
        for scale, (x, y) in rows:
            with self.subTest(scale=scale, at=(x, y)):
                w = self.session(scale)
                wev, win = self.client(w)
                _, _, width, height = w.geometry(win)
                # A frame of the output's pixels: the window's logical size
                # times the scale.
                self.assertEqual(w.pixels(win)[:2], (width, height))
                self.assertEqual(width, round(w.view(win)["window_rect"]["width"] * scale))
                w.click(win, x, y)
                events = pointer_events(self.report(w, wev, win))
                self.assertIn(("button", 0x110, 1), events)
                before_press = events[:events.index(("button", 0x110, 1))]
                motions = [e for e in before_press if e[0] == "at"]
                self.assertTrue(motions, events)
                self.assertAlmostEqual(motions[-1][1], x / scale, delta=0.5)
                self.assertAlmostEqual(motions[-1][2], y / scale, delta=0.5)
                self.assertEqual(events[-1], ("button", 0x110, 0))

    def test_the_session_runs_as_it_must_and_leaves_nothing_behind(self):
        w = WaylandSession()
        try:
            pids = [w.server.pid, w.input.process.pid]
            expected_uid = 65534 if os.geteuid() == 0 else os.geteuid()
            for pid in pids:
                with open(f"/proc/{pid}/status") as f:
                    uids = next(line for line in f if line.startswith("Uid:")).split()[1:]
                self.assertEqual(set(map(int, uids)), {expected_uid})
            runtime = os.stat(w.runtime)
            self.assertEqual((runtime.st_uid, runtime.st_mode & 0o777), (expected_uid, 0o700))
        finally:
            w.close()
        self.assertFalse(os.path.exists(w.folder))
        for pid in pids:
            self.assertFalse(os.path.exists(f"/proc/{pid}"), f"process {pid} is still there")


if __name__ == "__main__":
    unittest.main()
