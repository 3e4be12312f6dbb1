"""A local stand-in of the Instagram Graph API v22.0, Google's Custom Search JSON API and the
Brave Search API's web search.

It answers on 127.0.0.1 in the services' JSON shapes, their error bodies included, checks
the credentials it is sent, and keeps their rate limits when asked to. Run it as a program:

    python service.py --tokens T1,T2 --key KEY --cx ENGINE [--brave-key KEY] [--port 0] [--limits JSON]

It prints one line, "listening on http://127.0.0.1:PORT", then serves until stopped.
Control requests (never sent by trelvo's queries) go to /__standin__/: POST limits (a JSON
object, replacing the current limits), GET stats, POST reset (forgets the log and counts, and
puts back the limits given at start with --limits). They are the starting run's alone: each
must carry the control secret that came with the config through the pipe (the header
X-Standin-Control), and any other gets 403, so another user of the machine can neither read
nor steer the stand-in. Started with credentials on its command line, it has no secret and
refuses every control request. What they show names each credential by its masked label,
"token#" and 8 hex digits of its BLAKE2b keyed with that secret (`hidden`), never the
credential itself. An extension (a Python file named in the config, whose
`Extension(state, service)` is made at start) may answer other control requests and
requests to the services before the service does: the tests' fault injection.

Rate limits are off unless set. With them, each Graph token, the Custom Search key and the
Brave key has a budget of calls per window of seconds ("search" is both search services'):

    {"graph": {"calls": 100, "window": 20.0, "code": 80002},   # code: 80002, 4, 17, 32 or 613
     "search": {"calls": 50, "window": 10.0, "daily": false,   # daily: 403 instead of 429
                "monthly": 15000},                             # Brave: a plan with a monthly quota
     "expire": {"T1": 500}}                                    # T1 is refused after 500 calls

Every Graph reply under a budget carries X-App-Usage and X-Business-Use-Case-Usage (the
share of the window's calls used, in percent; the minutes until it reopens once throttled).
Past the budget Graph answers 400 with the error of the chosen code, Custom Search 429
with Retry-After (or 403 dailyLimitExceeded), Brave 429 RATE_LIMITED. Brave's replies under a
budget carry X-RateLimit-Limit, -Policy, -Remaining and -Reset, each "window, month": the
window's calls and a month's, the calls left in each, the seconds until each resets. By
default the plan is Brave's current one, paid per request, whose month has no quota
("50, 0", "50;w=1, 0;w=2592000": 0 calls, 0 left); with "monthly" it is a plan with a
monthly quota of that many calls ("1, 15000"), past which every call is answered 429 until
the limits are set again. A budget of 0 calls throttles every call and
names no time (no Retry-After, 0 minutes to regain access). A token past its expiry gets 190/463 from
then on. GET stats reports per token (by its masked label; the Brave key's is "brave:" and
its label) its calls, throttled and expired replies, and when each call and each throttled
one came (seconds since start or reset).

Data is made up from the names asked for, the same every time: the search for
"instagram <topic>" (on either search service) finds the accounts <topic>_0 ... <topic>_9 (and <topic>_personal, a
personal account that business discovery cannot see), any user name of Instagram's form
is a business account with 25 media items, and every hashtag has an id and media.
"""

from __future__ import annotations

import argparse
import hashlib
import hmac
import http.server
import json
import math
import os
import re
import socket
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from typing import Any

GRAPH_PREFIX = "/v22.0/"
SEARCH_PATH = "/customsearch/v1"
BRAVE_PATH = "/res/v1/web/search"
CONTROL_PREFIX = "/__standin__/"
CONTROL_HEADER = "X-Standin-Control"  # the control secret, which every control request carries
BRAVE_PREFIX = "brave:"  # the Brave key's usage, apart from a Custom Search key of the same text
USERNAME = re.compile(r"^[A-Za-z0-9._]{1,30}$")

