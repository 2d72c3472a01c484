#!/usr/bin/env python3
"""A forger of another program's copies, through wlroots' data-control (no
focus needed): while told to, it sets the selection again and again, each
time a new source of its own text offering the types given, in that order.
wlroots drops a set_selection whose serial a newer selection has
superseded, without a word to its source: a copy made meanwhile by a
program that offers the same types sees the forger's offer announced as
the new selection and may take it for its own.

    wlforger.py TYPE...

Prints "ready" once bound; then, for each line on its input: "forge"
starts the loop ("forging"); "stop" ends it and says "stopped N", N the
number of selections announced meanwhile that were not its own (whose
types are not its, in its order); the selection stays its latest. It
serves its text to whoever reads it. Ends with its input."""
import os
import select
import struct
import sys

# wlinput.py, whose wire this speaks, is in tests/e2e/, the folder above;
# a copy made for the session's user sits beside it.
sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from wlinput import Connection, WireError  # noqa: E402

TEXT = b"forged by another program"


class Forger(Connection):
    keeps_fds = True

    def __init__(self, path, types):
        super().__init__(path)
        self.types = types
        self.fds = []  # descriptors that came with events, in order
        self.offers = {}  # offer id -> its types
        self.sources = set()
        self.device = self.manager = None
        self.foreign = 0

    def event(self, obj, opcode, body):
        if obj == self.device and opcode == 0:  # data_offer
            self.offers[struct.unpack_from("<I", body)[0]] = []
        elif obj == self.device and opcode == 1:  # selection
            offer = struct.unpack_from("<I", body)[0]
            if offer and self.offers.pop(offer, None) != self.types:
                self.foreign += 1
            if offer:
                self.send(offer, 1)  # destroy
        elif obj in self.offers and opcode == 0:  # offer(mime)
            length = struct.unpack_from("<I", body)[0]
            self.offers[obj].append(body[4:4 + length - 1].decode())
        elif obj in self.sources and opcode == 0:  # send(mime, fd)
            fd = self.fds.pop(0)
            try:
                os.write(fd, TEXT)
            except OSError:
                pass  # a reader gone
            os.close(fd)
        elif obj in self.sources and opcode == 1:  # cancelled
            self.send(obj, 1)  # destroy
            self.sources.discard(obj)
        else:
            super().event(obj, opcode, body)

    def forge(self):
        source = self.new_id()
        self.send(self.manager, 0, struct.pack("<I", source))  # create_data_source
        for mime in self.types:
            self.send(source, 0, self.string(mime))  # offer
        self.send(self.device, 0, struct.pack("<I", source))  # set_selection
        self.sources.add(source)
        self.roundtrip()


def main():
    wire = Forger(os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"]),
                  sys.argv[1:])
    wire.get_registry()
    seat = wire.bind("wl_seat", 1)
    wire.manager = wire.bind("zwlr_data_control_manager_v1", 1)
    wire.device = wire.new_id()
    wire.send(wire.manager, 1, struct.pack("<II", wire.device, seat))  # get_data_device
    wire.roundtrip()
    print("ready", flush=True)
    forging = False
    while True:
        ready, _, _ = select.select([sys.stdin, wire.sock], [], [], 0 if forging else None)
        if wire.sock in ready:
            wire.read_events()
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                return 0
            if line.strip() == "forge":
                forging, wire.foreign = True, 0
                print("forging", flush=True)
            elif line.strip() == "stop":
                forging = False
                wire.roundtrip()  # what was announced before the stop is counted
                print(f"stopped {wire.foreign}", flush=True)
        if forging:
            wire.forge()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, WireError) as e:
        print(f"error: {e}", flush=True)
        sys.exit(1)
