"""The collection job on a Dask cluster (``pip install "trelvo[dask]"``).

The client (the ``trelvo collect --scheduler`` process) keeps what it keeps on one machine:
the searches, the output file, resuming, the report. The accounts' batches are Dask tasks
that run the job's own step (`trelvo.job.ask_once`). Each token belongs to one worker
process at a time, so that process's paced session (``trelvo.pace``) sees every call made
with it and the services' per-token budgets hold across the cluster; a batch runs on the
worker that owns its token. When a worker leaves, its tokens move to another worker and
the batches not yet collected from it run again there. Results (`BatchResult`: each
account's record lines as the worker wrote them) come back to the client as tasks complete
and are written there, each account once.

Each job run has its own session on each worker (`run` in the settings), so stopping one
run (Ctrl-C) ends only its own waits; the process-wide shared session of trelvo.rest is
never touched on a worker.

Tokens travel only inside the tasks' arguments, wrapped in `Secret`, whose repr and str are
the token's hidden form as the client names it: task keys are made up, and what Dask logs
or shows of a task (its repr) never holds a token.
"""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import math
import os
import secrets
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from trelvo import pace
from trelvo.console import LineRouter
from trelvo.job import (
    Asked,
    Asking,
    Job,
    Listing,
    Outcome,
    Stop,
    ask_once,
    masker,
    list_hashtag,
    paced_session,
    use_session,
)
from trelvo.output import name_key
from trelvo.report import Reason, UsageError

RESUBMITS = 5        # a batch lost with this many workers is given up (left for a later run)
NO_WORKER_WAIT = 120.0  # seconds the job waits for a worker when the cluster has none
CONNECT_WAIT = 30.0  # seconds a scheduler has to answer
POLL = 0.25          # seconds between looks at the cluster while no task completes
DRAIN_WAIT = 0.75    # seconds a stopping job waits for its running tasks to hand in what they did
CONTROL_WAIT = 5.0   # seconds a call to every worker (ready, stop_run, end_run) may take


class Secret:
    """A credential inside a task: its repr and str show only its hidden form, as the client
    that made it names the credential (each process keys hidden forms its own way)."""

    __slots__ = ("label", "value")

    def __init__(self, value: str, label: str | None = None) -> None:
        self.value = value
        self.label = label if label is not None else pace.hidden(value)

    def __repr__(self) -> str:
        return f"Secret({self.label})"

    __str__ = __repr__

    def __reduce__(self) -> tuple[Any, ...]:
        return (Secret, (self.value, self.label))


@dataclasses.dataclass(frozen=True)
class RunSettings:
    """What a worker needs of the job run its tasks belong to."""

    run: str
    max_wait: float
    base_url: str
    asking: Asking


@dataclasses.dataclass(frozen=True, slots=True)
class BatchResult:
    """What a batch task hands back: the accounts asked, those left (the token was refused,
    the job stopped, the task failed), trelvo's lines and the library's failure lines of the
    task (the client writes them where its own go), and the token's pacing figures on that
    worker."""

    outcomes: tuple[Outcome, ...]
    unasked: tuple[str, ...]
    token_refused: bool
    said: tuple[str, ...]
    printed: tuple[str, ...]
    pid: int
    figures: dict[str, Any] | None
    error: str | None = None


@dataclasses.dataclass(frozen=True, slots=True)
class HashtagResult:
    listing: Listing
    said: tuple[str, ...]
    printed: tuple[str, ...]
    pid: int
    error: str | None = None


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
                    asked = ask_once(username, token.value, settings.asking, state.replies, said.append, mask,
                                     state.stop)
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
    """A task: the hashtag's media on `edges` (`trelvo.job.list_hashtag`)."""
    said: list[str] = []
    printed: list[str] = []
    mask = masker([token.value])
    try:
        with _task_run(settings) as state:
            if state is None:
                return HashtagResult(Listing(failed=list(edges)), (), (), os.getpid())
            with use_session(state.session), _printed_into(printed):
                listing = list_hashtag(tag, edges, token.value, settings.asking, state.replies, said.append, mask)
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


# --- On the client -------------------------------------------------------------------------

