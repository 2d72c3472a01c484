#!/usr/bin/env python3
"""A keyboard and a pointer on a headless mutter's seat, through its
RemoteDesktop interface: one session, started and held open for as long as
this peer lives (mutter ends the session when its peer leaves the bus).
The virtual keyboard comes with the first key the session sends: a Shift
pressed and let go, which types nothing. Clients that need a keyboard on
the seat (wl-paste without data-control) can run once it is there.

    mutter_input.py     (on mutter's session bus)

Requests on standard input, one a line, each answered "ok" once mutter has
taken the call (it hands the input to its clients in its own time after
that: a test waits for the sign of it in the client it aimed at), or
"error: ..." when mutter refused it:

    key CODE...        evdev key codes pressed in order, then let go in the
                       reverse order: "key 28" is Return, "key 56 62" Alt+F4
    move DX DY         the pointer moved by DX, DY logical pixels (mutter
                       keeps it on the monitor)
    button CODE DOWN   an evdev button (BTN_LEFT 272) pressed (1) or let go (0)

Standard output: "ready SESSION-PATH" once the keyboard exists. Ends when
standard input closes.
"""
import sys

import dbus

NAME = "org.gnome.Mutter.RemoteDesktop"
SHIFT = 42  # evdev's KEY_LEFTSHIFT


def serve(session, words):
    if words[0] == "key" and len(words) > 1:
        codes = [dbus.UInt32(int(code)) for code in words[1:]]
        for code in codes:
            session.NotifyKeyboardKeycode(code, True, timeout=10)
        for code in reversed(codes):
            session.NotifyKeyboardKeycode(code, False, timeout=10)
    elif words[0] == "move" and len(words) == 3:
        session.NotifyPointerMotionRelative(float(words[1]), float(words[2]), timeout=10)
    elif words[0] == "button" and len(words) == 3:
        session.NotifyPointerButton(dbus.Int32(int(words[1])), words[2] == "1", timeout=10)
    else:
        raise ValueError(f"no such request: {' '.join(words)!r}")


def main():
    bus = dbus.SessionBus()
    desktop = dbus.Interface(bus.get_object(NAME, "/org/gnome/Mutter/RemoteDesktop"), NAME)
    path = desktop.CreateSession(timeout=10)
    session = dbus.Interface(bus.get_object(NAME, path), NAME + ".Session")
    session.Start(timeout=10)
    session.NotifyKeyboardKeycode(dbus.UInt32(SHIFT), True, timeout=10)
    session.NotifyKeyboardKeycode(dbus.UInt32(SHIFT), False, timeout=10)
    session.NotifyPointerMotionRelative(0.0, 0.0, timeout=10)
    print("ready", path, flush=True)
    for line in sys.stdin:
        if not line.split():
            continue
        try:
            serve(session, line.split())
            print("ok", flush=True)
        except (dbus.DBusException, ValueError) as error:
            print(f"error: {error}", flush=True)
    session.Stop(timeout=10)


if __name__ == "__main__":
    main()
