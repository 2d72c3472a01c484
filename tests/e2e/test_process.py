"""What the real program makes sure of whatever its parent hands it:
standard descriptors that are closed, broken, full or blocked; signals
blocked; and a process sealed against its peers. Timing is behaviour: the
5 s exit is accepted between 4.5 and 7 s, "at once" is well under that."""
import fcntl
import os
import signal
import subprocess
import threading
import time
import unittest

from privilege import Peer
from signs import child_of, wait_watching
from xsession import PROGRAM, XSession

PROBE = os.environ.get("SIGNAL_PROBE", "build/tests/e2e/signal_probe")
FAILING_GETRANDOM = os.environ.get("FAILING_GETRANDOM", "build/tests/e2e/libfailing_getrandom.so")
F_SETPIPE_SZ = 1031


class Outputs:
    """Standard outputs that cannot be written, made fresh for each use."""

    def __init__(self, test):
        self.test = test

    def _keep(self, fd):
        self.test.addCleanup(os.close, fd)
        return fd

    def broken_pipe(self):
        read, write = os.pipe()
        os.close(read)  # the reader has gone
        return dict(stdout=self._keep(write))

    def blocked_pipe(self):
        read, write = os.pipe()
        self._keep(read)
        fcntl.fcntl(write, F_SETPIPE_SZ, 4096)
        os.write(write, b"x" * 4096)  # full, and nobody reads it
        return dict(stdout=self._keep(write))

    def full_device(self):
        return dict(stdout=self._keep(os.open("/dev/full", os.O_WRONLY)))

    def closed_0_to_2(self):
        return dict(stdin=None, stdout=None, stderr=None,
                    preexec_fn=lambda: [os.close(fd) for fd in (0, 1, 2)])

    def all(self):
        return {"broken pipe": self.broken_pipe, "blocked pipe": self.blocked_pipe,
                "full device": self.full_device, "closed 0, 1 and 2": self.closed_0_to_2}


class Program(unittest.TestCase):
    def launch(self, x, env=None, **popen):
        popen.setdefault("stdin", subprocess.DEVNULL)
        popen.setdefault("stdout", subprocess.DEVNULL)
        popen.setdefault("stderr", subprocess.PIPE)
        app = subprocess.Popen([PROGRAM], env={**x.env, **(env or {})}, **popen)

        def stop():
            if app.poll() is None:
                app.kill()
            app.wait()
            if app.stderr:
                app.stderr.close()
        self.addCleanup(stop)
        return app

    def session(self):
        x = XSession()
        self.addCleanup(x.close)
        return x


class StandardOutputThatCannotBeWritten(Program):
    def test_hangup_ends_with_1_after_5_s(self):
        outputs = Outputs(self)
        runs = {}
        for name, make in outputs.all().items():  # side by side: one 5 s wait for all
            x = self.session()
            app = self.launch(x, **make())
            x.window(app=app)
            runs[name] = app
        ended = {}

        def follow(name, app):
            app.wait(timeout=15)
            ended[name] = time.monotonic()
        sent = {}
        followers = []
        for name, app in runs.items():
            app.send_signal(signal.SIGHUP)
            sent[name] = time.monotonic()
            followers.append(threading.Thread(target=follow, args=(name, app)))
            followers[-1].start()
        for follower in followers:
            follower.join()
        for name, app in runs.items():
            with self.subTest(output=name):
                elapsed = ended[name] - sent[name]
                err = app.stderr.read() if app.stderr else b""
                self.assertEqual((app.returncode, err), (1, b""), f"after {elapsed:.2f} s")
                self.assertTrue(4.5 <= elapsed <= 7, f"ended {elapsed:.2f} s after HUP")

    def test_interrupt_ends_with_0_at_once(self):
        for name, make in Outputs(self).all().items():
            with self.subTest(output=name):
                x = self.session()
                app = self.launch(x, **make())
                x.window(app=app)
                sent = time.monotonic()
                app.send_signal(signal.SIGINT)
                self.assertEqual(app.wait(timeout=10), 0)
                self.assertLess(time.monotonic() - sent, 3)
                self.assertEqual(app.stderr.read() if app.stderr else b"", b"")

    def test_failed_key_draws_leave_the_window_usable(self):
        outputs = Outputs(self)
        for name, make in [("broken pipe", outputs.broken_pipe),
                           ("blocked pipe", outputs.blocked_pipe)]:
            with self.subTest(output=name):
                x = self.session()
                app = self.launch(x, env={"LD_PRELOAD": os.path.abspath(FAILING_GETRANDOM)},
                                  **make())
                win = x.window(app=app)
                # Far more failure lines than the pipe holds.
                x.run("xdotool", "key", "--window", win, "--delay", "5",
                      *["Return"] * 100, timeout=60)
                x.close_window(win)
                self.assertEqual(app.wait(timeout=10), 0, "the window still answered")
                self.assertEqual(app.stderr.read(), b"")


class SignalsFromTheParent(Program):
    def test_hangup_and_interrupt_blocked_by_the_parent_are_watched(self):
        x = self.session()
        app = self.launch(x, stdout=subprocess.PIPE, preexec_fn=lambda: signal.pthread_sigmask(
            signal.SIG_BLOCK, {signal.SIGHUP, signal.SIGINT}))
        x.window(app=app)
        app.send_signal(signal.SIGHUP)
        self.assertEqual(app.stdout.readline(), b"hangup\n")
        app.send_signal(signal.SIGINT)
        self.assertEqual(app.stdout.readline(), b"interrupt\n")
        self.assertEqual(app.wait(timeout=10), 0)
        app.stdout.close()


class Sealed(unittest.TestCase):
    """No core file, and no peer of the same user can look inside."""

    def test_a_peer_of_the_same_user_cannot_read_its_memory(self):
        for name, program in [("probe", os.path.abspath(PROBE)), ("the program", PROGRAM)]:
            with self.subTest(name):
                peer = Peer(self)
                x = None
                env = None
                if program == PROGRAM:
                    x = XSession()
                    self.addCleanup(x.close)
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
