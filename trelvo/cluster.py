"""The collection job on a Dask cluster (``pip install "trelvo[dask]"``).

The client (the ``trelvo collect --scheduler`` process) keeps what it keeps on one machine:
the searches, the output file, resuming, the summary. The accounts' batches are Dask tasks.
Each token belongs to one worker process at a time, so that process's paced session
(``trelvo.pace``) sees every call made with it and the services' per-token budgets hold
across the cluster; a batch runs on the worker that owns its token. When a worker leaves,
its tokens move to another worker and the batches not yet collected from it run again
there. Results come back to the client as tasks complete and are written there, each
account once.

Tokens travel only inside the tasks' arguments, wrapped in `Secret`, whose repr and str
are the token's hidden form: task keys are made up, and what Dask logs or shows of a task
(its repr) never holds a token.
"""

from __future__ import annotations

import dataclasses
import math
import os
import secrets
import sys
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

from trelvo import glimro, pace, rest

RESUBMITS = 5        # a batch lost with this many workers is given up (counted as "other failures")
NO_WORKER_WAIT = 120.0  # seconds the job waits for a worker when the cluster has none
CONNECT_WAIT = 30.0  # seconds a scheduler has to answer
POLL = 0.25          # seconds between looks at the cluster while no task completes
DRAIN_WAIT = 10.0    # seconds an interrupted job waits for its running tasks to hand in what they did


class Secret:
    """A credential inside a task: its repr and str show only `trelvo.pace.hidden` of it."""

    __slots__ = ("value",)

    def __init__(self, value: str) -> None:
        self.value = value

    def __repr__(self) -> str:
        return f"Secret({pace.hidden(self.value)})"

    __str__ = __repr__

    def __reduce__(self) -> tuple[Any, ...]:
        return (Secret, (self.value,))


# --- On the workers ------------------------------------------------------------------------

_worker_lock = threading.Lock()
_worker_session: tuple[tuple[Any, ...], Any, Any] | None = None  # (settings, session, LastError)
_stopped_runs: set[str] = set()


def _session(settings: dict[str, Any]) -> tuple[Any, Any]:
    """This worker process's paced session for the job's settings, made at its first task
    and then shared by every task of the process, so its pacer sees all of a token's calls."""
    from trelvo.cli import LastError

    global _worker_session
    wanted = (settings["max_wait"], settings["base_url"])
    with _worker_lock:
        if _worker_session is None or _worker_session[0] != wanted:
            session = pace.install(rest.create_session(), max_wait=settings["max_wait"])
            if settings["base_url"]:
                from trelvo.standin import redirect

                redirect(session, settings["base_url"])
            last_error = LastError()
            session.hooks["response"].append(last_error.hook)
            rest._session = session  # every query of glimro in this process goes through it
            _worker_session = (wanted, session, last_error)
        return _worker_session[1], _worker_session[2]


