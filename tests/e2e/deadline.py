"""The one way the end-to-end tests wait: for a sign, up to a limit."""
import time


def wait_until(predicate, what, timeout=5.0, interval=0.05, between=None):
    """Calls `predicate` until it returns something true, and returns that;
    fails with "timed out waiting for `what`" after `timeout` seconds.
    `between`, if given, runs before each call (to pump a main loop)."""
    deadline = time.monotonic() + timeout
    while True:
        if between:
            between()
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)
