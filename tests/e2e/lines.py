"""Reads a child's standard output line by line, with the time each arrived."""
import os
import select
import time


class Lines:
    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buffer = b""
        self.lines = []  # (monotonic time, text)
        self.closed = False

    def _pump(self, timeout):
        if self.closed:
            return
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not ready:
            return
        chunk = os.read(self.fd, 4096)
        now = time.monotonic()
        if not chunk:
            self.closed = True
            return
        self.buffer += chunk
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            self.lines.append((now, line.decode()))

    def wait_for(self, count, timeout=5.0):
        """Waits until `count` lines are in; returns the (time, text) of the last."""
        deadline = time.monotonic() + timeout
        while len(self.lines) < count and not self.closed and time.monotonic() < deadline:
            self._pump(deadline - time.monotonic())
        if len(self.lines) < count:
            raise AssertionError(f"expected {count} lines, got {self.texts()} "
                                 f"(buffer {self.buffer!r})")
        return self.lines[count - 1]

    def read_for(self, seconds):
        """Reads what arrives within `seconds`; returns how many lines are in."""
        deadline = time.monotonic() + seconds
        while not self.closed and time.monotonic() < deadline:
            self._pump(deadline - time.monotonic())
        return len(self.lines)

    def drain(self, timeout=10.0):
        """Reads until the stream closes; returns every text."""
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            self._pump(deadline - time.monotonic())
        return self.texts()

    def texts(self):
        return [text for _, text in self.lines]
