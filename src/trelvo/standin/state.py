"""The stand-in's state while it runs: credentials, control secret, log, counts and the limits' windows.

Control requests are the starting run's alone: each presents the control secret, and what
they show names each credential by its masked label (`hidden`), never the credential itself.
"""

from __future__ import annotations

import hashlib
import hmac
import importlib.util
import os
import threading
import time
from typing import Any

from trelvo.standin.limits import Admission, Limits

CONTROL_HEADER = "X-Standin-Control"  # the control secret, which every control request carries
BRAVE_PREFIX = "brave:"  # the Brave key's usage, apart from a Custom Search key of the same text


def hidden(credential: str, secret: str) -> str:
    """The masked label of a credential: "token#" and 8 hex digits of its BLAKE2b keyed with
    the control secret. The run that holds the secret can name its credentials by it; the
    label gives nothing to rebuild a credential from."""
    digest = hashlib.blake2b(credential.encode("utf-8", "surrogatepass"), digest_size=4,
                             key=secret.encode("utf-8", "surrogatepass")[:64])
    return "token#" + digest.hexdigest()


class State:
    """The credentials the services accept, and what the stand-in counted since it started
    or was reset; every count changes under `lock`."""

    def __init__(self, tokens: set[str], key: str, cx: str, limits: Limits, brave_key: str,
                 control_secret: str) -> None:
        self.tokens, self.key, self.cx, self.brave_key = tokens, key, cx, brave_key
        self.control_secret = control_secret  # "": no control request is let in
        # Without a secret the labels are keyed by a random one: nobody can read them anyway.
        self._label_key = control_secret or os.urandom(32).hex()
        self.start_limits = limits
        self.lock = threading.Lock()
        self.stopping = threading.Event()  # set when the stand-in ends: an extension's waits end with it
        self.extension: Any = None  # what the config's extension made, if it named one
        self.reset()

    def load_extension(self, path: str) -> None:
        """Makes `Extension(state)` of the Python file at `path`."""
        spec = importlib.util.spec_from_file_location("standin_extension", path)
        if spec is None or spec.loader is None:
            raise ValueError(f"not a Python file: {path}")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        self.extension = module.Extension(self)

    def extension_control(self, name: str, body: Any) -> Any:
        return self.extension.control(name, body) if self.extension is not None else None

    def reset(self) -> None:
        """Forgets the log and the counts (and the extension its own); the limits go back to
        those given at start, and the paging cursors to their first generation."""
        if self.extension is not None:
            self.extension.reset()
        with self.lock:
            self.connections = 0
            self.log: list[list] = []
            self.started = time.monotonic()
            self.usage: dict[str, dict] = {}
            self._generation = 0
            self._set_limits(self.start_limits)

    def cursor_generation(self) -> int:
        """The generation of the paging cursors given now: a cursor of another is stale."""
        with self.lock:
            return self._generation

    def expire_cursors(self) -> int:
        """Makes every paging cursor given so far stale (as Graph's go, in time); the new generation."""
        with self.lock:
            self._generation += 1
            return self._generation

    def set_limits(self, limits: Limits) -> None:
        with self.lock:
            self._set_limits(limits)

    def _set_limits(self, limits: Limits) -> None:
        """New limits start from nothing: fresh windows, and calls towards expiry counted anew."""
        self.limits = limits
        self.windows: dict[str, list] = {}  # token -> [opened at, calls in the window]
        self.month_calls: dict[str, int] = {}  # token -> calls towards its monthly quota
        self.expiry_calls: dict[str, int] = {}
        self.expired_at: dict[str, float] = {}
        self.limits_set_at = time.time()

    def admit(self, service: str, token: str, monthly: bool = False) -> Admission:
        """Counts a call of a known token to a service and says what the limits make of it.
        `monthly`: the budget's monthly quota, if any, counts too (Brave's)."""
        now = time.monotonic()
        with self.lock:
            usage = self.usage.get(token)
            if usage is None:
                usage = self.usage[token] = {"service": service, "calls": 0, "throttled": 0, "expired": 0,
                                             "times": [], "throttled_times": []}
            at = round(now - self.started, 6)
            usage["calls"] += 1
            usage["times"].append(at)
            if service == "graph" and token in self.limits.expire and self._expired(token):
                usage["expired"] += 1
                return Admission("expired", expired_at=self.expired_at.get(token, self.limits_set_at))
            budget = self.limits.graph if service == "graph" else self.limits.search
            if budget is None:
                return Admission()
            window = self.windows.get(token)
            if window is None or now >= window[0] + budget.window:
                window = self.windows[token] = [now, 0]
            window[1] += 1
            month_used = 0
            if monthly and budget.monthly:
                month_used = self.month_calls[token] = self.month_calls.get(token, 0) + 1
            outcome = "throttled" if window[1] > budget.calls or month_used > budget.monthly else "ok"
            if outcome == "throttled":
                usage["throttled"] += 1
                usage["throttled_times"].append(at)
            return Admission(outcome, budget, window[1], window[0] + budget.window - now, month_used=month_used)

    def _expired(self, token: str) -> bool:
        """Counts a call towards the token's expiry (under `lock`): whether it is past it."""
        calls = self.expiry_calls[token] = self.expiry_calls.get(token, 0) + 1
        if calls == self.limits.expire[token]:
            self.expired_at[token] = time.time()
        return calls > self.limits.expire[token]

    def allows(self, presented: str | None) -> bool:
        """Whether a control request presents the control secret (a constant-time comparison)."""
        if not self.control_secret or presented is None:
            return False
        # http.server reads header values as Latin-1: their bytes as they came.
        return hmac.compare_digest(presented.encode("latin-1", "replace"), self.control_secret.encode())

    def label(self, usage_key: str) -> str:
        """What control requests name a credential (a key of `usage`, `expire`) by."""
        if usage_key.startswith(BRAVE_PREFIX):
            return BRAVE_PREFIX + hidden(usage_key.removeprefix(BRAVE_PREFIX), self._label_key)
        return hidden(usage_key, self._label_key)

    def shown_limits(self, spec: dict) -> dict:
        """The limits as control requests show them: the tokens of "expire" by their labels."""
        if not isinstance(spec.get("expire"), dict):
            return spec
        return {**spec, "expire": {self.label(str(token)): calls for token, calls in spec["expire"].items()}}

    def token_stats(self) -> dict[str, dict]:
        with self.lock:
            usages = {token: {**usage, "times": list(usage["times"]), "throttled_times": list(usage["throttled_times"])}
                      for token, usage in self.usage.items()}
        return {self.label(token): usage for token, usage in usages.items()}

    def stats(self) -> dict:
        """What GET stats shows: connections, requests, the log, the limits and each credential's usage."""
        tokens = self.token_stats()
        with self.lock:
            return {"connections": self.connections, "requests": len(self.log), "log": list(self.log),
                    "limits": self.shown_limits(self.limits.spec), "tokens": tokens}

    def count_connection(self) -> None:
        with self.lock:
            self.connections += 1

    def record(self, path: str, key: str, outcome: str | int) -> None:
        with self.lock:
            self.log.append([path, key, outcome])
