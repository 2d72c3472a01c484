#!/usr/bin/env python3
"""A stand-in for the desktop's settings portal, for end-to-end tests on a
private session bus (run it under dbus-run-session).

    standin_portal.py [--read-only | --silent | --absent] SCHEME

Owns org.freedesktop.portal.Desktop and serves
org.freedesktop.portal.Settings at /org/freedesktop/portal/desktop with
"color-scheme" of "org.freedesktop.appearance" set to SCHEME: a number is
answered as a uint32, anything else as a string (an answer of the wrong
type). ReadOne answers the value in a variant; Read, as portals before
ReadOne did, in a variant inside a variant.

  --read-only  no ReadOne, as portals before version 2
  --silent     takes every call and never answers it
  --absent     owns no name: a bus without a portal

Standard output, one line each: "address ADDRESS" (the bus), "ready" (the
name is owned), "called METHOD" for each call that comes in.
Standard input, one line each: "change N" emits SettingChanged with N;
"send FROM HOW N" sends SettingChanged with N from the portal's own
connection (FROM "portal") or from a connection that owns no name
("stranger"), to every other peer on the bus one by one (HOW "direct") or
to whoever listens ("broadcast"), then pings every other peer from that
connection and says "sent": whatever the peers do with the signal, they
have done it by then.
"""
import os
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"
KEY = "color-scheme"


def say(line):
    print(line, flush=True)


def value(scheme, levels):
    if scheme.isdigit():
        return dbus.UInt32(int(scheme), variant_level=levels)
    return dbus.String(scheme, variant_level=levels)


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme, silent):
        super().__init__(bus, PATH)
        self.scheme, self.silent, self.held = scheme, silent, []

    def answer(self, method, namespace, key, levels, reply, error):
        say(f"called {method}")
        if self.silent:
            self.held.append((reply, error))  # kept, so the call stays open
        elif (namespace, key) == (APPEARANCE, KEY):
            reply(value(self.scheme, levels))
        else:
            error(dbus.DBusException("no such setting",
                                     name="org.freedesktop.portal.Error.NotFound"))

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Read(self, namespace, key, reply, error):
        self.answer("Read", namespace, key, 2, reply, error)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, setting):
        pass


class SettingsWithReadOne(Settings):
    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def ReadOne(self, namespace, key, reply, error):
        self.answer("ReadOne", namespace, key, 1, reply, error)


def send(connection, own, how, scheme):
    """SettingChanged from `connection`, then a ping to every other peer."""
    names = connection.list_names()
    peers = [n for n in names if n.startswith(":") and n not in own]
    targets = peers if how == "direct" else [None]
    for target in targets:
        message = dbus.lowlevel.SignalMessage(PATH, SETTINGS, "SettingChanged")
        if target:
            message.set_destination(target)
        message.append(APPEARANCE, KEY, value(scheme, 1), signature="ssv")
        connection.send_message(message)
    for peer in peers:
        try:
            connection.call_blocking(peer, "/", "org.freedesktop.DBus.Peer", "Ping", "", [],
                                     timeout=10)
        except dbus.DBusException as error:
            say(f"no answer from {peer}: {error.get_dbus_name()}")
            return
    say("sent")


def main(args):
    mode = args[0] if args[0].startswith("--") else ""
    scheme = args[-1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    say(f"address {os.environ['DBUS_SESSION_BUS_ADDRESS']}")
    portal = None
    if mode != "--absent":
        kind = Settings if mode == "--read-only" else SettingsWithReadOne
        portal = kind(bus, scheme, mode == "--silent")
        name = dbus.service.BusName(NAME, bus)  # noqa: F841 (owned while it lives)
    stranger = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    own = {bus.get_unique_name(), stranger.get_unique_name()}
    say("ready")

    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words[:1] == ["change"] and portal is not None:
            portal.SettingChanged(APPEARANCE, KEY, value(words[1], 1))
        elif words[:1] == ["send"]:
            send(bus if words[1] == "portal" else stranger, own, words[2], words[3])
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    loop.run()


if __name__ == "__main__":
    main(sys.argv[1:])
