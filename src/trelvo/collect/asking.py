"""Asking one account, and listing the hashtag's media: each once, through an `Asker`, its
failure its own and told in one short line (``trelvo: acct_7: the Graph API failed (HTTP 500)``)."""

from __future__ import annotations

import dataclasses
import datetime
import enum
import itertools
import json
import threading
from collections.abc import Callable, Sequence
from typing import Any

from trelvo import glimro, media, pace
from trelvo.collect.output import Paging, media_paging, moment, record_line
from trelvo.collect.report import FINAL, Reason, shown
from trelvo.collect.services import USER_NAME
from trelvo.collect.session import Replies, Stop, Stopped

Say = Callable[[str], None]
EDGES = ("top_media", "recent_media")
GRAPH = "the Graph API"  # how a short line names the service that answers for accounts and hashtags
PAGE_SIZE = media.PAGE_SIZE  # media items a page asks when every item is asked
MOST_A_PAGE = 100            # the most a page of media may ask


# --- One account ------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True, slots=True)
class Asking:
    """What asking an account needs besides its name and token (sent to cluster workers)."""

    user_id: str
    media: int | None               # items per account at most, newest first (None: every item)
    since: str | None = None        # an ISO date: no item older than it is kept

    @property
    def first_limit(self) -> int:
        """The items asked with the account (its first page)."""
        return PAGE_SIZE if self.media is None else min(self.media, MOST_A_PAGE)

    def limit(self, paging: Paging) -> int:
        """The items a further page asks."""
        return PAGE_SIZE if self.media is None else max(1, min(self.media - paging.count, MOST_A_PAGE))

    def goes_on(self, paging: Paging | None) -> bool:
        """Whether the account's media are asked further."""
        return paging is not None and paging.cursor is not None and (self.media is None or paging.count < self.media)


@dataclasses.dataclass(frozen=True, slots=True)
class Outcome:
    """An account asked: collected (reason None) or missing, with the lines to write, and
    where its media go on (None: no further page)."""

    username: str
    reason: Reason | None
    lines: tuple[bytes, ...] = ()
    paging: Paging | None = None


class Asked(enum.Enum):
    TOKEN_REFUSED = "token refused"  # ask again with the next token
    STOPPED = "stopped"              # not asked: the job stopped


@dataclasses.dataclass(frozen=True, slots=True)
class Asker:
    """What asking an account or listing the hashtag needs besides the name and the token:
    what to ask, where its replies are read, where its lines go (masked first), and the
    job's stop. The job makes one; a cluster worker makes one per task."""

    asking: Asking
    replies: Replies
    say: Say
    mask: Callable[[str], str]
    stop: Stop

    def tell(self, subject: str, why: str) -> None:
        """A failure's short line: ``trelvo: SUBJECT: WHY``, masked."""
        self.say(self.mask(f"trelvo: {subject}: {why}"))  # the subject as `shown` gives it


def ask_once(username: str, token: str, asker: Asker) -> Outcome | Asked:
    """Business discovery of one account with one token. Never raises an `Exception`: what
    its reply makes fail is that account's, told in one short line. Once the job stops,
    nothing is asked, and a failure is the stop's (its waits were cut short), not the
    account's: both come back as `Asked.STOPPED`, and nothing is told."""
    if asker.stop:
        return Asked.STOPPED
    asked = _discover(username, token, asker)
    replied = asked is None  # no records, no exception: the reply says why
    if asked is None:
        asked = _refusal(username, asker.replies)
    if asker.stop and not (isinstance(asked, Outcome) and asked.reason is None):
        return Asked.STOPPED
    if replied and isinstance(asked, Outcome) and asked.reason is not None:
        asker.tell(shown(username), _why(asked.reason, asker.replies))
    return asked


def _discover(username: str, token: str, asker: Asker) -> Outcome | Asked | None:
    """The account's records, or its failure when the request raised (told here); None when
    the query found nothing (its reply says why)."""
    asker.replies.clear()
    try:
        texts = glimro.business_discovery(username, asker.asking.user_id, token, asker.asking.first_limit)
        if not texts:
            return None
        records = [json.loads(text) for text in texts]
        if not all(isinstance(record, dict) for record in records):
            raise TypeError(f"business_discovery is not an object: {texts[0][:80]}")
        paging = first_page(records[0], asker.asking)
        return Outcome(username, None, tuple(
            record_line({"type": "account", "username": username, "account": record}) for record in records), paging)
    except Stopped:
        return Asked.STOPPED
    except ValueError as error:
        if not USER_NAME.match(username):  # Instagram's rule refuses it: no request was made
            asker.tell(shown(username), Reason.INVALID_NAME)
            return Outcome(username, Reason.INVALID_NAME)
        asker.tell(shown(username), f"{type(error).__name__}: {error}")
        return Outcome(username, Reason.OTHER)
    except Exception as error:  # noqa: BLE001  (that account's failure, and only its)
        asker.tell(shown(username), f"{type(error).__name__}: {error}")
        return Outcome(username, Reason.OTHER)


