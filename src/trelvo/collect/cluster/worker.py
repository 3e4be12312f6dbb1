"""What runs on a worker: the tasks (a batch of accounts, the hashtag), each run's own paced
session, and the figures and control calls that the client makes on every worker."""

from __future__ import annotations

import contextlib
import os
import sys
import threading
import time
from collections.abc import Iterator
from typing import Any

from trelvo import pace
from trelvo.collect.asking import (
    Asked,
    Asker,
    Listing,
    Outcome,
    ask_once,
    list_hashtag,
    masker,
)
from trelvo.collect.cluster.tasks import BatchResult, HashtagResult, RunSettings, Secret
from trelvo.collect.console import LineRouter
from trelvo.collect.session import Stop, paced_session, use_session

# --- On the workers ------------------------------------------------------------------------

class WorkerRun:
    """One job run in one worker process: its session, its replies, whether it stopped, and
    its tasks running here."""

    def __init__(self, settings: RunSettings) -> None:
        self.stop = Stop()
        self.session, self.replies = paced_session(settings.max_wait, self.stop, settings.base_url)
        self.labels: dict[str, str] = {}  # this process's hidden form -> the client's, for figures
        self.running: dict[Any, Any] = {}  # the run's tasks running here: key -> the Dask worker, or None
        self.idle_since: float | None = time.monotonic()  # since when none runs here
        self.let_go = False  # no longer among this worker's runs: its session closes with its last task


_worker_lock = threading.Lock()
_runs: dict[str, WorkerRun] = {}
_stopped_runs: dict[str, None] = {}  # the last runs stopped here (a late task of one asks nothing)
KEPT_STOPPED = 1024
_ended: dict[str, dict[str, Any]] = {}  # the figures of the last runs that ended, by run
KEPT_ENDED = 16
WATCH_EVERY = 0.5   # seconds between a worker's looks at the tasks of its runs
IDLE_END = 600.0    # seconds a run with no task here keeps its session (its client may be gone)
_watcher: threading.Thread | None = None
_router: LineRouter | None = None
_replaced: Any = None  # what the router stands in for
_routing = 0  # the tasks that route what they print through it


def _current_task() -> tuple[Any, Any]:
    """The key of the task this thread runs and its Dask worker (a key of its own and None
    for a call outside a worker)."""
    try:
        from distributed import get_worker

        worker = get_worker()
        return worker.get_current_task(), worker
    except (ImportError, ValueError):
        return object(), None


@contextlib.contextmanager
def _task_run(settings: RunSettings) -> Iterator[WorkerRun | None]:
    """This worker's state of the job run, for the task that runs now (counted among the
    run's tasks running here meanwhile): made at the run's first task (outside the lock,
    since making a session runs Python code; the first made is kept); None once it stopped."""
    key, worker = _current_task()

    def entered(state: WorkerRun | None) -> WorkerRun | None:  # under the lock
        if state is not None:
            state.running[key] = worker
            state.idle_since = None
        return state

    with _worker_lock:
        stopped = settings.run in _stopped_runs
        state = None if stopped else entered(_runs.get(settings.run))
    if state is None and not stopped:
        made = WorkerRun(settings)
        with _worker_lock:
            if settings.run not in _stopped_runs:
                state = entered(_runs.setdefault(settings.run, made))
                _watch_runs()
        if state is not made:
            made.session.close()
    try:
        yield state
    finally:
        if state is not None:
            with _worker_lock:
                state.running.pop(key, None)
                if not state.running:
                    state.idle_since = time.monotonic()
                last = state.let_go and not state.running
            if last:
                state.session.close()


def _watch_runs() -> None:
    """Under the lock: the watch of this worker's runs goes on while there is one."""
    global _watcher
    if _watcher is None:
        _watcher = threading.Thread(target=_watch, name="trelvo-runs", daemon=True)
        _watcher.start()


def _wanted(worker: Any, key: Any) -> bool:
    """Whether the scheduler still wants the task `key` running on `worker`: Dask marks a
    running task "cancelled" once its client let go of it (that client died, say)."""
    if worker is None:
        return True
    task = worker.state.tasks.get(key)
    return task is not None and task.state not in ("cancelled", "released", "forgotten")


def _watch() -> None:
    """Every WATCH_EVERY: a run whose tasks running here are all cancelled (their client is
    gone, killed while they waited for a rate limit, say) is let go here, its waits ended, so
    that they give back their worker threads and ask nothing more with their token; so is a
    run with no task here for IDLE_END (its client gone between tasks). A later task of a
    run let go makes its state anew."""
    global _watcher
    while True:
        time.sleep(WATCH_EVERY)
        now = time.monotonic()
        with _worker_lock:
            if not _runs:
                _watcher = None
                return
            gone = [(run, state) for run, state in _runs.items()
                    if (state.running and not any(_wanted(worker, key) for key, worker in state.running.items()))
                    or (state.idle_since is not None and now - state.idle_since > IDLE_END)]
            for run, _ in gone:
                del _runs[run]
        for run, state in gone:
            _let_go(run, state, "its client let go of its tasks")


def _let_go(run: str, state: WorkerRun, why: str) -> None:
    """A run taken out of this worker's runs: its waits end, its figures are kept a while, and
    its session closes once none of its tasks runs here."""
    state.stop.set(why)
    figures = _figures(state)
    with _worker_lock:
        _ended[run] = _added(_ended.pop(run, {}), figures)
        while len(_ended) > KEPT_ENDED:
            del _ended[next(iter(_ended))]
        state.let_go = True
        idle = not state.running
    if idle:
        state.session.close()


