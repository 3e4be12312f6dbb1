"""The collection job: the accounts to ask, asking each one, the hashtag's media, and the
single-machine run of the accounts' batches. `trelvo.cluster` runs the same batches on a
Dask cluster through the same step (`ask_once`).

Every account ends counted: the step guards each account, not the batch, so a reply that
makes it raise costs that account alone ("other failures"), and the rest of its batch is
still asked. What an account's reply was is read from the last reply its request got (a
response hook on the job's session), never from an earlier one.

The job's requests go through its own paced session, which glimro's queries reach through
`use_session` (a context variable, so that nothing else in the process is sent there); the
session's retries sleep where a stop ends them.
"""

from __future__ import annotations

import contextlib
import contextvars
import dataclasses
import enum
import itertools
import json
import math
import re
import threading
import time
import urllib.parse
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from trelvo import glimro, pace, rest, search
from trelvo.console import Console, printed_by_this_thread_to
from trelvo.output import Earlier, Output, digest, name_key, record_line, unique_names
from trelvo.report import FINAL, Reason, Report

USER_NAME = re.compile(r"^[A-Za-z0-9._]{1,30}$")
PROFILE_HOSTS = frozenset({"instagram.com", "www.instagram.com"})
# First path segments of instagram.com that are its own pages, never a user's profile.
NOT_PROFILES = frozenset({
    "p", "reel", "reels", "tv", "explore", "stories", "accounts", "direct", "about", "developer", "legal",
    "web", "api", "graphql", "oauth", "challenge", "emails", "session", "privacy", "terms", "help", "press",
    "static", "lite", "download", "directory", "topics", "ar", "threads", "shop", "your_activity",
})
EDGES = ("top_media", "recent_media")
STOP_GRACE = 1.0  # seconds a stopping run gives its requests in flight to hand in what they got

Say = Callable[[str], None]



def profile_name(link: Any) -> str | None:
    """The user name of an instagram.com profile link (https, a path of one segment that is
    a user name and not one of Instagram's own pages, whatever its query or fragment), or
    None for any other link."""
    if not isinstance(link, str):
        return None
    try:
        parts = urllib.parse.urlsplit(link)
        host, port = parts.hostname, parts.port  # a port that does not read raises: no profile either
    except ValueError:
        return None
    segments = parts.path.split("/")
    if parts.scheme != "https" or host not in PROFILE_HOSTS or port is not None or parts.username is not None:
        return None
    if not (2 <= len(segments) <= 3 and segments[0] == "" and (len(segments) == 2 or segments[2] == "")):
        return None  # "/name" or "/name/", nothing deeper
    name = segments[1]
    if not USER_NAME.match(name) or name.lower() in NOT_PROFILES or not name.strip("."):
        return None  # dots alone ("/../") are a path's dot segments, not a name
    return name


# --- The search services ------------------------------------------------------------------

GOOGLE, BRAVE = "google", "brave"
SERVICES = (GOOGLE, BRAVE)
SERVICE_NAMES = {GOOGLE: "Google Custom Search", BRAVE: "Brave Search"}
KEY_OPTIONS = {GOOGLE: "--key / GOOGLE_API_KEY", BRAVE: "--brave-key / BRAVE_SEARCH_API_KEY"}
LINK_FIELDS = {GOOGLE: "link", BRAVE: "url"}  # where a result of each service gives its page
LEFT = "the names are not searched; --search brave or --accounts FILE continue the job"
DAY_LEFT = ("the names left are not searched; a run after midnight Pacific time, when the quota starts again, "
            "searches them, as --search brave does now")
# Custom Search's own words for an API that it no longer serves to the project (a 403 says
# nothing more for a quota or a key: those stay what they are).
CLOSED = re.compile(r"no longer (?:available|supported|offered|served)|discontinued|(?:has been|was|is) "
                    r"(?:shut|turned) down|not available (?:for|to) (?:this|your|the) project|"
                    r"does not have (?:the )?access to (?:the )?Custom Search", re.IGNORECASE)
