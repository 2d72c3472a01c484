"""Standard outputs that cannot be written, and the ending that must not
depend on them; shared by the program's suite and the windowless probe's,
so both meet the same devices."""
import fcntl
import os
import signal
import time

from signs import ExitClock

F_SETPIPE_SZ = 1031


def unwritable(test):
    """name -> Popen keyword arguments whose standard output cannot be
    written, made fresh; the descriptors are closed when `test` ends."""
    def keep(fd):
        test.addCleanup(lambda: os.path.exists(f"/proc/self/fd/{fd}") and os.close(fd))
        return fd

    broken_read, broken_write = os.pipe()
    os.close(broken_read)  # the reader has gone
    blocked_read, blocked_write = os.pipe()
    keep(blocked_read)
    fcntl.fcntl(blocked_write, F_SETPIPE_SZ, 4096)
    os.write(blocked_write, b"x" * 4096)  # full, and nobody reads it
    return {
        "broken pipe": dict(stdout=keep(broken_write)),
        "full device": dict(stdout=keep(os.open("/dev/full", os.O_WRONLY))),
        "blocked pipe": dict(stdout=keep(blocked_write)),
        "closed standard output": dict(stdout=None, preexec_fn=lambda: os.close(1)),
        "closed 0, 1 and 2": dict(stdin=None, stdout=None, stderr=None,
                                  preexec_fn=lambda: [os.close(fd) for fd in (0, 1, 2)]),
    }


def assert_hangup_ends_with_1_after_5_s(test, start):
    """For every unwritable output, side by side (one 5 s wait for all):
    `start(popen_kwargs)` gives a running process (a Popen) whose watch is in
    place; HUP ends each with status 1 between 4.5 and 7 s later, and writes
    nothing on a standard error that is a pipe."""
    started = {name: start(kwargs) for name, kwargs in unwritable(test).items()}
    sent, clocks = {}, {}
    for name, process in started.items():
        process.send_signal(signal.SIGHUP)
        sent[name] = time.monotonic()
        clocks[name] = ExitClock(process)
    for name, process in started.items():
        with test.subTest(output=name):
            elapsed = clocks[name].ended() - sent[name]
            test.assertEqual(process.returncode, 1, f"after {elapsed:.2f} s")
            if process.stderr:
                test.assertEqual(process.stderr.read(), b"")
            test.assertTrue(4.5 <= elapsed <= 7, f"ended {elapsed:.2f} s after HUP")
