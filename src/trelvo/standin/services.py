"""The three services the stand-in answers for: Graph, Custom Search and Brave, each through its credentials and limits.

Each call returns (status, body, headers) in the service's JSON shapes, its error bodies included.
"""

from __future__ import annotations

import base64
import binascii
import math
import re
import time
import urllib.parse
from collections.abc import Callable

from trelvo.standin.data import (
    USERNAME,
    Field,
    account,
    found_for,
    hashtag_id,
    media_count,
    media_item,
    parse_fields,
    profile_snippet,
    profile_title,
    render_fields,
    select,
    stable,
)
from trelvo.standin.errors import (
    SEARCH_PER_DAY,
    SEARCH_PER_WINDOW,
    bad_parameter,
    brave_error,
    graph_error,
    invalid_cursor,
    search_error,
    session_expired,
    syntax_error,
)
from trelvo.standin.limits import brave_limits, usage_headers
from trelvo.standin.state import BRAVE_PREFIX, State

GRAPH_PREFIX = "/v22.0/"
SEARCH_PATH = "/customsearch/v1"
BRAVE_PATH = "/res/v1/web/search"
GRAPH_BASE = "https://graph.standin.test"  # where `next` links point, but for the stand-in's own calls
MEDIA_LIMIT = 25  # Graph's page of media without a limit
MAX_MEDIA_LIMIT = 100
MAX_CURSOR = 512  # longer is no cursor the stand-in gave

Reply = tuple[int, dict, dict[str, str]]  # status, body, headers


def request_key(path: str, query: dict[str, str]) -> str:
    """What the log (and an extension) name a request by: the search, or the user name asked for."""
    if path in (SEARCH_PATH, BRAVE_PATH) or path.endswith("/ig_hashtag_search"):
        return query.get("q", "")
    match = re.match(r"^business_discovery\.username\(([^)]*)\)", query.get("fields", ""))
    if match:
        return match.group(1)
    return path


# --- Graph ----------------------------------------------------------------------------------

def graph_call(state: State, path: str, query: dict[str, str], base: str = GRAPH_BASE) -> Reply:
    """A Graph call through the token's expiry and budget, then the service itself (each
    page of media is a call like any other); `base`: the stand-in's own URL, for `next`."""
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
    return (*graph(path, query, base, state.cursor_generation()), headers)


def graph(path: str, query: dict[str, str], base: str = GRAPH_BASE, generation: int = 0) -> tuple[int, dict]:
    """Graph's answer to a call of a known token: business discovery, a hashtag's id, a hashtag's media."""
    parts = path[len(GRAPH_PREFIX):].split("/")
    if parts == ["ig_hashtag_search"]:
        if not query.get("user_id") or not query.get("q"):
            return graph_error(100)
        return 200, {"data": [{"id": hashtag_id(query["q"])}]}
    if len(parts) == 1 and parts[0].isdigit():
        return business_discovery({**query, "__user_id": parts[0]}, base, generation)
    if len(parts) == 2 and parts[0].isdigit() and parts[1] in ("top_media", "recent_media"):
        if not query.get("user_id"):
            return graph_error(100)
        fields = query.get("fields", "id").split(",")
        owner = f"tag{parts[0]}_{parts[1]}"
        items = [{f: v for f, v in media_item(owner, i).items() if f in fields} for i in range(25)]
        return 200, {"data": items, "paging": {"cursors": {"after": "after-25"},
                                               "next": f"https://graph.standin.test{path}?after=after-25"}}
    return graph_error(100, 33)


def business_discovery(query: dict[str, str], base: str = GRAPH_BASE, generation: int = 0) -> tuple[int, dict]:
    """A business account as its field expression asks: any user name of Instagram's form
    (but <topic>_personal), with `media_count(username)` media items, paged as the media
    edge's `after` and `limit` ask (see `media_page`). `generation`: the cursors' (see
    `State.expire_cursors`)."""
    expression = query.get("fields", "")
    match = re.match(r"^business_discovery\.username\(([^)]*)\)\{(.*)\}$", expression)
    if not match:
        return graph_error(100)
    username, inner = match.groups()
    if not USERNAME.match(username) or username.endswith("_personal"):
        return graph_error(110, 2207013)
    try:
        fields = parse_fields(inner)
    except ValueError as error:
        return syntax_error(str(error))
    data = account(username)
    result = select(data, fields)
    for field in fields:
        if field.modifiers and field.name != "media":
            return bad_parameter(f"Field {field.name} takes no modifiers")
        if field.name == "media":
            def next_url(after: str, limit: int, field: Field = field) -> str:
                # Graph's own `next` carries the access token too; this one does not, since
                # records keep the paging as it came.
                paged = Field("media", {"after": after, "limit": str(limit)}, field.sub)
                rest = render_fields([paged if other is field else other for other in fields])
                expression = urllib.parse.urlencode({"fields": f"business_discovery.username({username}){{{rest}}}"},
                                                    safe="(),")
                return f"{base}{GRAPH_PREFIX}{query.get('__user_id', '')}?{expression}"

            page = media_page(username, field, generation, next_url)
            if isinstance(page, tuple):
                return page
            result["media"] = page
    result["id"] = data["id"]
    return 200, {"business_discovery": result, "id": query.get("__user_id", "")}


