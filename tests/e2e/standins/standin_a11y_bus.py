#!/usr/bin/env python3
"""A stand-in for the accessibility bus launcher that misbehaves, for
end-to-end tests on a private session bus (run it under dbus-run-session).

    standin_a11y_bus.py --silent | --no-address | --dead-address

Owns org.a11y.Bus and serves /org/a11y/bus:

  --silent      takes every Get of org.a11y.Status and never answers it,
                and says that its properties changed every 0.5 s
  --no-address  says IsEnabled (and not ScreenReaderEnabled), but takes
                every GetAddress of org.a11y.Bus and never answers it
  --dead-address  says IsEnabled, and answers GetAddress with a socket
                that takes connections and never says a word on them

Standard output, one line each: "address ADDRESS" (the bus), "ready" (the
name is owned), "called METHOD" for each call that comes in. It ends with
its standard input.
"""
import os
import socket
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.a11y.Bus"
PATH = "/org/a11y/bus"
STATUS = "org.a11y.Status"
PROPERTIES = "org.freedesktop.DBus.Properties"


def say(line):
    print(line, flush=True)


class Launcher(dbus.service.Object):
    def __init__(self, bus, mode):
        super().__init__(bus, PATH)
        self.mode, self.held = mode, []

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Get(self, interface, name, reply, error):
        say("called Get")
        if self.mode == "--silent":
            self.held.append((reply, error))  # kept, so the call stays open
        else:
            reply(dbus.Boolean(name == "IsEnabled", variant_level=1))

    @dbus.service.method(NAME, in_signature="", out_signature="s",
                         async_callbacks=("reply", "error"))
    def GetAddress(self, reply, error):
        say("called GetAddress")
        if self.mode == "--dead-address":
            reply(dead_address())
        else:
            self.held.append((reply, error))

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


_dead = []


def dead_address():
    """An abstract socket (no file to leave behind) that listens and never
    accepts."""
    if not _dead:
        name = f"quillet-dead-{os.getpid()}"
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind("\0" + name)
        listener.listen(8)
        _dead.append((listener, f"unix:abstract={name}"))
    return _dead[0][1]


def main(args):
    mode = args[0]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    say(f"address {os.environ['DBUS_SESSION_BUS_ADDRESS']}")
    launcher = Launcher(bus, mode)
    name = dbus.service.BusName(NAME, bus)  # noqa: F841 (owned while it lives)
    say("ready")
    loop = GLib.MainLoop()

    def changed():
        launcher.PropertiesChanged(STATUS, {"IsEnabled": dbus.Boolean(True)}, [])
        return True

    if mode == "--silent":
        GLib.timeout_add(500, changed)

    def command(source, condition):
        if not sys.stdin.readline():
            loop.quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    loop.run()


if __name__ == "__main__":
    main(sys.argv[1:])
