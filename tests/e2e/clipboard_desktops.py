"""Real clipboard managers and a real compositor around the program, for
end-to-end tests: the programs a user's desktop runs beside it, from
Debian's own packages, each in a world of its own that is removed
afterwards.

- `Sandbox`: a throw-away home with its XDG folders (config, data, cache,
  runtime), for programs that write history and settings files.
- `SessionBus`: a private dbus-daemon whose only activatable services are
  the ones named, started with the sandbox's environment, so that what it
  starts writes into the sandbox and nowhere else.
- `Clipman` (xfce4-clipman, which owns CLIPBOARD_MANAGER) and `Parcellite`
  (which does not), each started and found ready on a sign.
- `Mutter`: GNOME's compositor, headless, with XWayland, on a bus of its
  own; X clients reach it through its public display.

Everything is ended by pid (what a bus started included) and every wait
has a limit.
"""
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from deadline import wait_until
from tools import XSELECTION
from xsession import XSession

HERE = os.path.dirname(os.path.abspath(__file__))
# python3-dbus belongs to Debian's own interpreter.
DEBIAN_PYTHON = "/usr/bin/python3"
SERVICES = "/usr/share/dbus-1/services"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <servicedir>{services}</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def children(pid):
    """The pids whose parent is `pid`, from /proc."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(name))
    return found


def descendants(pid):
    """Every pid below `pid`, children before their children."""
    found, queue = [], [pid]
    while queue:
        below = children(queue.pop(0))
        found += below
        queue += below
    return found


def comm(pid):
    """A process's name in /proc/PID/comm, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None


