"""Stopping a job, and the job's own paced session that glimro's, media's and search's queries reach
(through a context variable), with what the last reply of each thread said."""

from __future__ import annotations

import contextlib
import contextvars
import threading
from collections.abc import Callable, Iterator
from typing import Any

from trelvo import glimro, media, pace, rest, search
from trelvo.collect.patched import SharedPatch
from trelvo.collect.report import Reason
from trelvo.collect.services import (
    BRAVE,
    CLOSED,
    DAY_LEFT,
    KEY_OPTIONS,
    LEFT,
    PER_DAY,
    SERVICE_NAMES,
)

# --- Stopping ------------------------------------------------------------------------------

class Stopped(Exception):  # noqa: N818  (a state, not an error)
    """Raised inside a request when its job stops: the account is left for a later run."""


class Stop:
    """Whether the job stops, and why: a signal, an output that cannot be written, a cluster
    that gave up. The first reason and the first signal count; setting it ends every wait of
    the job."""

    def __init__(self) -> None:
        self.why: str | None = None
        self.signum: int | None = None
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
        """Stops the job for `why`, by the signal `signum` when one stops it (a signal counts
        even when the job stopped already for another reason)."""
        if self.why is None:
            self.why = why
        if signum is not None and self.signum is None:
            self.signum = signum
        self.event.set()
        for callback in self._on_stop:
            with contextlib.suppress(Exception):
                callback()


def stoppable_retries(session: Any, stop: Stop, replies: Replies | None = None) -> None:
    """Makes the backoff sleeps of the session's retries (urllib3 sleeps them, outside the
    pacer's reach) end when the job stops: the request then raises `Stopped`. With
    `replies`, each reply that urllib3 retries on is noted there (`Replies.retried`): when
    the retries run out, no reply reaches the session's hooks."""
    for adapter in {id(a): a for a in session.adapters.values()}.values():
        retries = adapter.max_retries
        base = type(retries)
        retries.__class__ = type("StoppableRetry", (base,), {
            "stop": stop, "replies": replies, "sleep": _stoppable_sleep, "increment": _noting(base.increment)})


def _noting(increment: Callable[..., Any]) -> Callable[..., Any]:
    """`increment` (a Retry's) noting the status of the reply it retries on."""
    def noted(self: Any, method: Any = None, url: Any = None, response: Any = None, error: Any = None,
              _pool: Any = None, _stacktrace: Any = None) -> Any:
        if self.replies is not None and response is not None and type(response.status) is int:
            self.replies.retried = response.status
        return increment(self, method, url, response=response, error=error, _pool=_pool, _stacktrace=_stacktrace)
    return noted


def _stoppable_sleep(self: Any, response: Any = None) -> None:
    seconds = 0.0
    if response is not None and self.respect_retry_after_header:
        seconds = self.get_retry_after(response) or 0.0
    if not seconds:
        seconds = self.get_backoff_time()
    if self.stop or (seconds > 0 and self.stop.wait(seconds)):
        raise Stopped


# --- The job's session -----------------------------------------------------------------------

_session: contextvars.ContextVar[Any] = contextvars.ContextVar("trelvo.collect.job.session", default=None)


def _request_with_retry(method: str, url: str, session: Any = None, **kwargs: Any) -> Any:
    """glimro's (media's, search's) `request_with_retry`: the session of the job this flow runs, else rest's own."""
    inner = _ROUTED[0].replaced if _ROUTED[0].replaced is not None else rest.request_with_retry
    return inner(method, url, session if session is not None else _session.get(), **kwargs)


# glimro's, media's and search's `request_with_retry`, routed while some job's flow runs.
_ROUTED = tuple(SharedPatch(module, "request_with_retry", lambda current: _request_with_retry,
                            needed=lambda current: current is not _request_with_retry)
                for module in (glimro, media, search))


@contextlib.contextmanager
def use_session(session: Any) -> Iterator[None]:
    """The queries of glimro, trelvo.media and trelvo.search in this thread (and greenlet) go through
    `session` meanwhile; the process-wide shared session stays what it was, for everyone
    else. Invariant: their `request_with_retry` is routed while some job's flow runs, and
    put back after the last (`SharedPatch`)."""
    with _ROUTED[0].used(), _ROUTED[1].used(), _ROUTED[2].used():
        token = _session.set(session)
        try:
            yield
        finally:
            _session.reset(token)


class Replies(threading.local):
    """The last reply that each thread's request got through the job's session: what a
    failed query's reason is read from. A response hook keeps it, and every request sent
    clears it first (`sending`): the pacer sends a throttled request again, and when that
    one gets no reply at all (the connection failed), the query has none, never the
    throttling reply before it. `clear` comes before each query as well."""

    response: Any = None
    retried = 0  # the status of the last reply that urllib3 retried on since then (0: none)

    def hook(self, response: Any, *args: Any, **kwargs: Any) -> None:
        self.response = response

    def clear(self) -> None:
        self.response, self.retried = None, 0

    def sending(self, send: Callable[..., Any]) -> Callable[..., Any]:
        """`send` (a session's) clearing the reply kept before each request it sends."""
        def send_cleared(request: Any, **kwargs: Any) -> Any:
            self.response, self.retried = None, 0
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

    def failed(self, service: str) -> str:
        """How a short line tells that `service` failed, from the last reply: its status
        whenever there was one (the last one retried on, when the retries ran out)."""
        response = self.response
        if response is None:
            return f"{service} failed (HTTP {self.retried})" if self.retried else f"{service} gave no reply"
        status, error = self._error()
        if status >= 400 or error or not status:
            return f"{service} failed (HTTP {status})" if status else f"{service} failed"
        return f"{service} gave a reply of the wrong shape (HTTP {status})"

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
    stoppable_retries(session, stop, replies)
    if base_url:
        from trelvo.standin import redirect

        redirect(session, base_url)
    session.hooks["response"].append(replies.hook)
    stop.on_stop(lambda: pace.wake(session))
    return session, replies
