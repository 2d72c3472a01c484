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
from tools import PROGRAM, XSELECTION
from xsession import LOOK_AT_DIALOG, XSession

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


def end_in_sandbox(process, bus, sandbox, timeout=5.0):
    """Ends `process` and then `bus` (either may be None) by pid, and
    removes `sandbox` whatever fails."""
    try:
        if process:
            stop(process, timeout)
        if bus:
            bus.close()
    finally:
        sandbox.close()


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
    name = None        # what failures call it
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
        except BaseException:
            self.stop()
            raise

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
        end_in_sandbox(self.process, self.bus, self.sandbox)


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

    @contextlib.contextmanager
    def focus_away(self, window):
        """mutter, a window manager, gives the focus back to our window
        when a client puts it on the root window: here the focus stays where
        mutter has it, and a read counts as whatever that makes it."""
        yield


class MutterInput:
    """A keyboard and a pointer on mutter's seat (mutter_input.py), for as
    long as this object is open; each request returns once mutter has taken
    it."""

    def __init__(self, mutter):
        self.process = subprocess.Popen(
            [DEBIAN_PYTHON, os.path.join(HERE, "mutter_input.py")],
            env=mutter.wayland_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        try:
            line = read_line(self.process.stdout, 10, "a keyboard on mutter's seat")
            if not line.startswith("ready "):
                raise AssertionError(f"mutter_input.py said {line!r}")
        except AssertionError:
            err = self.process.stderr.read() if self.process.poll() is not None else ""
            stop(self.process)
            raise AssertionError(f"no keyboard on mutter's seat: {err}") from None

    def ask(self, *words):
        self.process.stdin.write(" ".join(map(str, words)) + "\n")
        self.process.stdin.flush()
        answer = read_line(self.process.stdout, 10, f"mutter to take {words}")
        if answer != "ok":
            raise AssertionError(f"mutter_input.py said {answer!r} to {words}")

    def close(self):
        stop(self.process)


def wl_paste(mutter, *args):
    """(status, text) of `wl-paste --no-newline ARGS` on mutter's display."""
    done = subprocess.run(["wl-paste", "--no-newline", *args],
                          env=mutter.wayland_env, capture_output=True, text=True, timeout=10)
    return done.returncode, done.stdout if done.returncode == 0 else done.stderr.strip()


# evdev codes (linux/input-event-codes.h) of the keys and buttons the rows use.
KEYS = {"Tab": 15, "Return": 28, "Alt": 56, "space": 57, "F4": 62}
BTN_LEFT, BTN_SIDE = 272, 275
# Further than any monitor: a move by it leaves the pointer in the top left
# corner, (0, 0), where mutter keeps it.
CORNER = -100000


class ProtocolLog:
    """The program's own libwayland log (WAYLAND_DEBUG=client), read for
    signs: what the compositor told it and what it asked for, in order."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        with open(self.path, errors="replace") as f:
            return f.read().splitlines()

    def find(self, pattern, after=0):
        """(index, match) of the first line after `after` matching `pattern`."""
        for at, line in enumerate(self.lines()[after:], after):
            if found := re.search(pattern, line):
                return at, found
        return None

    def wait(self, pattern, what, after=0, timeout=10.0, program=None):
        def seen():
            if program is not None and program.poll() is not None:
                raise AssertionError(f"the program ended ({program.returncode}) before {what}")
            return self.find(pattern, after)
        return wait_until(seen, what, timeout)


class NativeProgram:
    """The program as a Wayland client of a headless mutter of its own (no
    X display), with its protocol log in mutter's sandbox, and a keyboard
    and pointer on the seat. Coordinates are the surface's: where on it the
    pointer is comes from the log (wl_pointer.enter/motion), mutter being
    the only one that knows where the window is."""

    def __init__(self):
        self.mutter = Mutter()
        self.input = self.process = None
        try:
            self.input = MutterInput(self.mutter)
            self.log = ProtocolLog(self.mutter.sandbox.path("protocol"))
            env = {k: v for k, v in self.mutter.wayland_env.items() if k != "DISPLAY"}
            with open(self.log.path, "wb") as log:
                self.process = subprocess.Popen(
                    [PROGRAM], env={**env, "WAYLAND_DEBUG": "client"},
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
            self.surface = self.wait(r"create_surface\(new id wl_surface@(\d+)\)",
                                     "the window's surface")[1].group(1)
            self.focused()
        except BaseException:
            self.close()
            raise

    def close(self):
        """Ends the program, the input peer and mutter, by pid."""
        try:
            if self.process:
                stop(self.process)
            if self.input:
                self.input.close()
        finally:
            self.mutter.close()

    def width(self):
        """The surface's width: its latest buffer's, at scale 1."""
        widths = [m.group(1) for line in self.log.lines()
                  if (m := re.search(r"create_buffer\(new id wl_buffer@\d+, \d+, (\d+),", line))]
        return int(widths[-1])

    def paste(self):
        """The clipboard's text as wl-paste reads it (its own surface takes
        the focus for the read; mutter gives it back to the window)."""
        at = self.mark()
        status, text = wl_paste(self.mutter)
        self.wait(rf"wl_keyboard@\d+\.leave\(\d+, wl_surface@{self.surface}\)",
                  "wl-paste to take the focus", at)
        self.focused(at)
        return text if status == 0 else None

    def wait(self, pattern, what, after=0, timeout=10.0):
        return self.log.wait(pattern, what, after, timeout, self.process)

    def mark(self):
        return len(self.log.lines())

    def focused(self, after=0):
        """Waits until the surface has the keyboard focus (the latest
        enter or leave of the keyboard is an enter)."""
        def has_it():
            state = [line for line in self.log.lines()[after:]
                     if re.search(rf"wl_keyboard@\d+\.(enter\(\d+, wl_surface@{self.surface}"
                                  rf"|leave\()", line)]
            return state and ".enter(" in state[-1]
        wait_until(lambda: self.running() and has_it(), "the window to have the keyboard focus", 10)

    def running(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended with {self.process.returncode}")
        return True

    def frame_after(self, at, what):
        """Waits until the compositor has taken a frame with damage drawn
        after line `at`: the round trip after its commit has come back."""
        damage = self.wait(rf"wl_surface@{self.surface}\.damage_buffer\(", what, at)[0]
        commit = self.wait(rf"wl_surface@{self.surface}\.commit\(\)", what, damage)[0]
        sync = self.wait(r"wl_display@1\.sync\(new id wl_callback@(\d+)\)", what, commit)
        self.wait(rf"wl_callback@{sync[1].group(1)}\.done\(", what, sync[0])

    def key(self, name, frame=True):
        """Presses and lets go `name`, once the program has the press; with
        `frame`, returns once what it drew in answer is on the screen."""
        at = self.mark()
        self.input.ask("key", KEYS[name])
        pressed = self.wait(rf"wl_keyboard@\d+\.key\(\d+, \d+, {KEYS[name]}, 1\)",
                            f"{name} at the program", at)[0]
        if frame:
            self.frame_after(pressed, f"a frame in answer to {name}")
        return pressed

    def open_dialog(self, name):
        """A key that opens a dialog, then the look a person gives it
        before acting (the program ignores input to a dialog nobody can
        have seen yet)."""
        self.key(name)
        time.sleep(LOOK_AT_DIALOG)

    def copy(self, name, what):
        """The key that copies: returns once mutter has made our copy the
        selection and told us so, and its cache has asked for the text."""
        pressed = self.key(name, frame=False)
        source = self.wait(r"set_selection\(wl_data_source@(\d+), \d+\)", what, pressed)
        self.wait(r"wl_data_device@\d+\.selection\(wl_data_offer@", f"{what} announced",
                  source[0])
        self.wait(rf"wl_data_source@{source[1].group(1)}\.send\(\"text/plain",
                  f"mutter's cache to read {what}", source[0])
        self.frame_after(pressed, "the confirmation")
        time.sleep(LOOK_AT_DIALOG)

    # The pointer. mutter accelerates relative motion as it does a mouse's,
    # and only it knows where the window is: the pointer is where a fresh
    # motion last told the program it is on its surface (mutter says nothing
    # when the window moves under a still pointer), once mutter has taken
    # every move sent, which a press of a side button after them shows (the
    # program ignores that button, and gets it after the motions).

    def pointer_at(self, before):
        """The pointer's latest surface-local (x, y) in the log's lines
        before `before`, or None when it is not on the surface."""
        found = None
        for line in self.log.lines()[:before]:
            if m := re.search(rf"wl_pointer@\d+\.(?:enter\(\d+, wl_surface@{self.surface}, "
                              r"|motion\(\d+, )([-\d.]+), ([-\d.]+)\)", line):
                found = (float(m.group(1)), float(m.group(2)))
            elif re.search(r"wl_pointer@\d+\.leave\(", line):
                found = None
        return found

    def settle(self):
        """Where on the surface the pointer is once mutter has taken every
        move sent before; None when it is not on the surface, where the side
        button does not reach the program (waited for a few seconds)."""
        at = self.mark()
        self.input.ask("move", 1, 0)
        self.input.ask("move", -1, 0)
        self.input.ask("button", BTN_SIDE, 1)
        self.input.ask("button", BTN_SIDE, 0)
        try:
            marked = self.wait(rf"wl_pointer@\d+\.button\(\d+, \d+, {BTN_SIDE}, 0\)",
                               "the side button after the moves", at, timeout=5)[0]
        except AssertionError:
            return None
        return self.pointer_at(marked)

    def enter(self):
        """The pointer onto the surface: from the top left corner down the
        monitor's diagonal in steps until it enters; its place there."""
        at = self.mark()
        self.input.ask("move", CORNER, CORNER)
        for _ in range(200):
            if self.log.find(rf"wl_pointer@\d+\.enter\(\d+, wl_surface@{self.surface}", at):
                if (where := self.settle()) is not None:
                    return where
                at = self.mark()
            self.input.ask("move", 8, 6)
        raise AssertionError("the pointer crossed the monitor without entering the window")

    def point(self, x, y):
        """The pointer to (x, y) of the surface (within half a pixel), moved
        by what is left each time, as a hand corrects its aim."""
        where = (self.pointer_at(self.mark()) and self.settle()) or self.enter()
        for _ in range(20):
            if abs(where[0] - x) < 0.5 and abs(where[1] - y) < 0.5:
                return
            self.input.ask("move", x - where[0], y - where[1])
            where = self.settle() or self.enter()
        raise AssertionError(f"the pointer never came to ({x}, {y}) of the window: {where}")

    def press(self, down, button=None):
        self.input.ask("button", button or BTN_LEFT, 1 if down else 0)

    def click(self, x, y, times=1):
        self.point(x, y)
        for _ in range(times):
            self.press(True)
            self.press(False)

    def finish(self, timeout=15):
        """(status, standard output's lines, standard error's lines that
        are not the protocol log) once the program has ended."""
        status = self.process.wait(timeout=timeout)
        out = self.process.stdout.read().decode(errors="replace").splitlines()
        rest = [line for line in self.log.lines()
                if not re.match(r"\[ *\d+\.\d+\] ", line)]
        return status, out, rest
