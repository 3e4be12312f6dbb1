"""The stand-in's HTTP handler: service requests to the services, control requests (/__standin__/) to its state.

Control requests are POST limits (a JSON object, replacing the current limits), GET stats,
POST reset (forgets the log and counts, and puts back the limits given at start), POST
expire_cursors (the paging cursors given so far go stale) and an extension's own; each must
carry the control secret (X-Standin-Control), else 403.
"""

from __future__ import annotations

import http.server
import json
import socket
import urllib.parse
from typing import Any

from trelvo.standin.limits import Limits
from trelvo.standin.services import (
    BRAVE_PATH,
    GRAPH_PREFIX,
    SEARCH_PATH,
    brave_call,
    graph_call,
    request_key,
    search_call,
)
from trelvo.standin.state import CONTROL_HEADER, State

CONTROL_PREFIX = "/__standin__/"


class Handler(http.server.BaseHTTPRequestHandler):
    """One connection to the stand-in, kept alive across its requests (HTTP/1.1)."""

    protocol_version = "HTTP/1.1"
    server_version = "standin/1"

    def __init__(self, request: Any, client_address: Any, server: Any, *, state: State) -> None:
        self.state = state
        self.counted = False  # connections count once they carry a request to a service
        super().__init__(request, client_address, server)

    def setup(self) -> None:
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format: str, *args: object) -> None:
        pass

    def send_json(self, status: int, obj: object, headers: dict[str, str] | None = None) -> None:
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def refused(self) -> bool:
        """Answers 403 to a control request without the control secret (its body unread,
        so the connection closes); whether it did."""
        if self.state.allows(self.headers.get(CONTROL_HEADER)):
            return False
        self.close_connection = True
        self.send_json(403, {"error": "control requests are the starting run's own"}, {"Connection": "close"})
        return True

    def do_POST(self) -> None:
        if self.refused():  # every POST is a control request
            return
        length = int(self.headers.get("Content-Length", 0))
        body = json.loads(self.rfile.read(length) or b"null")
        if self.path == CONTROL_PREFIX + "limits":
            try:
                limits = Limits(body)
            except (TypeError, ValueError, KeyError, AttributeError) as error:
                self.send_json(400, {"error": f"bad limits: {error!r}"})
                return
            self.state.set_limits(limits)
            self.send_json(200, {"limits": self.state.shown_limits(limits.spec)})
        elif self.path == CONTROL_PREFIX + "reset":
            self.state.reset()
            self.send_json(200, {"reset": True})
        elif self.path == CONTROL_PREFIX + "expire_cursors":
            self.send_json(200, {"generation": self.state.expire_cursors()})
        elif (answer := self.state.extension_control(self.path.removeprefix(CONTROL_PREFIX), body)) is not None:
            self.send_json(200, answer)
        else:
            self.send_json(404, {"error": "unknown control request"})

    def do_GET(self) -> None:
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        if path.startswith(CONTROL_PREFIX):
            if self.refused():
                return
            if path != CONTROL_PREFIX + "stats":
                self.send_json(404, {"error": "unknown control request"})
                return
            self.send_json(200, self.state.stats())
            return
        if not self.counted:
            self.counted = True
            self.state.count_connection()
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(parts.query, keep_blank_values=True).items()}
        key = request_key(path, query)
        if self.state.extension is not None and self.state.extension.before(self, path, key):
            return
        headers: dict[str, str] = {}
        if path == SEARCH_PATH:
            status, obj, headers = search_call(self.state, query)
        elif path == BRAVE_PATH:
            status, obj, headers = brave_call(self.state, self.headers.get("X-Subscription-Token"), query)
        elif path.startswith(GRAPH_PREFIX):
            address = self.server.server_address  # an IPv4 server's (host, port)
            base = f"http://{address[0]}:{address[1]}" if isinstance(address, tuple) else ""
            status, obj, headers = graph_call(self.state, path, query, base)
        else:
            status, obj = 404, {"error": "not found"}
        self.state.record(path, key, status)
        self.send_json(status, obj, headers)