# Custom Search's words for its daily quota ("limit 'Queries per day'"), whatever the status.
PER_DAY = re.compile(r"\bper day\b", re.IGNORECASE)
# A Brave key refused once may be one the service does not know yet: asked again once, after this pause.
KEY_RECHECK_PAUSE = 0.5


def brave_search(name: Any, key: str, count: int = 10) -> list[str]:
    """Brave's web search for "instagram NAME" (trelvo.search), looked up at each call."""
    return search.brave_search(name, key, count)


# --- Stopping ------------------------------------------------------------------------------

class Stopped(Exception):  # noqa: N818  (a state, not an error)
    """Raised inside a request when its job stops: the account is left for a later run."""


class Stop:
    """Whether the job stops, and why (the first reason counts): a signal, an output that
    cannot be written, a cluster that gave up. Setting it ends every wait of the job."""

    def __init__(self, report: Report | None = None) -> None:
        self.report = report if report is not None else Report("")
        self.event = threading.Event()
        self._on_stop: list[Callable[[], None]] = []

    def __bool__(self) -> bool:
        return self.event.is_set()

    def wait(self, seconds: float) -> bool:
        return self.event.wait(seconds)

    def on_stop(self, callback: Callable[[], None]) -> None:
        """Calls `callback` when the job stops (at once, when it stopped already)."""
        self._on_stop.append(callback)
        if self.event.is_set():
            with contextlib.suppress(Exception):
                callback()

    def set(self, why: str, signum: int | None = None) -> None:
        self.report.stop(why, signum)
        self.event.set()
        for callback in self._on_stop:
            with contextlib.suppress(Exception):
                callback()


def stoppable_retries(session: Any, stop: Stop) -> None:
    """Makes the backoff sleeps of the session's retries (urllib3 sleeps them, outside the
    pacer's reach) end when the job stops: the request then raises `Stopped`."""
    for adapter in {id(a): a for a in session.adapters.values()}.values():
        retries = adapter.max_retries
        retries.__class__ = type("StoppableRetry", (type(retries),), {"stop": stop, "sleep": _stoppable_sleep})


def _stoppable_sleep(self: Any, response: Any = None) -> None:
    seconds = 0.0
    if response is not None and self.respect_retry_after_header:
        seconds = self.get_retry_after(response) or 0.0
    if not seconds:
        seconds = self.get_backoff_time()
    if self.stop or (seconds > 0 and self.stop.wait(seconds)):
        raise Stopped


# --- The job's session -----------------------------------------------------------------------

_session: contextvars.ContextVar[Any] = contextvars.ContextVar("trelvo.job.session", default=None)


def _request_with_retry(method: str, url: str, session: Any = None, **kwargs: Any) -> Any:
    """glimro's `request_with_retry`: the session of the job this flow runs, else rest's own."""
    return _inner(method, url, session if session is not None else _session.get(), **kwargs)


_inner: Callable[..., Any] = rest.request_with_retry
_routing = threading.Lock()
_flows = 0  # flows of jobs running in this process: glimro is routed while there is one


_routed: dict[Any, Any] = {}  # module -> the request_with_retry it had before the job's router


@contextlib.contextmanager
def use_session(session: Any) -> Iterator[None]:
    """The queries of glimro and trelvo.search in this thread (and greenlet) go through
    `session` meanwhile; the process-wide shared session stays what it was, for everyone
    else. Their `request_with_retry` is routed only while some job's flow runs, then put back."""
    global _inner, _flows
    with _routing:
        if _flows == 0:
            modules: list[Any] = [glimro, search]
            for module in modules:
                if module.request_with_retry is not _request_with_retry:
                    _routed[module] = module.request_with_retry
                    module.request_with_retry = _request_with_retry
            _inner = _routed.get(glimro, _inner)
        _flows += 1
    token = _session.set(session)
    try:
        yield
    finally:
        _session.reset(token)
        with _routing:
            _flows -= 1
            if _flows == 0:
                for module, original in _routed.items():
                    if module.request_with_retry is _request_with_retry:
                        module.request_with_retry = original
                _routed.clear()


