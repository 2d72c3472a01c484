#!/usr/bin/env python3
"""Gives a headless mutter's seat a keyboard, so that Wayland clients that
need one (wl-paste without data-control) can run: a RemoteDesktop session,
started and held open for as long as this peer lives (mutter ends the
session when its peer leaves the bus). The virtual keyboard comes with the
first key the session sends: a Shift pressed and let go, which types
nothing.

    mutter_keyboard.py     (on mutter's session bus)

Standard output: "ready SESSION-PATH" once the keyboard exists. Ends when
standard input closes.
"""
import sys

import dbus

NAME = "org.gnome.Mutter.RemoteDesktop"
SHIFT = 42  # evdev's KEY_LEFTSHIFT


def main():
    bus = dbus.SessionBus()
    desktop = dbus.Interface(bus.get_object(NAME, "/org/gnome/Mutter/RemoteDesktop"), NAME)
    path = desktop.CreateSession(timeout=10)
    session = dbus.Interface(bus.get_object(NAME, path), NAME + ".Session")
    session.Start(timeout=10)
    session.NotifyKeyboardKeycode(dbus.UInt32(SHIFT), True, timeout=10)
    session.NotifyKeyboardKeycode(dbus.UInt32(SHIFT), False, timeout=10)
    print("ready", path, flush=True)
    sys.stdin.read()
    session.Stop(timeout=10)


if __name__ == "__main__":
    main()
