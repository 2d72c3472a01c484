"""Links between a client and an X server for the end-to-end tests.

SlowLink is a slow remote link: a TCP proxy on 127.0.0.1 that forwards each
way at a fixed rate shared by all its connections, as a thin network link or
an ssh tunnel over one would. What it has not forwarded yet waits in its
sockets' buffers, which the kernel lets grow as it does on any link, so that
a client's writes complete long before the server has its bytes. It counts
the bytes that went each way.

LateLink is a local link that forwards everything at once, descriptors
passed with the bytes too (so MIT-SHM's memory by descriptor works through
it), and that can hold the server's answers to the client that shares memory
with it for a while: a server that answers one frame late."""
import os
import socket
import threading
import time


class _Rate:
    """Hands out bytes at `rate` a second to whoever asks, in the order asked."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.next = time.monotonic()

    def take(self, count):
        with self.lock:
            start = max(time.monotonic(), self.next)
            self.next = start + count / self.rate
            until = self.next
        delay = until - time.monotonic()
        if delay > 0:
            time.sleep(delay)


class _Proxy:
    """What both links share: a listening socket that a thread accepts on,
    two pumping threads a connection, and close(), which ends them all.
    A subclass binds `self.listener`, then calls _start(), and implements
    _connect() (the socket to the server) and _pump(way, client, source,
    sink), where `way` is "up" (client to server) or "down"."""

    def _start(self):
        self.listener.listen(8)
        self.sockets = [self.listener]
        self.closed = False
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = self._connect()
            self.sockets += [client, server]
            for way, source, sink in (("up", client, server), ("down", server, client)):
                thread = threading.Thread(target=self._pump, args=(way, client, source, sink),
                                          daemon=True)
                self.threads.append(thread)
                thread.start()

    @staticmethod
    def _shut(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self._shut(*self.sockets)
        for s in self.sockets:
            s.close()
        for thread in self.threads:
            thread.join(timeout=10)


class SlowLink(_Proxy):
    """Listens on 127.0.0.1 at a port of the X range (6000 + a display
    number that no server here uses) and forwards every connection to the
    X server at 127.0.0.1:`server_port`, `rate` bytes a second each way.
    `display` is what DISPLAY names it by; `up` and `down` count the bytes
    forwarded to and from the server. close() ends it and its connections."""

    CHUNK = 4096

    def __init__(self, server_port, rate):
        self.server_port = server_port
        self.rates = {"up": _Rate(rate), "down": _Rate(rate)}
        self.counts = {"up": 0, "down": 0}
        self.count_lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for number in range(100, 200):
            try:
                self.listener.bind(("127.0.0.1", 6000 + number))
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free X port for the slow link")
        self.display = f"127.0.0.1:{number}"
        self._start()

    @property
    def up(self):
        with self.count_lock:
            return self.counts["up"]

    def _connect(self):
        server = socket.create_connection(("127.0.0.1", self.server_port), timeout=10)
        server.settimeout(None)
        return server

    def _pump(self, way, _client, source, sink):
        try:
            while True:
                data = source.recv(self.CHUNK)
                if not data:
                    break
                self.rates[way].take(len(data))
                sink.sendall(data)
                with self.count_lock:
                    self.counts[way] += len(data)
        except OSError:
            pass
        finally:
            self._shut(source, sink)


class LateLink(_Proxy):
    """Listens where DISPLAY=`display` connects first (the abstract unix
    socket of a display number that no server here uses, so that no file is
    made) and forwards every connection to the X server's socket of display
    `server_display` (":N"), bytes and descriptors. hold(seconds) arms it:
    the next bytes that the connection which passed a descriptor (the
    presenter's, which passed its memory) sends open a pause of `seconds` in
    what that connection receives. `held` is set once such a pause is over.
    close() ends it and its connections."""

    def __init__(self, server_display):
        self.server_path = f"/tmp/.X11-unix/X{server_display.lstrip(':')}"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for number in range(500, 600):
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            try:
                self.listener.bind(f"\0/tmp/.X11-unix/X{number}")
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free display number for the link")
        self.display = f":{number}"
        self.lock = threading.Lock()
        self.armed = None         # seconds of the next pause
        self.sharing = set()      # client sockets that passed a descriptor
        self.hold_until = {}      # client socket -> when its answers go on
        self.held = threading.Event()
        self._start()

    def hold(self, seconds):
        with self.lock:
            self.armed = seconds

    def _connect(self):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.connect(self.server_path)
        return server

    def _pump(self, way, client, source, sink):
        up = way == "up"
        try:
            while True:
                data, fds, _, _ = socket.recv_fds(source, 65536, 16)
                if not data and not fds:
                    break
                with self.lock:
                    if up and fds:
                        self.sharing.add(client)
                    if up and client in self.sharing and self.armed is not None:
                        self.hold_until[client] = time.monotonic() + self.armed
                        self.armed = None
                    until = None if up else self.hold_until.get(client)
                if until is not None:
                    delay = until - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    with self.lock:
                        if self.hold_until.get(client) == until:
                            del self.hold_until[client]
                            self.held.set()
                sent = socket.send_fds(sink, [data], fds) if fds else 0
                sink.sendall(data[sent:])
                for fd in fds:
                    os.close(fd)
        except OSError:
            pass
        finally:
            self._shut(source, sink)
