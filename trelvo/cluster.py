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
import math
import os
import secrets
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
    """One job run in one worker process: its session, its replies, whether it stopped."""

    def __init__(self, settings: RunSettings) -> None:
        self.stop = Stop()
        self.session, self.replies = paced_session(settings.max_wait, self.stop, settings.base_url)
        self.labels: dict[str, str] = {}  # this process's hidden form -> the client's, for figures


_worker_lock = threading.Lock()
_runs: dict[str, WorkerRun] = {}
_stopped_runs: set[str] = set()
_ended: dict[str, dict[str, Any]] = {}  # the figures of the last runs that ended, by run
KEPT_ENDED = 16
_router: LineRouter | None = None


def _run(settings: RunSettings) -> WorkerRun | None:
    """This worker's state of the job run, made at its first task (outside the lock, since
    making a session runs Python code; the first made is kept); None once it stopped."""
    with _worker_lock:
        if settings.run in _stopped_runs:
            return None
        state = _runs.get(settings.run)
    if state is not None:
        return state
    made = WorkerRun(settings)
    with _worker_lock:
        if settings.run in _stopped_runs:
            state = None
        else:
            state = _runs.setdefault(settings.run, made)
    if state is not made:
        made.session.close()
    return state


@contextlib.contextmanager
def _printed_into(messages: list[str]) -> Iterator[None]:
    """What this task's thread prints (the library's failure lines) comes back to the client
    instead of going to the worker's standard output, which a local cluster shares with the
    command; other threads of the worker print as before."""
    global _router
    with _worker_lock:
        if _router is None or sys.stdout is not _router:
            _router = LineRouter(passthrough=sys.stdout)
            sys.stdout = _router
        router = _router
    with router.route(messages.append):
        yield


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
        state = _run(settings)
        if state is None:
            return BatchResult((), tuple(batch), False, (), (), os.getpid(), None)
        with use_session(state.session), _printed_into(printed):
            for index, username in enumerate(batch):
                asked = ask_once(username, token.value, settings.asking, state.replies, said.append, mask, state.stop)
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
        state = _run(settings)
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
        states = [state for name, state in _runs.items() if run is None or name == run]
        ended = [figures for name, figures in _ended.items() if run is None or name == run]
    figures: dict[str, Any] = {}
    for earlier in ended:
        figures.update(earlier)
    for state in states:
        figures.update(_figures(state))
    return figures


def stop_run(run: str) -> None:
    """Run on every worker when a job stops: that run's tasks ask no further account and its
    waits end. Other runs on the worker go on."""
    with _worker_lock:
        _stopped_runs.add(run)
        state = _runs.pop(run, None)
    if state is not None:
        state.stop.set("stopped")


def end_run(run: str) -> None:
    """Run on every worker when a job ends: its session is let go (its figures kept a while)."""
    with _worker_lock:
        state = _runs.pop(run, None)
    if state is None:
        return
    figures = _figures(state)
    state.session.close()
    with _worker_lock:
        _ended[run] = figures
        while len(_ended) > KEPT_ENDED:
            del _ended[next(iter(_ended))]


# --- On the client -------------------------------------------------------------------------

def local_workers(scheduler: str) -> int:
    """N of "local:N": 1 to four times this machine's processors."""
    text = scheduler.removeprefix("local:")
    bound = 4 * (os.cpu_count() or 1)
    if not text.isdigit() or not 1 <= int(text) <= bound:
        raise UsageError(f"local:N needs a number of worker processes from 1 to {bound}: {scheduler!r}")
    return int(text)