def local_workers(scheduler: str) -> int:
    """N of "local:N": 1 to four times this machine's processors."""
    text = scheduler.removeprefix("local:")
    bound = 4 * (os.cpu_count() or 1)
    if not text.isdigit() or not 1 <= int(text) <= bound:
        raise UsageError(f"local:N needs a number of worker processes from 1 to {bound}: {scheduler!r}")
    return int(text)


def connect(scheduler: Any, threads: int, stop: Any = None) -> tuple[Any, Callable[[], None]]:
    """A dask.distributed Client for `scheduler` (an address, "local:N", or a Client) and
    what closes what was made here. Every failure is a UsageError that says what it was.
    Once `stop` is set, local workers are waited for no longer (the job then asks nothing)."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise UsageError('running on a cluster needs Dask: pip install "trelvo[dask]"') from None
    if isinstance(scheduler, Client):
        if scheduler.asynchronous:  # its calls would wait for the event loop that this call holds
            raise UsageError("the job needs a distributed.Client that is not asynchronous (asynchronous=False), "
                             "or the scheduler's address")
        if scheduler.status != "running":
            raise UsageError(f"the distributed.Client given is {scheduler.status}: give one that runs")
        return scheduler, lambda: None
    if not isinstance(scheduler, str) or not scheduler:
        raise UsageError(f"a scheduler is an address, local:N or a distributed.Client, not {scheduler!r}")
    if scheduler.startswith("local:"):
        count = local_workers(scheduler)
        with signals_held_from_children():
            cluster = LocalCluster(n_workers=count, threads_per_worker=max(1, math.ceil(threads / count)),
                                   processes=True, worker_class=local_worker_class(), dashboard_address=None,
                                   host="127.0.0.1",
                                   # its HTTP server (no dashboard) on a free port, not Dask's 8787
                                   scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
        try:
            workers_started(cluster, count, stop)
            client = Client(cluster)
        except BaseException:
            cluster.close(timeout=CONTROL_WAIT)
            raise

        def close() -> None:
            client.close(timeout=CONTROL_WAIT)
            cluster.close(timeout=CONTROL_WAIT)
        return client, close
    try:
        client = within(CONNECT_WAIT, lambda: Client(scheduler, timeout=CONNECT_WAIT))
    except (OSError, TimeoutError, ValueError, TypeError, RuntimeError) as error:
        raise UsageError(f"cannot reach the scheduler {scheduler}: {type(error).__name__}: {error}") from None
    return client, lambda: client.close(timeout=CONTROL_WAIT)


# Seconds the worker processes of local:N have to join their scheduler: each is two
# interpreters importing distributed, many times slower on a busy or emulated machine.
LOCAL_START_WAIT = 300.0
LOCAL_CLOSE_WAIT = 3.0    # seconds one has to end once told to, before it is killed
# No dashboard reads the workers' statistical profile: its sampling thread (every 10 ms,
# through every thread's stack) is a few percent of a busy worker's time.
LOCAL_CONFIG = {"distributed.worker.profile.enabled": False}
_local_worker: Any = None


def local_worker_class() -> Any:
    """The worker of local:N: a Nanny in a process of its own, started as ``python -m
    trelvo.local_worker``, not by multiprocessing. A process that multiprocessing spawns
    runs the caller's main script again first (its way of finding what the script defines),
    so a script that calls ``collect(scheduler="local:N")`` without an ``if __name__ ==
    "__main__":`` guard would run its job again in every worker. This one's main module is
    trelvo's (and so is that of the worker its Nanny spawns), which ends with the client."""
    global _local_worker
    if _local_worker is not None:
        return _local_worker
    import json
    import subprocess

    from distributed.core import Status
    from distributed.deploy.spec import ProcessInterface

    class LocalWorker(ProcessInterface):
        def __init__(self, scheduler: str, name: Any = None, nthreads: int = 1, host: str = "127.0.0.1",
                     memory_limit: Any = "auto", silence_logs: Any = logging.WARNING, **_: Any) -> None:
            super().__init__()
            self.scheduler, self.name = scheduler, name
            self.options = {"nthreads": nthreads, "host": host, "memory_limit": memory_limit, "name": name,
                            "dashboard": False, "config": LOCAL_CONFIG, "silence_logs": silence_logs}
            self.process: subprocess.Popen[bytes] | None = None
            self.nanny: str | None = None  # its Nanny's address, once it joined

        async def start(self) -> None:
            spec = json.dumps({"cls": "distributed.Nanny", "opts": self.options})
            # Started from the cluster's event loop thread, which holds the stopping
            # signals (signals_held_from_children), and so does the process, for good.
            silence = self.options["silence_logs"]
            environ = {**os.environ, "DASK_LOGGING__DISTRIBUTED": logging.getLevelName(silence) if silence else "info",
                       # This process's import path, as multiprocessing gives its children (-P: not
                       # the working directory's, which may hold trelvo's sources unbuilt).
                       "PYTHONPATH": os.pathsep.join(path for path in sys.path if path)}
            self.process = subprocess.Popen([sys.executable, "-P", "-m", "trelvo.local_worker", self.scheduler,
                                             "--spec", spec], stdin=subprocess.PIPE, env=environ)  # held to its end
            await super().start()

        async def close(self) -> None:
            import asyncio

            from distributed.core import rpc

            process = self.process
            if process is not None:
                deadline = time.monotonic() + LOCAL_CLOSE_WAIT
                if self.nanny is not None and process.poll() is None:
                    with contextlib.suppress(Exception):  # gone already, or closing its comms as it answers
                        async with rpc(self.nanny) as nanny:
                            await asyncio.wait_for(nanny.terminate(), LOCAL_CLOSE_WAIT)
                while process.poll() is None and time.monotonic() < deadline:
                    await asyncio.sleep(0.05)
                if process.poll() is None:
                    process.kill()  # its worker ends with it (it watches its Nanny)
                    await asyncio.get_running_loop().run_in_executor(None, process.wait)
                if process.stdin is not None:
                    process.stdin.close()
            self.status = Status.closed
            await super().close()

    _local_worker = LocalWorker
    return LocalWorker