def discover_batch(batch: list[str], token: Secret, settings: dict[str, Any]) -> dict[str, Any]:
    """A task: the business-discovery records of `batch` with one token. Never raises (what
    Dask logs of a failed task includes its arguments); a failure comes back as "error".

    Returns {"outcomes": [(username, reason or None, [account, ...]), ...], "unasked": [names
    left when the token was refused or the job stopped], "token_refused": bool, "messages":
    [lines to print], "pid": this process, "figures": the token's pacing figures}."""
    from trelvo.cli import INVALID_NAME, TOKEN_REFUSED

    outcomes: list[tuple[str, str | None, list[Any]]] = []
    reply: dict[str, Any] = {"outcomes": outcomes, "unasked": [], "token_refused": False, "messages": [],
                             "pid": os.getpid(), "figures": {}}
    try:
        import json

        if settings["run"] in _stopped_runs:
            reply["unasked"] = list(batch)
            return reply
        session, last_error = _session(settings)
        for index, username in enumerate(batch):
            if settings["run"] in _stopped_runs:
                reply["unasked"] = batch[index:]
                break
            last_error.clear()
            try:
                texts = glimro.business_discovery(username, settings["user_id"], token.value, settings["media"])
            except ValueError as error:  # a name that Instagram's rule refuses: no request was made
                reply["messages"].append(f"trelvo: {error}")
                outcomes.append((username, INVALID_NAME, []))
                continue
            if texts:
                outcomes.append((username, None, [json.loads(text) for text in texts]))
                continue
            reason = last_error.reason()
            if reason == TOKEN_REFUSED:
                reply["token_refused"] = True
                reply["unasked"] = batch[index:]
                break
            outcomes.append((username, reason, []))
        hidden = pace.hidden(token.value)
        reply["figures"] = {hidden: pace.figures(session).get(hidden, {})}
    except Exception as error:  # noqa: BLE001  (reported to the client, hidden)
        done = {outcome[0] for outcome in outcomes}
        reply["unasked"] = [name for name in batch if name not in done]
        reply["error"] = f"{type(error).__name__}: {error}".replace(token.value, pace.hidden(token.value))
    return reply


def list_hashtag(tag: str, token: Secret, settings: dict[str, Any]) -> dict[str, Any]:
    """A task: the hashtag's top and recent media, as (hashtag, hashtag_id, edge, media) rows."""
    rows: list[tuple[str, str, str, Any]] = []
    counts: dict[str, int] = {}
    try:
        import json

        _session(settings)
        for hashtag_id, hashtag in glimro.hashtag_search(tag, settings["user_id"], token.value):
            for edge in ("top_media", "recent_media"):
                listed = glimro.hashtag(hashtag_id, edge, settings["user_id"], token.value)
                rows += [(hashtag, row_id, row_edge, json.loads(media)) for row_id, row_edge, media in listed]
                counts[edge] = counts.get(edge, 0) + len(listed)
    except Exception as error:  # noqa: BLE001
        return {"error": f"{type(error).__name__}: {error}".replace(token.value, pace.hidden(token.value))}
    return {"rows": rows, "counts": counts, "pid": os.getpid()}


def ready() -> bool:
    """Run on a worker before it gets a task: that it can import what the tasks need."""
    return True


def worker_figures() -> dict[str, Any]:
    """This worker process's pacing figures (`trelvo.pace.figures`, by hidden token): what
    its pacer saw of each token it used. For ``client.run(worker_figures)``."""
    with _worker_lock:
        session = _worker_session[1] if _worker_session else None
    return pace.figures(session) if session is not None else {}


def stop_run(run: str) -> None:
    """Run on every worker when the job is interrupted: its tasks stop asking and waiting."""
    global _worker_session
    _stopped_runs.add(run)
    with _worker_lock:
        session = _worker_session[1] if _worker_session else None
        _worker_session = None  # woken for good: the next job's tasks make a session of their own
    if session is not None:
        pace.wake(session)


# --- On the client -------------------------------------------------------------------------

def connect(scheduler: Any, threads: int) -> tuple[Any, Callable[[], None]]:
    """A dask.distributed Client for `scheduler` (an address, "local:N", or a Client) and
    what closes what was made here."""
    try:
        from distributed import Client, LocalCluster
    except ImportError as error:
        raise RuntimeError('running on a cluster needs Dask: pip install "trelvo[dask]"') from error
    if isinstance(scheduler, Client):
        return scheduler, lambda: None
    if not isinstance(scheduler, str) or not scheduler:
        raise ValueError(f"a scheduler is an address, local:N or a distributed.Client, not {scheduler!r}")
    if scheduler.startswith("local:"):
        count = local_workers(scheduler)
        cluster = LocalCluster(n_workers=count, threads_per_worker=max(1, math.ceil(threads / count)),
                               processes=True, dashboard_address=None, host="127.0.0.1")
        client = Client(cluster)

        def close() -> None:
            client.close()
            cluster.close()
        return client, close
    client = remote_client(Client, scheduler)
    return client, client.close