GRAPH_ERRORS = {
    190: "Invalid OAuth access token - Cannot parse access token",
    4: "Application request limit reached",
    17: "User request limit reached",
    32: "Page request limit reached",
    613: "Calls to this api have exceeded the rate limit.",
    80002: "There have been too many calls to this Instagram account. Wait a bit and try again. "
           "For more info, please refer to https://developers.facebook.com/docs/graph-api/overview/rate-limiting.",
    110: "Invalid user id",
    100: "Unsupported get request. Object does not exist, cannot be loaded due to missing permissions, "
         "or does not support this operation.",
}
SEARCH_ERRORS = {
    400: ("Request contains an invalid argument.", "badRequest", "INVALID_ARGUMENT"),
    403: ("Custom Search JSON API has not been used in this project before or it is disabled.",
          "accessNotConfigured", "PERMISSION_DENIED"),
    429: ("Quota exceeded for quota metric 'Queries' and limit 'Queries per day' of service "
          "'customsearch.googleapis.com'.", "rateLimitExceeded", "RESOURCE_EXHAUSTED"),
}
SEARCH_PER_WINDOW = ("Quota exceeded for quota metric 'Queries' and limit 'Queries per minute' of service "
                     "'customsearch.googleapis.com'.")
SEARCH_PER_DAY = SEARCH_ERRORS[429][0]


def stable(text: str) -> int:
    return zlib.crc32(text.encode())


THROTTLING_CODES = (4, 17, 32, 613, 80002)
LOS_ANGELES = None
try:
    import zoneinfo
    LOS_ANGELES = zoneinfo.ZoneInfo("America/Los_Angeles")  # where Graph's clock says it is
except Exception:  # no time zone data: the times are given in UTC then
    pass


def graph_error(code: int, subcode: int | None = None, message: str | None = None) -> tuple[int, dict]:
    """Graph's error body, its keys in the order Graph writes them."""
    text = message or (GRAPH_ERRORS[code] if code == 190 else f"(#{code}) {GRAPH_ERRORS[code]}")
    error: dict = {"message": text, "type": "GraphMethodException" if code == 100 else "OAuthException"}
    if code in THROTTLING_CODES:
        error["is_transient"] = True
    error["code"] = code
    if subcode is not None:
        error["error_subcode"] = subcode
    error["fbtrace_id"] = f"A{stable(str(code)):08X}standin"
    return 400, {"error": error}


def graph_clock(seconds: float) -> str:
    """A moment as Graph's token errors write it: "Tuesday, 05-Mar-24 10:00:00 PST"."""
    if LOS_ANGELES is None:
        return time.strftime("%A, %d-%b-%y %H:%M:%S UTC", time.gmtime(seconds))
    import datetime
    return datetime.datetime.fromtimestamp(seconds, LOS_ANGELES).strftime("%A, %d-%b-%y %H:%M:%S %Z")


def session_expired(expired_at: float, now: float) -> tuple[int, dict]:
    return graph_error(190, 463, f"Error validating access token: Session has expired on {graph_clock(expired_at)}. "
                                 f"The current time is {graph_clock(now)}.")


def search_error(status: int, message: str | None = None, reason: str | None = None,
                 domain: str = "global") -> tuple[int, dict]:
    text, default_reason, state = SEARCH_ERRORS[status]
    text = message or text
    return status, {"error": {"code": status, "message": text,
                              "errors": [{"message": text, "domain": domain, "reason": reason or default_reason}],
                              "status": state}}


# --- The made-up data ----------------------------------------------------------------

def media_item(owner: str, index: int) -> dict:
    seed = stable(f"{owner}/{index}")
    kind = ("IMAGE", "VIDEO", "CAROUSEL_ALBUM")[seed % 3]
    item = {
        "caption": f"Post {index} of {owner} #standin",
        "comments_count": seed % 97,
        "id": str(17900000000000000 + seed),
        "legacy_instagram_media_id": str(3000000000000000000 + seed),
        "like_count": seed % 5003,
        "media_product_type": "REELS" if kind == "VIDEO" else "FEED",
        "media_type": kind,
        "media_url": f"https://scontent.standin.test/{seed}.jpg",
        "permalink": f"https://www.instagram.com/p/S{seed:x}/",
        "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S+0000", time.gmtime(1_700_000_000 + seed % 30_000_000)),
        "view_count": seed % 100_003,
    }
    if kind == "VIDEO":
        item["thumbnail_url"] = f"https://scontent.standin.test/{seed}_thumb.jpg"
        if seed // 3 % 2:
            # As Graph does for a video with licensed audio, or a reel whose owner turned
            # off downloads: no media_url at all (about half of the reels, by seed).
            del item["media_url"]
    return item


