"""A private headless sway and the programs in it, for end-to-end tests on
Wayland: the same face as xsession.XSession, so that a suite runs on either.

Each WaylandSession starts its own sway (wlroots' headless backend, the
pixman renderer, no input devices of the machine) with a private
XDG_RUNTIME_DIR and configuration: one output, HEADLESS-1, of 1280 x 1024;
no XWayland unless asked for; every window floating at the size it asks
for, without borders, as a desktop shows a dialog-sized window. Input comes
from one resident virtual keyboard and pointer (wlinput.py), the window's
facts from sway's IPC (`swaymsg -t get_tree`), its pixels from `grim` and
the clipboard from `wl-paste` (sway offers data-control, so reading needs
no focus).

sway refuses to run as root. When root runs the tests, sway and every
client of it (the program, the input client, grim, wl-paste, swaymsg) run
as `nobody`, which owns the runtime folder and the home, from copies in a
folder `nobody` can reach (the build tree may sit in a private folder).
Everything the session made is removed when it closes, and every process
it started is ended by its pid.

Coordinates are pixels of the window's frame, as on X11, whatever the
output's scale: geometry() and pixels() give them, click() takes them.
"""
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

from deadline import wait_until
from lines import Lines
from tools import ARTIFACTS
from xsession import TITLE, Driving

OUTPUT = "HEADLESS-1"
SCREEN = (1280, 1024)
HERE = os.path.dirname(os.path.abspath(__file__))
# The input client runs as the session's user, who may not reach the
# interpreter the suite runs under (a virtualenv in a private home).
SYSTEM_PYTHON = "/usr/bin/python3"
NOBODY = 65534

CONFIG = """output {output} resolution {width}x{height} scale {scale}
xwayland {xwayland}
default_border none
default_floating_border none
for_window [app_id=".*"] floating enable
{no_focus}"""


def parse_ppm(data):
    """(width, height, rgb bytes) of a binary PPM of 8-bit channels."""
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    magic, width, height, depth = fields
    if magic != b"P6" or depth != b"255":
        raise AssertionError(f"not an 8-bit PPM: {data[:20]!r}")
    width, height = int(width), int(height)
    pixels = data[at + 1:at + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise AssertionError("a short PPM")
    return width, height, pixels


class Account:
    """Who runs the compositor and its clients: the caller, or `nobody`
    when the caller is root. `prefix` starts a command as that user;
    setpriv execs the command in its own place, so the process started is
    the program itself (its pid, its signals, its status)."""

    def __init__(self):
        self.as_root = os.geteuid() == 0
        if self.as_root:
            self.uid = self.gid = NOBODY
            self.prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           "--"]
        else:
            self.uid, self.gid = os.getuid(), os.getgid()
            self.prefix = []

    def own(self, path):
        if self.as_root:
            os.chown(path, self.uid, self.gid)


