"""What the real program makes sure of whatever its parent hands it:
standard descriptors that are closed, broken, full or blocked; signals
blocked; and a process sealed against its peers. Timing is behaviour: the
5 s exit is accepted between 4.5 and 7 s, "at once" is well under that."""
import os
import signal
import subprocess
import time
import unittest

from outputs import assert_hangup_ends_with_1_after_5_s, unwritable
from privilege import Peer
from signs import child_of, wait_watching
from tools import FAILING_GETRANDOM, PROGRAM
from tools import SIGNAL_PROBE as PROBE
from xsession import Desktop


class StandardOutputThatCannotBeWritten(Desktop):
    def start(self, env=None, **popen):
        """The program in a session of its own, its window open."""
        app = self.launch(self.session(), env=env, **popen)
        app.window()
        return app

    def test_hangup_ends_with_1_after_5_s(self):
        assert_hangup_ends_with_1_after_5_s(self, lambda popen: self.start(**popen).process)

    def test_interrupt_ends_with_0_at_once(self):
        for name, popen in unwritable(self).items():
            with self.subTest(output=name):
                app = self.start(**popen)
                sent = time.monotonic()
                app.send_signal(signal.SIGINT)
                self.assertEqual(app.process.wait(timeout=10), 0)
                self.assertLess(time.monotonic() - sent, 3)
                self.assertEqual(app.process.stderr.read() if app.process.stderr else b"", b"")

    def test_failed_key_draws_leave_the_window_usable(self):
        outputs = unwritable(self)
        for name in ["broken pipe", "blocked pipe"]:
            with self.subTest(output=name):
                app = self.start(env={"LD_PRELOAD": os.path.abspath(FAILING_GETRANDOM)},
                                 **outputs[name])
                win = app.window()
                # Far more failure lines than the pipe holds.
                app.x.type_keys(win, ["Return"] * 100, delay=0.005)
                app.x.close_window(win)
                self.assertEqual(app.process.wait(timeout=10), 0, "the window still answered")
                self.assertEqual(app.process.stderr.read(), b"")


class SignalsFromTheParent(Desktop):
    def test_hangup_and_interrupt_blocked_by_the_parent_are_watched(self):
        app = self.launch(self.session(), preexec_fn=lambda: signal.pthread_sigmask(
            signal.SIG_BLOCK, {signal.SIGHUP, signal.SIGINT}))
        app.window()
        app.send_signal(signal.SIGHUP)
        self.assertEqual(app.lines.wait_for(1)[1], "hangup")
        app.send_signal(signal.SIGINT)
        self.assertEqual(app.finish(), (0, ["hangup", "interrupt"], b""))


class Sealed(Desktop):
    """No core file, and no peer of the same user can look inside."""

    def test_a_peer_of_the_same_user_cannot_read_its_memory(self):
        for name, program in [("probe", os.path.abspath(PROBE)), ("the program", PROGRAM)]:
            with self.subTest(name):
                peer = Peer(self)
                x = None
                env = None
                if program == PROGRAM:
                    x = self.session()
                    env = x.env
                app = subprocess.Popen(peer.command(program), env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
                self.addCleanup(lambda app=app: (app.poll() is None and app.kill(), app.wait()))
                # As root, runuser's child is the program, and runuser does
                # not pass on SIGKILL: the program is ended by pid.
                pid = child_of(app) if peer.as_root else app.pid
                self.addCleanup(lambda pid=pid: os.path.exists(f"/proc/{pid}") and
                                os.kill(pid, signal.SIGKILL))
                if x:
                    x.window(app=app)
                else:
                    wait_watching(app, pid)
                for path in (f"/proc/{pid}/maps", f"/proc/{pid}/mem", f"/proc/{pid}/environ"):
                    read = subprocess.run(peer.run_as("/bin/cat", path), capture_output=True,
                                          timeout=10)
                    self.assertNotEqual(read.returncode, 0, f"a peer read {path}")
                    self.assertIn(b"Permission denied", read.stderr)
                # And a process that is not sealed is readable, so the check is real.
                read = subprocess.run(peer.run_as("/bin/sh", "-c", "cat /proc/$$/maps"),
                                      capture_output=True, timeout=10)
                self.assertEqual(read.returncode, 0, read.stderr)

    def test_a_crash_writes_no_core_file(self):
        import resource
        child = subprocess.Popen([os.path.abspath(PROBE)], stdout=subprocess.DEVNULL,
                                 preexec_fn=lambda: resource.setrlimit(
                                     resource.RLIMIT_CORE,
                                     (resource.RLIM_INFINITY, resource.RLIM_INFINITY)))
        wait_watching(child)
        os.kill(child.pid, signal.SIGSEGV)
        _, status = os.waitpid(child.pid, 0)
        child.returncode = -signal.SIGSEGV  # reaped here; keeps Popen from waiting again
        self.assertTrue(os.WIFSIGNALED(status))
        self.assertEqual(os.WTERMSIG(status), signal.SIGSEGV)
        self.assertFalse(os.WCOREDUMP(status), "the kernel wrote a core dump")


if __name__ == "__main__":
    unittest.main()