def account(username: str) -> dict:
    seed = stable(username)
    return {
        "biography": f"The made-up account {username}.",
        "followers_count": seed % 1_000_003,
        "follows_count": seed % 1_009,
        "has_profile_pic": True,
        "id": str(17841400000000000 + seed),
        "is_published": True,
        "legacy_instagram_user_id": str(1000000000 + seed % 1_000_000_000),
        "media_count": 25,
        "name": username.replace("_", " ").title(),
        "profile_picture_url": f"https://scontent.standin.test/{seed}_profile.jpg",
        "username": username,
        "website": f"https://{username.replace('_', '-').replace('.', '-')}.standin.test/",
    }


def hashtag_id(name: str) -> str:
    return str(17843000000000000 + stable(name.lower()) % 1_000_000_000)


def parse_fields(text: str, start: int = 0) -> tuple[list, int]:
    """Parses `a,b,edge.limit(N){c,d}` into [("a", None, None), ("edge", N, [...]), ...]."""
    fields: list[tuple[str, int | None, list | None]] = []
    name, i = "", start
    while i < len(text):
        c = text[i]
        if c == "," or c == "}":
            if name:
                fields.append((name, None, None))
            name = ""
            if c == "}":
                return fields, i + 1
            i += 1
        elif c == "{":
            edge, _, rest = name.partition(".limit(")
            sub, i = parse_fields(text, i + 1)
            fields.append((edge, int(rest.rstrip(")")) if rest else None, sub))
            name = ""
            if i < len(text) and text[i] == ",":
                i += 1
        else:
            name += c
            i += 1
    if name:
        fields.append((name, None, None))
    return fields, i


def select(obj: dict, names: list) -> dict:
    return {name: obj[name] for name, _, _ in names if name in obj}


# --- What control requests show ------------------------------------------------------------

def hidden(credential: str, secret: str) -> str:
    """The masked label of a credential: "token#" and 8 hex digits of its BLAKE2b keyed with
    the control secret. The run that holds the secret can name its credentials by it; the
    label gives nothing to rebuild a credential from."""
    digest = hashlib.blake2b(credential.encode("utf-8", "surrogatepass"), digest_size=4,
                             key=secret.encode("utf-8", "surrogatepass")[:64])
    return "token#" + digest.hexdigest()


# --- Rate limits -------------------------------------------------------------------------

