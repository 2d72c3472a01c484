"""Runs a program with DISPLAY set to a private Xvfb and returns its status.

Usage: in_xvfb.py PROGRAM [ARG...]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import XSession  # noqa: E402

with XSession() as session:
    env = dict(os.environ, DISPLAY=session.display, HOME=session.home)
    status = subprocess.run(sys.argv[1:], env=env, check=False, timeout=280).returncode
sys.exit(status)