class Replies(threading.local):
    """The last reply that each thread's request got through the job's session: what a
    failed query's reason is read from. A response hook keeps it, and every request sent
    clears it first (`sending`): the pacer sends a throttled request again, and when that
    one gets no reply at all (the connection failed), the query has none, never the
    throttling reply before it. `clear` comes before each query as well."""

    response: Any = None

    def hook(self, response: Any, *args: Any, **kwargs: Any) -> None:
        self.response = response

    def clear(self) -> None:
        self.response = None

    def sending(self, send: Callable[..., Any]) -> Callable[..., Any]:
        """`send` (a session's) clearing the reply kept before each request it sends."""
        def send_cleared(request: Any, **kwargs: Any) -> Any:
            self.response = None
            return send(request, **kwargs)
        return send_cleared

    def _body(self) -> Any:
        try:
            return self.response.json()
        except Exception:  # noqa: BLE001  (not JSON, nested too deep, cut short: no body to read)
            return None

    def listed(self) -> bool:
        """Whether the last reply was a success with a JSON object that holds no error: so an
        empty listing is a true one, not a failure."""
        response = self.response
        if response is None or type(response.status_code) is not int or response.status_code >= 400:
            return False
        body = self._body()
        return isinstance(body, dict) and "error" not in body

    def status(self) -> int:
        """The last reply's status (0 when there was none, or it is not an int)."""
        return self._error()[0]

    def _error(self) -> tuple[int, dict[str, Any]]:
        """The last reply's status and its body's error object ({} when it has none)."""
        response = self.response
        status = response.status_code if response is not None and type(response.status_code) is int else 0
        body = self._body() if response is not None else None
        error = body.get("error") if isinstance(body, dict) else None
        return status, error if isinstance(error, dict) else {}

    def search_ended(self, service: str) -> str | None:
        """The line that ends this run's searches, when the last reply says that the service
        refused the key, or (Custom Search) that it is no longer available to the project or
        that its daily quota is used up; None for any other failure (that name's alone)."""
        status, error = self._error()
        refused = (f"trelvo: {SERVICE_NAMES[service]} refused the key ({KEY_OPTIONS[service]}): "
                   "the names are not searched")
        if service == BRAVE:
            return refused if status in (401, 403, 422) and error.get("code") == "SUBSCRIPTION_TOKEN_INVALID" else None
        # Lists of entries; anything else there (a number, say) holds none to read.
        entries: list[list[Any]] = [error[f] if isinstance(error.get(f), list) else [] for f in ("errors", "details")]
        errors, details = entries
        given = [error.get("message"), *(e.get("message") for e in errors if isinstance(e, dict))]
        messages: list[str] = [message for message in given if isinstance(message, str)]
        reasons = {d.get("reason") for d in (*details, *errors) if isinstance(d, dict)}
        if status == 410 or (status == 403 and any(CLOSED.search(message) for message in messages)):
            return (f"trelvo: Google Custom Search answers that it is no longer available to this project "
                    f"(HTTP {status}): {LEFT}")
        if status in (403, 429) and ("dailyLimitExceeded" in reasons or any(PER_DAY.search(m) for m in messages)):
            return f"trelvo: Google Custom Search's daily quota is used up (HTTP {status}): {DAY_LEFT}"
        if status == 400 and ("API_KEY_INVALID" in reasons or any(m.startswith("API key not valid") for m in messages)):
            return refused
        return None

    def reason(self) -> Reason:
        """Why the query whose reply this was found nothing."""
        response = self.response
        if response is None:
            return Reason.OTHER
        if pace.is_throttling(response):  # False for any reply of a shape it does not know
            return Reason.THROTTLED
        body = self._body()
        error = body.get("error") if isinstance(body, dict) else None
        code = error.get("code") if isinstance(error, dict) else None
        subcode = error.get("error_subcode") if isinstance(error, dict) else None
        if code == 190:
            return Reason.TOKEN_REFUSED
        if code == 110 or (code == 100 and subcode == 2207013):  # "Invalid user id", "Cannot find User"
            return Reason.NOT_BUSINESS
        return Reason.OTHER


