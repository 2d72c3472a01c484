"""The signal watch meeting the window: the real program in a private X
server. Timing is behaviour: the 5 s exit is accepted between 4.5 and 7 s,
"at once" is well under that.
"""
import signal
import time
import unittest

from signs import (PARENTS, ExitClock, assert_four_signals_end_it_after_the_fourth_line,
                   assert_hangup_then_interrupt_are_both_taken, wait_watching)
from xsession import Desktop


class SignalsWithTheWindow(Desktop):
    def setUp(self):
        self.x = self.session()

    def launch(self, **popen):
        app = super().launch(self.x, **popen)
        return app, app.lines

    def test_int_or_term_while_the_window_is_open_ends_with_0_at_once(self):
        for sig, line in [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")]:
            with self.subTest(signal=sig.name):
                app, lines = self.launch()
                app.window()
                sent = time.monotonic()
                app.send_signal(sig)
                status, texts, err = app.finish()
                self.assertEqual((status, texts, err), (0, [line], b""))
                self.assertLess(time.monotonic() - sent, 4.0)  # at once, not after 5 s

    def test_the_line_always_comes_before_the_exit(self):
        for run in range(20):
            sig, line = [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")][run % 2]
            with self.subTest(run=run):
                app, lines = self.launch()
                app.window()
                app.send_signal(sig)
                self.assertEqual(app.finish(), (0, [line], b""))

    def test_hangup_leaves_the_window_usable_then_ends_with_1(self):
        app, lines = self.launch()
        exit_clock = ExitClock(app.process)
        win = app.window()
        self.x.wait_focus(win)
        self.x.key_to_dialog(win, "Return")  # create
        app.send_signal(signal.SIGHUP)
        first, text = lines.wait_for(1)
        self.assertEqual(text, "hangup")
        self.x.key(win, "Return")  # copy the private key, within the 5 s
        clip = self.x.wait_until(lambda: (c := self.x.clipboard()) and len(c) == 51 and c,
                                 what="a private key on the clipboard")
        self.assertTrue(clip.startswith("5"))
        status, texts, err = app.finish()
        elapsed = exit_clock.ended() - first
        self.assertEqual((status, texts, err), (1, ["hangup"], b""))
        self.assertTrue(4.5 <= elapsed <= 7, f"ended {elapsed:.2f} s after the line")

    def test_hangup_then_interrupt_ends_with_0(self):
        app, lines = self.launch()
        app.window()
        app.send_signal(signal.SIGHUP)
        lines.wait_for(1)
        sent = time.monotonic()
        app.send_signal(signal.SIGINT)
        status, texts, err = app.finish()
        self.assertEqual((status, texts, err), (0, ["hangup", "interrupt"], b""))
        self.assertLess(time.monotonic() - sent, 4.0)  # at once, not after 5 s

    def test_four_quits_and_hangups_end_it_after_the_fourth_line(self):
        app, lines = self.launch()
        app.window()
        assert_four_signals_end_it_after_the_fourth_line(
            self, app.process, lines, [signal.SIGQUIT, signal.SIGHUP, signal.SIGQUIT, signal.SIGQUIT])

    def test_signals_ignored_or_blocked_by_the_parent_are_watched(self):
        for name, parent in PARENTS.items():
            with self.subTest(name):
                app, lines = self.launch(preexec_fn=parent)
                app.window()
                assert_hangup_then_interrupt_are_both_taken(self, app.process, lines)
                self.assertEqual(app.finish(), (0, ["hangup", "interrupt"], b""))

    def test_interrupt_during_start_up_still_opens_the_window_then_ends_with_1(self):
        # With the X server stopped, the program is past its static
        # initialisation (the watch is in place) but cannot open its window,
        # so its event loop has not started.
        self.x.server.send_signal(signal.SIGSTOP)
        try:
            app, lines = self.launch()
            exit_clock = ExitClock(app.process)
            wait_watching(app.process)
            app.send_signal(signal.SIGINT)
            first, text = lines.wait_for(1)
            self.assertEqual(text, "interrupt")
        finally:
            self.x.server.send_signal(signal.SIGCONT)
        app.window()
        self.assertIsNone(app.process.poll(), "the window opened and the program runs on")
        status, texts, err = app.finish()
        elapsed = exit_clock.ended() - first
        self.assertEqual((status, texts, err), (1, ["interrupt"], b""))
        self.assertTrue(4.5 <= elapsed <= 7, f"ended {elapsed:.2f} s after the line")


if __name__ == "__main__":
    unittest.main()
