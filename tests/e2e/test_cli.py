"""The signal watch and the descriptor in a program without a window (the
product's start-up, nothing else), so that these run under ThreadSanitizer
too. The probe's "loop" mode stands in for the event loop and lets the test
decide when that loop ends. Timing is behaviour here: the 5 s exit is
accepted between 4.5 and 7 s, "at once" is well under that.
"""
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from lines import Lines
from outputs import assert_hangup_ends_with_1_after_5_s, unwritable
from signs import (LINES, PARENTS, ExitClock, assert_four_signals_end_it_after_the_fourth_line,
                   assert_hangup_then_interrupt_are_both_taken, thread_states, wait_named,
                   wait_watching)
from tools import SIGNAL_PROBE as PROBE


class ProbeTest(unittest.TestCase):
    def start(self, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
              stdin=subprocess.DEVNULL, **popen):
        child = subprocess.Popen([PROBE, *args], stdout=stdout, stderr=stderr, stdin=stdin,
                                 **popen)
        self.addCleanup(self.stop, child)
        wait_watching(child)
        if args == ("loop",):
            wait_named(child, "probe-looping")
        return child

    @staticmethod
    def stop(child):
        if child.poll() is None:
            child.kill()
        child.wait()
        for stream in (child.stdin, child.stdout, child.stderr):
            if stream:
                stream.close()

    @staticmethod
    def wait_line(child, lines, count, first_sent, timeout=5.0):
        """lines.wait_for(count, timeout). When the line is late, the state of
        the child's threads is taken a second in, while it still waits; and
        a failure tells how long after the row's first signal it gave up,
        what the child wrote on standard error and that state."""
        try:
            return lines.wait_for(count, min(1.0, timeout))
        except AssertionError:
            late = time.monotonic() - first_sent, thread_states(child.pid)
        try:
            return lines.wait_for(count, max(0.0, timeout - 1.0))
        except AssertionError as missing:
            err = b""
            if child.stderr:
                os.set_blocking(child.stderr.fileno(), False)
                err = child.stderr.read() or b""
            raise AssertionError(
                f"{missing}; gave up {time.monotonic() - first_sent:.2f} s after the first "
                f"signal (status {child.poll()}); standard error {err!r}; "
                f"threads {late[0]:.2f} s after the first signal:\n{late[1]}") from None

    def finish(self, child, lines=None, timeout=10):
        texts = (lines or Lines(child.stdout)).drain(timeout) if child.stdout else None
        status = child.wait(timeout=timeout)
        err = child.stderr.read() if child.stderr else b""
        return status, texts, err

    def finish_all(self, children):
        """finish() for children side by side: key -> (status, texts, err, time it ended)."""
        results = {}

        def follow(key, child, lines):
            status, texts, err = self.finish(child, lines)
            results[key] = (status, texts, err, time.monotonic())
        followers = [threading.Thread(target=follow, args=(key, *pair))
                     for key, pair in children.items()]
        for follower in followers:
            follower.start()
        for follower in followers:
            follower.join()
        return results

    def assertFiveSecondsAfter(self, start, end=None):
        elapsed = (end or time.monotonic()) - start
        self.assertTrue(4.5 <= elapsed <= 7, f"ended {elapsed:.2f} s after the first signal")


class WatchWithoutALoop(ProbeTest):
    def test_each_signal_writes_its_line_and_ends_5_s_later(self):
        children = {sig: self.start() for sig in LINES}  # side by side: one 5 s wait for all
        readers = {sig: Lines(child.stdout) for sig, child in children.items()}
        for sig, child in children.items():
            child.send_signal(sig)
        firsts = {sig: readers[sig].wait_for(1)[0] for sig in children}
        results = self.finish_all({sig: (child, readers[sig]) for sig, child in children.items()})
        for sig, (status, texts, err, ended) in results.items():
            with self.subTest(signal=sig.name):
                self.assertEqual((status, texts, err), (1, [LINES[sig]], b""))
                self.assertFiveSecondsAfter(firsts[sig], ended)

    def test_four_signals_end_it_right_after_the_fourth_line(self):
        child = self.start()
        assert_four_signals_end_it_after_the_fourth_line(
            self, child, Lines(child.stdout),
            [signal.SIGQUIT, signal.SIGHUP, signal.SIGINT, signal.SIGHUP])

    def test_a_burst_drops_the_extras_and_never_crashes(self):
        child = self.start()
        for i in range(2000):
            child.send_signal(signal.SIGQUIT if i % 2 else signal.SIGHUP)
        status, texts, err = self.finish(child)
        self.assertEqual(status, 1, "ended by the watch, not by a signal")
        self.assertTrue(1 <= len(texts) <= 4, texts)
        self.assertTrue(set(texts) <= {"quit", "hangup"}, texts)
        self.assertEqual(err, b"")

    def test_signals_ignored_or_blocked_by_the_parent_are_watched(self):
        for name, parent in PARENTS.items():
            with self.subTest(name):
                child = self.start(preexec_fn=parent)
                assert_hangup_then_interrupt_are_both_taken(self, child, Lines(child.stdout))