def running(pid):
    """Whether `pid` is there and not a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def end_pids(pids, timeout=5.0):
    """TERM to each pid, then KILL to any still there after `timeout`."""
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and any(running(pid) for pid in pids):
        time.sleep(0.02)
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def stop(process, timeout=5.0):
    """Ends a Popen and everything it started, by pid, and reaps it."""
    if process.poll() is None:
        below = descendants(process.pid)
        end_pids([process.pid], timeout)
        end_pids(below, timeout)
    process.wait(timeout=timeout)
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream:
            stream.close()


class Sandbox:
    """A temporary folder with a home and its XDG folders in it."""

    FOLDERS = {"HOME": "home", "XDG_CONFIG_HOME": "config", "XDG_DATA_HOME": "data",
               "XDG_CACHE_HOME": "cache", "XDG_RUNTIME_DIR": "runtime"}

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quillet-desktop-")
        os.chmod(self.folder, 0o755)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for variable, name in self.FOLDERS.items():
            path = os.path.join(self.folder, name)
            os.mkdir(path, 0o700)
            self.env[variable] = path

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def files(self):
        """Every file in the sandbox, as paths relative to it."""
        found = []
        for root, _, names in os.walk(self.folder):
            found += [os.path.relpath(os.path.join(root, n), self.folder) for n in names]
        return sorted(found)

    def holding(self, text):
        """The files in the sandbox whose bytes contain `text`."""
        needle = text.encode()
        found = []
        for name in self.files():
            path = self.path(name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            with contextlib.suppress(OSError), open(path, "rb") as f:
                if needle in f.read():
                    found.append(name)
        return found

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def read_line(stream, timeout, what):
    """One line from a pipe, waiting at most `timeout` seconds."""
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        raise AssertionError(f"timed out waiting for {what}")
    line = stream.readline()
    if not line:
        raise AssertionError(f"ended before {what}")
    return line.strip()


class SessionBus:
    """A private session bus in `sandbox`, which can start only the
    services named (their .service files copied from Debian's), with the
    sandbox's environment."""

    def __init__(self, sandbox, services=()):
        self.sandbox = sandbox
        folder = sandbox.path("bus")
        os.mkdir(folder, 0o755)
        services_folder = sandbox.path("bus-services")
        os.mkdir(services_folder, 0o755)
        for name in services:
            shutil.copy(os.path.join(SERVICES, name + ".service"), services_folder)
        config = sandbox.path("bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(folder=folder, services=services_folder))
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address"],
            env=sandbox.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        try:
            self.address = read_line(self.process.stdout, 10, "the session bus's address")
        except AssertionError:
            stop(self.process)
            raise

    def close(self):
        stop(self.process)


def selection_owner(env, selection):
    """The window that owns `selection` on env's display, or None."""
    done = subprocess.run([XSELECTION, "owner", selection], env=env, capture_output=True,
                          text=True, timeout=10, check=True)
    owner = done.stdout.split()[1]
    return None if owner == "none" else owner


class Manager:
    """A clipboard manager on an X display, with its own sandbox (and bus,
    where it needs one); `stop()` ends it and what it started."""

    command = None     # the program and its arguments
    name = None        # its /proc comm name, as the program names it
    services = None    # the bus services it may start; None: no bus

    def __init__(self, x_env):
        self.sandbox = Sandbox()
        self.bus = None
        self.process = None
        try:
            env = {**self.sandbox.env, "DISPLAY": x_env["DISPLAY"],
                   # GTK's accessibility bridge would start the accessibility
                   # bus; settings stay in memory, not in a dconf database.
                   "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}
            if "XAUTHORITY" in x_env:
                env["XAUTHORITY"] = x_env["XAUTHORITY"]
            if self.services is not None:
                self.bus = SessionBus(self.sandbox, self.services)
                env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
            self.x_env = x_env
            self.env = env
            # Its warnings go to a file: a pipe nobody reads could fill.
            self.errors = self.sandbox.path("stderr")
            with open(self.errors, "wb") as errors:
                self.process = subprocess.Popen(self.command, env=env,
                                                stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=errors)
            self.wait_ready()
            # The name the program finds for it (X-Resource's client pid,
            # then /proc), which the rows expect in its words.
            if comm(self.pid) != self.name:
                raise AssertionError(f"{self.command[0]} calls itself {comm(self.pid)!r} in "
                                     f"/proc, not {self.name!r}")
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        if self.process.poll() is not None:
            with open(self.errors, errors="replace") as f:
                err = f.read()
            raise AssertionError(f"{self.name} ended with {self.process.returncode}: {err}")
        return True

    def wait_ready(self):
        raise NotImplementedError

    def history_files(self, text):
        """The files in its sandbox that hold `text`."""
        return self.sandbox.holding(text)

    def stop(self):
        """Ends it (and what its bus started), and removes its sandbox."""
        try:
            if self.process:
                stop(self.process)
            if self.bus:
                self.bus.close()
        finally:
            self.sandbox.close()


class Clipman(Manager):
    """Xfce's clipboard manager. It takes CLIPBOARD_MANAGER once it runs:
    that is its sign of being ready. Its settings live in xfconfd, which its
    bus starts."""

    command = ["xfce4-clipman"]
    name = "xfce4-clipman"
    services = ["org.xfce.Xfconf"]

    def wait_ready(self):
        wait_until(lambda: self.alive() and selection_owner(self.x_env, "CLIPBOARD_MANAGER"),
                   "xfce4-clipman to own CLIPBOARD_MANAGER", 20)


class Parcellite(Manager):
    """Parcellite, which does not own CLIPBOARD_MANAGER; it polls the
    clipboard twice a second and keeps what it read, also what was there
    before it started. Its sign of being ready is that a text has reached its
    history: `kept`, already on the clipboard, or else a probe text that
    another client copies."""

    command = ["parcellite", "-n"]  # -n: no tray icon, none on a bare X server
    name = "parcellite"
    services = None

    def __init__(self, x_env, kept=None):
        self.kept = kept
        super().__init__(x_env)

    def wait_ready(self):
        if self.kept:
            wait_until(lambda: self.alive() and self.history_files(self.kept),
                       "parcellite to keep the text on the clipboard", 20)
            return
        probe = f"parcellite probe {os.getpid()} {time.monotonic()}"
        feeder = subprocess.Popen(["xclip", "-i", "-selection", "clipboard", "-quiet"],
                                  env=self.x_env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            feeder.stdin.write(probe.encode())
            feeder.stdin.close()
            feeder.stdin = None
            wait_until(lambda: self.alive() and self.history_files(probe),
                       "parcellite to keep a probe text", 20)
        finally:
            stop(feeder)


class Mutter:
    """GNOME's compositor, headless, with XWayland, on a session bus of its
    own in a sandbox. `env` is what an X client needs to reach its public
    X display (DISPLAY, XAUTHORITY); `wayland_env` what a Wayland client
    needs. Ends by pid with everything it started, and removes the X lock
    files and sockets it leaves when it is killed."""

    PUBLIC = re.compile(r"Using public X11 display (:\d+), \(using (:\d+) for managed")

    def __init__(self, timeout=30.0):
        self.sandbox = Sandbox()
        self.bus = None
        self.process = None
        self.log = []
        self.displays = []
        try:
            self.bus = SessionBus(self.sandbox)
            self.socket = f"quillet-wl-{os.getpid()}"
            env = {**self.sandbox.env, "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
                   "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1"}
            self.process = subprocess.Popen(
                ["mutter", "--headless", "--wayland", "--virtual-monitor", "1280x1024",
                 f"--wayland-display={self.socket}"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, text=True, errors="replace")
            # Read all along: mutter logs as it goes and must never find the
            # pipe full.
            self.changed = threading.Condition()
            self.log_ended = False
            threading.Thread(target=self._read_log, daemon=True).start()
            public = self._wait_line(self.PUBLIC, timeout)
            self.displays = [public.group(1), public.group(2)]
            runtime = self.sandbox.env["XDG_RUNTIME_DIR"]
            authority = wait_until(
                lambda: [os.path.join(runtime, n) for n in os.listdir(runtime)
                         if n.startswith(".mutter-Xwaylandauth.")], "mutter's X authority",
                timeout)[0]
            self.display = public.group(1)
            self.env = {"PATH": self.sandbox.env["PATH"], "DISPLAY": self.display,
                        "XAUTHORITY": authority}
            self.wayland_env = {**self.sandbox.env, "WAYLAND_DISPLAY": self.socket,
                                "DBUS_SESSION_BUS_ADDRESS": self.bus.address}
            # The X server answers once XWayland is up.
            wait_until(lambda: self._alive() and subprocess.run(
                ["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, timeout=10).returncode == 0,
                "XWayland to answer", timeout)
        except BaseException:
            self.close()
            raise

    def _alive(self):
        if self.process.poll() is not None:
            raise AssertionError(f"mutter ended with {self.process.returncode}: "
                                 + "\n".join(self.log[-20:]))
        return True

    def _read_log(self):
        for line in self.process.stderr:
            with self.changed:
                self.log.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.log_ended = True
            self.changed.notify_all()

    def _wait_line(self, pattern, timeout):
        """The first match of `pattern` in mutter's log, waiting for it."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self.changed:
            while True:
                for line in self.log[seen:]:
                    if found := pattern.search(line):
                        return found
                seen = len(self.log)
                left = deadline - time.monotonic()
                if self.log_ended or left <= 0:
                    raise AssertionError(f"no line {pattern.pattern!r} from mutter: "
                                         + "\n".join(self.log[-20:]))
                self.changed.wait(left)

    def close(self):
        try:
            if self.process:
                stop(self.process, timeout=10)
            if self.bus:
                self.bus.close()
        finally:
            # Killed, XWayland leaves its lock files (naming mutter's pid)
            # and sockets behind; mutter removes them when it ends by itself.
            for display in self.displays:
                number = display[1:]
                lock = f"/tmp/.X{number}-lock"
                with contextlib.suppress(OSError, ValueError), open(lock) as f:
                    if self.process and int(f.read().strip()) == self.process.pid:
                        os.unlink(lock)
                        with contextlib.suppress(FileNotFoundError):
                            os.unlink(f"/tmp/.X11-unix/X{number}")
            self.sandbox.close()


class MutterSession(XSession):
    """An XSession on mutter's XWayland instead of a private Xvfb: the same
    helpers (windows, keys through xdotool, the clipboard through xclip)
    against a compositor's X display."""

    def __init__(self):  # pylint: disable=super-init-not-called
        self.mutter = Mutter()
        self.home = self.mutter.sandbox.env["HOME"]
        self.display = self.mutter.display
        self.tcp_port = None
        self.env = {**self.mutter.env, "HOME": self.home}

    def close(self):
        self.mutter.close()


class MutterKeyboard:
    """A keyboard on mutter's seat (mutter_keyboard.py), for as long as
    this object is open."""

    def __init__(self, mutter):
        self.process = subprocess.Popen(
            [DEBIAN_PYTHON, os.path.join(HERE, "mutter_keyboard.py")],
            env=mutter.wayland_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        try:
            line = read_line(self.process.stdout, 10, "a keyboard on mutter's seat")
            if not line.startswith("ready "):
                raise AssertionError(f"mutter_keyboard.py said {line!r}")
        except AssertionError:
            err = self.process.stderr.read() if self.process.poll() is not None else ""
            stop(self.process)
            raise AssertionError(f"no keyboard on mutter's seat: {err}") from None

    def close(self):
        stop(self.process)


def wl_paste(mutter, *args):
    """(status, text) of `wl-paste --no-newline ARGS` on mutter's display."""
    done = subprocess.run(["wl-paste", "--no-newline", *args],
                          env=mutter.wayland_env, capture_output=True, text=True, timeout=10)
    return done.returncode, done.stdout if done.returncode == 0 else done.stderr.strip()