@contextlib.contextmanager
def _printed_into(messages: list[str]) -> Iterator[None]:
    """What this task's thread prints (the library's failure lines) comes back to the client
    instead of going to the worker's standard output, which a local cluster shares with the
    command; other threads of the worker print as before. The router stands in for
    sys.stdout while some task routes through it: the last to end puts back what it replaced
    (unless something else was put there since), so that the worker's other tasks find their
    standard output as it was (its encoding, fileno, buffer)."""
    global _router, _routing, _replaced
    with _worker_lock:
        if _router is None or sys.stdout is not _router:
            _router, _replaced = LineRouter(passthrough=sys.stdout), sys.stdout
            sys.stdout = _router
        router = _router
        _routing += 1
    try:
        with router.route(messages.append):
            yield
    finally:
        with _worker_lock:
            _routing -= 1
            if _routing == 0 and _router is not None:
                if sys.stdout is _router:
                    sys.stdout = _replaced
                _router = _replaced = None


def discover_batch(batch: list[str], token: Secret, settings: RunSettings) -> BatchResult:
    """A task: the business-discovery records of `batch` with one token. Never raises (what
    Dask logs of a failed task includes its arguments); a failure comes back in `error`."""
    outcomes: list[Outcome] = []
    said: list[str] = []
    printed: list[str] = []
    unasked: list[str] = []
    refused = False
    figures = None
    mask = masker([token.value])
    try:
        with _task_run(settings) as state:
            if state is None:
                return BatchResult((), tuple(batch), False, (), (), os.getpid(), None)
            with use_session(state.session), _printed_into(printed):
                for index, username in enumerate(batch):
                    asked = ask_once(username, token.value,
                                     Asker(settings.asking, state.replies, said.append, mask, state.stop))
                    if not isinstance(asked, Outcome):  # the token refused, or the run stopped
                        refused = asked is Asked.TOKEN_REFUSED
                        unasked = batch[index:]
                        break
                    outcomes.append(asked)
            hidden = pace.hidden(token.value)
            state.labels[hidden] = token.label
            found = pace.figures(state.session).get(hidden)
            figures = dict(found) if found is not None else None
    except Exception as error:  # noqa: BLE001  (reported to the client, masked)
        done = {outcome.username for outcome in outcomes}
        return BatchResult(tuple(outcomes), tuple(name for name in batch if name not in done), False,
                           tuple(said), tuple(printed), os.getpid(), None, mask(f"{type(error).__name__}: {error}"))
    return BatchResult(tuple(outcomes), tuple(unasked), refused, tuple(said), tuple(printed), os.getpid(), figures)


def hashtag_task(tag: str, edges: list[str], token: Secret, settings: RunSettings) -> HashtagResult:
    """A task: the hashtag's media on `edges` (`trelvo.collect.asking.list_hashtag`)."""
    said: list[str] = []
    printed: list[str] = []
    mask = masker([token.value])
    try:
        with _task_run(settings) as state:
            if state is None:
                return HashtagResult(Listing(failed=list(edges)), (), (), os.getpid())
            with use_session(state.session), _printed_into(printed):
                asker = Asker(settings.asking, state.replies, said.append, mask, state.stop)
                listing = list_hashtag(tag, edges, token.value, asker)
    except Exception as error:  # noqa: BLE001
        return HashtagResult(Listing(failed=list(edges)), tuple(said), tuple(printed), os.getpid(),
                             mask(f"{type(error).__name__}: {error}"))
    return HashtagResult(listing, tuple(said), tuple(printed), os.getpid())


def ready() -> bool:
    """Run on a worker before it gets a task: that it can import what the tasks need."""
    return True


def _figures(state: WorkerRun) -> dict[str, Any]:
    return {state.labels.get(hidden, hidden): figure for hidden, figure in pace.figures(state.session).items()}


def worker_figures(run: str | None = None) -> dict[str, Any]:
    """This worker process's pacing figures (`trelvo.pace.figures`) for a job run (running,
    or among the last that ended here), or for all of them, keyed by each token's hidden form
    as its client named it. For ``client.run(worker_figures)``."""
    with _worker_lock:
        states = {name: state for name, state in _runs.items() if run is None or name == run}
        ended = {name: figures for name, figures in _ended.items() if run is None or name == run}
    figures: dict[str, Any] = {}
    for name in [*ended, *(name for name in states if name not in ended)]:
        state = states.get(name)
        figures.update(_added(ended.get(name, {}), _figures(state) if state is not None else {}))
    return figures


def _added(earlier: dict[str, Any], later: dict[str, Any]) -> dict[str, Any]:
    """The figures of one run on this worker, from two of its sessions one after the other
    (a run let go while idle, then given a task again): counts added, the rest the later's."""
    added = dict(earlier)
    for hidden, figure in later.items():
        before = added.get(hidden)
        added[hidden] = figure if before is None else {
            **figure, **{count: before[count] + figure[count] for count in ("calls", "throttled", "waited")}}
    return added


def stop_run(run: str) -> None:
    """Run on every worker when a job stops: that run's tasks ask no further account and its
    waits end. Other runs on the worker go on."""
    with _worker_lock:
        _stopped_runs[run] = None
        while len(_stopped_runs) > KEPT_STOPPED:
            del _stopped_runs[next(iter(_stopped_runs))]
        state = _runs.pop(run, None)
    if state is not None:
        _let_go(run, state, "stopped")


def end_run(run: str) -> None:
    """Run on every worker when a job ends: its session is let go (its figures kept a while)."""
    with _worker_lock:
        state = _runs.pop(run, None)
    if state is not None:
        _let_go(run, state, "ended")
