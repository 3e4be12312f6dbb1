"""The client side of the stand-in of Graph, Custom Search and Brave: start it, steer it, send a session to it.

    with StandIn(tokens=["T1", "T2"], key="KEY", cx="ENGINE") as standin:
        redirect(trelvo.rest.get_session(), standin.base_url)
        ...                      # trelvo.glimro now talks to the stand-in
        standin.limits({"graph": {"calls": 100, "window": 20.0}, "expire": {"T2": 500}})
        standin.stats()          # {"connections": ..., "requests": ..., "log": [[path, key, outcome], ...],
                                 #  "limits": {...}, "tokens": {label: {"calls": ..., "throttled": ..., ...}}}
        standin.stats()["tokens"][standin.hidden("T1")]

Control requests (limits, stats, reset, expire_cursors, an extension's) are this run's alone: each carries
the secret the stand-in was given with the credentials, and others are refused (403). What
they show names each credential by its masked label (`hidden`), never in the clear.

Rate limits (limits.Limits) are off unless given, at start (`limits=`) or later. An
extension (`extension=`, a Python file run in the stand-in's process) may answer requests
before the service does, and control requests of its own (`control`): the tests' faults.
"""

from __future__ import annotations

import json
import os
import pathlib
import secrets
import subprocess
import sys
import urllib.parse
import urllib.request

from trelvo.standin.limits import checked_limits
from trelvo.standin.state import CONTROL_HEADER
from trelvo.standin.state import hidden as _hidden

__all__ = ["SERVICE", "StandIn", "checked_limits", "redirect"]

SERVICE = pathlib.Path(__file__).with_name("service.py")


class StandIn:
    """The stand-in service, run in a process of its own on 127.0.0.1.

    The credentials it accepts reach it through a pipe (its standard input), never its
    command line, which every user of the machine can read. So does a secret made here,
    which every control request presents: the stand-in's figures and settings are this
    run's alone. The pipe stays open while this side lives: when it closes (this process
    ends, however it ends), the stand-in ends too."""

    def __init__(self, tokens: list[str], key: str, cx: str, limits: dict | None = None,
                 extension: str | None = None, brave_key: str = "") -> None:
        self._secret = secrets.token_urlsafe(32)
        self._config = json.dumps({"tokens": list(tokens), "key": key, "cx": cx, "brave_key": brave_key,
                                   "limits": limits, "extension": extension, "control": self._secret}) + "\n"
        self._process: subprocess.Popen[str] | None = None
        self.base_url = ""

    @classmethod
    def at(cls, base_url: str, secret: str = "") -> StandIn:
        """A stand-in that runs already (another process started it), steered from here with
        the control secret that process gave it (without it, control requests are refused)."""
        standin = cls([], "", "")
        standin.base_url = base_url
        standin._secret = secret
        standin._attached = True
        return standin

    _attached = False

    def __enter__(self) -> StandIn:
        if self._attached:
            return self
        # -P: the installed package, never a folder of the script's or the caller's.
        self._process = subprocess.Popen([sys.executable, "-P", str(SERVICE), f"--parent={os.getpid()}"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                         start_new_session=True)  # a terminal's Ctrl-C is the job's to handle
        try:
            assert self._process.stdin is not None and self._process.stdout is not None
            self._process.stdin.write(self._config)
            self._process.stdin.flush()
            line = self._process.stdout.readline()
        except OSError:
            line = ""
        if not line.startswith("listening on "):
            self.__exit__()
            raise RuntimeError(f"the stand-in did not start: {line!r}")
        self.base_url = line.split()[-1]
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._process is not None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            for pipe in (self._process.stdin, self._process.stdout):
                if pipe is not None:
                    try:
                        pipe.close()
                    except OSError:
                        pass
            self._process = None

    def hidden(self, credential: str) -> str:
        """The label under which control requests show `credential` ("token#" and 8 hex
        digits); the Brave key's usage is under "brave:" and its label."""
        return _hidden(credential, self._secret)

    def control(self, name: str, body: object = None) -> dict:
        """A control request to the stand-in (a GET without a body, else a POST of it as JSON),
        with the control secret."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"{self.base_url}/__standin__/{name}", data=data,
                                         method="GET" if data is None else "POST",
                                         headers={CONTROL_HEADER: self._secret})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy
        with opener.open(request, timeout=30) as reply:
            return json.load(reply)

    def limits(self, limits: dict) -> dict:
        """Replaces the rate limits ({} lifts them all), with fresh windows and expiry counts:
        {"graph": {"calls": N, "window": seconds[, "code": 80002 | 4 | 17 | 32 | 613]},
         "search": {"calls": N, "window": seconds[, "daily": bool]}, "expire": {token: N}}.
        Returns them as the stand-in shows them (the tokens of "expire" by their labels)."""
        return self.control("limits", limits)["limits"]

    def reset(self) -> None:
        """Forgets the rules, the log and the counts; puts back the limits given at start."""
        self.control("reset", {})

    def stats(self) -> dict:
        return self.control("stats")

    def expire_cursors(self) -> int:
        """Makes the paging cursors given so far stale: business discovery answers one of
        them with Graph's "Invalid parameter" (400, code 100). Returns the new generation
        (`reset` goes back to the first)."""
        return self.control("expire_cursors", {})["generation"]

    def summary(self) -> str:
        """One line of what the stand-in answered: requests, connections, throttled replies."""
        stats = self.stats()
        throttled = sum(usage["throttled"] for usage in stats.get("tokens", {}).values())
        connections = stats["connections"]
        plural = "" if connections == 1 else "s"
        return f"stand-in: {stats['requests']} requests over {connections} connection{plural}, {throttled} throttled"


def redirect(session, base_url: str) -> None:
    """Sends every request of a requests session to `base_url`: only the scheme, host and
    port of each URL change, on the session's own adapters (retries and pools stay theirs)."""
    target = urllib.parse.urlsplit(base_url)
    adapters = {id(adapter): adapter for adapter in session.adapters.values()}
    for adapter in adapters.values():
        if getattr(adapter, "redirected_to", None) is not None:
            adapter.redirected_to = target
            continue
        adapter.redirected_to = target
        original_send = adapter.send

        def send(request, *args, _send=original_send, _adapter=adapter, **kwargs):
            parts = urllib.parse.urlsplit(request.url)
            to = _adapter.redirected_to
            request.url = urllib.parse.urlunsplit((to.scheme, to.netloc, parts.path, parts.query, parts.fragment))
            kwargs["proxies"] = {}  # loopback traffic never goes through a proxy
            return _send(request, *args, **kwargs)

        adapter.send = send

