"""The local stand-in of the Graph API and Custom Search: start it, steer it, send a
requests session to it.

    with StandIn(tokens=["T1", "T2"], key="KEY", cx="ENGINE") as standin:
        redirect(trelvo.rest.get_session(), standin.base_url)
        ...                      # trelvo.glimro now talks to the stand-in
        standin.faults([{"fault": "status", "status": 503, "fraction": 0.1, "attempts": 1}])
        standin.limits({"graph": {"calls": 100, "window": 20.0}, "expire": {"T2": 500}})
        standin.stats()          # {"connections": ..., "requests": ..., "log": [[path, key, outcome], ...],
                                 #  "limits": {...}, "tokens": {token: {"calls": ..., "throttled": ..., ...}}}

Rate limits (service.Limits) are off unless given, at start (`limits=`) or later.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import urllib.parse
import urllib.request

SERVICE = pathlib.Path(__file__).with_name("service.py")


class StandIn:
    """The stand-in service, run in a process of its own on 127.0.0.1."""

    def __init__(self, tokens: list[str], key: str, cx: str, limits: dict | None = None) -> None:
        # Each value joined to its option: a value that starts with "-" (as a made-up key
        # does one time in 64) would otherwise be read as an option.
        self._command = [sys.executable, str(SERVICE), f"--tokens={','.join(tokens)}", f"--key={key}", f"--cx={cx}"]
        if limits:
            self._command.append(f"--limits={json.dumps(limits)}")
        self._process: subprocess.Popen[str] | None = None
        self.base_url = ""

    def __enter__(self) -> StandIn:
        self._process = subprocess.Popen(self._command, stdout=subprocess.PIPE, text=True)
        line = self._process.stdout.readline() if self._process.stdout else ""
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
            if self._process.stdout:
                self._process.stdout.close()
            self._process = None

    def _control(self, name: str, body: object = None) -> dict:
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"{self.base_url}/__standin__/{name}", data=data,
                                         method="GET" if data is None else "POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy
        with opener.open(request, timeout=30) as reply:
            return json.load(reply)

    def faults(self, rules: list[dict]) -> None:
        """Replaces the fault rules (see service.Rule)."""
        self._control("faults", rules)

    def limits(self, limits: dict) -> dict:
        """Replaces the rate limits ({} lifts them all), with fresh windows and expiry counts:
        {"graph": {"calls": N, "window": seconds[, "code": 80002 | 4 | 17 | 32 | 613]},
         "search": {"calls": N, "window": seconds[, "daily": bool]}, "expire": {token: N}}."""
        return self._control("limits", limits)["limits"]

    def reset(self) -> None:
        """Forgets the rules, the log and the counts; puts back the limits given at start."""
        self._control("reset", {})

    def stats(self) -> dict:
        return self._control("stats")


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
