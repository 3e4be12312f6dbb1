"""trelvo used from typed code: checked with `mypy --strict` against the package's stubs."""

from __future__ import annotations

import json

import requests

from trelvo import glimro, rest, search


def accounts_of(usernames: list[str], token: str, user_id: str) -> list[dict[str, object]]:
    found: list[dict[str, object]] = []
    for name in usernames:
        for text in glimro.business_discovery(name, user_id, token, limit=3):
            found.append(json.loads(text))
    return found


def collect(user_id: str, tokens: list[str], key: str, cx: str) -> int:
    session: requests.Session = rest.create_session(total=2, backoff_factor=0)
    rest._session = session
    names = [json.loads(r)["link"] for r in glimro.profile_search("coffee", key, cx, 10)]
    names += [json.loads(r)["url"] for r in search.brave_search("coffee", key, count=20)]
    batches = [names[i:i + 5] for i in range(0, len(names), 5)]
    accounts: list[dict[str, object]] = rest.parallel_fetch(accounts_of, batches, user_id, tokens=tokens)
    media = 0
    for hashtag_id, _name in glimro.hashtag_search("coffee", user_id, tokens[0]):
        media += len(glimro.hashtag(hashtag_id, "top_media", user_id, tokens[0]))
    reply = rest.request_with_retry("get", "https://graph.facebook.com/v22.0/me", params={"access_token": tokens[0]})
    return len(accounts) + media + len(reply)


if __name__ == "__main__":
    print(collect("17841400000000001", ["EAAB..."], "AIza...", "engine"))
