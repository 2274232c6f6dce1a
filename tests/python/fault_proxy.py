"""A TCP proxy on 127.0.0.1 that misbehaves on request, for the network-fault
tests: it sits between a real client and a real server and forwards bytes both
ways until the test tells it to stall, drop or half-close. The server
may also listen on a Unix socket.

Directions: "up" is client to server, "down" is server to client. Every
connection the proxy accepted is one `Link`; a fault applies to every link,
open and future, unless the test picks one.

    proxy = FaultProxy("127.0.0.1", server_port)
    client = PyEnvClient(proxy.address)
    proxy.stall()                # hold both directions, keep the sockets open
    proxy.stall("down")          # the client no longer hears the server
    proxy.after("down", 100, "rst")   # RST once 100 more bytes went down
    proxy.drop("fin")            # close every link in order
    proxy.half_close("up")       # the server reads end-of-stream, no more
    proxy.resume()

A stalled direction is not read, so the sender's window fills: this is also
the peer that stops reading."""

from __future__ import annotations

import socket
import struct
import threading

DIRECTIONS = ("up", "down")


def _rst(sock: socket.socket) -> None:
    """Closes `sock` with a reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class _Pipe:
    """One direction of a link: reads from `src`, writes to `dst`."""

    def __init__(self, link: Link, direction: str, src: socket.socket, dst: socket.socket):
        self.link = link
        self.direction = direction
        self.src = src
        self.dst = dst
        self.forwarded = 0
        self.thread = threading.Thread(target=self._run, daemon=True, name=f"fault-proxy-{direction}")

    def _run(self) -> None:
        proxy = self.link.proxy
        while True:
            with proxy.cond:
                while not self.link.closed and proxy._held(self):
                    proxy.cond.wait(0.05)
                if self.link.closed:
                    return
                chunk_limit = proxy._chunk(self)
            try:
                data = self.src.recv(chunk_limit)
            except OSError:
                data = b""
            if not data:
                self.link._peer_ended(self)
                return
            with proxy.cond:
                # A fault set while this pipe was waiting in recv holds what it read.
                while not self.link.closed and proxy._held(self):
                    proxy.cond.wait(0.05)
                if self.link.closed:
                    return
            try:
                if data:
                    self.dst.sendall(data)
            except OSError:
                self.link.close("fin")
                return
            with proxy.cond:
                self.forwarded += len(data)
                proxy.cond.notify_all()
                action = proxy._after_send(self)
            if action is not None:
                self.link.apply(action, self.direction)
                if self.link.closed:
                    return


class Link:
    """One accepted connection and its connection to the server."""

    def __init__(self, proxy: FaultProxy, client: socket.socket, server: socket.socket):
        self.proxy = proxy
        self.client = client
        self.server = server
        self.closed = False
        self.pipes = {
            "up": _Pipe(self, "up", client, server),
            "down": _Pipe(self, "down", server, client),
        }

    def start(self) -> None:
        for pipe in self.pipes.values():
            pipe.thread.start()

    def _peer_ended(self, pipe: _Pipe) -> None:
        # An orderly end on one side travels on as a half-close; the link is
        # over when both sides have ended.
        try:
            pipe.dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        with self.proxy.cond:
            pipe.ended = True
            other = self.pipes["down" if pipe.direction == "up" else "up"]
            both = getattr(other, "ended", False)
        if both:
            self.close("fin")

    def apply(self, action: str, direction: str) -> None:
        if action in ("rst", "fin"):
            self.close(action)
        elif action == "half_close":
            # The receiving side of `direction` reads end-of-stream; the other
            # direction keeps going.
            pipe = self.pipes[direction]
            try:
                pipe.dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            with self.proxy.cond:
                self.proxy.faults[direction] = "stall"
        elif action == "stall":
            with self.proxy.cond:
                self.proxy.faults[direction] = "stall"
        elif action == "stall_both":
            with self.proxy.cond:
                for d in DIRECTIONS:
                    self.proxy.faults[d] = "stall"
        else:
            raise ValueError(action)

    def close(self, how: str = "fin") -> None:
        with self.proxy.cond:
            if self.closed:
                return
            self.closed = True
            self.proxy.cond.notify_all()
        for sock in (self.client, self.server):
            if how == "rst":
                _rst(sock)
            else:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()


class FaultProxy:
    """Listens on 127.0.0.1 (an ephemeral port) and forwards to `host:port`,
    or to the Unix socket at `unix`: the server then writes to a Unix-domain
    peer that stops reading when the proxy stalls."""

    def __init__(self, host: str | None = None, port: int | None = None, *, unix: str | None = None):
        self.target = (host, port)
        self.unix = unix
        self.cond = threading.Condition()
        self.faults = {"up": None, "down": None}  # None or "stall"
        self.armed: dict[str, tuple[int, str] | None] = {"up": None, "down": None}
        self.links: list[Link] = []
        self.accepted = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.address = f"tcp://127.0.0.1:{self.port}"
        self.running = True
        self.accept_thread = threading.Thread(target=self._accept, daemon=True, name="fault-proxy-accept")
        self.accept_thread.start()

    # -- faults -------------------------------------------------------------

    def stall(self, direction: str | None = None) -> None:
        """Stops forwarding (and reading) one direction, or both."""
        with self.cond:
            for d in self._dirs(direction):
                self.faults[d] = "stall"
            self.cond.notify_all()

    def resume(self) -> None:
        with self.cond:
            self.faults = {"up": None, "down": None}
            self.armed = {"up": None, "down": None}
            self.cond.notify_all()

    def after(self, direction: str, nbytes: int, action: str) -> None:
        """Applies `action` ("rst", "fin", "half_close", "stall" of that
        direction, "stall_both") once `nbytes` more bytes went `direction`;
        the bytes up to that count are delivered, the rest is not."""
        with self.cond:
            base = max((link.pipes[direction].forwarded for link in self.links if not link.closed), default=0)
            self.armed[direction] = (base + nbytes, action)
            self.cond.notify_all()

    def drop(self, how: str = "rst") -> None:
        """Ends every open link now, with a reset ("rst") or in order ("fin")."""
        for link in self.open_links():
            link.close(how)

    def half_close(self, direction: str) -> None:
        """The side receiving `direction` reads end-of-stream; nothing more
        goes that way."""
        for link in self.open_links():
            link.apply("half_close", direction)

    # -- inspection ---------------------------------------------------------

    def open_links(self) -> list[Link]:
        with self.cond:
            return [link for link in self.links if not link.closed]

    def forwarded(self, direction: str) -> int:
        with self.cond:
            return sum(link.pipes[direction].forwarded for link in self.links)

    def close(self) -> None:
        self.running = False
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        try:
            self.listener.close()
        except OSError:
            pass
        for link in self.open_links():
            link.close("fin")
        self.accept_thread.join(5)

    def __enter__(self) -> FaultProxy:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- internals ----------------------------------------------------------

    @staticmethod
    def _dirs(direction: str | None) -> tuple[str, ...]:
        if direction is None:
            return DIRECTIONS
        if direction not in DIRECTIONS:
            raise ValueError(direction)
        return (direction,)

    def _held(self, pipe: _Pipe) -> bool:
        return self.faults[pipe.direction] == "stall"

    def _chunk(self, pipe: _Pipe) -> int:
        size = 65536
        armed = self.armed[pipe.direction]
        if armed is not None:
            size = max(1, min(size, armed[0] - pipe.forwarded))
        return size

    def _after_send(self, pipe: _Pipe) -> str | None:
        armed = self.armed[pipe.direction]
        if armed is not None and pipe.forwarded >= armed[0]:
            self.armed[pipe.direction] = None
            return armed[1]
        return None

    def _accept(self) -> None:
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                if self.unix is None:
                    server = socket.create_connection(self.target, timeout=5)
                    server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                else:
                    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    server.settimeout(5)
                    server.connect(self.unix)
                server.settimeout(None)
            except OSError:
                _rst(client)
                continue
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            link = Link(self, client, server)
            with self.cond:
                self.links.append(link)
                self.accepted += 1
            link.start()