def remote_client(client_type: Any, address: str) -> Any:
    """A Client of the scheduler at `address`, within CONNECT_WAIT seconds: a peer that takes
    the connection and never answers would otherwise keep the job waiting for ever. Any
    failure is an OSError that says what it was."""
    made: list[Any] = []
    failed: list[BaseException] = []

    def make() -> None:
        try:
            made.append(client_type(address, timeout=CONNECT_WAIT))
        except Exception as error:  # noqa: BLE001  (reported below)
            failed.append(error)

    maker = threading.Thread(target=make, name="trelvo-connect", daemon=True)
    maker.start()
    maker.join(CONNECT_WAIT + 5)
    if failed:
        raise OSError(f"{type(failed[0]).__name__}: {failed[0]}")
    if not made:
        raise OSError(f"no answer within {CONNECT_WAIT:.0f} s")
    return made[0]


def local_workers(scheduler: str) -> int:
    text = scheduler.removeprefix("local:")
    if not text.isdigit() or int(text) < 1:
        raise ValueError(f"local:N needs a number of worker processes, 1 or more: {scheduler!r}")
    return int(text)


@dataclasses.dataclass
class Task:
    future: Any  # None while it waits for a worker
    batch: list[str]
    token: str
    worker: str  # the address it may run on: its token's owner when it was submitted
    attempts: int