class Budget:
    """`calls` calls per `window` seconds for each token (each key, for Custom Search), in
    fixed windows: a token's window opens at its first call, and again at its first call
    after the window closed. Every call counts, those answered as throttled too. A budget
    of 0 calls throttles every call and names no time: the limit never lifts. Brave's key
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
    """Graph's X-App-Usage and X-Business-Use-Case-Usage for a call under a budget. All
    three shares are the share of calls: the stand-in spends no time worth counting."""
    if admission.budget is None:
        return {}
    share = admission.percent
    usage = {"call_count": share, "total_cputime": share, "total_time": share}
    headers = {"X-App-Usage": json.dumps(usage)}
    if user_id:
        # Minutes until the window reopens, as a float so that windows of seconds show.
        # None when the limit never lifts.
        throttled = admission.outcome == "throttled" and admission.budget.calls
        minutes = max(round(admission.wait / 60, 6), 0.000001) if throttled else 0
        headers["X-Business-Use-Case-Usage"] = json.dumps(
            {user_id: [{"type": "instagram", **usage, "estimated_time_to_regain_access": minutes}]})
    return headers


class State:
    def __init__(self, tokens: set[str], key: str, cx: str, limits: Limits | None = None,
                 brave_key: str = "", control_secret: str = "") -> None:
        self.tokens, self.key, self.cx, self.brave_key = tokens, key, cx, brave_key
        self.control_secret = control_secret  # "": no control request is let in
        # Without a secret the labels are keyed by a random one: nobody can read them anyway.
        self._label_key = control_secret or os.urandom(32).hex()
        self.start_limits = limits or Limits(None)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.extension: Any = None  # what the config's extension made, if it named one
        self.reset()

    def load_extension(self, path: str) -> None:
        """Makes `Extension(state, service)` of the Python file at `path`."""
        import importlib.util

        spec = importlib.util.spec_from_file_location("standin_extension", path)
        if spec is None or spec.loader is None:
            raise ValueError(f"not a Python file: {path}")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        self.extension = module.Extension(self, sys.modules[__name__])

    def extension_control(self, name: str, body: Any) -> Any:
        return self.extension.control(name, body) if self.extension is not None else None

    def reset(self) -> None:
        """Forgets the log and the counts (and the extension its own); the limits go back to
        those given at start."""
        if getattr(self, "extension", None) is not None:
            self.extension.reset()
        with self.lock:
            self.connections = 0
            self.log: list[list] = []
            self.started = time.monotonic()
            self.usage: dict[str, dict] = {}
            self._set_limits(self.start_limits)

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
            limits = self.limits
            if service == "graph" and token in limits.expire:
                calls = self.expiry_calls[token] = self.expiry_calls.get(token, 0) + 1
                if calls == limits.expire[token]:
                    self.expired_at[token] = time.time()
                if calls > limits.expire[token]:
                    usage["expired"] += 1
                    return Admission("expired", expired_at=self.expired_at.get(token, self.limits_set_at))
            budget = limits.graph if service == "graph" else limits.search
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

    def record(self, path: str, key: str, outcome: str | int) -> None:
        with self.lock:
            self.log.append([path, key, outcome])


# --- The services ------------------------------------------------------------------------

def business_discovery(state: State, query: dict[str, str]) -> tuple[int, dict]:
    expression = query.get("fields", "")
    match = re.match(r"^business_discovery\.username\(([^)]*)\)\{(.*)\}$", expression)
    if not match:
        return graph_error(100)
    username, inner = match.groups()
    if not USERNAME.match(username) or username.endswith("_personal"):
        return graph_error(110, 2207013)
    fields, _ = parse_fields(inner)
    data = account(username)
    result = select(data, fields)
    for name, limit, sub in fields:
        if name == "media" and sub is not None:
            count = min(limit if limit is not None else 25, 25)
            items = [select(media_item(username, i), sub) for i in range(count)]
            result["media"] = {"data": items, "paging": {"cursors": {"after": f"after-{count}"}}}
    result["id"] = data["id"]
    return 200, {"business_discovery": result, "id": query.get("__user_id", "")}


def graph(state: State, path: str, query: dict[str, str]) -> tuple[int, dict]:
    if query.get("access_token") not in state.tokens:
        return graph_error(190)
    parts = path[len(GRAPH_PREFIX):].split("/")
    if parts == ["ig_hashtag_search"]:
        if not query.get("user_id") or not query.get("q"):
            return graph_error(100)
        return 200, {"data": [{"id": hashtag_id(query["q"])}]}
    if len(parts) == 1 and parts[0].isdigit():
        return business_discovery(state, {**query, "__user_id": parts[0]})
    if len(parts) == 2 and parts[0].isdigit() and parts[1] in ("top_media", "recent_media"):
        if not query.get("user_id"):
            return graph_error(100)
        fields = query.get("fields", "id").split(",")
        owner = f"tag{parts[0]}_{parts[1]}"
        items = [{f: v for f, v in media_item(owner, i).items() if f in fields} for i in range(25)]
        return 200, {"data": items, "paging": {"cursors": {"after": "after-25"},
                                               "next": f"https://graph.standin.test{path}?after=after-25"}}
    return graph_error(100, 33)


def found_for(q: str) -> list[str]:
    """The user names that a search for `q` ("instagram <topic>") finds, on either service."""
    topic = re.sub(r"[^a-z0-9]+", "_", q.removeprefix("instagram ").lower()).strip("_") or "nothing"
    return [f"{topic}_{i}" for i in range(9)] + [f"{topic}_personal"]


def brave_error(status: int, code: str, detail: str, meta: dict | None = None) -> tuple[int, dict]:
    """Brave's error body."""
    return status, {"type": "ErrorResponse",
                    "error": {"id": f"{stable(code + detail):08x}-standin", "status": status, "code": code,
                              "detail": detail, "meta": meta or {}},
                    "time": int(time.time())}


