"""Asking one account, and listing the hashtag's media: each once, its failure its own."""

from __future__ import annotations

import dataclasses
import enum
import json
import threading
from collections.abc import Callable, Sequence

from trelvo import glimro, pace
from trelvo.collect.output import record_line
from trelvo.collect.report import FINAL, Reason
from trelvo.collect.services import USER_NAME
from trelvo.collect.session import Replies, Stop, Stopped

Say = Callable[[str], None]
EDGES = ("top_media", "recent_media")


# --- One account ------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True, slots=True)
class Asking:
    """What asking an account needs besides its name and token (sent to cluster workers)."""

    user_id: str
    media: int


@dataclasses.dataclass(frozen=True, slots=True)
class Outcome:
    """An account asked: collected (reason None) or missing, with the lines to write."""

    username: str
    reason: Reason | None
    lines: tuple[bytes, ...] = ()


class Asked(enum.Enum):
    TOKEN_REFUSED = "token refused"  # ask again with the next token
    STOPPED = "stopped"              # not asked: the job stopped


def ask_once(username: str, token: str, asking: Asking, replies: Replies, say: Say,
             mask: Callable[[str], str], stop: Stop) -> Outcome | Asked:
    """Business discovery of one account with one token. Never raises an `Exception`: what
    its reply makes fail is that account's "other failures". Once the job stops, nothing is
    asked, and a failure is the stop's (its waits were cut short), not the account's: both
    come back as `Asked.STOPPED`."""
    if stop:
        return Asked.STOPPED
    asked = _ask(username, token, asking, replies, say, mask)
    if stop and not (isinstance(asked, Outcome) and asked.reason is None):
        return Asked.STOPPED
    return asked


def _ask(username: str, token: str, asking: Asking, replies: Replies, say: Say,
         mask: Callable[[str], str]) -> Outcome | Asked:
    replies.clear()
    try:
        texts = glimro.business_discovery(username, asking.user_id, token, asking.media)
        if texts:
            records = [json.loads(text) for text in texts]
            if not all(isinstance(record, dict) for record in records):
                raise TypeError(f"business_discovery is not an object: {texts[0][:80]}")
            return Outcome(username, None, tuple(
                record_line({"type": "account", "username": username, "account": record}) for record in records))
    except Stopped:
        return Asked.STOPPED
    except ValueError as error:
        if not USER_NAME.match(username):  # Instagram's rule refuses it: no request was made
            say(f"trelvo: {error}")
            return Outcome(username, Reason.INVALID_NAME)
        say(mask(f"trelvo: {username}: {type(error).__name__}: {error}"))
        return Outcome(username, Reason.OTHER)
    except Exception as error:  # noqa: BLE001  (that account's failure, and only its)
        say(mask(f"trelvo: {username}: {type(error).__name__}: {error}"))
        return Outcome(username, Reason.OTHER)
    reason = replies.reason()
    if reason is Reason.TOKEN_REFUSED:
        return Asked.TOKEN_REFUSED
    if reason in FINAL:
        return Outcome(username, reason, (record_line({"type": "refused", "username": username,
                                                       "reason": reason.value}),))
    return Outcome(username, reason)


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


def list_hashtag(tag: str, edges: Sequence[str], token: str, asking: Asking, replies: Replies, say: Say,
                 mask: Callable[[str], str]) -> Listing:
    """The media on `edges` of the hashtag `tag`. An edge counts as listed only when its
    replies said so (an empty page of a failed request is not an empty edge)."""
    listing = Listing()
    try:
        replies.clear()
        found = glimro.hashtag_search(tag, asking.user_id, token)
        if not found and not replies.listed():
            listing.failed = list(edges)
            listing.token_refused = replies.reason() is Reason.TOKEN_REFUSED
            return listing
        for edge in edges:
            rows: list[tuple[str, str, str, str]] = []
            for hashtag_id, hashtag in found:
                replies.clear()
                listed = glimro.hashtag(hashtag_id, edge, asking.user_id, token)
                if not listed and not replies.listed():
                    if replies.reason() is Reason.TOKEN_REFUSED:  # the rest is for another token
                        listing.failed = [other for other in edges if other not in listing.counts]
                        listing.token_refused = True
                        return listing
                    break
                if not all(media.startswith("{") for _, _, media in listed):  # a media item is an object
                    say(mask(f"trelvo: #{tag}: {edge}: a media item that is not an object"))
                    break
                rows += [(hashtag, row_id, row_edge, media) for row_id, row_edge, media in listed]
            else:
                listing.rows += rows
                listing.counts[edge] = len(rows)
                continue
            listing.failed.append(edge)
    except Stopped:
        listing.failed = [edge for edge in edges if edge not in listing.counts]
    except Exception as error:  # noqa: BLE001
        say(mask(f"trelvo: #{tag}: {type(error).__name__}: {error}"))
        listing.failed = [edge for edge in edges if edge not in listing.counts]
    return listing
