"""KDE's compositor KWin 5.27, headless (its virtual backend) at a
fractional scale, on a session bus of its own in a sandbox: the one
compositor Debian 12 ships that offers wp_fractional_scale_v1.

The installed kwin_wayland carries a file capability (cap_sys_resource),
which a container's exec refuses; a copy without it runs, under the same
name (KWin's own Qt platform plugin declines to load in a program of any
other name). Its windows are read through its ScreenShot2 interface on
the bus, whose permission check the environment turns off."""
import os
import shutil
import subprocess

import dbus

from clipboard_desktops import Sandbox, SessionBus, end_in_sandbox
from deadline import wait_until

KWIN = "/usr/bin/kwin_wayland"
SCREENSHOT = "org.kde.KWin.ScreenShot2"


class KWin:
    """`wayland_env` is what a Wayland client needs to reach it."""

    def __init__(self, scale, timeout=30.0):
        self.sandbox = Sandbox()
        self.bus = None
        self.process = None
        try:
            self.bus = SessionBus(self.sandbox)
            binary = self.sandbox.path("kwin_wayland")
            shutil.copy(KWIN, binary)
            self.socket = f"quillet-kwin-{os.getpid()}"
            env = {**self.sandbox.env, "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
                   "KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1",
                   "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS": "1", "NO_AT_BRIDGE": "1"}
            # Its warnings (QML modules of the desktop shell it goes without)
            # go to a file: a pipe nobody reads could fill.
            self.log_path = self.sandbox.path("kwin.log")
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(
                    [binary, "--virtual", "--scale", str(scale), "--width", "1280",
                     "--height", "1024", "--socket", self.socket, "--no-lockscreen",
                     "--no-global-shortcuts", "--no-kactivities"],
                    env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            self.wayland_env = {**self.sandbox.env, "WAYLAND_DISPLAY": self.socket,
                                "DBUS_SESSION_BUS_ADDRESS": self.bus.address}
            self.connection = dbus.bus.BusConnection(self.bus.address)
            wait_until(lambda: self._alive() and self.connection.name_has_owner("org.kde.KWin"),
                       "KWin on its bus", timeout)
            runtime = self.sandbox.env["XDG_RUNTIME_DIR"]
            wait_until(lambda: os.path.exists(os.path.join(runtime, self.socket)),
                       "KWin's Wayland socket", timeout)
        except BaseException:
            self.close()
            raise

    # What Program (xsession.py) asks of a session: the command as it
    # stands, with KWin's Wayland display and no X one.
    def command(self, argv, program):
        return list(argv)

    def environment(self, env):
        return {**self.wayland_env, **(env or {})}

    def _alive(self):
        if self.process.poll() is not None:
            with open(self.log_path, errors="replace") as f:
                raise AssertionError(f"KWin ended with {self.process.returncode}: "
                                     + f.read()[-2000:])
        return True

    def active_window(self):
        """(width, height, rgb bytes) of the active window's contents at
        the output's resolution, or None while there is none."""
        shots = dbus.Interface(self.connection.get_object("org.kde.KWin", "/org/kde/KWin/"
                                                          "ScreenShot2"), SCREENSHOT)
        read, write = os.pipe()
        try:
            try:
                answer = shots.CaptureActiveWindow(
                    {"native-resolution": True, "include-decoration": False,
                     "include-cursor": False}, dbus.types.UnixFd(write), timeout=10)
            finally:
                os.close(write)
            data = bytearray()
            while chunk := os.read(read, 1 << 20):
                data += chunk
        except dbus.DBusException:
            return None
        finally:
            os.close(read)
        width, height, stride = (int(answer[k]) for k in ("width", "height", "stride"))
        # QImage's ARGB32: B, G, R, A in memory.
        rgb = bytearray(width * height * 3)
        for y in range(height):
            row = data[y * stride:y * stride + width * 4]
            rgb[y * width * 3:(y + 1) * width * 3:3] = row[2::4]
            rgb[y * width * 3 + 1:(y + 1) * width * 3:3] = row[1::4]
            rgb[y * width * 3 + 2:(y + 1) * width * 3:3] = row[0::4]
        return width, height, bytes(rgb)

    def close(self):
        end_in_sandbox(self.process, self.bus, self.sandbox, timeout=10)