def brave_search(state: State, query: dict[str, str]) -> tuple[int, dict]:
    """Brave's web search, its key already checked: `count` results (1 to 20) of page `offset`
    (0 to 9); a page past the results has no "web" at all."""
    try:
        count, offset = int(query.get("count", "20")), int(query.get("offset", "0"))
    except ValueError:
        count = offset = -1
    if not 1 <= count <= 20 or not 0 <= offset <= 9:
        return brave_error(422, "VALIDATION", "Unable to validate request parameter(s)",
                           {"errors": [{"type": "less_than_equal", "loc": ["query", "count"]}]})
    q = query.get("q", "")
    names = found_for(q)[offset * count:(offset + 1) * count]
    reply: dict = {"type": "search", "query": {"original": q, "show_strict_warning": False, "is_navigational": False,
                                               "more_results_available": (offset + 1) * count < 10}}
    if names:
        reply["web"] = {"type": "search", "family_friendly": True, "results": [{
            "title": f"{name.replace('_', ' ').title()} (@{name}) • Instagram photos and videos",
            "url": f"https://www.instagram.com/{name}/",
            "is_source_local": False, "is_source_both": False,
            "description": f"{stable(name) % 90_000} Followers, {stable(name) % 900} Following - "
                           f"See photos from {name}.",
            "profile": {"name": "Instagram", "url": f"https://www.instagram.com/{name}/", "long_name": "instagram.com"},
            "language": "en", "family_friendly": True, "type": "search_result",
        } for name in names]}
    return 200, reply