def paced_session(max_wait: float, stop: Stop, base_url: str = "") -> tuple[Any, Replies]:
    """A session for one job: paced, retrying where a stop ends the sleeps, sent to the
    stand-in at `base_url` when one is given, and telling the job of every reply."""
    replies = Replies()
    session: Any = rest.create_session()
    session.send = replies.sending(session.send)  # under the pacer: each request it sends, resent ones too
    session = pace.install(session, max_wait=max_wait)
    stoppable_retries(session, stop)
    if base_url:
        from trelvo.standin import redirect

        redirect(session, base_url)
    session.hooks["response"].append(replies.hook)
    stop.on_stop(lambda: pace.wake(session))
    return session, replies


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


# --- The job ------------------------------------------------------------------------------------

BATCH_ON_ONE_MACHINE = 5
BATCHES_ON_A_CLUSTER = (5, 100)  # the smallest and the largest batch a run on a cluster chooses


def batch_size(accounts: int, threads: int | None) -> int:
    """The batch size a run chooses when none is given: 5 on one machine (`threads` None); on
    a cluster of `threads` threads, about four batches for each thread, from 5 to 100. A task
    costs the scheduler and the client about a millisecond, as much as asking an account
    costs a worker: batches of 5 keep the client as busy as all the workers together, so
    that a cluster collects no faster than one process. Four batches a thread keep the
    threads busy to the end, and bound what a worker that dies leaves to be asked again."""
    if threads is None:
        return BATCH_ON_ONE_MACHINE
    low, high = BATCHES_ON_A_CLUSTER
    return min(high, max(low, math.ceil(accounts / (4 * max(1, threads)))))


def even_batches(names: list[str], size: int, tokens: int) -> list[list[str]]:
    """`names` in batches of at most `size`, as many as a multiple of `tokens` and their sizes
    within one of each other, so that with batch i going to token i mod `tokens` each token
    asks the same number of accounts, within one. Batches of exactly `size` can leave a
    token with a batch more than another (2,000 accounts in batches of 12 over 8 tokens:
    252 for seven of them, 240 for the last), and under a budget of 50 calls a window those
    two accounts past 250 cost the whole job a window more."""
    if not names:
        return []
    count = math.ceil(len(names) / size)
    count = min(len(names), math.ceil(count / max(1, tokens)) * max(1, tokens))
    small, larger = divmod(len(names), count)
    batches, start = [], 0
    for index in range(count):
        end = start + small + (index < larger)
        batches.append(names[start:end])
        start = end
    return batches


@dataclasses.dataclass(frozen=True)
class Plan:
    """What one run of the job does (the command's options, checked)."""

    out: str
    tokens: tuple[str, ...] = dataclasses.field(repr=False)  # credentials never in a repr (a traceback's locals)
    user_id: str
    names: tuple[str, ...] = ()        # to search for
    accounts: tuple[str, ...] = ()     # user names, when no search is made
    key: str | None = dataclasses.field(default=None, repr=False)
    cx: str | None = dataclasses.field(default=None, repr=False)
    search: str | None = None          # the search service: GOOGLE or BRAVE (None: no search)
    brave_key: str | None = dataclasses.field(default=None, repr=False)
    hashtag: str | None = None
    max_wait: float = 3600.0
    results: int = 10
    media: int = 4
    batch_size: int | None = None      # None: chosen by the run (`batch_size`)
    workers: int = rest.MAX_WORKERS

    @property
    def asking(self) -> Asking:
        return Asking(self.user_id, self.media)

    def secrets(self) -> list[str]:
        return [*self.tokens, self.key or "", self.cx or "", self.brave_key or ""]


