"""Signs that a process has reached a state, read from outside it, and the
checks of the signal watch that the program and the windowless probe share."""
import os
import signal
import time

from deadline import wait_until

WATCHED = (1, 2, 3, 15)  # HUP, INT, QUIT, TERM


def resident_kib(pid):
    """A process's resident memory (VmRSS), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def caught(pid):
    """The signal numbers a process has handlers for (SigCgt), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    mask = int(line.split()[1], 16)
                    return {n for n in range(1, 65) if mask >> (n - 1) & 1}
    except FileNotFoundError:
        return None
    return set()


def thread_states(pid):
    """One line per thread of `pid`: its id, name, state, where it sleeps
    (wchan) and its signal masks (SigBlk, SigPnd, ShdPnd, in hex), read from
    /proc; for a test to print when a process did not do what it should."""
    rows = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except FileNotFoundError:
        return f"process {pid} is gone"
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/stat") as f:
                stat = f.read()
            with open(f"{base}/status") as f:
                status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
            with open(f"{base}/wchan") as f:
                wchan = f.read().strip() or "-"
        except (FileNotFoundError, ProcessLookupError):
            rows.append(f"  {tid}: gone")
            continue
        # The name is in parentheses and may hold spaces; the state follows it.
        name, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2]
        masks = " ".join(f"{key}={status.get(key, '?').strip()}"
                         for key in ("SigBlk", "SigPnd", "ShdPnd"))
        rows.append(f"  {tid} {name!r} state={state} wchan={wchan} {masks}")
    return "\n".join(rows)


def wait_watching(process, pid=None, timeout=10.0):
    """Waits until `process` (or its descendant `pid`) handles every watched
    signal: its watch is in place."""
    def watching():
        handled = caught(pid or process.pid)
        if handled is None or process.poll() is not None:
            raise AssertionError(f"the process ended ({process.poll()}) before its watch was in place")
        return set(WATCHED) <= handled
    wait_until(watching, "the signal watch to come into place", timeout, interval=0.01)


def child_of(process, timeout=10.0):
    """The pid of the first child of `process` (the program that runuser or
    a shell started), waiting for it."""
    def child():
        try:
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
                children = f.read().split()
        except FileNotFoundError:
            children = []
        if children:
            return int(children[0])
        if process.poll() is not None:
            raise AssertionError(f"{process.args[0]} ended ({process.returncode}) without a child")
        return None
    return wait_until(child, f"a child of {process.args[0]}", timeout, interval=0.01)


def wait_named(process, name, timeout=10.0):
    """Waits until `process` has renamed itself `name` (/proc/PID/comm)."""
    def named():
        try:
            with open(f"/proc/{process.pid}/comm") as f:
                if f.read().strip() == name:
                    return True
        except FileNotFoundError:
            pass
        if process.poll() is not None:
            raise AssertionError(f"the process ended ({process.returncode}) before it was {name}")
        return False
    wait_until(named, f"the process to become {name}", timeout, interval=0.01)


class ExitClock:
    """The moment a process ends, taken as it happens by a thread of its
    own, so that a test busy elsewhere still learns when the end came."""

    def __init__(self, process):
        import threading
        self.time = None
        self._thread = threading.Thread(target=self._wait, args=(process,), daemon=True)
        self._thread.start()

    def _wait(self, process):
        process.wait()
        self.time = time.monotonic()

    def ended(self, timeout=15.0):
        """Waits for the end; returns its time."""
        self._thread.join(timeout)
        if self.time is None:
            raise AssertionError("the process did not end")
        return self.time


LINES = {signal.SIGINT: "interrupt", signal.SIGTERM: "terminated",
         signal.SIGQUIT: "quit", signal.SIGHUP: "hangup"}


def ignore_hangup_and_interrupt():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def block_hangup_and_interrupt():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP, signal.SIGINT})


# What a parent may do to the watched signals before the exec: each is
# watched all the same.
PARENTS = {"ignored": ignore_hangup_and_interrupt, "blocked": block_hangup_and_interrupt}


def assert_four_signals_end_it_after_the_fourth_line(test, process, lines, sent):
    """Sends the four signals `sent`, each after the line of the one before;
    the process ends with 1 right after the fourth line, which came well
    within the 5 s. `lines` reads its standard output."""
    for n, sig in enumerate(sent, 1):
        process.send_signal(sig)
        lines.wait_for(n)
    fourth = lines.lines[3][0]
    texts = lines.drain()
    status = process.wait(timeout=10)
    test.assertEqual((status, texts), (1, [LINES[s] for s in sent]))
    test.assertLess(time.monotonic() - fourth, 1.5)
    test.assertLess(fourth - lines.lines[0][0], 4.5)


def assert_hangup_then_interrupt_are_both_taken(test, process, lines):
    """HUP, then INT after its line: both lines come (the watch took both)."""
    process.send_signal(signal.SIGHUP)
    lines.wait_for(1)
    process.send_signal(signal.SIGINT)
    lines.wait_for(2)
    test.assertEqual(lines.texts(), ["hangup", "interrupt"])
