"""The signal watch and the descriptor in a program without a window (the
product's start-up, nothing else), so that these run under ThreadSanitizer
too. Timing is behaviour here: the 5 s exit is accepted between 4.5 and 7 s.
"""
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from lines import Lines

PROBE = os.environ.get("SIGNAL_PROBE", "build/tests/e2e/signal_probe")
LINES = {signal.SIGINT: "interrupt", signal.SIGTERM: "terminated",
         signal.SIGQUIT: "quit", signal.SIGHUP: "hangup"}


def start(program=PROBE, *args, **popen):
    child = subprocess.Popen([program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             **popen)
    time.sleep(0.3)  # start-up done: the watch is in place
    return child


class Watch(unittest.TestCase):
    def finish(self, child, timeout=10):
        out = Lines(child.stdout)
        texts = out.drain(timeout)
        status = child.wait(timeout=timeout)
        err = child.stderr.read().decode()
        child.stdout.close()
        child.stderr.close()
        return status, texts, err

    def test_each_signal_writes_its_line_and_ends_5_s_later(self):
        children = {sig: start() for sig in LINES}  # side by side: one 5 s wait for all
        results = {}

        def follow(sig):
            child = children[sig]
            lines = Lines(child.stdout)
            first, _ = lines.wait_for(1)
            texts = lines.drain()
            child.wait(timeout=10)
            results[sig] = (texts, time.monotonic() - first, child.returncode,
                            child.stderr.read())
            child.stdout.close()
            child.stderr.close()
        followers = [threading.Thread(target=follow, args=(sig,)) for sig in children]
        for follower in followers:
            follower.start()
        for sig, child in children.items():
            child.send_signal(sig)
        for follower in followers:
            follower.join()
        for sig in children:
            with self.subTest(signal=sig.name):
                texts, elapsed, status, err = results[sig]
                self.assertEqual((texts, status, err), ([LINES[sig]], 1, b""))
                self.assertTrue(4.5 <= elapsed <= 7, f"ended {elapsed:.2f} s after the line")

    def test_four_signals_end_it_right_after_the_fourth_line(self):
        child = start()
        lines = Lines(child.stdout)
        sent = [signal.SIGQUIT, signal.SIGHUP, signal.SIGQUIT, signal.SIGHUP]
        start_time = time.monotonic()
        for n, sig in enumerate(sent, 1):
            child.send_signal(sig)
            lines.wait_for(n)
        fourth = lines.lines[3][0]
        status = child.wait(timeout=10)
        self.assertEqual(status, 1)
        self.assertLess(time.monotonic() - fourth, 1.0)
        self.assertLess(fourth - start_time, 4.5)
        self.assertEqual(lines.drain(), [LINES[s] for s in sent])
        self.assertEqual(child.stderr.read(), b"")
        child.stdout.close()
        child.stderr.close()

    def test_a_burst_drops_the_extras_and_never_crashes(self):
        child = start()
        for i in range(2000):
            child.send_signal(signal.SIGQUIT if i % 2 else signal.SIGHUP)
        status, texts, err = self.finish(child)
        self.assertEqual(status, 1, "ended by the watch, not by a signal")
        self.assertGreaterEqual(len(texts), 1)
        self.assertLessEqual(len(texts), 4)
        self.assertTrue(set(texts) <= {"quit", "hangup"}, texts)
        self.assertEqual(err, "")

    def test_ignored_signals_are_watched_all_the_same(self):
        def ignore():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        child = start(PROBE, preexec_fn=ignore)
        lines = Lines(child.stdout)
        child.send_signal(signal.SIGHUP)
        lines.wait_for(1)
        child.send_signal(signal.SIGINT)
        lines.wait_for(2)
        self.assertEqual(lines.texts(), ["hangup", "interrupt"])
        child.kill()
        child.wait()
        child.stdout.close()
        child.stderr.close()


class Descriptor(unittest.TestCase):
    def describe(self, program):
        done = subprocess.run([program, "describe"], capture_output=True, text=True, timeout=10)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, "")
        return dict(line.split("=", 1) for line in done.stdout.splitlines())

    def test_descriptor_after_initialisation(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "other-name")
            os.symlink(os.path.abspath(PROBE), link)
            for started_as, name in [(link, "other-name"),
                                     (os.path.abspath(PROBE), os.path.basename(PROBE))]:
                with self.subTest(started_as=started_as):
                    self.assertEqual(self.describe(started_as), {
                        "identifier": "tarnvox", "name": name,
                        "version": "1.0", "usage": "vell client"})


if __name__ == "__main__":
    unittest.main()
