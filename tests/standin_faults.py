"""Fault injection for the stand-in, which only the tests need: an extension run in the stand-in's process.

Loaded with `StandIn(..., extension=EXTENSION)`, steered with `set_faults`.

A rule is a fault for the requests it matches: by path and by key (a regular expression
each), for a share of the keys (`fraction`), for the first `attempts` requests of each key
(all of them when None). The faults: a chosen `status` (with the service's error body named
by `error`, "graph:CODE" or "search:STATUS", and `retry_after`), a chosen `body`, `delay`
(then the normal reply), `stall` (no answer), `reset` (the connection reset), `truncate` (a
body cut short) and `not_json` (an HTML page).
"""

from __future__ import annotations

import json
import pathlib
import re
import socket
import struct
import threading
import time
from typing import Any

from trelvo.standin.data import media_item, stable
from trelvo.standin.errors import graph_error, search_error

EXTENSION = str(pathlib.Path(__file__).resolve())


def set_faults(standin: Any, rules: list[dict]) -> None:
    """Replaces the stand-in's fault rules (a reset forgets them)."""
    standin.control("faults", rules)


class Rule:
    def __init__(self, spec: dict) -> None:
        self.path = re.compile(spec.get("path", ""))
        self.key = re.compile(spec.get("key", ""))
        self.fraction = spec.get("fraction")
        self.attempts = spec.get("attempts")
        self.fault = spec["fault"]
        self.status = spec.get("status", 503)
        self.error = spec.get("error")
        self.retry_after = spec.get("retry_after")
        self.delay = spec.get("delay", 0.0)
        self.body = spec.get("body", "")

    def applies(self, path: str, key: str, attempt: int) -> bool:
        if not self.path.search(path) or not self.key.search(key):
            return False
        if self.fraction is not None and stable(key) % 10_000 >= self.fraction * 10_000:
            return False
        return self.attempts is None or attempt <= self.attempts


class Extension:
    """What the stand-in's service calls: `control` for a control request it does not know,
    `before` ahead of each service request, `reset` with its own."""

    def __init__(self, state: Any) -> None:
        self.state = state
        self.lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        with self.lock:
            self.rules: list[Rule] = []
            self.attempts: dict[str, int] = {}

    def control(self, name: str, body: Any) -> dict | None:
        if name != "faults":
            return None
        rules = [Rule(spec) for spec in body]
        with self.lock:
            self.rules = rules
        return {"rules": len(rules)}

    def before(self, handler: Any, path: str, key: str) -> bool:
        """Applies the first rule that matches; whether the request was answered."""
        with self.lock:
            attempt = self.attempts[key] = self.attempts.get(key, 0) + 1
            rule = next((rule for rule in self.rules if rule.applies(path, key, attempt)), None)
        if rule is None:
            return False
        state = self.state
        state.record(path, key, rule.fault if rule.fault != "status" else rule.status)
        if rule.fault == "delay":
            time.sleep(rule.delay)
            return False
        if rule.fault == "stall":
            state.stopping.wait(120)
            handler.close_connection = True
        elif rule.fault == "reset":
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            handler.close_connection = True
        elif rule.fault == "truncate":
            body = json.dumps({"data": [media_item(key, i) for i in range(5)]}).encode()
            send(handler, 200, "application/json", body[: len(body) // 2], len(body))
            handler.close_connection = True
        elif rule.fault == "body":  # a chosen status and body, sent as JSON
            body = rule.body.encode("utf-8", "surrogatepass")
            send(handler, rule.status, "application/json; charset=UTF-8", body)
        elif rule.fault == "not_json":
            body = b"<!DOCTYPE html><html><body>Please wait a few minutes before you try again.</body></html>"
            send(handler, 200, "text/html", body)
        else:  # a chosen status, with the service's error body where one is named
            headers = {"Retry-After": str(rule.retry_after)} if rule.retry_after is not None else {}
            if rule.error and rule.error.startswith("graph:"):
                _, obj = graph_error(int(rule.error[6:]))
            elif rule.error and rule.error.startswith("search:"):
                _, obj = search_error(int(rule.error[7:]))
            else:
                obj = {"error": {"message": "Service temporarily unavailable", "code": rule.status}}
            handler.send_json(rule.status, obj, headers)
        return True


def send(handler: Any, status: int, content_type: str, body: bytes, length: int | None = None) -> None:
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body) if length is None else length))
    handler.end_headers()
    handler.wfile.write(body)
