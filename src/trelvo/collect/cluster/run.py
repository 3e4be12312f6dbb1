"""The job's run on a cluster: the batches as tasks on the workers that own their tokens,
collected and written on the client."""

from __future__ import annotations

import contextlib
import dataclasses
import secrets
import threading
import time
from collections.abc import Callable, Sequence
from typing import Any

from trelvo import pace
from trelvo.collect.asking import (
    Listing,
    Outcome,
)
from trelvo.collect.cluster import client as connection
from trelvo.collect.cluster.client import connect, failure, within
from trelvo.collect.cluster.tasks import BatchResult, HashtagResult, RunSettings, Secret
from trelvo.collect.cluster.worker import (
    discover_batch,
    end_run,
    hashtag_task,
    ready,
    stop_run,
)
from trelvo.collect.job import Job
from trelvo.collect.output import Paging, name_key
from trelvo.collect.report import Reason

RESUBMITS = 5        # a batch lost with this many workers is given up (left for a later run)
NO_WORKER_WAIT = 120.0  # seconds the job waits for a worker when the cluster has none
POLL = 0.25          # seconds between looks at the cluster while no task completes
DRAIN_WAIT = 0.75    # seconds a stopping job waits for its running tasks to hand in what they did


@dataclasses.dataclass
class Task:
    future: Any  # None while it waits for a worker
    batch: list[str]
    token: str = dataclasses.field(repr=False)
    worker: str  # the address it may run on: its token's owner when it was submitted
    attempts: int
    edges: list[str] | None = None  # the hashtag task's edges; None for a batch


class ClusterRun:
    """One job's run on a cluster (a `trelvo.collect.runner.Runner`): the searches on the
    client, the accounts' batches and the hashtag as tasks, submitted, watched, collected."""

    def __init__(self, job: Job, client: Any, base_url: str) -> None:
        self.job, self.client = job, client
        self.run = f"trelvo-{secrets.token_hex(6)}"
        plan = job.plan
        self.settings = RunSettings(self.run, plan.max_wait, base_url, plan.asking)
        self.owner: dict[str, str] = {}     # token -> the worker address that uses it
        self.tasks: dict[str, Task] = {}    # task key -> what it does
        self.done_names: set[str] = set()   # accounts counted (by name_key), so that none is written twice
        self.paged: dict[str, Paging] = {}  # where the media of accounts whose paging a task cut short go on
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
            info = within(connection.CONTROL_WAIT, lambda: self.client.scheduler_info(n_workers=-1))
        except Exception:  # noqa: BLE001  (frozen, or cut off without a word: asked again at the next look)
            return set()
        self.answered = time.monotonic()
        workers = set(info.get("workers", {}))
        new = sorted(workers - self.probed)
        if new:
            try:
                answers = within(connection.CONTROL_WAIT,
                                 lambda: self.client.run(ready, workers=new, on_error="return"))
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
            resumed = {name: paging for name in task.batch if (paging := self.paging_of(name)) is not None}
            future = self.client.submit(discover_batch, task.batch, secret, self.settings, resumed or None, key=key,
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

    # The runner's interface (`trelvo.collect.runner.Runner`).
    def search_and_plan(self) -> list[list[str]]:
        with self.job.flow():
            return self.job.plan_batches(self.threads())

    def threads(self) -> int:
        """The threads of the cluster's workers now, which the batch size follows (the plan's
        workers while the scheduler tells of none)."""
        try:
            info = within(connection.CONTROL_WAIT, lambda: self.client.scheduler_info(n_workers=-1))
            counts = [worker.get("nthreads", 1) for worker in info.get("workers", {}).values()]
            return sum(count for count in counts if type(count) is int and count > 0) or self.job.plan.workers
        except Exception:  # noqa: BLE001  (the watch tells of a scheduler that does not answer)
            return self.job.plan.workers

    def ask_accounts(self, batches: list[list[str]]) -> None:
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

    def list_hashtag(self) -> None:
        with self.job.flow():
            self.job.list_hashtag(self.list_on_cluster)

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
            if time.monotonic() - self.answered > connection.ANSWER_WAIT:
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
            if outcome.reason is None and self.job.plan.asking.goes_on(outcome.paging):
                # Its paging cut short on the worker: its lines so far written, asked on from there.
                if self.job.write_page(outcome.lines):
                    self.paged[name_key(outcome.username)] = outcome.paging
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

    def paging_of(self, name: str) -> Paging | None:
        """Where the account's media go on, when a task or an earlier run began them."""
        return self.paged.get(name_key(name)) or self.job.resumed(name)

    def commit_all(self, names: list[str], reason: Reason) -> None:
        for name in names:
            if not self.counted(name) and self.job.commit(Outcome(name, reason)):
                self.done_names.add(name_key(name))

    def counted(self, name: str) -> bool:
        return name_key(name) in self.done_names

    # Progress and stopping.
    def waits_now(self) -> str:
        """The tokens that wait for a rate limit, as their workers last told it."""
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
            within(connection.CONTROL_WAIT, lambda: self.client.run(function, self.run, on_error="ignore"))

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
