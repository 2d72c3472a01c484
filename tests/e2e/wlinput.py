"""A virtual keyboard and pointer for a wlroots compositor (sway), spoken in
the Wayland wire protocol over the compositor's socket.

Debian ships no protocol files for zwp_virtual_keyboard_v1 and
zwlr_virtual_pointer_v1, and `wtype` loads a keymap of its own for every
run, whose keycodes do not match what a client of the standard layout
expects. This client keeps one connection for the whole session with the
standard evdev/pc105/us keymap, and answers each request only after a
wl_display.sync round trip, so that its caller knows the compositor has
taken the input before it looks for what the input did.

Run as a program, it takes requests on standard input, one a line, and
answers each with one line ("ok", or "error: ..." and it ends):

    keys Return Tab shift+Tab space     press and release each, in order
    unstamped-keys Escape ...           the same with the time 0, as a
                                        device on no clock sends them
    click X Y WIDTH HEIGHT [BUTTON]     the pointer to (X, Y) of a layout of
                                        WIDTH x HEIGHT, then a click (left
                                        unless BUTTON, a Linux button code)
    move X Y WIDTH HEIGHT               the pointer only

It says "ready" once both devices exist and the keymap is in, and ends with
its standard input. WAYLAND_DISPLAY and XDG_RUNTIME_DIR name the socket.
"""
import array
import os
import socket
import struct
import subprocess
import sys
import time

# Linux input event codes (linux/input-event-codes.h): the keys the suites
# press, and the left button.
KEYS = {
    "Escape": 1, "1": 2, "2": 3, "3": 4, "4": 5, "5": 6, "6": 7, "7": 8, "8": 9, "9": 10,
    "0": 11, "BackSpace": 14, "Tab": 15, "q": 16, "w": 17, "e": 18, "r": 19, "t": 20, "y": 21,
    "u": 22, "i": 23, "o": 24, "p": 25, "Return": 28, "Control_L": 29, "a": 30, "s": 31,
    "d": 32, "f": 33, "g": 34, "h": 35, "j": 36, "k": 37, "l": 38, "Shift_L": 42, "z": 44,
    "x": 45, "c": 46, "v": 47, "b": 48, "n": 49, "m": 50, "Alt_L": 56, "space": 57,
    "Left": 105, "Right": 106, "Up": 103, "Down": 108,
}
# Modifier keys and their masks in the standard keymap (Shift, Control, Mod1).
MODIFIERS = {"shift": ("Shift_L", 1), "ctrl": ("Control_L", 4), "alt": ("Alt_L", 8)}
BTN_LEFT = 0x110

KEYMAP_FORMAT_XKB_V1 = 1
PRESSED, RELEASED = 1, 0


