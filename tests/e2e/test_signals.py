"""The signal watch meeting the window: the real program in a private X
server. Timing is behaviour: the 5 s exit is accepted between 4.5 and 7 s,
"at once" is well under that.
"""
import signal
import time
import unittest

from lines import Lines
from signs import ExitClock, wait_watching
from xsession import XSession


class SignalsWithTheWindow(unittest.TestCase):
    def setUp(self):
        self.x = XSession()
        self.addCleanup(self.x.close)

    def launch(self, **popen):
        app = self.x.start(**popen)
        self.addCleanup(lambda: (app.poll() is None and app.kill(), app.wait()))
        return app, Lines(app.stdout)

    def finish(self, app, lines):
        texts = lines.drain()
        status = app.wait(timeout=10)
        err = app.stderr.read()
        app.stdout.close()
        app.stderr.close()
        return status, texts, err

    def test_int_or_term_while_the_window_is_open_ends_with_0_at_once(self):
        for sig, line in [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")]:
            with self.subTest(signal=sig.name):
                app, lines = self.launch()
                self.x.window(app=app)
                sent = time.monotonic()
                app.send_signal(sig)
                status, texts, err = self.finish(app, lines)
                self.assertEqual((status, texts, err), (0, [line], b""))
                self.assertLess(time.monotonic() - sent, 4.0)  # at once, not after 5 s

    def test_the_line_always_comes_before_the_exit(self):
        for run in range(20):
            sig, line = [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")][run % 2]
            with self.subTest(run=run):
                app, lines = self.launch()
                self.x.window(app=app)
                app.send_signal(sig)
                self.assertEqual(self.finish(app, lines), (0, [line], b""))

    def test_hangup_leaves_the_window_usable_then_ends_with_1(self):
        app, lines = self.launch()
        exit_clock = ExitClock(app)
        win = self.x.window(app=app)
        self.x.wait_focus(win)
        self.x.key_to_dialog(win, "Return")  # create
        app.send_signal(signal.SIGHUP)
        first, text = lines.wait_for(1)
        self.assertEqual(text, "hangup")
        self.x.key(win, "Return")  # copy the private key, within the 5 s
        clip = self.x.wait_until(lambda: (c := self.x.clipboard()) and len(c) == 51 and c,
                                 what="a private key on the clipboard")
        self.assertTrue(clip.startswith("5"))
        status, texts, err = self.finish(app, lines)
        elapsed = exit_clock.ended() - first
        self.assertEqual((status, texts, err), (1, ["hangup"], b""))
        self.assertTrue(4.5 <= elapsed <= 7, f"ended {elapsed:.2f} s after the line")

    def test_hangup_then_interrupt_ends_with_0(self):
        app, lines = self.launch()
        self.x.window(app=app)
        app.send_signal(signal.SIGHUP)
        lines.wait_for(1)
        sent = time.monotonic()
        app.send_signal(signal.SIGINT)
        status, texts, err = self.finish(app, lines)
        self.assertEqual((status, texts, err), (0, ["hangup", "interrupt"], b""))
        self.assertLess(time.monotonic() - sent, 4.0)  # at once, not after 5 s

    def test_four_quits_and_hangups_end_it_after_the_fourth_line(self):
        app, lines = self.launch()
        self.x.window(app=app)
        sent = [signal.SIGQUIT, signal.SIGHUP, signal.SIGQUIT, signal.SIGQUIT]
        for n, sig in enumerate(sent, 1):
            app.send_signal(sig)
            lines.wait_for(n)
        fourth = lines.lines[3][0]
        status, texts, err = self.finish(app, lines)
        self.assertEqual((status, texts, err), (1, ["quit", "hangup", "quit", "quit"], b""))
        self.assertLess(lines.lines[3][0] - lines.lines[0][0], 4.5)
        self.assertLess(time.monotonic() - fourth, 1.5)

    def test_ignored_hangup_and_interrupt_are_watched(self):
        def ignore():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        app, lines = self.launch(preexec_fn=ignore)
        self.x.window(app=app)
        app.send_signal(signal.SIGHUP)
        lines.wait_for(1)
        app.send_signal(signal.SIGINT)
        self.assertEqual(self.finish(app, lines), (0, ["hangup", "interrupt"], b""))

    def test_interrupt_during_start_up_still_opens_the_window_then_ends_with_1(self):
        # With the X server stopped, the program is past its static
        # initialisation (the watch is in place) but cannot open its window,
        # so its event loop has not started.
        self.x.server.send_signal(signal.SIGSTOP)
        try:
            app, lines = self.launch()
            exit_clock = ExitClock(app)
            wait_watching(app)
            app.send_signal(signal.SIGINT)
            first, text = lines.wait_for(1)
            self.assertEqual(text, "interrupt")
        finally:
            self.x.server.send_signal(signal.SIGCONT)
        self.x.window(app=app)
        self.assertIsNone(app.poll(), "the window opened and the program runs on")
        status, texts, err = self.finish(app, lines)
        elapsed = exit_clock.ended() - first
        self.assertEqual((status, texts, err), (1, ["interrupt"], b""))
        self.assertTrue(4.5 <= elapsed <= 7, f"ended {elapsed:.2f} s after the line")


if __name__ == "__main__":
    unittest.main()
