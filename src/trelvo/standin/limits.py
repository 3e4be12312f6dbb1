"""The stand-in's rate limits: budgets of calls per window, token expiry, and the usage headers they show.

Off unless set. With them, each Graph token, the Custom Search key and the Brave key has a
budget of calls per window of seconds ("search" is both search services'):

    {"graph": {"calls": 100, "window": 20.0, "code": 80002},   # code: 80002, 4, 17, 32 or 613
     "search": {"calls": 50, "window": 10.0, "daily": false,   # daily: 403 instead of 429
                "monthly": 15000},                             # Brave: a plan with a monthly quota
     "expire": {"T1": 500}}                                    # T1 is refused after 500 calls

A budget of 0 calls throttles every call and names no time: the limit never lifts.
"""

from __future__ import annotations

import datetime
import json
import math
import time

from trelvo.standin.errors import THROTTLING_CODES


class Budget:
    """`calls` calls per `window` seconds for each token (each key, for the search services),
    in fixed windows: a token's window opens at its first call, and again at its first call
    after the window closed. Every call counts, those answered as throttled too. Brave's key
    may also have `monthly` calls in all (0: no monthly quota, the current plan)."""

    def __init__(self, spec: dict, service: str) -> None:
        settings = {"code"} if service == "graph" else {"daily", "monthly"}
        unknown = set(spec) - {"calls", "window", *settings}
        if unknown:
            raise ValueError(f"unknown {service} limit settings: {sorted(unknown)}")
        self.calls, self.window = int(spec["calls"]), float(spec["window"])
        if self.calls < 0 or not self.window > 0:
            raise ValueError(f"{service} needs calls >= 0 and a window > 0 seconds")
        self.code = int(spec.get("code", 80002))  # Graph: the error code of a throttled reply
        if self.code not in THROTTLING_CODES:
            raise ValueError(f"the throttling code is one of {THROTTLING_CODES}")
        self.daily = bool(spec.get("daily", False))  # Custom Search: 403 dailyLimitExceeded instead of 429
        self.monthly = int(spec.get("monthly", 0))  # Brave: the calls of a month; 0: no monthly quota
        if self.monthly < 0:
            raise ValueError("monthly is a number of calls, 0 or more")


class Limits:
    """{"graph": {"calls": N, "window": S[, "code": C]}, "search": {"calls": N, "window": S[,
    "daily": true][, "monthly": M]}, "expire": {token: N}}, each part optional; {} is no limit
    at all."""

    def __init__(self, spec: dict | None) -> None:
        spec = dict(spec or {})
        unknown = set(spec) - {"graph", "search", "expire"}
        if unknown:
            raise ValueError(f"unknown limits: {sorted(unknown)}")
        self.spec = spec
        self.graph = Budget(spec["graph"], "graph") if spec.get("graph") else None
        self.search = Budget(spec["search"], "search") if spec.get("search") else None
        self.expire = {str(token): int(calls) for token, calls in (spec.get("expire") or {}).items()}


class Admission:
    """What the limits make of one call: "ok", "throttled" or "expired"."""

    def __init__(self, outcome: str = "ok", budget: Budget | None = None, used: int = 0, wait: float = 0.0,
                 expired_at: float = 0.0, month_used: int = 0) -> None:
        self.outcome, self.budget, self.used, self.wait, self.expired_at = outcome, budget, used, wait, expired_at
        self.month_used = month_used  # the calls of the month, this one included, under a monthly quota

    @property
    def percent(self) -> int:
        """The share of the window's budget used, this call included (above 100 once throttled)."""
        if self.budget is None:
            return 0
        return 100 * self.used // self.budget.calls if self.budget.calls else 100


def usage_headers(admission: Admission, user_id: str) -> dict[str, str]:
    """Graph's X-App-Usage and X-Business-Use-Case-Usage for a call under a budget: the share
    of the window's calls used, in percent (all three shares: the stand-in spends no time
    worth counting), and the minutes until the window reopens once throttled."""
    if admission.budget is None:
        return {}
    share = admission.percent
    usage = {"call_count": share, "total_cputime": share, "total_time": share}
    headers = {"X-App-Usage": json.dumps(usage)}
    if user_id:
        # Minutes as a float, so that windows of seconds show; 0 when the limit never lifts.
        throttled = admission.outcome == "throttled" and admission.budget.calls
        minutes = max(round(admission.wait / 60, 6), 0.000001) if throttled else 0
        headers["X-Business-Use-Case-Usage"] = json.dumps(
            {user_id: [{"type": "instagram", **usage, "estimated_time_to_regain_access": minutes}]})
    return headers