class Job:
    """One run of the job: what it asks, what it writes, what it counts."""

    def __init__(self, plan: Plan, output: Output, report: Report, stop: Stop, console: Console,
                 session: Any, replies: Replies) -> None:
        self.plan, self.output, self.report, self.stop = plan, output, report, stop
        self.console, self.say = console, console.message
        self.session, self.replies = session, replies
        self.earlier: Earlier = output.earlier
        self.rotation = Rotation(plan.tokens)
        self.mask = masker(plan.secrets())
        self.progress: Callable[[], None] = lambda: None
        self.searched: dict[str, list[str]] = {}  # names this run searched, with the user names found
        self.search_ended: str | None = None  # why this run searches no more (the line that said so)
        self.key_rechecked = False  # a refused Brave key was asked again once
        # What the job's thread has told the report (see settle), under the report's lock.
        self.planned = False   # the accounts to ask, counted
        self.listed = False    # the hashtag, done with
        self.settled = False   # the report is settle()'s caller's now: the job's thread tells it nothing more

    @contextlib.contextmanager
    def flow(self) -> Iterator[None]:
        """What each thread of the job runs in: glimro's queries through the job's session,
        and what the library prints to the job's failure lines."""
        with use_session(self.session), printed_by_this_thread_to(self.console.failure):
            yield

    # Writing and counting.
    def commit(self, outcome: Outcome) -> bool:
        """Writes an account's lines and counts it, as one: False (and counted nowhere, so
        left for a later run) when the output is closed."""
        def count() -> None:
            self.report.count(outcome.username, outcome.reason)

        with self.report.lock:
            if not self.output.write(outcome.lines, then=count):
                self.output_failed()
                return False
        self.progress()
        return True

    def write(self, records: list[dict[str, Any]]) -> bool:
        if self.output.write(record_line(record) for record in records):
            return True
        self.output_failed()
        return False

    def output_failed(self) -> None:
        if self.output.failure is not None and not self.stop:
            self.say(f"trelvo: cannot write to {self.plan.out}: {self.output.failure}: the job stops here; "
                     "what is in the file is whole")
            self.stop.set(f"{self.plan.out} could not be written")

    # The accounts to ask.
    def found(self, name: str) -> list[str] | None:
        """The user names that the search of `name` found, by an earlier run or this one;
        None while it is not searched."""
        usernames = self.earlier.searches.get(name)
        return usernames if usernames is not None else self.searched.get(name)

    def usernames(self) -> list[str]:
        """The accounts to ask, each once whatever its case (as first spelt): those given, or
        those that the searches of the names found (each name searched once, until the job stops)."""
        for name in self.plan.names:
            if self.stop:
                break
            if self.found(name) is None:
                self.search(name)
        return self.accounts_found()

    def accounts_found(self) -> list[str]:
        if not self.plan.names:
            return unique_names(self.plan.accounts)
        return unique_names(username for name in self.plan.names for username in self.found(name) or ())

    def _count_pending(self, names: list[str]) -> list[str]:
        """Counts the accounts this run sets out to ask, and the names the job stopped before
        searching (the accounts an earlier run found are still counted, as not asked); under
        the report's lock."""
        told = {*self.report.unsearched, *self.report.not_searched}
        self.report.not_searched += [name for name in self.plan.names if self.found(name) is None and name not in told]
        pending = [name for name in names if name_key(name) not in self.earlier.done]
        self.report.skipped = len(names) - len(pending)
        self.report.total = len(pending)
        self.planned = True
        return pending

    def search(self, name: str) -> list[str] | None:
        """Searches `name` with the plan's service and writes what it found; None when the
        search failed (a later run asks again), the service refused the key or has closed
        (the names left are not searched: one line says so), or the job stopped."""
        service = self.plan.search or GOOGLE
        if self.search_ended is not None:
            self.not_searched(name)
            return None
        self.replies.clear()
        held: list[str] = []  # what the library prints meanwhile: told unless the reply says more
        own: str | None = None  # trelvo's line for a reply of the wrong shape, likewise
        try:
            with printed_by_this_thread_to(held.append):
                texts = (brave_search(name, self.plan.brave_key or "", self.plan.results) if service == BRAVE
                         else glimro.profile_search(name, self.plan.key or "", self.plan.cx or "", self.plan.results))
            results = [json.loads(text) for text in texts]
            if not all(isinstance(result, dict) for result in results):
                raise TypeError(f"a search result that is not an object: {next(t for t in texts if t[:1] != '{')[:80]}")
        except Stopped:
            self.tell(held)
            return None  # counted with the names the job stopped before searching
        except Exception as error:  # noqa: BLE001  (a reply of the wrong shape: the search failed)
            own = self.mask(f"trelvo: search for {name}: {type(error).__name__}: {error}")
            results = None
        failed = results is None or (not results and not self.replies.listed())
        ended = self.replies.search_ended(service) if failed and results is not None else None
        if ended is not None and service == BRAVE and self.replies.status() == 422 and not self.key_rechecked:
            # A key refused on a first call is sometimes accepted a moment later: one more try.
            self.key_rechecked = True
            if self.stop.wait(KEY_RECHECK_PAUSE):
                return None  # counted with the names the job stopped before searching
            return self.search(name)
        if ended is not None:
            self.end_search(ended)  # instead of the library's line: the one line that says why
        else:
            self.tell(held)
            if own is not None:
                self.say(own)
        if failed:
            self.not_searched(name)
            return None
        assert results is not None
        written = self.earlier.results.get(name, set())
        records = [{"type": "search_result", "name": name, "result": r} for r in results if digest(r) not in written]
        found = [username for r in results if (username := profile_name(r.get(LINK_FIELDS[service])))]
        usernames = unique_names(found)
        with self.report.lock:  # written and known as searched at once: settle() tells what the file holds
            if self.settled or not self.write([*records, {"type": "search", "name": name, "usernames": usernames}]):
                return None
            self.searched[name] = usernames
        return usernames

    def tell(self, lines: list[str]) -> None:
        """Lines the library printed during a query, told as it tells its failures."""
        for line in lines:
            self.console.failure(line)

    def end_search(self, line: str) -> None:
        """No more searches this run (the service refused the key, or has closed): one line says why."""
        if self.search_ended is None:
            self.search_ended = line
            self.say(self.mask(line))

    def not_searched(self, name: str) -> None:
        """`name` left for a later run: counted with the names whose search failed."""
        with self.report.lock:
            if not self.stop and not self.settled:
                self.report.unsearched.append(name)

    def pending(self, threads: int | None = None) -> list[list[str]]:
        """The batches of accounts this run asks: those no earlier run collected or had refused,
        in batches of the plan's size, or of `batch_size`'s for a cluster of `threads`."""
        names = self.usernames()
        with self.report.lock:
            if self.settled:
                return []
            pending = self._count_pending(names)
        size = self.plan.batch_size or batch_size(len(pending), threads)
        return even_batches(pending, size, len(self.plan.tokens))

    # One batch, on this machine.
    def ask(self, username: str, token: str) -> Outcome | None:
        """An account asked with `token`, or the next accepted one while tokens are refused;
        None when the job stopped first."""
        while (usable := self.rotation.usable(token)) is not None:
            token = usable
            asked = ask_once(username, token, self.plan.asking, self.replies, self.say, self.mask, self.stop)
            if isinstance(asked, Outcome):
                return asked
            if asked is Asked.STOPPED:
                return None
            if self.rotation.refuse(token):
                self.say(self.rotation.refused_message(token))
        return Outcome(username, Reason.TOKEN_REFUSED)

    def run_batch(self, batch: list[str], token: str) -> None:
        for username in batch:
            if self.stop:
                return
            outcome = self.ask(username, token)
            if outcome is None or not self.commit(outcome):
                return

    # The hashtag.
    def edges_to_list(self) -> list[str]:
        """The hashtag's edges that no earlier run listed."""
        if not self.plan.hashtag:
            return []
        listed = self.earlier.edges.get(self.plan.hashtag, set())
        return [edge for edge in EDGES if edge not in listed]

    def hashtag(self, lister: Callable[[str, Sequence[str], str], Listing] | None = None) -> None:
        """Lists the edges to list, then writes their media and tells the report, as one."""
        tag, edges = self.plan.hashtag or "", self.edges_to_list()
        stopped = bool(self.stop)
        token = self.rotation.usable(self.plan.tokens[0]) if edges and not stopped else None
        asked = token is not None
        listing = Listing(failed=edges)  # not listed: the job stopped, or every token is refused
        if lister is None:
            def lister(tag: str, edges: Sequence[str], token: str) -> Listing:
                return list_hashtag(tag, edges, token, self.plan.asking, self.replies, self.say, self.mask)
        while token is not None:  # a refused token leaves the rotation, and the next one lists the edges
            listing = lister(tag, edges, token)
            if not listing.token_refused or self.stop:
                break
            if self.rotation.refuse(token):
                self.say(self.rotation.refused_message(token))
            token = self.rotation.usable(token)
        records: list[dict[str, Any]] = []
        for hashtag, hashtag_id, edge, text in listing.rows:
            media = json.loads(text)
            if digest(media) not in self.earlier.media.get((hashtag, edge), ()):
                records.append({"type": "hashtag_media", "hashtag": hashtag, "hashtag_id": hashtag_id,
                                "edge": edge, "media": media})
        if listing.counts:
            records.append({"type": "hashtag", "hashtag": tag, "media": listing.counts})
        with self.report.lock:
            if self.settled:
                return
            self.listed = True
            if not edges:
                return
            self.report.hashtag = tag
            if stopped or (asked and not self.write(records)):
                self.report.edges_not_listed = edges
            elif self.stop:  # a stopping job's failures are the stop's (its waits were cut short)
                self.report.media, self.report.edges_not_listed = listing.counts, listing.failed
            else:
                self.report.media, self.report.edges_missing = listing.counts, listing.failed

    def settle(self) -> None:
        """After the job's thread was waited for (no longer than STOP_GRACE once the job
        stopped: a request that never returns can hold it): tells the report what that
        thread did not come to, from what the file holds (the names not searched and the
        accounts their searches found, the hashtag's edges), and keeps the thread from
        telling it anything later."""
        with self.report.lock:
            if self.settled:
                return
            self.settled = True
            if not self.planned:
                self._count_pending(self.accounts_found())
            edges = self.edges_to_list()
            if not self.listed and edges:
                self.report.hashtag, self.report.edges_not_listed = self.plan.hashtag, edges

    def waiting(self) -> str:
        """The tokens that wait for a rate limit now, and for how long."""
        waits = sorted((f["waiting"], name) for name, f in pace.figures(self.session).items() if f["waiting"] >= 1)
        return ", ".join(f"{name} {seconds:.0f} s" for seconds, name in waits)