def first_page(account: dict[str, Any], asking: Asking) -> Paging:
    """The account's first page of media cut to the items kept (none older than `since`),
    and where its media go on: from its cursor, while the page says there is a next one."""
    media = account.get("media")
    if isinstance(media, dict) and isinstance(media.get("data"), list):
        kept = list(itertools.takewhile(lambda item: not older(item, asking.since), media["data"]))
        if len(kept) < len(media["data"]):
            media["data"] = kept
            if isinstance(media.get("paging"), dict):
                media["paging"].pop("next", None)  # over: a later run reads it so too
    return media_paging(account) or Paging(None)


def older(item: Any, since: str | None) -> bool:
    """Whether a media item is older than the date `since` (UTC); an item without a time
    readable as Graph gives it (2026-05-01T12:00:00+0000) is not."""
    if since is None or not isinstance(item, dict) or not isinstance(item.get("timestamp"), str):
        return False
    try:
        when = datetime.datetime.strptime(item["timestamp"], "%Y-%m-%dT%H:%M:%S%z")
    except ValueError:
        return False
    return when < datetime.datetime.fromisoformat(since).replace(tzinfo=datetime.UTC)


# --- An account's further pages of media --------------------------------------------------------

def ask_pages(username: str, token: str, paging: Paging, asker: Asker, write: Callable[[list[bytes], int], bool],
              next_token: Callable[[str], str | None]) -> Reason | Asked | None:
    """The account's further pages of media from `paging`'s cursor, each written (`write`,
    its items and its media_page record in one) as it comes; `paging` follows what is
    written. None once its media are over (or the plan's items reached); the failure's
    reason (told in one short line) when a page failed; `Asked.STOPPED` when the job stopped
    or a write failed. A refused token goes on with `next_token`'s, or ends it as
    `Asked.TOKEN_REFUSED` when there is none."""
    while asker.asking.goes_on(paging):
        if asker.stop:
            return Asked.STOPPED
        asked = _page(username, token, paging, asker)
        if asked is Asked.TOKEN_REFUSED:
            following = next_token(token)
            if following is None:
                return Asked.TOKEN_REFUSED
            token = following
            continue
        if not isinstance(asked, tuple):
            return asked
        lines, paging.cursor, paging.count, written = asked
        if not write(lines, written):
            return Asked.STOPPED
    return None


def _page(username: str, token: str, paging: Paging, asker: Asker
          ) -> tuple[list[bytes], str | None, int, int] | Reason | Asked:
    """One page from `paging`'s cursor: its lines and what `paging` becomes once they are
    written. A cursor the service no longer takes (an error 400 on it) starts the account's
    media again from their first page, where the items written are known by their id."""
    after = paging.cursor
    try:
        asker.replies.clear()
        got = media.media_page(username, asker.asking.user_id, token, after=after, limit=asker.asking.limit(paging))
        if (got is None and after is not None and asker.replies.status() == 400
                and asker.replies.reason() is Reason.OTHER):
            after = None
            asker.replies.clear()
            got = media.media_page(username, asker.asking.user_id, token, after=None,
                                   limit=asker.asking.limit(paging))
        if got is None:
            reason = asker.replies.reason()
            if reason is Reason.TOKEN_REFUSED:
                return Asked.TOKEN_REFUSED
            if asker.stop:
                return Asked.STOPPED
            asker.tell(f"{username}: media", _why(reason, asker.replies))
            return Reason.OTHER if reason in FINAL else reason
        texts, following = got
        if following == after:
            following = None  # a page that points at itself: no further one, never a loop
        items = [json.loads(text) for text in texts]
        if not all(isinstance(item, dict) for item in items):
            raise TypeError(f"a media item that is not an object: {next(t for t in texts if t[:1] != '{')[:80]}")
    except Stopped:
        return Asked.STOPPED
    except Exception as error:  # noqa: BLE001  (that account's failure, and only its)
        asker.say(asker.mask(f"trelvo: {username}: media: {type(error).__name__}: {error}"))
        return Reason.OTHER
    lines, count, written = [], paging.count, 0
    for item in items:
        if asker.asking.media is not None and count >= asker.asking.media:
            following = None
            break
        if older(item, asker.asking.since):
            following = None
            break
        if isinstance(item.get("id"), str):
            if item["id"] in paging.ids:
                continue
            paging.ids.add(item["id"])
        lines.append(record_line({"type": "media", "username": username, "media": item}))
        count, written = count + 1, written + 1
    if asker.asking.media is not None and count >= asker.asking.media:
        following = None
    lines.append(record_line({"type": "media_page", "username": username, "after": after, "next": following,
                              "items": written}))
    return lines, following, count, written


def _refusal(username: str, replies: Replies) -> Outcome | Asked:
    """What the last reply makes of an account the query found nothing of."""
    reason = replies.reason()
    if reason is Reason.TOKEN_REFUSED:
        return Asked.TOKEN_REFUSED
    if reason in FINAL:
        return Outcome(username, reason, (record_line({"type": "refused", "username": username,
                                                       "reason": reason.value}),))
    return Outcome(username, reason)


