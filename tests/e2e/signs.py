"""Signs that a process has reached a state, read from outside it."""
import time

WATCHED = (1, 2, 3, 15)  # HUP, INT, QUIT, TERM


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


def wait_watching(process, pid=None, timeout=10.0):
    """Waits until `process` (or its descendant `pid`) handles every watched
    signal: its watch is in place."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        handled = caught(pid or process.pid)
        if handled is None or process.poll() is not None:
            raise AssertionError(f"the process ended ({process.poll()}) before its watch was in place")
        if set(WATCHED) <= handled:
            return
        time.sleep(0.01)
    raise AssertionError("the signal watch never came into place")


def child_of(process, timeout=10.0):
    """The pid of the first child of `process` (the program that runuser or
    a shell started), waiting for it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
                children = f.read().split()
        except FileNotFoundError:
            children = []
        if children:
            return int(children[0])
        if process.poll() is not None:
            raise AssertionError(f"{process.args[0]} ended ({process.returncode}) without a child")
        time.sleep(0.01)
    raise AssertionError(f"{process.args[0]} started no child")


def wait_named(process, name, timeout=10.0):
    """Waits until `process` has renamed itself `name` (/proc/PID/comm)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{process.pid}/comm") as f:
                if f.read().strip() == name:
                    return
        except FileNotFoundError:
            pass
        if process.poll() is not None:
            raise AssertionError(f"the process ended ({process.returncode}) before it was {name}")
        time.sleep(0.01)
    raise AssertionError(f"the process never became {name}")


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
