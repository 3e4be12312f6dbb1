"""The stand-in's made-up data: accounts, media, hashtags and search results, the same for the same names.

An account's media, newest first, are `media_item(username, 0)`, `media_item(username, 1)`...,
`media_count(username)` of them: 25 for most names, and for the names that end in "_" and
three digits, by that number, so that acct_000 ... acct_099 hold every case of paging
(pages of 50, as the job asks them):

    acct_010    0 items   (business discovery's media is {"data": []})
    acct_011    1 item
    acct_012   49 items   (fewer than a page)
    acct_013   50 items   (exactly one page)
    acct_014   51 items   (one past a page)
    acct_015  100 items   (exactly two pages)
    acct_016  275 items   (five pages and a half)
    acct_017  600 items   (twelve pages, the most)

and every other name 25. The first items of an account are those it always had: only
their timestamps go down, strictly, from the newest (in the last days of 2026), a day or
so apart.
"""

from __future__ import annotations

import calendar
import re
import time
import zlib
from typing import NamedTuple

USERNAME = re.compile(r"^[A-Za-z0-9._]{1,30}$")  # Instagram's form of a user name
MEDIA_COUNTS = {10: 0, 11: 1, 12: 49, 13: 50, 14: 51, 15: 100, 16: 275, 17: 600}  # see above
MEDIA_COUNT = 25  # every other account's
NEWEST = calendar.timegm((2026, 12, 30, 10, 0, 0))  # no account's media is newer
DAY = 86_400


def stable(text: str) -> int:
    """The seed every made-up figure of `text` comes from: the same in every run."""
    return zlib.crc32(text.encode())


def media_count(username: str) -> int:
    """How many media items the account `username` has (see above)."""
    numbered = re.fullmatch(r".*_(\d{3})", username)
    return MEDIA_COUNTS.get(int(numbered.group(1)), MEDIA_COUNT) if numbered else MEDIA_COUNT


def media_time(owner: str, index: int) -> int:
    """When `owner`'s item `index` was posted: each item a day before the one after it, and
    up to a day more, so that the times go down strictly with the index."""
    newest = NEWEST - stable(owner) % (7 * DAY)
    return newest - index * DAY - stable(f"{owner}/{index}") // 3 % DAY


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
        "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S+0000", time.gmtime(media_time(owner, index))),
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
        "media_count": media_count(username),
        "name": username.replace("_", " ").title(),
        "profile_picture_url": f"https://scontent.standin.test/{seed}_profile.jpg",
        "username": username,
        "website": f"https://{username.replace('_', '-').replace('.', '-')}.standin.test/",
    }


def hashtag_id(name: str) -> str:
    return str(17843000000000000 + stable(name.lower()) % 1_000_000_000)


def found_for(q: str) -> list[str]:
    """The user names that a search for `q` ("instagram <topic>") finds, on either service:
    <topic>_0 ... <topic>_8, and <topic>_personal, which business discovery cannot see."""
    topic = re.sub(r"[^a-z0-9]+", "_", q.removeprefix("instagram ").lower()).strip("_") or "nothing"
    return [f"{topic}_{i}" for i in range(9)] + [f"{topic}_personal"]


def profile_title(name: str) -> str:
    """The title both search services give the profile page of `name`."""
    return f"{name.replace('_', ' ').title()} (@{name}) • Instagram photos and videos"


def profile_snippet(name: str) -> str:
    """The text both search services show under the profile page of `name`."""
    return f"{stable(name) % 90_000} Followers, {stable(name) % 900} Following - See photos from {name}."


class Field(NamedTuple):
    """One field of a field expression: its name, its modifiers in their order
    (`media.after(C).limit(K)`: {"after": "C", "limit": "K"}) and its own fields, if braced."""
    name: str
    modifiers: dict[str, str]
    sub: list[Field] | None


FIELD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
MODIFIER = re.compile(r"\.([a-z_]+)\(([A-Za-z0-9_=-]*)\)")  # a cursor is of these characters too
MAX_DEPTH = 8  # edges within edges; deeper is refused, never a deep recursion


def parse_fields(text: str) -> list[Field]:
    """Parses `a,b,edge.after(C).limit(N){c,d}` into its fields, or raises ValueError,
    saying where, for anything else (a modifier given twice included)."""
    fields, end = _fields(text, 0, 0)
    if end != len(text):
        raise ValueError(f"unexpected {text[end]!r} at character {end}")
    return fields


def _fields(text: str, i: int, depth: int) -> tuple[list[Field], int]:
    if depth > MAX_DEPTH:
        raise ValueError(f"fields nested too deeply at character {i}")
    fields: list[Field] = []
    while True:
        name = FIELD.match(text, i)
        if name is None:
            raise ValueError(f"a field name expected at character {i}")
        i = name.end()
        modifiers: dict[str, str] = {}
        while (modifier := MODIFIER.match(text, i)) is not None:
            if modifier.group(1) in modifiers:
                raise ValueError(f"{modifier.group(1)} given twice at character {i}")
            modifiers[modifier.group(1)] = modifier.group(2)
            i = modifier.end()
        sub = None
        if text.startswith("{", i):
            sub, i = _fields(text, i + 1, depth + 1)
            if not text.startswith("}", i):
                raise ValueError(f"'}}' expected at character {i}")
            i += 1
        fields.append(Field(name.group(), modifiers, sub))
        if not text.startswith(",", i):
            return fields, i
        i += 1


def render_fields(fields: list[Field]) -> str:
    """The field expression of `fields`: `parse_fields`'s inverse."""
    return ",".join(field.name + "".join(f".{name}({value})" for name, value in field.modifiers.items())
                    + ("" if field.sub is None else "{" + render_fields(field.sub) + "}") for field in fields)


def select(obj: dict, names: list) -> dict:
    """The fields of `obj` that a parsed field expression names, in its order."""
    return {name: obj[name] for name, _, _ in names if name in obj}