def _why(reason: Reason, replies: Replies) -> str:
    """An account's failure as its short line gives it."""
    if reason is Reason.THROTTLED:
        return f"{reason.value} (HTTP {replies.status()})"
    if reason is Reason.OTHER:
        return replies.failed(GRAPH)
    return reason.value


# --- Tokens -------------------------------------------------------------------------------------

class Rotation:
    """The tokens still accepted; a refused one is taken out at once, for every batch."""

    def __init__(self, tokens: Sequence[str]) -> None:
        self.tokens = list(tokens)
        self._live = list(tokens)
        self._lock = threading.Lock()
        self._turn = 0

    def usable(self, token: str) -> str | None:
        """`token` while it is accepted, else the next accepted one, or None."""
        with self._lock:
            if token in self._live:
                return token
            if not self._live:
                return None
            self._turn += 1
            return self._live[self._turn % len(self._live)]

    def refuse(self, token: str) -> bool:
        """Takes `token` out; whether it was still in."""
        with self._lock:
            if token not in self._live:
                return False
            self._live.remove(token)
            return True

    def name(self, token: str) -> str:
        """How lines name a token: its place in the list given, and its hidden form."""
        place = self.tokens.index(token) + 1 if token in self.tokens else 0
        return f"token {place} of {len(self.tokens)} ({pace.hidden(token)})"

    def refused_message(self, token: str) -> str:
        return f"trelvo: {self.name(token)} refused as invalid or expired (code 190): taken out of the rotation"


def masker(secrets: Sequence[str]) -> Callable[[str], str]:
    """What masks `secrets` (and every credential query parameter) in a text, as trelvo masks
    what it prints and logs (`trelvo.pace.masked`)."""
    known = [secret for secret in secrets if secret]
    return lambda text: pace.masked(text, known)


# --- The hashtag --------------------------------------------------------------------------------

@dataclasses.dataclass
class Listing:
    """A hashtag's edges listed: their media rows, the counts, and the edges that failed."""

    rows: list[tuple[str, str, str, str]] = dataclasses.field(default_factory=list)  # (hashtag, id, edge, media text)
    counts: dict[str, int] = dataclasses.field(default_factory=dict)
    failed: list[str] = dataclasses.field(default_factory=list)
    token_refused: bool = False  # the token was refused (code 190) before every edge was listed
    at: dict[str, str] = dataclasses.field(default_factory=dict)  # edge -> when it was listed ("collected_at")


def list_hashtag(tag: str, edges: Sequence[str], token: str, asker: Asker) -> Listing:
    """The media on `edges` of the hashtag `tag`. An edge counts as listed only when its
    replies said so (an empty page of a failed request is not an empty edge); each failure
    is told in one short line, unless the job stopped (its waits were cut short)."""
    listing, replies = Listing(), asker.replies
    try:
        replies.clear()
        found = glimro.hashtag_search(tag, asker.asking.user_id, token)
        if not found and not replies.listed():
            listing.failed = list(edges)
            listing.token_refused = replies.reason() is Reason.TOKEN_REFUSED
            if not listing.token_refused and not asker.stop:
                asker.tell(f"#{shown(tag)}", replies.failed(GRAPH))
            return listing
        for edge in edges:
            rows = _edge_rows(tag, edge, found, token, asker)
            if rows is None:
                if replies.reason() is Reason.TOKEN_REFUSED:  # the rest is for another token
                    listing.failed = [other for other in edges if other not in listing.counts]
                    listing.token_refused = True
                    return listing
                listing.failed.append(edge)
                continue
            listing.rows += rows
            listing.counts[edge] = len(rows)
            listing.at[edge] = moment()  # where the replies came (a cluster's worker)
    except Stopped:
        listing.failed = [edge for edge in edges if edge not in listing.counts]
    except Exception as error:  # noqa: BLE001
        asker.tell(f"#{shown(tag)}", f"{type(error).__name__}: {error}")
        listing.failed = [edge for edge in edges if edge not in listing.counts]
    return listing


def _edge_rows(tag: str, edge: str, found: Sequence[Sequence[str]], token: str,
               asker: Asker) -> list[tuple[str, str, str, str]] | None:
    """The media rows of `edge` for each hashtag id found; None when one failed (told, but
    for a refused token, which the caller reads from the last reply)."""
    replies, rows = asker.replies, []
    for hashtag_id, hashtag in found:
        replies.clear()
        listed = glimro.hashtag(hashtag_id, edge, asker.asking.user_id, token)
        if not listed and not replies.listed():
            if replies.reason() is not Reason.TOKEN_REFUSED and not asker.stop:
                asker.tell(f"#{shown(tag)}: {edge}", replies.failed(GRAPH))
            return None
        if not all(media.startswith("{") for _, _, media in listed):  # a media item is an object
            asker.tell(f"#{shown(tag)}: {edge}", "a media item that is not an object")
            return None
        rows += [(hashtag, row_id, row_edge, media) for row_id, row_edge, media in listed]
    return rows