def media_page(username: str, field: Field, generation: int,
               next_url: Callable[[str, int], str]) -> dict | tuple[int, dict]:
    """One page of the account's media, newest first, as `media.after(C).limit(K){...}` asks
    (without `after`, the first; without `limit`, 25): {"data": [...], "paging": {"cursors":
    {"before": B, "after": A}, "next": URL}}, `next` (the request of the page after, `next_url`)
    left out on the last page, whose cursors stay. A page past the end, or of an account
    without media, is {"data": []}. Or Graph's error for a limit above 100 or a cursor it
    does not know (one of an older generation)."""
    unknown = sorted(set(field.modifiers) - {"after", "limit"})
    if unknown:
        return bad_parameter(f"Field media takes no {unknown[0]}")
    limit_text = field.modifiers.get("limit", str(MEDIA_LIMIT))
    if not limit_text.isascii() or not limit_text.isdigit():
        return bad_parameter("Param limit must be a whole number")
    limit = int(limit_text) if len(limit_text) <= 4 else MAX_MEDIA_LIMIT + 1
    if limit > MAX_MEDIA_LIMIT:
        return bad_parameter(f"Param limit must be at most {MAX_MEDIA_LIMIT}")
    count = media_count(username)
    start = 0
    if "after" in field.modifiers:
        position = cursor_position(field.modifiers["after"], username, generation)
        if position is None or position >= count:
            return invalid_cursor()
        start = position + 1
    positions = range(start, min(start + limit, count))
    if not positions:
        return {"data": []}
    sub = field.sub or [Field("id", {}, None)]  # media without fields of its own: their ids, as Graph gives
    paging: dict = {"cursors": {"before": cursor(positions[0], username, generation),
                                "after": cursor(positions[-1], username, generation)}}
    if positions[-1] + 1 < count:
        paging["next"] = next_url(paging["cursors"]["after"], limit)
    return {"data": [select(media_item(username, i), sub) for i in positions], "paging": paging}


def cursor(position: int, username: str, generation: int) -> str:
    """The opaque cursor of the account's item at `position` (only [A-Za-z0-9_=-]): valid for
    that account, until the cursors' generation changes."""
    return base64.urlsafe_b64encode(f"{generation}:{stable(username):08x}:{position}".encode()).decode()


def cursor_position(text: str, username: str, generation: int) -> int | None:
    """The position a cursor names, or None for one of another generation or account, or
    not one at all."""
    if len(text) > MAX_CURSOR:
        return None
    try:
        fields = base64.urlsafe_b64decode(text.encode()).decode().split(":")
    except (binascii.Error, UnicodeDecodeError, ValueError):
        return None
    if len(fields) != 3 or fields[:2] != [str(generation), f"{stable(username):08x}"]:
        return None
    if not (fields[2].isascii() and fields[2].isdigit()):
        return None
    return int(fields[2])


# --- Custom Search --------------------------------------------------------------------------

def search_call(state: State, query: dict[str, str]) -> Reply:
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
    items = [{
        "kind": "customsearch#result",
        "title": profile_title(name),
        "link": f"https://www.instagram.com/{name}/",
        "displayLink": "www.instagram.com",
        "snippet": profile_snippet(name),
    } for name in found_for(q)[:num]]
    return 200, {
        "kind": "customsearch#search",
        "queries": {"request": [{"title": f"Google Custom Search - {q}", "searchTerms": q, "count": len(items),
                                 "startIndex": 1, "cx": query.get("cx")}]},
        "searchInformation": {"searchTime": 0.2, "totalResults": str(len(items))},
        "items": items,
    }


# --- Brave ----------------------------------------------------------------------------------

def brave_call(state: State, subscription_token: str | None, query: dict[str, str]) -> Reply:
    """A Brave web search: its key (the X-Subscription-Token header), its budget, then the search."""
    if not state.brave_key or subscription_token != state.brave_key:
        return (*brave_error(422, "SUBSCRIPTION_TOKEN_INVALID", "The provided subscription token is invalid.",
                             {"component": "authentication"}), {})
    admission = state.admit("search", BRAVE_PREFIX + state.brave_key, monthly=True)
    headers = brave_limits(admission)
    if admission.outcome == "throttled" and admission.budget is not None:
        plan = "Free" if admission.budget.monthly else "Search"
        return (*brave_error(429, "RATE_LIMITED", "Request rate limit exceeded for plan.",
                             {"plan": plan, "rate_limit": admission.budget.calls,
                              "rate_current": admission.used, "component": "rate_limiter"}), headers)
    return (*brave_search(query), headers)


def brave_search(query: dict[str, str]) -> tuple[int, dict]:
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
            "title": profile_title(name),
            "url": f"https://www.instagram.com/{name}/",
            "is_source_local": False, "is_source_both": False,
            "description": profile_snippet(name),
            "profile": {"name": "Instagram", "url": f"https://www.instagram.com/{name}/", "long_name": "instagram.com"},
            "language": "en", "family_friendly": True, "type": "search_result",
        } for name in names]}
    return 200, reply
