"""The real program over time and under stress, each test bounded in time
and starting and stopping what it needs."""
import os
import re
import signal
import tempfile
import time
import unittest

from privilege import traced
from signs import resident_kib
from tools import FAILING_GETRANDOM, PROGRAM
from xsession import Desktop

FAILURE_LINE = ("Failed to generate private key:  error feeding crypto-rand numbers to seed "
                "ephemeral private key: Input/output error")


class Session(Desktop):
    def setUp(self):
        self.x = self.session()

    def launch(self, prefix=(), env=None):
        # Under a tracer, a group of its own: stopping the tracer alone would
        # leave the program running.
        return super().launch(self.x, [*prefix, PROGRAM], env, start_new_session=bool(prefix))

    def keys(self, win, *keys, pause=0.1):
        for k in keys:
            self.x.key(win, k)
            time.sleep(pause)

    def cycle(self, win, previous):
        """create -> copy private -> OK -> copy public -> OK -> OK; returns the pair.
        Each key that opens a dialog is followed by a look at that dialog."""
        main = self.x.wait_focus(win)
        keyDialog = self.x.key_to_dialog(win, "Return", before=main)
        confirmation = self.x.key_to_dialog(win, "Return", before=keyDialog)
        private = self.x.wait_until(
            lambda: (c := self.x.clipboard()) and len(c) == 51 and c != previous and c,
            what="a new private key")
        self.keys(win, "Return", "Tab", pause=0)
        copyPubKey = self.x.wait_focus(win, away_from=(confirmation, keyDialog))
        self.x.key_to_dialog(win, "Return", before=copyPubKey)
        public = self.x.wait_until(lambda: (c := self.x.clipboard()) and len(c) == 52 and c,
                                   what="the public key")
        self.keys(win, "Return", "Tab", "Return", pause=0)
        self.x.wait_focus(win, at=main)
        return private, public


class Reliability(Session):
    def test_fifty_cycles_keep_resident_memory_flat(self):
        app = self.launch()
        win = app.window()
        pairs = [self.cycle(win, None)]
        after_first = resident_kib(app.pid)
        for _ in range(49):
            pairs.append(self.cycle(win, pairs[-1][0]))
        at_end = resident_kib(app.pid)
        self.assertEqual(len(set(pairs)), 50, "every pair is new")
        for private, public in pairs:
            self.assertRegex(private, r"^5[HJK][1-9A-HJ-NP-Za-km-z]{49}$")
            self.assertRegex(public, r"^QZ[4-8][1-9A-HJ-NP-Za-km-z]{49}$")
        self.assertLessEqual(at_end - after_first, 2048,
                             f"resident memory grew from {after_first} to {at_end} KiB")
        self.assertEqual(app.close(win), (0, [], b""))

    def test_writes_no_file_and_reaches_nothing_but_the_display_server(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "trace")
            app = self.launch(prefix=traced(log, "open,openat,creat,socket,connect"))
            win = app.window(timeout=20)
            previous = None
            for _ in range(5):
                previous, _ = self.cycle(win, previous)
            self.assertEqual(app.close(win), (0, [], b""))
            with open(log) as f:
                trace = f.read().splitlines()
        writes = [l for l in trace if re.search(r"\bopen(at)?\(.*(O_WRONLY|O_RDWR|O_CREAT)", l)
                  or re.search(r"\bcreat\(", l)]
        # The GL driver (Mesa) keeps a shader cache of its own; nothing else.
        others = [l for l in writes if "/mesa_shader_cache/" not in l]
        self.assertEqual(others, [], "files opened for writing")
        sockets = [l for l in trace if re.search(r"\bsocket\(", l)]
        self.assertEqual([l for l in sockets if "AF_UNIX" not in l], [], "non-local sockets")
        connected = [l for l in trace if re.search(r"\bconnect\(.*\) = 0$", l)]
        self.assertTrue(connected)
        self.assertEqual([l for l in connected if self.x.server_socket not in l], [],
                         "connections other than the display server's")

    def test_a_failing_random_source_writes_the_line_and_opens_nothing(self):
        app = self.launch(env={"LD_PRELOAD": os.path.abspath(FAILING_GETRANDOM)})
        win = app.window()
        lines = app.lines
        for press in range(1, 4):
            # A dialog would take the next Return onto its copy button.
            self.keys(win, "Return", pause=0.3)
            self.assertEqual(lines.wait_for(press)[1], FAILURE_LINE)
        self.assertIsNone(self.x.clipboard(), "nothing was copied: no dialog opened")
        self.x.close_window(win)
        texts = lines.drain()
        status = app.process.wait(timeout=10)
        self.assertEqual((status, texts, app.process.stderr.read()), (0, [FAILURE_LINE] * 3, b""))


class SignalStorm(Session):
    def storm(self, app, signals, count=10000):
        for i in range(count):
            try:
                os.kill(app.pid, signals[i % len(signals)])
            except ProcessLookupError:
                break

    def test_quit_and_hangup_storm_ends_with_1_within_5_5_s(self):
        app = self.launch()
        app.window()
        lines = app.lines
        self.storm(app, [signal.SIGQUIT, signal.SIGHUP])
        first, _ = lines.wait_for(1)
        texts = lines.drain()
        status = app.process.wait(timeout=10)
        self.assertEqual(status, 1, "ended by the watch, not by a signal")
        self.assertLess(time.monotonic() - first, 5.5)
        self.assertLessEqual(len(texts), 4)
        self.assertTrue(set(texts) <= {"quit", "hangup"}, texts)
        self.assertEqual(app.process.stderr.read(), b"")

    def test_interrupt_storm_ends_with_0(self):
        app = self.launch()
        app.window()
        lines = app.lines
        self.storm(app, [signal.SIGINT])
        texts = lines.drain()
        status = app.process.wait(timeout=10)
        self.assertEqual(status, 0)
        self.assertGreaterEqual(len(texts), 1)
        self.assertTrue(set(texts) <= {"interrupt"}, texts)
        self.assertEqual(app.process.stderr.read(), b"")


if __name__ == "__main__":
    unittest.main()