def standard_keymap():
    """The evdev/pc105/us keymap as text, compiled by xkbcommon's own tool."""
    done = subprocess.run(["xkbcli", "compile-keymap", "--rules", "evdev", "--model", "pc105",
                           "--layout", "us"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0 or "xkb_keymap" not in done.stdout:
        raise RuntimeError(f"xkbcli compile-keymap failed: {done.stderr.strip()}")
    return done.stdout


def parse_keys(names):
    """'shift+Tab' -> [('Shift_L', 1)], 'Tab'; each name's modifiers and key."""
    parsed = []
    for name in names:
        *mods, key = name.split("+")
        if key not in KEYS:
            raise ValueError(f"no key named {key!r}")
        for mod in mods:
            if mod.lower() not in MODIFIERS:
                raise ValueError(f"no modifier named {mod!r}")
        parsed.append(([MODIFIERS[m.lower()] for m in mods], key))
    return parsed


class WireError(Exception):
    pass


class Connection:
    """One client connection: requests out, events in, objects by id."""

    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.next_id = 2  # 1 is wl_display
        self.buffer = b""
        self.globals = {}  # interface -> (name, version)
        self.pending = set()  # callbacks asked for
        self.done = set()  # callbacks that fired
        self.registry = None

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, payload=b"", fds=()):
        header = struct.pack("<II", obj, (8 + len(payload)) << 16 | opcode)
        ancillary = []
        if fds:
            ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))]
        self.sock.sendmsg([header + payload], ancillary)

    @staticmethod
    def string(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    # A client that takes the descriptors events carry (a data-control
    # send's pipe) keeps them in `fds`, in order; others never receive them.
    keeps_fds = False

    def read_events(self):
        """Reads what has come and handles every whole event in it."""
        if self.keeps_fds:
            chunk, fds, _, _ = socket.recv_fds(self.sock, 65536, 28)
            self.fds.extend(fds)
        else:
            chunk = self.sock.recv(65536)
        if not chunk:
            raise WireError("the compositor closed the connection")
        self.buffer += chunk
        while len(self.buffer) >= 8:
            obj, word = struct.unpack_from("<II", self.buffer)
            size, opcode = word >> 16, word & 0xFFFF
            if len(self.buffer) < size:
                break
            body, self.buffer = self.buffer[8:size], self.buffer[size:]
            self.event(obj, opcode, body)

    def event(self, obj, opcode, body):
        if obj == 1 and opcode == 0:  # wl_display.error
            failed, code = struct.unpack_from("<II", body)
            length = struct.unpack_from("<I", body, 8)[0]
            message = body[12:12 + length - 1].decode(errors="replace")
            raise WireError(f"protocol error {code} on object {failed}: {message}")
        if obj == self.registry and opcode == 0:  # wl_registry.global
            name, length = struct.unpack_from("<II", body)
            interface = body[8:8 + length - 1].decode()
            version = struct.unpack_from("<I", body, 8 + length + (-length % 4))[0]
            self.globals[interface] = (name, version)
        elif obj in self.pending and opcode == 0:  # wl_callback.done
            self.done.add(obj)
        # Everything else (the seat's capabilities, delete_id, ...) is of no
        # interest here.

    def roundtrip(self):
        """wl_display.sync, and waits for its done: everything asked before
        it has been handled by the compositor."""
        callback = self.new_id()
        self.pending.add(callback)
        self.send(1, 0, struct.pack("<I", callback))
        deadline = time.monotonic() + self.sock.gettimeout()
        while callback not in self.done:
            if time.monotonic() > deadline:
                raise WireError("the compositor did not answer a sync")
            self.read_events()
        self.done.discard(callback)
        self.pending.discard(callback)

    def get_registry(self):
        self.registry = self.new_id()
        self.send(1, 1, struct.pack("<I", self.registry))
        self.roundtrip()

    def bind(self, interface, version):
        if interface not in self.globals:
            raise WireError(f"the compositor offers no {interface}")
        name, offered = self.globals[interface]
        version = min(version, offered)
        obj = self.new_id()
        self.send(self.registry, 0, struct.pack("<I", name) + self.string(interface) +
                  struct.pack("<II", version, obj))
        return obj


class VirtualInput:
    """A virtual keyboard with the standard keymap and a virtual pointer on
    the compositor's seat."""

    def __init__(self, path, keymap):
        self.wire = Connection(path)
        self.wire.get_registry()
        seat = self.wire.bind("wl_seat", 1)
        keyboards = self.wire.bind("zwp_virtual_keyboard_manager_v1", 1)
        pointers = self.wire.bind("zwlr_virtual_pointer_manager_v1", 1)
        self.keyboard = self.wire.new_id()
        self.wire.send(keyboards, 0, struct.pack("<II", seat, self.keyboard))
        data = keymap.encode() + b"\0"  # the compositor reads it as a C string
        fd = os.memfd_create("keymap", os.MFD_CLOEXEC)
        try:
            os.write(fd, data)
            self.wire.send(self.keyboard, 0, struct.pack("<I", KEYMAP_FORMAT_XKB_V1) +
                           struct.pack("<I", len(data)), fds=(fd,))
        finally:
            os.close(fd)
        self.pointer = self.wire.new_id()
        self.wire.send(pointers, 0, struct.pack("<II", seat, self.pointer))
        self.wire.roundtrip()

    @staticmethod
    def now():
        """The time of an event as input devices stamp it: milliseconds of
        CLOCK_MONOTONIC, modulo 2^32. Clients read the times of keys and
        clicks on that clock (a new dialog's guard does), and distrust one
        that is not."""
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    # Whether keys carry no time (0), as a device on no clock sends them.
    unstamped = False

    def key(self, code, state):
        # zwp_virtual_keyboard_v1.key takes evdev codes.
        stamp = 0 if self.unstamped else self.now()
        self.wire.send(self.keyboard, 1, struct.pack("<III", stamp, code, state))

    def modifiers(self, depressed):
        self.wire.send(self.keyboard, 2, struct.pack("<IIII", depressed, 0, 0, 0))

    def keys(self, names):
        for mods, key in parse_keys(names):
            mask = 0
            for mod_key, bit in mods:
                self.key(KEYS[mod_key], PRESSED)
                mask |= bit
                self.modifiers(mask)
            self.key(KEYS[key], PRESSED)
            self.key(KEYS[key], RELEASED)
            for mod_key, bit in reversed(mods):
                self.key(KEYS[mod_key], RELEASED)
                mask &= ~bit
                self.modifiers(mask)
        self.wire.roundtrip()

    def move(self, x, y, width, height):
        # motion_absolute, then frame: the compositor maps (x, y) of
        # width x height onto its whole layout.
        self.wire.send(self.pointer, 1, struct.pack("<IIIII", self.now(), x, y, width, height))
        self.wire.send(self.pointer, 4)

    def button(self, button, state):
        self.wire.send(self.pointer, 2, struct.pack("<III", self.now(), button, state))
        self.wire.send(self.pointer, 4)

    def click(self, x, y, width, height, button=BTN_LEFT, count=1):
        self.move(x, y, width, height)
        for _ in range(count):
            for state in (PRESSED, RELEASED):
                self.button(button, state)
        self.wire.roundtrip()


def main():
    runtime = os.environ["XDG_RUNTIME_DIR"]
    path = os.path.join(runtime, os.environ["WAYLAND_DISPLAY"])
    try:
        device = VirtualInput(path, standard_keymap())
    except (OSError, RuntimeError, WireError) as e:
        print(f"error: {e}", flush=True)
        return 1
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "keys":
                device.keys(words[1:])
            elif words[0] == "unstamped-keys":
                device.unstamped = True
                try:
                    device.keys(words[1:])
                finally:
                    device.unstamped = False
            elif words[0] == "click":
                device.click(*map(int, words[1:]))
            elif words[0] == "double-click":
                # Both at once: their times are as close as a hand's.
                device.click(*map(int, words[1:]), BTN_LEFT, 2)
            elif words[0] in ("press", "release"):
                button = int(words[1]) if len(words) > 1 else BTN_LEFT
                device.button(button, PRESSED if words[0] == "press" else RELEASED)
                device.wire.roundtrip()
            elif words[0] == "move":
                device.move(*map(int, words[1:]))
                device.wire.roundtrip()
            else:
                raise ValueError(f"no request {words[0]!r}")
        except (OSError, ValueError, TypeError, WireError) as e:
            print(f"error: {e}", flush=True)
            return 1
        print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
