"""What a test may do depends on who runs it: root in CI, an ordinary user
on a developer's machine. The helpers here give each check the form that
fits whoever runs it, or a skip that says why it cannot run.

The program seals itself (no peer may read its memory), which strace, as an
ordinary user, runs into: it sees the system calls but not the paths and
structures they point to. Inside a user namespace of its own, with the
user's own id mapped and the namespace's capabilities kept, strace holds
CAP_SYS_PTRACE over the programs it starts there, and reads them as it
reads them for root. The ids stay the user's, so the X server and the bus
see the same peer as without it.
"""
import functools
import os
import shutil
import subprocess
import tempfile
import unittest

OWN_NAMESPACE = ["unshare", "--user", "--map-current-user", "--keep-caps"]


def is_root():
    return os.geteuid() == 0


@functools.lru_cache(maxsize=None)
def _tracer_prefix():
    """The command that strace runs under, or the reason it cannot run."""
    if shutil.which("strace") is None:
        return None, "strace is not installed"
    if is_root():
        return [], None
    probe = subprocess.run([*OWN_NAMESPACE, "true"], capture_output=True, text=True,
                           timeout=10)
    if probe.returncode != 0:
        return None, ("an ordinary user's strace cannot read a sealed process, and this "
                      f"machine gives no user namespace to run it in: {probe.stderr.strip()}")
    return OWN_NAMESPACE, None


def traced(log, syscalls, *command):
    """`command` under strace -f, its calls in `syscalls` written to `log`;
    skips the test where strace could not read the sealed program."""
    prefix, why = _tracer_prefix()
    if prefix is None:
        raise unittest.SkipTest(why)
    return [*prefix, "strace", "-f", "-qq", "-e", f"trace={syscalls}", "-o", log, *command]


class Peer:
    """Another process of the program's own user, and the program started so
    that such a peer exists. As an ordinary user the peer is simply the
    user's next process. Root may read any process, so as root the program
    and its peer both run as `nobody`, from copies in a folder `nobody` can
    reach (the build tree may sit in a private folder)."""

    def __init__(self, test):
        self.test = test
        self.as_root = is_root()
        if self.as_root:
            self.folder = tempfile.mkdtemp(prefix="quillet-peer-")
            test.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
            os.chmod(self.folder, 0o755)

    def command(self, program, *args):
        """The command that starts `program` as the peer's user."""
        if not self.as_root:
            return [program, *args]
        copy = os.path.join(self.folder, os.path.basename(program))
        if not os.path.exists(copy):
            shutil.copy(program, copy)
            os.chmod(copy, 0o755)
        return self.run_as(copy, *args)

    def run_as(self, *command):
        return ["runuser", "-u", "nobody", "--", *command] if self.as_root else list(command)
