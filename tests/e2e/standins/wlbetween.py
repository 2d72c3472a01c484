#!/usr/bin/env python3
"""A compositor as a client may meet one, made of the real one: a go-between
on a socket of its own that hands everything on between one client and the
real compositor, byte for byte with its descriptors, and on request
misbehaves in one of two ways a compositor may (a client cannot make
another compositor's client meet them: only the compositor sends keymaps
and releases buffers).

    wlbetween.py SOCKET

SOCKET is the name of its socket in XDG_RUNTIME_DIR, for the client's
WAYLAND_DISPLAY; WAYLAND_DISPLAY names the real compositor's. Prints
"ready" once it listens; then, for each line on its input:

    lie       sends the client's keyboard the compositor's keymap once more,
              in a file of 64 KiB (a multiple, if the keymap needs more)
              while the event declares 1 GiB; the text runs on in blank
              lines to the file's end, as a text 1 GiB long would. Says
              "lied" (or "no keyboard" while the client has no keyboard or
              keymap yet).
    hold      holds back every wl_buffer.release from now on, as a
              compositor that lets go of a buffer late; says "holding".
    release   hands on those held back, and holds no more; says
              "released N" with how many.

Ends with its input or when either side goes."""
import array
import os
import select
import socket
import struct
import sys

KEYMAP_FORMAT_XKB_V1 = 1
FILE_SIZE = 64 * 1024
DECLARED = 1 << 30
MAX_FDS = 28  # libwayland sends at most this many with one message batch


def receive(sock):
    """(bytes, descriptors) of one read; empty bytes once the peer went."""
    fds = array.array("i")
    data, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(MAX_FDS * fds.itemsize))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
    return data, list(fds)


def hand_on(sock, data, fds):
    ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
    sent = sock.sendmsg([data], ancillary)
    if sent < len(data):
        sock.sendall(data[sent:])
    for fd in fds:
        os.close(fd)


def messages(buffer):
    """The whole messages at the start of `buffer` as (object, opcode,
    body, its bytes), and what is left of it."""
    found = []
    while len(buffer) >= 8:
        obj, word = struct.unpack_from("<II", buffer)
        size, opcode = word >> 16, word & 0xFFFF
        if size < 8 or len(buffer) < size:
            break
        found.append((obj, opcode, buffer[8:size], buffer[:size]))
        buffer = buffer[size:]
    return found, buffer


def string_at(body, at):
    length = struct.unpack_from("<I", body, at)[0]
    return body[at + 4:at + 4 + length - 1].decode(), at + 4 + length + (-length % 4)


class Watch:
    """The client's requests, followed as far as its keyboards and buffers."""

    def __init__(self):
        self.registries, self.seats, self.keyboards = set(), set(), set()
        self.shms, self.pools, self.buffers = set(), set(), set()

    def request(self, obj, opcode, body):
        if obj == 1 and opcode == 1:  # wl_display.get_registry
            self.registries.add(struct.unpack_from("<I", body)[0])
        elif obj in self.registries and opcode == 0:  # wl_registry.bind
            interface, at = string_at(body, 4)
            new = struct.unpack_from("<I", body, at + 4)[0]
            if interface == "wl_seat":
                self.seats.add(new)
            elif interface == "wl_shm":
                self.shms.add(new)
        elif obj in self.seats and opcode == 1:  # wl_seat.get_keyboard
            self.keyboards.add(struct.unpack_from("<I", body)[0])
        elif obj in self.shms and opcode == 0:  # wl_shm.create_pool
            self.pools.add(struct.unpack_from("<I", body)[0])
        elif obj in self.pools and opcode == 0:  # wl_shm_pool.create_buffer
            self.buffers.add(struct.unpack_from("<I", body)[0])


def lying_keymap(text):
    """A memfd of a whole FILE_SIZE (or a multiple) holding `text`, the
    compositor's keymap, without its NUL and with blank lines to the file's
    end: a reader that believes the declared size reads on past it."""
    fd = os.memfd_create("keymap", os.MFD_CLOEXEC)
    text = text.rstrip(b"\0")
    size = -(-len(text) // FILE_SIZE) * FILE_SIZE
    os.write(fd, text + b"\n" * (size - len(text)))
    return fd


def main():
    runtime = os.environ["XDG_RUNTIME_DIR"]
    path = os.path.join(runtime, sys.argv[1])
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    try:
        listener.listen(1)
        print("ready", flush=True)
        ready, _, _ = select.select([listener, sys.stdin], [], [])
        if listener not in ready:
            return 0
        client, _ = listener.accept()
    finally:
        listener.close()
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.connect(os.path.join(runtime, os.environ["WAYLAND_DISPLAY"]))
    watch = Watch()
    asked = b""       # the client's requests not yet whole
    told = b""        # the compositor's events not yet whole, held back
    told_fds = []     # descriptors that came with them
    keymap = None     # the compositor's keymap, as it sent it
    holding = False
    held = []         # wl_buffer.release events held back
    while True:
        ready, _, _ = select.select([client, server, sys.stdin], [], [])
        if client in ready:
            data, fds = receive(client)
            if not data:
                return 0
            found, asked = messages(asked + data)
            for obj, opcode, body, _ in found:
                watch.request(obj, opcode, body)
            hand_on(server, data, fds)
        if server in ready:
            data, fds = receive(server)
            if not data:
                return 0
            told_fds += fds
            found, told = messages(told + data)
            # Only whole events go on, so that what this adds or holds back
            # comes between two.
            out = b""
            for obj, opcode, body, whole in found:
                if obj in watch.keyboards and opcode == 0 and told_fds:  # wl_keyboard.keymap
                    # Its descriptor is the first not yet handed on where no
                    # paste's (wl_data_source.send) came before it, as when
                    # the keyboard is new; a text that is none is not kept.
                    text = os.pread(told_fds[0], struct.unpack_from("<I", body, 4)[0], 0)
                    if text.startswith(b"xkb_keymap"):
                        keymap = text
                if holding and obj in watch.buffers and opcode == 0:  # wl_buffer.release
                    held.append(whole)
                else:
                    out += whole
            if out:
                hand_on(client, out, told_fds)
                told_fds = []
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                return 0
            word = line.strip()
            if word == "lie":
                if not watch.keyboards or keymap is None:
                    print("no keyboard", flush=True)
                    continue
                event = struct.pack("<II", max(watch.keyboards), (8 + 8) << 16 | 0)  # keymap
                event += struct.pack("<II", KEYMAP_FORMAT_XKB_V1, DECLARED)
                hand_on(client, event, [lying_keymap(keymap)])
                print("lied", flush=True)
            elif word == "hold":
                holding = True
                print("holding", flush=True)
            elif word == "release":
                if held:
                    hand_on(client, b"".join(held), [])
                print(f"released {len(held)}", flush=True)
                holding, held = False, []


if __name__ == "__main__":
    try:
        sys.exit(main())
    except OSError as e:
        print(f"error: {e}", flush=True)
        sys.exit(1)