class ThreadRun:
    """The accounts' batches on threads of this process, batch i with token i mod n, as
    `rest.parallel_fetch` hands them out. The threads are daemons: a stopping run waits for
    them no longer than STOP_GRACE, and a request that never returns ends with the process."""

    def __init__(self, job: Job) -> None:
        self.job = job

    def accounts(self, batches: list[list[str]]) -> None:
        job, tokens = self.job, self.job.plan.tokens
        turns = itertools.count()

        def work() -> None:
            with job.flow():
                while not job.stop and (index := next(turns)) < len(batches):
                    job.run_batch(batches[index], tokens[index % len(tokens)])

        threads = [threading.Thread(target=work, name=f"trelvo-batch-{n}", daemon=True)
                   for n in range(min(job.plan.workers, len(batches)))]
        for thread in threads:
            thread.start()
        wait_for(threads, job.stop)

    def hashtag(self) -> None:
        with self.job.flow():
            self.job.hashtag()

    def usernames(self) -> list[list[str]]:
        with self.job.flow():
            return self.job.pending()

    def waiting(self) -> str:
        return self.job.waiting()


def wait_for(threads: Sequence[threading.Thread], stop: Stop) -> None:
    """Waits for `threads` to end; once the job stops, for STOP_GRACE more at most in all."""
    for thread in threads:
        while thread.is_alive() and not stop:
            thread.join(0.1)
    deadline = time.monotonic() + STOP_GRACE
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