class ClusterRun:
    """The accounts' batches of one job on a cluster: submitted, watched, collected."""

    def __init__(self, job: Any, client: Any, base_url: str) -> None:
        self.job, self.client = job, client
        self.run = f"trelvo-{secrets.token_hex(6)}"
        options = job.options
        self.settings = {"run": self.run, "max_wait": options.max_wait, "base_url": base_url,
                         "user_id": options.user_id, "media": options.media}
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

    # Workers and tokens.
    def alive(self) -> set[str]:
        """The workers that can take tasks: alive, and able to run trelvo's (each is asked
        once, before any credential is sent to it: a worker that cannot unpickle a task
        logs its bytes)."""
        workers = set(self.client.scheduler_info(n_workers=-1).get("workers", {}))
        new = sorted(workers - self.probed)
        if new:
            answers = self.client.run(ready, workers=new, on_error="return")
            for worker in new:
                self.probed.add(worker)
                answer = answers.get(worker)
                if answer is True:
                    self.usable.add(worker)
                else:
                    why = f"{type(answer).__name__}: {answer}" if isinstance(answer, BaseException) else "no answer"
                    print(f"trelvo: the worker {worker} cannot run trelvo ({why}): it is not used", file=sys.stderr)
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

    def wait_for_workers(self) -> set[str] | None:
        deadline = time.monotonic() + NO_WORKER_WAIT
        while not (alive := self.alive()):
            if time.monotonic() > deadline:
                return None
            time.sleep(POLL)
        return alive

    def submit(self, function: Callable[..., Any], batch: list[str], token: str, attempts: int,
               alive: set[str], *arguments: Any) -> Any:
        self._count += 1
        key = f"{self.run}-{function.__name__}-{self._count}"  # made up: no task key holds a credential
        worker = self.owner_of(token, alive)
        future = self.client.submit(function, *arguments, Secret(token), self.settings, key=key,
                                    workers=[worker], allow_other_workers=False, pure=False)
        self.tasks[key] = Task(future, batch, token, worker, attempts)
        if self._completed is not None:
            self._completed.add(future)
        return future

    # The accounts.
    def accounts(self, batches: list[list[str]], tokens: list[str]) -> None:
        from distributed import as_completed

        alive = self.wait_for_workers()
        if alive is None:
            return self.give_up([name for batch in batches for name in batch], "no worker joined the cluster")
        self._completed = as_completed()
        for index, batch in enumerate(batches):
            token = self.job.rotation.usable(tokens[index % len(tokens)])
            if token is None:
                self.give_up(batch, None)
                continue
            self.submit(discover_batch, batch, token, 0, alive, batch)
        self.watch(self.collect_batch)

    def watch(self, collect: Callable[[Task, dict[str, Any]], None]) -> None:
        """Collects tasks as they complete; moves the tokens of workers that left. When
        interrupted, keeps what the running tasks did before it stops them."""
        try:
            self._watch(collect)
        except KeyboardInterrupt:
            self.drain(collect)
            raise

    def drain(self, collect: Callable[[Task, dict[str, Any]], None]) -> None:
        """Tells the workers to stop this job (no new account asked, every wait ended), then
        collects, for a few seconds, what its tasks did until then."""
        futures = [task.future for task in self.tasks.values()]
        try:
            self.client.run(stop_run, self.run, on_error="ignore")
            from distributed import wait

            wait(futures, timeout=DRAIN_WAIT)
        except Exception:  # noqa: BLE001, S110  (a timeout, or a cluster that is going away)
            pass
        for key, task in list(self.tasks.items()):
            if task.future.status == "finished":
                try:
                    reply = task.future.result(timeout=DRAIN_WAIT)
                except Exception:  # noqa: BLE001, S112
                    continue
                del self.tasks[key]
                collect(task, {**reply, "unasked": []})  # what was not asked is left for the next run

    def _watch(self, collect: Callable[[Task, dict[str, Any]], None]) -> None:
        last_look = time.monotonic()
        no_worker_since: float | None = None
        while self.tasks or self.unplaced:
            completed = self._completed.next_batch(block=False)
            for future in completed:
                task = self.tasks.get(future.key)
                if task is None or task.future is not future:
                    continue  # a task replaced after its worker left
                if future.status == "finished":
                    try:
                        reply = future.result(timeout=30)
                    except Exception:  # noqa: BLE001  (its worker left with it: run again)
                        self.again(task)
                        continue
                    del self.tasks[future.key]
                    future.release()
                    collect(task, reply)
                elif future.status == "error" and not self.killed_worker(future):
                    # The task functions never raise: this is the cluster's failure (trelvo not
                    # installed on a worker, say), and would be every task's. The job stops.
                    return self.abandon(f"a task failed on the cluster ({self.hidden_error(future)})")
                elif future.status != "cancelled":
                    self.again(task)  # lost with its worker since it completed, or killed workers
            if time.monotonic() - last_look < POLL:  # a look at the workers, even while tasks complete
                if not completed:
                    time.sleep(POLL / 5)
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

    def abandon(self, why: str) -> None:
        """Cancels every task left; their accounts are left for a later run."""
        left = list(self.tasks.values())
        self.tasks.clear()
        if left:
            self.client.cancel([task.future for task in left])
        left += self.unplaced
        self.unplaced = []
        self.give_up([name for task in left for name in task.batch], why)

    def again(self, task: Task, alive: set[str] | None = None) -> None:
        """Runs a task lost with its worker once more, on the token's new owner."""
        del self.tasks[task.future.key]
        self.client.cancel(task.future)
        if task.attempts + 1 >= RESUBMITS:
            return self.give_up(task.batch, f"lost with {RESUBMITS} workers")
        self.resubmitted += 1
        self.place(Task(None, task.batch, task.token, "", task.attempts + 1),
                   alive if alive is not None else self.alive())

    def place(self, task: Task, alive: set[str]) -> None:
        """Submits `task` to its token's owner, or keeps it until a worker is there."""
        if not alive:
            self.unplaced.append(task)
            return
        function, arguments = ((list_hashtag, (self.job.options.hashtag,)) if task.batch == [] else
                               (discover_batch, (task.batch,)))
        self.submit(function, task.batch, task.token, task.attempts, alive, *arguments)

    @staticmethod
    def killed_worker(future: Any) -> bool:
        from distributed import KilledWorker

        try:
            return isinstance(future.exception(timeout=30), KilledWorker)
        except Exception:  # noqa: BLE001
            return False

    def hidden_error(self, future: Any) -> str:
        try:
            error = future.exception(timeout=30)
            text = f"{type(error).__name__}: {error}"
        except Exception as failure:  # noqa: BLE001
            text = type(failure).__name__
        for token in self.job.options.tokens:
            text = text.replace(token, pace.hidden(token))
        return text

    def give_up(self, names: list[str], why: str | None) -> None:
        from trelvo.cli import OTHER, TOKEN_REFUSED

        if why:
            print(f"trelvo: {why}: {len(names)} account(s) left for a later run", file=sys.stderr)
        for name in names:
            if name not in self.done_names:
                self.done_names.add(name)
                self.job.count(name, OTHER if why else TOKEN_REFUSED)

    def collect_batch(self, task: Task, reply: dict[str, Any]) -> None:
        for line in reply["messages"]:
            print(line, file=sys.stderr)
        for hidden, figures in reply["figures"].items():
            self.pids.setdefault(hidden, set()).add(reply["pid"])
            if figures:
                self.waits[hidden] = (figures.get("waiting", 0.0), time.monotonic())
        for username, reason, accounts in reply["outcomes"]:
            if username in self.done_names:
                continue
            self.done_names.add(username)
            self.job.record(username, reason, accounts)
        if "error" in reply:
            print(f"trelvo: a batch failed on a worker: {reply['error']}", file=sys.stderr)
            return self.give_up(reply["unasked"], "a batch failed")
        unasked = [name for name in reply["unasked"] if name not in self.done_names]
        if not unasked:
            return
        if reply["token_refused"] and self.job.rotation.refuse(task.token):
            self.job.refused_message(task.token)
        token = self.job.rotation.usable(task.token)
        if token is None or not reply["token_refused"]:
            return self.give_up(unasked, None if token is None else "the job stopped")
        self.place(Task(None, unasked, token, "", task.attempts), self.alive())

    # The hashtag.
    def hashtag(self, token: str, written: set[tuple[Any, ...]]) -> dict[str, int] | None:
        from distributed import as_completed

        alive = self.wait_for_workers()
        if alive is None:
            return None
        result: dict[str, int] | None = None

        def collect(task: Task, reply: dict[str, Any]) -> None:
            nonlocal result
            if "error" in reply:
                print(f"trelvo: the hashtag's media failed on a worker: {reply['error']}", file=sys.stderr)
                return
            self.pids.setdefault(pace.hidden(task.token), set()).add(reply["pid"])
            for hashtag, row_id, edge, media in reply["rows"]:
                if (hashtag, edge, self.job.canonical(media)) not in written:
                    self.job.output.write({"type": "hashtag_media", "hashtag": hashtag, "hashtag_id": row_id,
                                           "edge": edge, "media": media})
            result = reply["counts"]

        self._completed = as_completed()
        self.submit(list_hashtag, [], token, 0, alive, self.job.options.hashtag)
        self.watch(collect)
        return result

    # Progress and stopping.
    def waiting(self) -> Iterator[tuple[float, str]]:
        now = time.monotonic()
        for hidden, (seconds, told) in self.waits.items():
            if seconds - (now - told) >= 1:
                yield seconds - (now - told), hidden

    def stop(self) -> None:
        """Cancels what is left and tells the workers to stop waiting and asking."""
        futures = [task.future for task in self.tasks.values()]
        self.tasks.clear()
        if not futures:
            return
        try:
            self.client.cancel(futures)
            self.client.run(stop_run, self.run, on_error="ignore")
        except Exception:  # noqa: BLE001, S110  (a cluster that is going away)
            pass

    def summary(self) -> str:
        workers = {pid for pids in self.pids.values() for pid in pids}
        line = f"cluster: {len(self.pids)} token(s) on {len(workers)} worker process(es)"
        if self.resubmitted:
            line += f"; {self.resubmitted} task(s) run again after their worker left"
        return line