def seconds_to_next_month(now: float) -> int:
    import datetime

    today = datetime.datetime.fromtimestamp(now, datetime.UTC)
    first = datetime.datetime(today.year + today.month // 12, today.month % 12 + 1, 1, tzinfo=datetime.UTC)
    return max(1, math.ceil(first.timestamp() - now))


def brave_limits(admission: Admission) -> dict[str, str]:
    """Brave's X-RateLimit headers for a call under a budget: "window, month" each. Without a
    monthly quota (the current plan, paid per request) the month's limit and calls left are 0."""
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


def custom_search(state: State, query: dict[str, str]) -> tuple[int, dict]:
    if query.get("key") != state.key:
        return search_error(400, "API key not valid. Please pass a valid API key.")
    if query.get("cx") != state.cx:
        return search_error(400)
    try:
        num = int(query.get("num", "10"))
    except ValueError:
        return search_error(400)
    if not 1 <= num <= 10:
        return search_error(400)
    q = query.get("q", "")
    names = found_for(q)
    items = [{
        "kind": "customsearch#result",
        "title": f"{name.replace('_', ' ').title()} (@{name}) • Instagram photos and videos",
        "link": f"https://www.instagram.com/{name}/",
        "displayLink": "www.instagram.com",
        "snippet": f"{stable(name) % 90_000} Followers, {stable(name) % 900} Following - See photos from {name}.",
    } for name in names[:num]]
    return 200, {
        "kind": "customsearch#search",
        "queries": {"request": [{"title": f"Google Custom Search - {q}", "searchTerms": q, "count": len(items),
                                 "startIndex": 1, "cx": query.get("cx")}]},
        "searchInformation": {"searchTime": 0.2, "totalResults": str(len(items))},
        "items": items,
    }


def request_key(path: str, query: dict[str, str]) -> str:
    """What the log (and an extension) name a request by."""
    if path in (SEARCH_PATH, BRAVE_PATH) or path.endswith("/ig_hashtag_search"):
        return query.get("q", "")
    match = re.match(r"^business_discovery\.username\(([^)]*)\)", query.get("fields", ""))
    if match:
        return match.group(1)
    return path


def make_handler(state: State):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "standin/1"

        def setup(self) -> None:
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.counted = False  # connections count once they carry a request to a service

        def count_connection(self) -> None:
            if not self.counted:
                self.counted = True
                with state.lock:
                    state.connections += 1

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
            if state.allows(self.headers.get(CONTROL_HEADER)):
                return False
            self.close_connection = True
            self.send_json(403, {"error": "control requests are the starting run's own"}, {"Connection": "close"})
            return True

        def do_POST(self) -> None:  # noqa: N802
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
                state.set_limits(limits)
                self.send_json(200, {"limits": state.shown_limits(limits.spec)})
            elif self.path == CONTROL_PREFIX + "reset":
                state.reset()
                self.send_json(200, {"reset": True})
            elif (answer := state.extension_control(self.path.removeprefix(CONTROL_PREFIX), body)) is not None:
                self.send_json(200, answer)
            else:
                self.send_json(404, {"error": "unknown control request"})

        def do_GET(self) -> None:  # noqa: N802
            parts = urllib.parse.urlsplit(self.path)
            path = parts.path
            if path.startswith(CONTROL_PREFIX):
                if self.refused():
                    return
                if path != CONTROL_PREFIX + "stats":
                    self.send_json(404, {"error": "unknown control request"})
                    return
                tokens = state.token_stats()
                with state.lock:
                    stats = {"connections": state.connections, "requests": len(state.log), "log": list(state.log),
                             "limits": state.shown_limits(state.limits.spec), "tokens": tokens}
                self.send_json(200, stats)
                return
            self.count_connection()
            query = {k: v[-1] for k, v in urllib.parse.parse_qs(parts.query, keep_blank_values=True).items()}
            key = request_key(path, query)
            if state.extension is not None and state.extension.before(self, path, key):
                return
            headers: dict[str, str] = {}
            if path == SEARCH_PATH:
                status, obj, headers = self.search_call(query)
            elif path == BRAVE_PATH:
                status, obj, headers = self.brave_call(query)
            elif path.startswith(GRAPH_PREFIX):
                status, obj, headers = self.graph_call(path, query)
            else:
                status, obj = 404, {"error": "not found"}
            state.record(path, key, status)
            self.send_json(status, obj, headers)

        def graph_call(self, path: str, query: dict[str, str]) -> tuple[int, dict, dict[str, str]]:
            """A Graph call through the token's expiry and budget, then the service itself."""
            token = query.get("access_token", "")
            if token not in state.tokens:
                return (*graph_error(190), {})
            admission = state.admit("graph", token)
            if admission.outcome == "expired":
                return (*session_expired(admission.expired_at, time.time()), {})
            parts = path[len(GRAPH_PREFIX):].split("/")
            user_id = query.get("user_id") or (parts[0] if len(parts) == 1 and parts[0].isdigit() else "")
            headers = usage_headers(admission, user_id)
            if admission.outcome == "throttled" and admission.budget is not None:
                return (*graph_error(admission.budget.code), headers)
            return (*graph(state, path, query), headers)

        def search_call(self, query: dict[str, str]) -> tuple[int, dict, dict[str, str]]:
            """A Custom Search call through the key's budget (once key and engine are right)."""
            if query.get("key") != state.key or query.get("cx") != state.cx:
                return (*custom_search(state, query), {})
            admission = state.admit("search", state.key)
            if admission.outcome != "throttled" or admission.budget is None:
                return (*custom_search(state, query), {})
            if admission.budget.daily:
                return (*search_error(403, SEARCH_PER_DAY, "dailyLimitExceeded", "usageLimits"), {})
            if not admission.budget.calls:  # never lifts: no time to give
                return (*search_error(429, SEARCH_PER_WINDOW), {})
            return (*search_error(429, SEARCH_PER_WINDOW), {"Retry-After": str(max(1, math.ceil(admission.wait)))})

        def brave_call(self, query: dict[str, str]) -> tuple[int, dict, dict[str, str]]:
            """A Brave web search: its key (the X-Subscription-Token header), its budget, then the search."""
            if not state.brave_key or self.headers.get("X-Subscription-Token") != state.brave_key:
                return (*brave_error(422, "SUBSCRIPTION_TOKEN_INVALID", "The provided subscription token is invalid.",
                                     {"component": "authentication"}), {})
            admission = state.admit("search", BRAVE_PREFIX + state.brave_key, monthly=True)
            headers = brave_limits(admission)
            if admission.outcome == "throttled" and admission.budget is not None:
                plan = "Free" if admission.budget.monthly else "Search"
                return (*brave_error(429, "RATE_LIMITED", "Request rate limit exceeded for plan.",
                                     {"plan": plan, "rate_limit": admission.budget.calls,
                                      "rate_current": admission.used, "component": "rate_limiter"}), headers)
            return (*brave_search(state, query), headers)

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request: Any, client_address: Any) -> None:
        """A client gone before its reply (a job killed, a request given up) is no error of
        the stand-in's: nothing is printed for it, on a standard error it may share with a job."""
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def watch_parent(parent: int | None) -> None:
    """Ends this process when its parent is gone: the config pipe reaches its end (the
    parent closed it, or ended, however it ended), or this process was handed to another
    parent."""
    def watch_pipe() -> None:
        try:
            while sys.stdin.buffer.read(1 << 16):
                pass
        except (OSError, ValueError):
            pass
        os._exit(0)

    def watch_pid() -> None:
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_pipe, name="standin-pipe", daemon=True).start()
    if parent is not None:
        threading.Thread(target=watch_pid, name="standin-parent", daemon=True).start()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--config-from-stdin", action="store_true",
                        help="read {tokens, key, cx, brave_key, limits, control} as one JSON line from standard input "
                             "(control: the secret every control request must carry), and end when standard "
                             "input ends (how trelvo starts it: no credential on the command line)")
    parser.add_argument("--parent", type=int, help="the process id whose end ends this process too")
    parser.add_argument("--tokens", help="comma-separated access tokens the Graph API accepts")
    parser.add_argument("--key", help="the Custom Search API key it accepts")
    parser.add_argument("--cx", help="the Custom Search engine id it accepts")
    parser.add_argument("--brave-key", default="", help="the Brave Search API key it accepts (none: every key is refused)")
    parser.add_argument("--limits", type=json.loads, default=None,
                        help='rate limits as JSON, e.g. \'{"graph": {"calls": 100, "window": 20.0}}\' (see Limits)')
    options = parser.parse_args(argv)
    if options.config_from_stdin:
        config = json.loads(sys.stdin.readline())
        tokens, key, cx, limits = config["tokens"], config["key"], config["cx"], config.get("limits")
        brave_key = config.get("brave_key") or ""
        control_secret = str(config.get("control") or "")
        watch_parent(options.parent)
    else:
        if options.tokens is None or options.key is None or options.cx is None:
            parser.error("--tokens, --key and --cx are needed (or --config-from-stdin)")
        tokens, key, cx, limits = options.tokens.split(","), options.key, options.cx, options.limits
        brave_key = options.brave_key
        control_secret = ""  # a command line is no place for a secret: no control requests then
    state = State(set(tokens), key, cx, Limits(limits), brave_key, control_secret)
    if options.config_from_stdin and config.get("extension"):
        state.load_extension(config["extension"])
    server = Server(("127.0.0.1", options.port), make_handler(state))
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        state.stopping.set()
        server.server_close()


if __name__ == "__main__":
    main()