class Input:
    """The resident virtual keyboard and pointer (wlinput.py): one request,
    one answer, which comes once the compositor has taken the input."""

    def __init__(self, session):
        self.process = subprocess.Popen(
            [*session.account.prefix, SYSTEM_PYTHON, session.reachable(
                os.path.join(HERE, "wlinput.py"))],
            env=session.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.answers = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self._expect("ready", timeout=30)

    def _read(self):
        for line in self.process.stdout:
            self.answers.put(line.strip())
        self.answers.put(None)

    def _expect(self, word, timeout=10.0):
        try:
            answer = self.answers.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the virtual input did not answer within {timeout} s") from None
        if answer != word:
            err = self.process.stderr.read() if answer is None else ""
            raise AssertionError(f"the virtual input said {answer!r}, not {word!r} {err}")

    def ask(self, *words):
        self.process.stdin.write(" ".join(map(str, words)) + "\n")
        self.process.stdin.flush()
        self._expect("ok")

    def close(self):
        if self.process.stdin:
            self.process.stdin.close()  # it ends with its input
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        self.reader.join(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


class Between:
    """wlbetween.py in the session, as its user: a go-between that hands on
    everything of sway's to one client and misbehaves as a compositor may
    when asked. A client reaches it with WAYLAND_DISPLAY=Between.display."""

    display = "wayland-between"

    def __init__(self, session):
        self.process = subprocess.Popen(
            [*session.account.prefix, SYSTEM_PYTHON,
             session.reachable(os.path.join(HERE, "standins", "wlbetween.py")), self.display],
            env=session.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.lines = Lines(self.process.stdout)
        self.said = 0
        self._expect("ready", timeout=30)

    def _expect(self, word, timeout=10.0):
        self.said += 1
        answer = self.lines.wait_for(self.said, timeout=timeout)[1]
        if answer != word:
            raise AssertionError(f"the go-between said {answer!r}, not {word!r}")

    def ask(self, word, answer):
        """Sends `word`; returns once it has answered `answer`."""
        self.process.stdin.write(word + "\n")
        self.process.stdin.flush()
        self._expect(answer)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


class WaylandSession(Driving):
    """A headless sway of its own. `scale` is the output's at start;
    `xwayland` enables sway's X bridge (lazy: X starts with its first
    client). With `focus_new_windows` false, a new window waits for
    focus_window(), as a window on a bare X server does, instead of taking
    the focus when it maps."""

    platform = "wayland"
    screen = SCREEN

    def __init__(self, scale=1, xwayland=False, focus_new_windows=True):
        self.account = Account()
        self.focus_new_windows = focus_new_windows
        self.folder = tempfile.mkdtemp(prefix="quillet-wl-")
        self.server = self.input = None
        try:
            self._start(scale, xwayland)
        except BaseException:
            self.close()
            raise

    def _start(self, scale, xwayland):
        os.chmod(self.folder, 0o755)
        self.runtime = os.path.join(self.folder, "run")
        self.home = os.path.join(self.folder, "home")
        self.copies = os.path.join(self.folder, "bin")
        for path, mode in ((self.runtime, 0o700), (self.home, 0o700), (self.copies, 0o755)):
            os.mkdir(path, mode)
        self.account.own(self.runtime)
        self.account.own(self.home)
        config = os.path.join(self.folder, "sway.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(output=OUTPUT, width=SCREEN[0], height=SCREEN[1], scale=scale,
                                  xwayland="enable" if xwayland else "disable",
                                  no_focus="" if self.focus_new_windows else
                                  'no_focus [title=".*"]\n'))
        os.chmod(config, 0o644)
        self.log = os.path.join(self.folder, "sway.log")
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                "XDG_RUNTIME_DIR": self.runtime}
        with open(self.log, "wb") as log:
            self.server = subprocess.Popen(
                [*self.account.prefix, "sway", "-c", config],
                env={**base, "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
                     "WLR_LIBINPUT_NO_DEVICES": "1"},
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        # Ready once both of its sockets are there and its IPC answers with
        # the output.
        names = wait_until(lambda: self._sockets(), "sway's sockets", 30)
        self.display, self.ipc = names
        self.env = {**base, "WAYLAND_DISPLAY": self.display}
        self.server_socket = os.path.join(self.runtime, self.display)
        self.server_sockets = {self.server_socket}
        self.as_another_user = self.account.as_root
        wait_until(lambda: self._output_ready(), "sway's output", 30)
        self.input = Input(self)

    def _sockets(self):
        if self.server.poll() is not None:
            raise AssertionError(f"sway ended with {self.server.returncode}: {self._log_tail()}")
        names = os.listdir(self.runtime)
        display = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
        ipc = [n for n in names if n.startswith("sway-ipc.")]
        return (display[0], os.path.join(self.runtime, ipc[0])) if display and ipc else None

    def _output_ready(self):
        done = self.run("swaymsg", "-r", "-t", "get_outputs", check=False)
        if done.returncode != 0:
            return False
        return any(o["name"] == OUTPUT and o["active"] for o in json.loads(done.stdout))

    def _log_tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return "(no log)"

    def close(self):
        """Ends the input client and sway by pid and removes the folder,
        whatever state they are in."""
        try:
            if self.input:
                self.input.close()
            if self.server and self.server.poll() is None:
                self.server.terminate()
                try:
                    self.server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.server.kill()
                    self.server.wait(timeout=10)
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # What runs in the session.

    def reachable(self, path):
        """`path`, or a copy of it that the session's user can read and run."""
        if not self.account.as_root:
            return path
        copy = os.path.join(self.copies, os.path.basename(path))
        if not os.path.exists(copy):
            shutil.copy(path, copy)
            os.chmod(copy, 0o755)
        return copy

    def command(self, argv, program):
        """`argv` with `program` in it (or, if it is not, its first word)
        run as the session's user, from a copy it can reach; what comes
        before it (a tracer) runs as the caller."""
        argv = list(argv)
        at = argv.index(program) if program in argv else 0
        if not self.account.as_root:
            return argv
        return [*argv[:at], *self.account.prefix, self.reachable(argv[at]), *argv[at + 1:]]

    def environment(self, env):
        """The session's environment and `env` on top, with preloaded
        libraries where the session's user can read them."""
        merged = {**self.env, **(env or {})}
        if "LD_PRELOAD" in merged:
            merged["LD_PRELOAD"] = " ".join(self.reachable(p) for p in
                                            merged["LD_PRELOAD"].split())
        return merged

    def run(self, *args, check=True, timeout=10, text=True):
        env = {**self.env, "SWAYSOCK": self.ipc} if hasattr(self, "ipc") else self.env
        return subprocess.run([*self.account.prefix, *args], env=env, capture_output=True,
                              text=text, check=check, timeout=timeout)

    # Windows.

    def views(self):
        """Every window sway shows, as its tree's nodes."""
        tree = json.loads(self.run("swaymsg", "-r", "-t", "get_tree").stdout)
        found, todo = [], [tree]
        while todo:
            node = todo.pop()
            if node.get("pid") is not None:
                found.append(node)
            todo.extend(node.get("nodes", []) + node.get("floating_nodes", []))
        return found

    def view(self, window):
        for node in self.views():
            if str(node["id"]) == str(window):
                return node
        raise AssertionError(f"no window {window} in sway's tree")

    def window(self, name=TITLE, timeout=10.0, app=None):
        """The id of the shown window with this title, once sway has mapped
        it (and focused it, unless the session focuses no new window); fails
        at once if `app` (a Popen) ends first."""
        def found():
            for node in self.views():
                if node.get("name") == name and node.get("visible") and \
                        (node.get("focused") or not self.focus_new_windows) and \
                        node["window_rect"]["width"] > 0:
                    return str(node["id"])
            if app is not None and app.poll() is not None:
                err = app.stderr.read().decode() if app.stderr else ""
                raise AssertionError(f"the program ended with {app.returncode} before its "
                                     f"window appeared: {err}")
            return None
        return wait_until(found, f"a window named {name!r}", timeout)

    def title(self, window):
        return self.view(window)["name"]

    def app_id(self, window):
        return self.view(window).get("app_id")

    def scale(self):
        for output in json.loads(self.run("swaymsg", "-r", "-t", "get_outputs").stdout):
            if output["name"] == OUTPUT:
                return output["scale"]
        raise AssertionError(f"no output {OUTPUT}")

    def set_scale(self, scale):
        """The output's scale, as a desktop's display settings change it."""
        self.run("swaymsg", "output", OUTPUT, "scale", str(scale))
        wait_until(lambda: self.scale() == scale, f"the output at scale {scale}", 10)

    def _logical(self, window):
        """(x, y, width, height) of the window's content in layout
        coordinates."""
        node = self.view(window)
        rect, inner = node["rect"], node["window_rect"]
        return (rect["x"] + inner["x"], rect["y"] + inner["y"], inner["width"],
                inner["height"])

    def geometry(self, window):
        """(x, y, width, height) of a window, in pixels."""
        scale = self.scale()
        return tuple(round(v * scale) for v in self._logical(window))

    def click(self, window, x, y):
        """A left click at (x, y), pixels from the window's top left."""
        # The pointer's absolute position is a fraction of the layout, which
        # spans the output's pixels whatever its scale.
        scale = self.scale()
        left, top, _, _ = self._logical(window)
        self.input.ask("click", round(left * scale) + x, round(top * scale) + y, *SCREEN)

    def double_click(self, window, x, y):
        """A double click of the left button at (x, y), pixels from the
        window's top left."""
        scale = self.scale()
        left, top, _, _ = self._logical(window)
        self.input.ask("double-click", round(left * scale) + x, round(top * scale) + y, *SCREEN)

    def point(self, window, x, y):
        """The pointer to (x, y), pixels from the window's top left."""
        scale = self.scale()
        left, top, _, _ = self._logical(window)
        self.input.ask("move", round(left * scale) + x, round(top * scale) + y, *SCREEN)

    def button(self, pressed, button=None):
        """A button of the pointer (the left one unless `button`, an evdev
        code, says otherwise) pressed or released where it is."""
        self.input.ask("press" if pressed else "release", *([button] if button else []))

    def focus_window(self, window):
        """Gives `window` the keyboard focus and waits until sway says it has it."""
        self.run("swaymsg", f"[con_id={window}]", "focus")
        wait_until(lambda: self.view(window).get("focused"), "the focus on the window", 10)

    def key(self, window, *keys):
        """Sends keys in order to `window`; returns once the compositor has
        taken them. Keys go to the focused window: in a session that
        focuses new windows, `window` must have the focus; in one that does
        not, it is given the focus first (where xdotool would send them to
        the window without it)."""
        if not self.view(window).get("focused"):
            if self.focus_new_windows:
                raise AssertionError(f"keys for window {window}, which has no focus")
            self.focus_window(window)
        self.input.ask("keys", *keys)

    keys_at_once = key

    def type_keys(self, window, keys, delay):
        """Sends `keys` one by one, `delay` seconds apart."""
        for k in keys:
            self.key(window, k)
            time.sleep(delay)

    def clipboard(self):
        """The clipboard's text, or None when nothing is on it."""
        out = self.run("wl-paste", "--no-newline", check=False)
        return out.stdout if out.returncode == 0 else None

    def clipboard_types(self):
        out = self.run("wl-paste", "--list-types", check=False)
        return out.stdout.split() if out.returncode == 0 else None

    def pixels(self, window):
        """(width, height, rgb bytes) of a window's contents as the output
        shows them, in pixels of its scale."""
        x, y, width, height = self._logical(window)
        shot = self.run("grim", "-g", f"{x},{y} {width}x{height}", "-t", "ppm", "-", text=False)
        return parse_ppm(shot.stdout)

    def screenshot(self, window, name):
        x, y, width, height = self._logical(window)
        shot = self.run("grim", "-g", f"{x},{y} {width}x{height}", "-", text=False)
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        with open(path, "wb") as f:
            f.write(shot.stdout)
        return path

    def close_window(self, window):
        """Asks the window to close, as a user does from the desktop."""
        self.run("swaymsg", f"[con_id={window}]", "kill")

    def minimum_size(self, window):
        """None: sway's IPC does not tell a window's minimum size."""
        return None

