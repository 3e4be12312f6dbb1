"""A scripted HTTP/1.1 server on 127.0.0.1 for tests that go through real requests and urllib3."""

from __future__ import annotations

import dataclasses
import http.server
import json
import socket
import struct
import sys
import threading
import urllib.parse
from collections import deque
from collections.abc import Callable


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes | str | object = b"{}"
    headers: dict[str, str] = dataclasses.field(default_factory=dict)
    stall: bool = False  # accept the request and never answer (until the server stops)
    delay: float = 0.0  # seconds to wait before answering
    reset: bool = False  # read the request, then drop the connection with a TCP reset

    def payload(self) -> bytes:
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body).encode()


def json_reply(obj: object, status: int = 200) -> Reply:
    return Reply(status=status, body=obj, headers={"Content-Type": "application/json"})


class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address) -> None:
        # A client that resets or goes away (a test's subprocess ending) is not an error here.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class LocalServer:
    """Answers each path with its scripted replies in turn (the last one repeats)."""

    def __init__(self) -> None:
        self._scripts: dict[str, deque[Reply]] = {}
        self._makers: dict[str, Callable[[], Reply]] = {}
        self._lock = threading.Lock()
        self.stopping = threading.Event()
        self.requests: list[tuple[str, dict[str, list[str]]]] = []
        self.raw_queries: list[str] = []  # each request's query string as it came, beside `requests`
        self.request_headers: list[dict[str, str]] = []  # and its headers
        self.connections = 0
        self.in_flight = 0  # requests being answered now, and the most there were at once
        self.most_in_flight = 0
        self._httpd = QuietServer(("127.0.0.1", 0), self._handler_class())
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, name="local-server", daemon=True)

    @property
    def base_url(self) -> str:
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}"

    def url(self, path: str) -> str:
        return self.base_url + path

    def script(self, path: str, *replies: Reply) -> None:
        with self._lock:
            self._scripts[path] = deque(replies)

    def answer_with(self, path: str, reply: Callable[[], Reply]) -> None:
        """Answers each request for `path` with what `reply()` makes then (on the handler's thread)."""
        with self._lock:
            self._makers[path] = reply

    def _next_reply(self, path: str) -> Reply:
        with self._lock:
            maker = self._makers.get(path)
        if maker is not None:
            return maker()
        with self._lock:
            replies = self._scripts.get(path)
            if not replies:
                return json_reply({"error": "no such path"}, status=404)
            return replies.popleft() if len(replies) > 1 else replies[0]

    def _handler_class(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self) -> None:
                super().setup()
                # Headers and body go out in separate writes; don't let them wait for an ACK.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with server._lock:
                    server.connections += 1

            def do_GET(self) -> None:
                with server._lock:
                    server.in_flight += 1
                    server.most_in_flight = max(server.most_in_flight, server.in_flight)
                try:
                    self.answer()
                finally:
                    with server._lock:
                        server.in_flight -= 1

            def answer(self) -> None:
                parts = urllib.parse.urlsplit(self.path)
                with server._lock:
                    server.requests.append((parts.path, urllib.parse.parse_qs(parts.query)))
                    server.raw_queries.append(parts.query)
                    server.request_headers.append(dict(self.headers.items()))
                reply = server._next_reply(parts.path)
                if reply.stall:
                    server.stopping.wait(30)
                    self.close_connection = True
                    return
                if reply.delay:
                    server.stopping.wait(reply.delay)
                if reply.reset:
                    # SO_LINGER with a zero timeout: close() sends RST instead of FIN.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                    self.close_connection = True
                    return
                payload = reply.payload()
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, format: str, *args: object) -> None:  # keep test output clean
                pass

        return Handler

    def __enter__(self) -> LocalServer:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=10)