def connect(scheduler: Any, threads: int) -> tuple[Any, Callable[[], None]]:
    """A dask.distributed Client for `scheduler` (an address, "local:N", or a Client) and
    what closes what was made here. Every failure is a UsageError that says what it was."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise UsageError('running on a cluster needs Dask: pip install "trelvo[dask]"') from None
    if isinstance(scheduler, Client):
        return scheduler, lambda: None
    if not isinstance(scheduler, str) or not scheduler:
        raise UsageError(f"a scheduler is an address, local:N or a distributed.Client, not {scheduler!r}")
    if scheduler.startswith("local:"):
        count = local_workers(scheduler)
        cluster = LocalCluster(n_workers=count, threads_per_worker=max(1, math.ceil(threads / count)),
                               processes=True, dashboard_address=None, host="127.0.0.1")
        client = Client(cluster)

        def close() -> None:
            client.close(timeout=CONTROL_WAIT)
            cluster.close(timeout=CONTROL_WAIT)
        return client, close
    try:
        client = within(CONNECT_WAIT, lambda: Client(scheduler, timeout=CONNECT_WAIT))
    except (OSError, TimeoutError, ValueError, TypeError, RuntimeError) as error:
        raise UsageError(f"cannot reach the scheduler {scheduler}: {type(error).__name__}: {error}") from None
    return client, lambda: client.close(timeout=CONTROL_WAIT)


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
    raise_errors=False)`` hands back for it; None for a task that was cancelled."""
    from asyncio import CancelledError  # here: a job on one machine does not pay asyncio's import at its start

    if isinstance(result, CancelledError):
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
        self.done_names: set[str] = set()   # accounts counted, so that none is written twice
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

    @classmethod
    def start(cls, job: Job, scheduler: Any, base_url: str, stack: contextlib.ExitStack) -> ClusterRun:
        started = time.monotonic()
        client, close = connect(scheduler, job.plan.workers)
        stack.callback(close)
        run = cls(job, client, base_url)
        run.connected_in = time.monotonic() - started
        stack.callback(run.end)
        job.stop.on_stop(run.stop_workers)
        return run

    # Workers and tokens.
    def alive(self) -> set[str]:
        """The workers that can take tasks: alive, and able to run trelvo's (each is asked
        once, before any credential is sent to it: a worker that cannot unpickle a task
        logs its bytes)."""
        workers = set(self.client.scheduler_info(n_workers=-1).get("workers", {}))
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
            return self.job.pending()

    def accounts(self, batches: list[list[str]]) -> None:
        from distributed import as_completed

        if not batches:
            return
        tokens = self.job.plan.tokens
        self._completed = as_completed(with_results=True, raise_errors=False)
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

        self._completed = as_completed(with_results=True, raise_errors=False)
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
        if error is not None and not self.killed_worker(error):
            # The task functions never raise: this is the cluster's failure (trelvo not
            # installed on a worker, say), and would be every task's. The job stops.
            return self.abandon(f"a task failed on the cluster ({self.hidden_error(error)})")
        self.again(task)  # killed workers, or cancelled on the cluster (lost with their worker)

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
        names = [name for task in left for name in task.batch if name not in self.done_names]
        self.job.say(f"trelvo: {why}: {len(names)} account(s) left for a later run")
        self.job.stop.set(why)  # the job stops: nothing more goes to this cluster (the hashtag neither)

    def again(self, task: Task, alive: set[str] | None = None) -> None:
        """Runs a task lost with its worker once more, on the token's new owner."""
        del self.tasks[task.future.key]
        with contextlib.suppress(Exception):
            self.client.cancel(task.future)
        if task.attempts + 1 >= RESUBMITS:
            names = [name for name in task.batch if name not in self.done_names]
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
        return self.job.mask(text)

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
            if outcome.username in self.done_names:
                continue
            if self.job.commit(outcome):
                self.done_names.add(outcome.username)
        if result.error is not None:
            self.job.say(f"trelvo: a batch failed on a worker: {result.error}")
            self.commit_all([n for n in result.unasked if n not in self.done_names], Reason.OTHER)
            return
        unasked = [name for name in result.unasked if name not in self.done_names]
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
            if name not in self.done_names and self.job.commit(Outcome(name, reason)):
                self.done_names.add(name)

    # Progress and stopping.
    def waiting(self) -> str:
        now = time.monotonic()
        waits = sorted((seconds - (now - told), hidden) for hidden, (seconds, told) in self.waits.items()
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
