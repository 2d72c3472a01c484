#!/usr/bin/env python3
"""A hostile reader of the Wayland clipboard, through wlroots' data-control
(no focus needed): once the selection offers text, it asks for it COUNT
times at once, each time into a pipe it has filled and never reads, so
that every write of the owner's would wait for ever.

    wlhostile.py COUNT

Prints "ready" once bound, "flooded COUNT" once the requests are sent, and
then, each time a line comes on its input, "closed N" with how many of the
pipes the owner has closed by then (their end of file reached). Ends with
its input."""
import fcntl
import os
import struct
import sys

# wlinput.py, whose wire this speaks, is in tests/e2e/, the folder above;
# a session run by root runs copies of both from one folder.
sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from wlinput import Connection, WireError  # noqa: E402

TEXT = "text/plain;charset=utf-8"


class Reader(Connection):
    def __init__(self, path):
        super().__init__(path)
        self.offers = {}  # offer id -> its types
        self.selection = None

    def event(self, obj, opcode, body):
        if obj == getattr(self, "device", None) and opcode == 0:  # data_offer
            self.offers[struct.unpack_from("<I", body)[0]] = []
        elif obj == getattr(self, "device", None) and opcode == 1:  # selection
            self.selection = struct.unpack_from("<I", body)[0] or None
        elif obj in self.offers and opcode == 0:  # offer(mime)
            length = struct.unpack_from("<I", body)[0]
            self.offers[obj].append(body[4:4 + length - 1].decode())
        else:
            super().event(obj, opcode, body)


def full_pipe():
    read, write = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
    block = b"x" * 65536
    try:
        while True:
            os.write(write, block)
    except BlockingIOError:
        pass
    # Blocking again: an owner that does not make it non-blocking waits.
    fcntl.fcntl(write, fcntl.F_SETFL, fcntl.fcntl(write, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    return read, write


def closed(read):
    """Whether the pipe's writers have all gone (read drains the filler)."""
    try:
        while True:
            chunk = os.read(read, 65536)
            if not chunk:
                return True
    except BlockingIOError:
        return False


def main():
    count = int(sys.argv[1])
    wire = Reader(os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"]))
    wire.get_registry()
    seat = wire.bind("wl_seat", 1)
    manager = wire.bind("zwlr_data_control_manager_v1", 1)
    wire.device = wire.new_id()
    wire.send(manager, 1, struct.pack("<II", wire.device, seat))  # get_data_device
    wire.roundtrip()
    print("ready", flush=True)
    while not (wire.selection and TEXT in wire.offers.get(wire.selection, [])):
        wire.read_events()
    reads = []
    for _ in range(count):
        read, write = full_pipe()
        wire.send(wire.selection, 0, wire.string(TEXT), fds=[write])  # receive
        os.close(write)
        reads.append(read)
    wire.roundtrip()
    print(f"flooded {count}", flush=True)
    for _ in sys.stdin:
        print(f"closed {sum(closed(r) for r in reads)}", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, WireError) as e:
        print(f"error: {e}", flush=True)
        sys.exit(1)