class WatchWithALoop(ProbeTest):
    """Every row of the endings table, with the probe's stand-in loop and
    its stand-in withdrawal of a secret, which every ending of the watch's
    (status 1) runs first and no other does."""

    def test_endings(self):
        INT, TERM, QUIT, HUP = signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP
        rows = [  # name, signals (each sent after the previous line), loop ends?, status
            ("INT while the loop runs", [INT], True, 0),
            ("TERM while the loop runs", [TERM], True, 0),
            ("HUP, then INT", [HUP, INT], True, 0),
            ("QUIT", [QUIT], True, 1),
            ("HUP, QUIT, HUP, QUIT", [HUP, QUIT, HUP, QUIT], True, 1),
            # Four INTs taken while the loop is held back: the first one
            # settled the ending, the three after it change nothing.
            ("INT and three more while the loop ends", [INT, INT, INT, INT], True, 0),
            ("INT, but the loop never ends", [INT], False, 1),
        ]
        children = {}
        for name, sent, loop_ends, _ in rows:  # side by side: one 5 s wait for all
            child = self.start("loop", stdin=subprocess.PIPE)
            lines = Lines(child.stdout)
            first_sent = time.monotonic()
            for n, sig in enumerate(sent, 1):
                child.send_signal(sig)
                self.wait_line(child, lines, n, first_sent)
            if loop_ends:
                child.stdin.close()
            # The end is timed as it happens: a busy machine may take seconds
            # to start the rows after this one.
            children[name] = (child, lines, ExitClock(child))
        results = self.finish_all({name: row[:2] for name, row in children.items()})
        for name, sent, loop_ends, want in rows:
            status, texts, err, _ = results[name]
            first, ended = children[name][1].lines[0][0], children[name][2].ended()
            with self.subTest(name):
                withdrawn = b"withdrawn\n" if want == 1 else b""
                self.assertEqual((status, texts, err), (want, [LINES[s] for s in sent], withdrawn))
                if want == 1 and len(sent) < 4:
                    self.assertFiveSecondsAfter(first, ended)
                else:
                    self.assertLess(ended - first, 4.5)

    def test_an_interrupt_storm_while_the_loop_ends_still_ends_with_0(self):
        child = self.start("loop", stdin=subprocess.PIPE)
        lines = Lines(child.stdout)
        first_sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        self.wait_line(child, lines, 1, first_sent)
        # A storm that lasts until the watch has written all it will write
        # (three more lines), however slowly a busy machine lets it take
        # them: same signals that arrive together are delivered as one, so
        # a fixed burst may be over before the watch has taken three.
        storm_ends = time.monotonic() + 10
        while lines.read_for(0.01) < 4 and time.monotonic() < storm_ends:
            for _ in range(200):
                child.send_signal(signal.SIGINT)
        self.wait_line(child, lines, 4, first_sent)
        child.stdin.close()
        status, texts, err = self.finish(child, lines)
        self.assertEqual((status, texts, err), (0, ["interrupt"] * 4, b""))


class StandardOutputThatCannotBeWritten(ProbeTest):
    """Neither status nor timing of an ending depends on what is behind
    standard output."""

    def test_hangup_ends_with_1_after_5_s(self):
        assert_hangup_ends_with_1_after_5_s(self, lambda popen: self.start(**popen))

    def test_interrupt_while_the_loop_runs_ends_with_0_at_once(self):
        for name, kwargs in unwritable(self).items():
            with self.subTest(name):
                if "stdin" not in kwargs:
                    kwargs["stdin"] = subprocess.PIPE
                child = self.start("loop", **kwargs)
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                if child.stdin:
                    child.stdin.close()  # the loop ends as soon as it is asked to
                self.assertEqual(child.wait(timeout=10), 0)
                self.assertLess(time.monotonic() - sent, 3)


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