def _joined(cluster: Any) -> list[Any]:
    """The workers that joined the scheduler of a local cluster, read from this thread while
    the cluster's event loop may change them (a read that meets a change is none)."""
    try:
        return list(cluster.scheduler.workers.values())
    except RuntimeError:  # changed size during the read
        return []


def workers_started(cluster: Any, count: int, stop: Any = None) -> None:
    """Waits for the `count` worker processes of a local cluster to join its scheduler, or
    for the job to stop (a signal while they start)."""
    deadline = time.monotonic() + LOCAL_START_WAIT
    while len(joined := _joined(cluster)) < count:
        if stop:
            return
        ended = [w.process.returncode for w in list(cluster.workers.values())
                 if w.process is not None and w.process.poll() is not None]
        if ended:
            raise UsageError(f"a worker process of local:{count} ended as it started (exit status {ended[0]})")
        if time.monotonic() > deadline:
            raise UsageError(f"the worker processes of local:{count} did not start within {LOCAL_START_WAIT:.0f} s")
        time.sleep(0.05)
    nannies = {state.name: state.nanny for state in joined}
    for name, worker in list(cluster.workers.items()):
        worker.nanny = nannies.get(name)


HELD_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextlib.contextmanager
def signals_held_from_children() -> Iterator[None]:
    """Meanwhile, this thread blocks the signals that stop a job, and so do the threads it
    starts and the processes they start, for good: the worker processes of a local cluster
    (and multiprocessing's resource tracker) are in the command's process group, which
    Ctrl-C at a terminal, a hang-up or `timeout` signals whole. They died of it mid-batch,
    each with a traceback, where the command stops them itself, through the job. Signals
    to the command still reach it: its other threads do not block them."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    from multiprocessing import resource_tracker

    previous = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    try:
        # Started now if it is not running: it unblocks SIGINT and SIGTERM in this thread
        # once it has started the tracker, which a later start would do in the cluster's.
        resource_tracker.ensure_running()
        signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def within(seconds: float, call: Callable[[], Any]) -> Any:
    """`call()` on a thread of its own, given `seconds` (a peer that takes a connection and
    never answers would keep the job waiting for ever): its result, its exception, or
    TimeoutError."""
    result: list[Any] = []
    failed: list[BaseException] = []

    def run() -> None:
        try:
            result.append(call())
        except Exception as error:  # noqa: BLE001  (raised again below)
            failed.append(error)

    runner = threading.Thread(target=run, name="trelvo-within", daemon=True)
    runner.start()
    runner.join(seconds + 5)
    if failed:
        raise failed[0]
    if not result:
        raise TimeoutError(f"no answer within {seconds:.0f} s")
    return result[0]


def failure(result: Any) -> BaseException | None:
    """The exception of a task that failed, from what ``as_completed(with_results=True,
    raise_errors=False)`` hands back for it; None for a task that was cancelled (Dask's
    FutureCancelledError is a concurrent.futures one, not asyncio's)."""
    from asyncio import CancelledError  # here: a job on one machine does not pay asyncio's import at its start
    from concurrent.futures import CancelledError as FutureCancelled

    if isinstance(result, (CancelledError, FutureCancelled)):
        return None
    if isinstance(result, tuple) and len(result) == 3 and isinstance(result[1], BaseException):
        return result[1]
    return result if isinstance(result, BaseException) else TypeError(f"not a result: {type(result).__name__}")


@dataclasses.dataclass
class Task:
    future: Any  # None while it waits for a worker
    batch: list[str]
    token: str = dataclasses.field(repr=False)
    worker: str  # the address it may run on: its token's owner when it was submitted
    attempts: int
    edges: list[str] | None = None  # the hashtag task's edges; None for a batch


class ClusterRun:
    """The accounts' batches of one job on a cluster: submitted, watched, collected."""

    def __init__(self, job: Job, client: Any, base_url: str) -> None:
        self.job, self.client = job, client
        self.run = f"trelvo-{secrets.token_hex(6)}"
        plan = job.plan
        self.settings = RunSettings(self.run, plan.max_wait, base_url, plan.asking)
        self.owner: dict[str, str] = {}     # token -> the worker address that uses it
        self.tasks: dict[str, Task] = {}    # task key -> what it does
        self.done_names: set[str] = set()   # accounts counted (by name_key), so that none is written twice
        self.pids: dict[str, set[int]] = {}  # hidden token -> the worker processes that used it
        self.waits: dict[str, tuple[float, float]] = {}  # hidden token -> (seconds waiting, when told)
        self.resubmitted = 0
        self.probed: set[str] = set()   # workers asked whether they can run trelvo's tasks
        self.usable: set[str] = set()   # those that can
        self.unplaced: list[Task] = []  # tasks to submit once a worker is there
        self._count = 0
        self._completed: Any = None
        self._listing: HashtagResult | None = None
        self.connected_in = 0.0  # seconds the cluster took to start (local:N) or answer
        self.answered = 0.0  # when the scheduler last answered a look at the workers (or a watch began)

    @staticmethod
    def connected(scheduler: Any, threads: int, stack: contextlib.ExitStack,
                  stop: Any = None) -> tuple[Any, float]:
        """`connect`, closed with `stack`: the client, and the seconds it took to reach (or start)."""
        started = time.monotonic()
        client, close = connect(scheduler, threads, stop)
        stack.callback(close)
        return client, time.monotonic() - started

    @classmethod
    def start(cls, job: Job, connection: tuple[Any, float], base_url: str, stack: contextlib.ExitStack) -> ClusterRun:
        """The job's run on the cluster of `connection` (what `connected` gave)."""
        client, seconds = connection
        run = cls(job, client, base_url)
        run.connected_in = seconds
        stack.callback(run.end)
        job.stop.on_stop(run.stop_workers)
        return run

    # Workers and tokens.
    def alive(self) -> set[str]:
        """The workers that can take tasks: alive, and able to run trelvo's (each is asked
        once, before any credential is sent to it: a worker that cannot unpickle a task
        logs its bytes). None while the scheduler does not answer within CONTROL_WAIT
        (`answered` is when it last did)."""
        try:
            info = within(CONTROL_WAIT, lambda: self.client.scheduler_info(n_workers=-1))
        except Exception:  # noqa: BLE001  (frozen, or cut off without a word: asked again at the next look)
            return set()
        self.answered = time.monotonic()
        workers = set(info.get("workers", {}))
        new = sorted(workers - self.probed)
        if new:
            try:
                answers = within(CONTROL_WAIT, lambda: self.client.run(ready, workers=new, on_error="return"))
            except Exception:  # noqa: BLE001  (asked again at the next look)
                return workers & self.usable
            for worker in new:
                answer = answers.get(worker)
                if answer is None or isinstance(answer, OSError):
                    continue  # gone (or going) before it answered: asked again if it is still there
                self.probed.add(worker)
                if answer is True:
                    self.usable.add(worker)
                else:
                    why = f"{type(answer).__name__}: {answer}" if isinstance(answer, BaseException) else repr(answer)
                    self.job.say(f"trelvo: the worker {worker} cannot run trelvo ({why}): it is not used")
        return workers & self.usable

    def owner_of(self, token: str, alive: set[str]) -> str:
        """The worker that uses `token`: the one it had while that is alive, else the alive
        worker that owns the fewest tokens."""
        current = self.owner.get(token)
        if current in alive:
            return current
        load = {worker: 0 for worker in alive}
        for owned in self.owner.values():
            if owned in load:
                load[owned] += 1
        chosen = min(sorted(alive), key=lambda worker: load[worker])
        self.owner[token] = chosen
        return chosen

    def submit(self, task: Task, alive: set[str]) -> None:
        self._count += 1
        kind = "discover_batch" if task.edges is None else "hashtag"
        key = f"{self.run}-{kind}-{self._count}"  # made up: no task key holds a credential
        worker = self.owner_of(task.token, alive)
        secret = Secret(task.token)
        if task.edges is None:
            future = self.client.submit(discover_batch, task.batch, secret, self.settings, key=key,
                                        workers=[worker], allow_other_workers=False, pure=False)
        else:
            future = self.client.submit(hashtag_task, self.job.plan.hashtag, task.edges, secret, self.settings,
                                        key=key, workers=[worker], allow_other_workers=False, pure=False)
        task.future, task.worker = future, worker
        self.tasks[key] = task
        self._completed.add(future)

    def place(self, task: Task, alive: set[str]) -> None:
        """Submits `task` to its token's owner, or keeps it until a worker is there."""
        if not alive:
            self.unplaced.append(task)
            return
        self.submit(task, alive)

    # The runner's interface.
    def usernames(self) -> list[list[str]]:
        with self.job.flow():
            return self.job.pending(self.threads())

    def threads(self) -> int:
        """The threads of the cluster's workers now, which the batch size follows (the plan's
        workers while the scheduler tells of none)."""
        try:
            info = within(CONTROL_WAIT, lambda: self.client.scheduler_info(n_workers=-1))
            counts = [worker.get("nthreads", 1) for worker in info.get("workers", {}).values()]
            return sum(count for count in counts if type(count) is int and count > 0) or self.job.plan.workers
        except Exception:  # noqa: BLE001  (the watch tells of a scheduler that does not answer)
            return self.job.plan.workers

    def accounts(self, batches: list[list[str]]) -> None:
        from distributed import as_completed

        if not batches:
            return
        tokens = self.job.plan.tokens
        # With this job's client's loop: as_completed takes the default client's otherwise.
        self._completed = as_completed(loop=self.client.loop, with_results=True, raise_errors=False)
        for index, batch in enumerate(batches):
            token = self.job.rotation.usable(tokens[index % len(tokens)])
            if token is None:
                self.commit_all(batch, Reason.TOKEN_REFUSED)
                continue
            self.unplaced.append(Task(None, batch, token, "", 0))
        self.watch()

    def hashtag(self) -> None:
        with self.job.flow():
            self.job.hashtag(self.list_on_cluster)

    def list_on_cluster(self, tag: str, edges: Sequence[str], token: str) -> Listing:
        from distributed import as_completed

        self._completed = as_completed(loop=self.client.loop, with_results=True, raise_errors=False)
        self._listing = None
        self.unplaced.append(Task(None, [], token, "", 0, list(edges)))
        self.watch()
        result = self._listing
        if result is None:
            return Listing(failed=list(edges))
        return result.listing

    # Watching.
    def watch(self) -> None:
        """Collects tasks as they complete; moves the tokens of workers that left. When the
        job stops, keeps what the running tasks did, for DRAIN_WAIT at most.

        A task's result is fetched in the background as it completes (as_completed with its
        results), never here: a result lost with its worker before it came back keeps only
        that fetch waiting, until the task is run again here (which cancels it and so ends
        the fetch). Waiting for it here would hold up the whole job, and giving up on the
        wait leaves the client a wait of its own that fails once the task is cancelled."""
        last_look = 0.0
        no_worker_since: float | None = None
        self.answered = time.monotonic()
        while (self.tasks or self.unplaced) and not self.job.stop:
            completed = self._completed.next_batch(block=False)
            for future, result in completed:
                self.completed(future, result)
            if time.monotonic() - last_look < POLL:  # a look at the workers, even while tasks complete
                if not completed:
                    self.job.stop.wait(POLL / 5)
                continue
            last_look = time.monotonic()
            alive = self.alive()
            if time.monotonic() - self.answered > CONNECT_WAIT:
                return self.abandon("the scheduler stopped answering")
            if not alive:
                no_worker_since = no_worker_since or last_look
                if last_look - no_worker_since > NO_WORKER_WAIT:
                    return self.abandon("no worker left on the cluster")
                continue
            no_worker_since = None
            for task in [t for t in self.tasks.values() if t.worker not in alive]:
                self.again(task, alive)
            unplaced, self.unplaced = self.unplaced, []
            for task in unplaced:
                self.place(task, alive)
        if self.job.stop:
            self.drain()

    def completed(self, future: Any, result: Any) -> None:
        """A task that completed, with what as_completed fetched: its result, the
        (type, exception, traceback) of a failed task, or the cancellation of one cancelled."""
        task = self.tasks.get(future.key)
        if task is None or task.future is not future:
            return  # a task replaced after its worker left
        if isinstance(result, (BatchResult, HashtagResult)):
            del self.tasks[future.key]
            future.release()
            return self.collect(task, result)
        error = failure(result)
        if error is None and self.client.status != "running":
            # Cancelled with every other task when the client lost its scheduler.
            return self.abandon("lost the connection to the scheduler")
        if error is not None and not self.killed_worker(error):
            # The task functions never raise: this is the cluster's failure (trelvo not
            # installed on a worker, say), and would be every task's. The job stops.
            return self.abandon(f"a task failed on the cluster ({self.hidden_error(error)})")
        self.again(task)  # killed workers, or cancelled on the cluster (a restart of it, say)

    def drain(self) -> None:
        """What the tasks of a stopping job did until now: their results, for DRAIN_WAIT."""
        deadline = time.monotonic() + DRAIN_WAIT
        while self.tasks:
            for future, result in self._completed.next_batch(block=False):
                task = self.tasks.get(future.key)
                if task is not None and task.future is future and isinstance(result, (BatchResult, HashtagResult)):
                    del self.tasks[future.key]
                    future.release()
                    self.collect(task, result, stopping=True)
            if time.monotonic() >= deadline:
                return
            time.sleep(POLL / 5)

    def abandon(self, why: str) -> None:
        """Cancels every task left and stops the job; what is left is for a later run."""
        left = list(self.tasks.values()) + self.unplaced
        self.tasks.clear()
        self.unplaced = []
        futures = [task.future for task in left if task.future is not None]
        if futures:
            with contextlib.suppress(Exception):
                self.client.cancel(futures)
        names = [name for task in left for name in task.batch if not self.counted(name)]
        self.job.say(f"trelvo: {why}: {len(names)} account(s) left for a later run")
        self.job.stop.set(why)  # the job stops: nothing more goes to this cluster (the hashtag neither)

    def again(self, task: Task, alive: set[str] | None = None) -> None:
        """Runs a task lost with its worker once more, on the token's new owner."""
        del self.tasks[task.future.key]
        with contextlib.suppress(Exception):
            self.client.cancel(task.future)
        if task.attempts + 1 >= RESUBMITS:
            names = [name for name in task.batch if not self.counted(name)]
            self.job.say(f"trelvo: a task was lost with {RESUBMITS} workers: {len(names)} account(s) left for "
                         "a later run")
            self.job.report.leave(f"lost with {RESUBMITS} workers")
            return
        self.resubmitted += 1
        self.place(Task(None, task.batch, task.token, "", task.attempts + 1, task.edges),
                   alive if alive is not None else self.alive())

    @staticmethod
    def killed_worker(error: BaseException) -> bool:
        from distributed import KilledWorker

        return isinstance(error, KilledWorker)

    def hidden_error(self, error: BaseException) -> str:
        try:
            text = f"{type(error).__name__}: {error}"
        except Exception:  # noqa: BLE001  (an exception whose str fails)
            text = type(error).__name__
        return self.job.mask(" ".join(text.split()))  # one line: it goes into the summary

    # Results.
    def collect(self, task: Task, result: Any, stopping: bool = False) -> None:
        for line in result.said:
            self.job.say(line)
        for line in result.printed:
            self.job.console.failure(line)
        hidden = pace.hidden(task.token)
        self.pids.setdefault(hidden, set()).add(result.pid)
        if isinstance(result, HashtagResult):
            if result.error is not None:
                self.job.say(f"trelvo: the hashtag's media failed on a worker: {result.error}")
            self._listing = result
            return
        if result.figures:
            self.waits[hidden] = (result.figures.get("waiting", 0.0), time.monotonic())
        for outcome in result.outcomes:
            if self.counted(outcome.username):
                continue
            if self.job.commit(outcome):
                self.done_names.add(name_key(outcome.username))
        if result.error is not None:
            self.job.say(f"trelvo: a batch failed on a worker: {result.error}")
            self.commit_all([n for n in result.unasked if not self.counted(n)], Reason.OTHER)
            return
        unasked = [name for name in result.unasked if not self.counted(name)]
        if not unasked or stopping or self.job.stop:
            return  # what was not asked is left for the next run
        if result.token_refused and self.job.rotation.refuse(task.token):
            self.job.say(self.job.rotation.refused_message(task.token))
        token = self.job.rotation.usable(task.token)
        if token is None:
            return self.commit_all(unasked, Reason.TOKEN_REFUSED)
        if not result.token_refused:
            return  # stopped on the worker: left for the next run
        self.place(Task(None, unasked, token, "", task.attempts), self.alive())

    def commit_all(self, names: list[str], reason: Reason) -> None:
        for name in names:
            if not self.counted(name) and self.job.commit(Outcome(name, reason)):
                self.done_names.add(name_key(name))

    def counted(self, name: str) -> bool:
        return name_key(name) in self.done_names

    # Progress and stopping.
    def waiting(self) -> str:
        now = time.monotonic()
        told_waits = dict(self.waits)  # a copy at once: the job's thread adds to it meanwhile
        waits = sorted((seconds - (now - told), hidden) for hidden, (seconds, told) in told_waits.items()
                       if seconds - (now - told) >= 1)
        return ", ".join(f"{name} {seconds:.0f} s" for seconds, name in waits)

    def stop_workers(self) -> None:
        """When the job stops: every worker stops this run's tasks and waits (in the
        background: the stopping job does not wait for a worker that does not answer)."""
        threading.Thread(target=self._control, args=(stop_run,), name="trelvo-stop-run", daemon=True).start()

    def _control(self, function: Callable[[str], None]) -> None:
        with contextlib.suppress(Exception):
            within(CONTROL_WAIT, lambda: self.client.run(function, self.run, on_error="ignore"))

    def end(self) -> None:
        """Cancels what is left and lets go of this run's sessions on the workers (a stopped
        run's went with stop_run, and a stopping job waits for no worker)."""
        futures = [task.future for task in self.tasks.values() if task.future is not None]
        self.tasks.clear()
        if futures:
            with contextlib.suppress(Exception):
                self.client.cancel(futures)
        if not self.job.stop:
            self._control(end_run)

    def summary(self) -> str:
        workers = {pid for pids in self.pids.values() for pid in pids}
        line = (f"cluster: {len(self.pids)} token(s) on {len(workers)} worker process(es), "
                f"ready in {self.connected_in:.1f} s")
        if self.resubmitted:
            line += f"; {self.resubmitted} task(s) run again after their worker left"
        return line