def seconds_to_next_month(now: float) -> int:
    today = datetime.datetime.fromtimestamp(now, datetime.UTC)
    first = datetime.datetime(today.year + today.month // 12, today.month % 12 + 1, 1, tzinfo=datetime.UTC)
    return max(1, math.ceil(first.timestamp() - now))


def brave_limits(admission: Admission) -> dict[str, str]:
    """Brave's X-RateLimit-Limit, -Policy, -Remaining and -Reset for a call under a budget,
    each "window, month": the window's calls and a month's, the calls left in each, the
    seconds until each resets. Without a monthly quota (the current plan, paid per request)
    the month's limit and calls left are 0."""
    budget = admission.budget
    if budget is None:
        return {}
    month = seconds_to_next_month(time.time())
    left = max(0, budget.calls - admission.used)
    month_left = max(0, budget.monthly - admission.month_used) if budget.calls else 0  # a budget of 0 never lifts
    return {"X-RateLimit-Limit": f"{budget.calls}, {budget.monthly}",
            "X-RateLimit-Policy": f"{budget.calls};w={budget.window:g}, {budget.monthly};w=2592000",
            "X-RateLimit-Remaining": f"{left}, {month_left}",
            "X-RateLimit-Reset": f"{max(1, math.ceil(admission.wait))}, {month}"}


# The type of each limit setting, checked before Limits' own rules.
_SETTINGS = {
    "calls": (lambda value: type(value) is int and value >= 0, "a whole number of calls, 0 or more"),
    "window": (lambda value: type(value) in (int, float) and math.isfinite(value) and value > 0,
               "a number of seconds above 0"),
    "code": (lambda value: type(value) is int, "a whole number"),
    "daily": (lambda value: type(value) is bool, "true or false"),
    "monthly": (lambda value: type(value) is int and value >= 0, "a whole number of calls a month, 0 or more"),
}
_JSON_KINDS = {dict: "an object", list: "an array", str: "a string", bool: "true or false", int: "a number",
               float: "a number", type(None): "null"}


def _kind(value: object) -> str:
    return _JSON_KINDS.get(type(value), type(value).__name__)


def _check_settings(limits: dict) -> None:
    """Raises ValueError for a part that is not an object, or a setting of the wrong type."""
    for part, settings in limits.items():
        if not isinstance(settings, dict):
            raise ValueError(f"{part}: an object of settings, not {_kind(settings)}")
        for name, value in settings.items():
            if part == "expire":
                if not _SETTINGS["calls"][0](value):
                    raise ValueError(f"expire: each token's calls are a whole number, 0 or more, not {_kind(value)}")
            elif name in _SETTINGS and not _SETTINGS[name][0](value):
                raise ValueError(f"{part}: {name} is {_SETTINGS[name][1]}, not {json.dumps(value)}")


def checked_limits(limits: object) -> dict:
    """`limits` when the stand-in can keep them (see `StandIn.limits`), else ValueError that
    says what is wrong. The calls of "expire" are never shown: its keys are tokens."""
    if not isinstance(limits, dict):
        raise ValueError(f'the limits are an object such as {{"graph": {{"calls": 100, "window": 20}}}}, '
                         f"not {_kind(limits)}")
    try:
        Limits({part: {} for part in limits})  # the parts it does not know, named before their settings
        _check_settings(limits)
        Limits(limits)
    except KeyError as error:
        name = error.args[0]
        part = next((part for part, settings in limits.items()
                     if part != "expire" and settings and name not in settings), "?")
        raise ValueError(f"{part}: no {name} (a budget is calls per window of seconds)") from None
    except (TypeError, ValueError, AttributeError) as error:
        raise ValueError(str(error)) from None
    return limits
