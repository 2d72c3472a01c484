#!/usr/bin/env python3
"""A stand-in for a compositor's clipboard cache (mutter's keeps one),
through wlroots' data-control: it copies the text of every new selection
that offers text/plain at once, drops its copy when a selection without
text replaces it, and when the selection goes empty (its owner gone)
takes the clipboard itself with the copy it holds, as such a cache does.

Prints "ready" once bound, "saved N" with the length of each text it
copied, "dropped" when a selection without text came, and on an empty
selection "restored N" (it serves its copy from then on) or "nothing"."""
import os
import select
import struct
import sys

# wlinput.py, whose wire this speaks, is in tests/e2e/, the folder above;
# a session run by root runs copies of both from one folder.
sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from wlinput import Connection, WireError  # noqa: E402

TEXT = "text/plain;charset=utf-8"


class Cache(Connection):
    keeps_fds = True

    def __init__(self, path):
        super().__init__(path)
        self.offers = {}  # offer id -> its types
        self.fds = []  # descriptors that came with events, in order
        self.device = self.source = self.manager = None
        self.saved = None
        self.ready = False  # what came before "ready" was there before us

    def receive(self, offer):
        read, write = os.pipe2(os.O_CLOEXEC)
        self.send(offer, 0, self.string(TEXT), fds=[write])
        os.close(write)
        data = b""
        while select.select([read], [], [], 5)[0]:
            chunk = os.read(read, 65536)
            if not chunk:
                break
            data += chunk
        os.close(read)
        return data

    def event(self, obj, opcode, body):
        if obj == self.device and opcode == 0:  # data_offer
            self.offers[struct.unpack_from("<I", body)[0]] = []
        elif obj == self.device and opcode == 1:  # selection
            offer = struct.unpack_from("<I", body)[0] or None
            self.selected(offer)
        elif obj in self.offers and opcode == 0:  # offer(mime)
            length = struct.unpack_from("<I", body)[0]
            self.offers[obj].append(body[4:4 + length - 1].decode())
        elif obj == self.source and opcode == 0:  # send(mime, fd)
            fd = self.fds.pop(0)
            os.write(fd, self.saved or b"")
            os.close(fd)
        elif obj == self.source and opcode == 1:  # cancelled
            self.send(self.source, 1)  # destroy
            self.source = None
        else:
            super().event(obj, opcode, body)

    def selected(self, offer):
        if not self.ready:
            return
        if offer is None:
            if self.saved is None or self.source is not None:
                print("nothing", flush=True)
                return
            self.source = self.new_id()
            self.send(self.manager, 0, struct.pack("<I", self.source))  # create_data_source
            self.send(self.source, 0, self.string(TEXT))  # offer
            self.send(self.device, 0, struct.pack("<I", self.source))  # set_selection
            print(f"restored {len(self.saved)}", flush=True)
            return
        types = self.offers.pop(offer, [])
        if self.source is not None:
            return  # our own copy, back as the selection
        if TEXT in types:
            self.saved = self.receive(offer)
            print(f"saved {len(self.saved)}", flush=True)
        else:
            self.saved = None
            print("dropped", flush=True)
        self.send(offer, 1)  # destroy


def main():
    wire = Cache(os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"]))
    wire.get_registry()
    seat = wire.bind("wl_seat", 1)
    wire.manager = wire.bind("zwlr_data_control_manager_v1", 1)
    wire.device = wire.new_id()
    wire.send(wire.manager, 1, struct.pack("<II", wire.device, seat))  # get_data_device
    wire.roundtrip()
    wire.ready = True
    print("ready", flush=True)
    while True:
        wire.read_events()


if __name__ == "__main__":
    try:
        main()
    except (OSError, WireError) as e:
        print(f"error: {e}", flush=True)
        sys.exit(1)
