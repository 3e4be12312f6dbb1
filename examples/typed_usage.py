"""trelvo used from typed code: checked with `mypy --strict` against the package's stubs."""

from __future__ import annotations

import json
import os

import requests

from trelvo import glimro, rest, search
from trelvo.collect.output import unique_names
from trelvo.collect.services import profile_name


def accounts_of(usernames: list[str], token: str, user_id: str) -> list[dict[str, object]]:
    found: list[dict[str, object]] = []
    for name in usernames:
        for text in glimro.business_discovery(name, user_id, token, limit=3):
            found.append(json.loads(text))
    return found


def found_names(links: list[str]) -> list[str]:
    """The user names of the instagram.com profile links among `links`, each once whatever
    its case, in order: as the job reads search results."""
    return unique_names(name for link in links if (name := profile_name(link)) is not None)


def collect(user_id: str, tokens: list[str], key: str, cx: str, brave_key: str) -> int:
    session: requests.Session = rest.create_session(total=2, backoff_factor=0)
    rest._session = session
    links = [json.loads(r)["link"] for r in glimro.profile_search("coffee", key, cx, 10)]
    links += [json.loads(r)["url"] for r in search.brave_search("coffee", brave_key, count=20)]
    names = found_names(links)
    batches = [names[i:i + 5] for i in range(0, len(names), 5)]
    accounts: list[dict[str, object]] = rest.parallel_fetch(accounts_of, batches, user_id, tokens=tokens)
    media = 0
    for hashtag_id, _name in glimro.hashtag_search("coffee", user_id, tokens[0]):
        media += len(glimro.hashtag(hashtag_id, "top_media", user_id, tokens[0]))
    reply = rest.request_with_retry("get", "https://graph.facebook.com/v22.0/me", params={"access_token": tokens[0]})
    return len(accounts) + media + len(reply)


if __name__ == "__main__":
    print(collect("17841400000000001", ["EAAB..."], "AIza...", "engine", os.environ.get("BRAVE_SEARCH_API_KEY", "")))
