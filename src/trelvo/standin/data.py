"""The stand-in's made-up data: accounts, media, hashtags and search results, the same for the same names."""

from __future__ import annotations

import re
import time
import zlib

USERNAME = re.compile(r"^[A-Za-z0-9._]{1,30}$")  # Instagram's form of a user name


def stable(text: str) -> int:
    """The seed every made-up figure of `text` comes from: the same in every run."""
    return zlib.crc32(text.encode())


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
    """The fields of `obj` that a parsed field expression names, in its order."""
    return {name: obj[name] for name, _, _ in names if name in obj}
