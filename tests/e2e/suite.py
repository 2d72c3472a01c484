"""Runs end-to-end suites as `python3 -m unittest -v` does, and tells CTest
what happened: 0 when every test passed, 1 when any failed, and 77 (CTest's
SKIP_RETURN_CODE) when none failed but some could not run on this machine,
so that a check that did not run is reported as skipped, never as passed.

    python3 suite.py test_process [test_cli ...]
"""
import sys
import unittest

SKIPPED = 77


def main(names):
    tests = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    if not result.wasSuccessful() or result.testsRun == 0:
        return 1
    if result.skipped:
        for test, why in result.skipped:
            print(f"SKIPPED {test.id()}: {why}", file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
