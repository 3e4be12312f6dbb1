"""Collect public Instagram data with trelvo, and write it as JSON Lines.

Finds Instagram profiles by name (Google Custom Search), collects the business-discovery
records of the accounts found with parallel_fetch (rotating several access tokens), looks
up a hashtag's id and lists its top and recent media.

Against the real services (credentials from the environment, or from the options):

    GOOGLE_API_KEY=... GOOGLE_CSE_ID=... INSTAGRAM_USER_ID=... INSTAGRAM_TOKENS=EAAB1,EAAB2 \\
        python examples/collect.py --names nasa,natgeo --hashtag space --out space.jsonl

Offline, against a local stand-in of both services on 127.0.0.1 (made-up data):

    python examples/collect.py --offline
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import re
import secrets
import sys
import time

from trelvo import glimro, rest

PROFILE_LINK = re.compile(r"^https://(?:www\.)?instagram\.com/([A-Za-z0-9._]{1,30})/?$")
OFFLINE_TOPICS = "coffee,tea,travel,food,art,design,music,books,cycling,gardens"


def parse_options(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Collect public Instagram data with trelvo.",
                                     epilog="Credentials given as options show in process lists: "
                                            "prefer the environment variables.")
    parser.add_argument("--offline", action="store_true", help="start a local stand-in of both services and use it")
    parser.add_argument("--names", help=f"comma-separated names to search for (offline default: {OFFLINE_TOPICS})")
    parser.add_argument("--hashtag", default="coffee", help="the hashtag whose media to list (default: coffee)")
    parser.add_argument("--results", type=int, default=10, help="search results per name, 1 to 10 (default: 10)")
    parser.add_argument("--media", type=int, default=4, help="media items per account (default: 4)")
    parser.add_argument("--batch-size", type=int, default=5, help="accounts per parallel batch (default: 5)")
    parser.add_argument("--workers", type=int, default=rest.MAX_WORKERS, help="parallel workers (default: 44)")
    parser.add_argument("--out", default="collect.jsonl", help="the JSON Lines file to write (default: collect.jsonl)")
    parser.add_argument("--key", default=os.environ.get("GOOGLE_API_KEY"), help="Custom Search API key [GOOGLE_API_KEY]")
    parser.add_argument("--cx", default=os.environ.get("GOOGLE_CSE_ID"), help="Custom Search engine id [GOOGLE_CSE_ID]")
    parser.add_argument("--user-id", default=os.environ.get("INSTAGRAM_USER_ID"),
                        help="your Instagram business account id [INSTAGRAM_USER_ID]")
    parser.add_argument("--token", action="append", dest="tokens",
                        help="an access token of that account; repeat for several [INSTAGRAM_TOKENS, comma-separated]")
    options = parser.parse_args(argv)
    if options.tokens is None and os.environ.get("INSTAGRAM_TOKENS"):
        options.tokens = [t for t in os.environ["INSTAGRAM_TOKENS"].split(",") if t]
    if options.offline:
        # The stand-in accepts the credentials given, and made-up ones for this run otherwise.
        options.key = options.key or secrets.token_urlsafe(24)
        options.cx = options.cx or "standin-engine"
        options.user_id = options.user_id or "17841400000000001"
        options.tokens = options.tokens or [f"EAAB{secrets.token_urlsafe(32)}" for _ in range(3)]
        options.names = options.names or OFFLINE_TOPICS
    missing = [name for name, value in (("--key", options.key), ("--cx", options.cx), ("--user-id", options.user_id),
                                        ("--token", options.tokens), ("--names", options.names)) if not value]
    if missing:
        parser.error("missing " + ", ".join(missing) + " (or use --offline)")
    if not 1 <= options.results <= 10:
        parser.error("--results must be 1 to 10")
    return options


def usernames_from(results: list[dict]) -> list[str]:
    names = []
    for result in results:
        match = PROFILE_LINK.match(result.get("link", ""))
        if match and match.group(1) not in names:
            names.append(match.group(1))
    return names


def discover(batch: list[str], token: str, user_id: str, media: int) -> list[dict]:
    """One parallel batch: the business-discovery records of a few accounts."""
    return [json.loads(text) for name in batch for text in glimro.business_discovery(name, user_id, token, media)]


def collect(options: argparse.Namespace, write) -> dict:
    counts = {"names": 0, "search_results": 0, "usernames": 0, "accounts": 0, "batches": 0, "media": {}}
    usernames: list[str] = []
    for name in [n.strip() for n in options.names.split(",") if n.strip()]:
        results = [json.loads(text) for text in glimro.profile_search(name, options.key, options.cx, options.results)]
        counts["names"] += 1
        counts["search_results"] += len(results)
        for result in results:
            write({"type": "search_result", "name": name, "result": result})
        usernames += [u for u in usernames_from(results) if u not in usernames]
    counts["usernames"] = len(usernames)

    batches = [usernames[i:i + options.batch_size] for i in range(0, len(usernames), options.batch_size)]
    counts["batches"] = len(batches)
    accounts = rest.parallel_fetch(discover, batches, options.user_id, options.media,
                                   tokens=options.tokens, max_workers=options.workers)
    for account in accounts:
        write({"type": "account", "account": account})
    counts["accounts"] = len(accounts)

    token = options.tokens[0]
    for hashtag_id, hashtag in glimro.hashtag_search(options.hashtag, options.user_id, token):
        for edge in ("top_media", "recent_media"):
            rows = glimro.hashtag(hashtag_id, edge, options.user_id, token)
            for row_id, row_edge, media in rows:
                write({"type": "hashtag_media", "hashtag": hashtag, "hashtag_id": row_id, "edge": row_edge,
                       "media": json.loads(media)})
            counts["media"][edge] = counts["media"].get(edge, 0) + len(rows)
    return counts


def main(argv: list[str] | None = None) -> int:
    options = parse_options(argv)
    started = time.monotonic()
    with contextlib.ExitStack() as stack:
        if options.offline:
            sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
            from standin import StandIn, redirect

            standin = stack.enter_context(StandIn(options.tokens, options.key, options.cx))
            redirect(rest.get_session(), standin.base_url)
        out = stack.enter_context(open(options.out, "w", encoding="utf-8"))
        records = 0

        def write(record: dict) -> None:
            nonlocal records
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
            records += 1

        counts = collect(options, write)
        seconds = time.monotonic() - started
        print(f"searched {counts['names']} names: {counts['search_results']} results, "
              f"{counts['usernames']} user names")
        print(f"business discovery: {counts['accounts']} of {counts['usernames']} accounts, "
              f"{counts['batches']} batches over {min(options.workers, max(counts['batches'], 1))} workers "
              f"and {len(options.tokens)} tokens")
        media = ", ".join(f"{n} {edge.replace('_media', '')}" for edge, n in counts["media"].items()) or "none"
        print(f"#{options.hashtag}: {media} media")
        print(f"wrote {records} records to {options.out} in {seconds:.2f} s")
        if options.offline:
            stats = standin.stats()
            print(f"stand-in: {stats['requests']} requests over {stats['connections']} connections")
    return 0


if __name__ == "__main__":
    sys.exit(main())
