"""The job runs of one Dask worker: each run's paced session and stop, kept by a
`WorkerPlugin` of that worker (imported only where Dask runs trelvo's calls)."""

from __future__ import annotations

import asyncio
import contextlib
import threading
import time
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from trelvo import pace
from trelvo.collect.cluster.tasks import RunSettings
from trelvo.collect.session import Stop, paced_session

if TYPE_CHECKING:
    from distributed.diagnostics.plugin import WorkerPlugin
else:
    try:
        from distributed.diagnostics.plugin import WorkerPlugin
    except ImportError:  # without Dask: calls outside any worker only
        WorkerPlugin = object


class WorkerRun:
    """One job run in one worker: its session, its replies, whether it stopped, and the keys
    of its tasks running here. Invariant: its session closes once it is let go and none of
    its tasks runs here."""

    def __init__(self, settings: RunSettings) -> None:
        self.stop = Stop()
        self.session, self.replies = paced_session(settings.max_wait, self.stop, settings.base_url)
        self.labels: dict[str, str] = {}  # this process's hidden form -> the client's, for figures
        self.running: set[Any] = set()  # the keys of the run's tasks running here
        self.idle_since: float | None = time.monotonic()  # since when none runs here
        self.timed = False  # an end for idleness is due on the event loop
        self.let_go = False  # no longer among this worker's runs


KEPT_STOPPED = 1024  # stopped runs remembered (a late task of one asks nothing)
KEPT_ENDED = 16      # ended runs whose figures are kept
IDLE_END = 600.0     # seconds a run with no task here keeps its session (its client may be gone)
UNWANTED = ("cancelled", "released", "forgotten")  # a running task's states once its client let go


class WorkerRuns(WorkerPlugin):
    """The job runs of one Dask worker, as a plugin of that worker alone (`added_to`: by the
    client's `ready`, or the first task or `stop_run` there); its runs are let go when the
    worker closes.

    Invariant: a run leaves `runs` when it is stopped or ended (control calls), when every
    task of it running here is no longer wanted by the scheduler (`transition`: its client
    is gone), or after IDLE_END with no task here; it is then let go (`let_go`). The lock
    guards the dicts; hooks run on the worker's event loop, tasks on its threads."""

    name = "trelvo-runs"
    idempotent = True

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.runs: dict[str, WorkerRun] = {}
        self.stopped: dict[str, None] = {}  # the last runs stopped here
        self.ended: dict[str, dict[str, Any]] = {}  # the figures of the last runs let go, by run
        self.worker: Any = None
        self.loop: asyncio.AbstractEventLoop | None = None

    def setup(self, worker: Any) -> None:
        self.worker, self.loop = worker, asyncio.get_running_loop()

    def teardown(self, worker: Any) -> None:
        with self.lock:
            runs, self.runs = self.runs, {}
        for run, state in runs.items():
            self.let_go(run, state, "its worker closed")

    def transition(self, key: Any, start: str, finish: str, **kwargs: Any) -> None:
        """Dask's hook for each change of a task's state here (`finish` is the state asked
        for; the task's own may differ: an executing task asked to be released is
        "cancelled" until its function returns)."""
        self.let_go_forsaken(key)
        if start in ("executing", "long-running", "cancelled", "resumed"):
            self.time_idle()

    def wanted(self, key: Any) -> bool:
        """Whether the scheduler still wants the running task `key`."""
        if self.worker is None:
            return True
        task = self.worker.state.tasks.get(key)
        return task is not None and task.state not in UNWANTED

    def let_go_forsaken(self, key: Any) -> None:
        """The run of the running task `key` is let go when none of its running tasks is wanted."""
        with self.lock:
            gone = [(run, state) for run, state in self.runs.items()
                    if key in state.running and not any(self.wanted(running) for running in state.running)]
            for run, _ in gone:
                del self.runs[run]
        for run, state in gone:
            self.let_go(run, state, "its client let go of its tasks")

    def time_idle(self) -> None:
        """On the event loop: an end after IDLE_END is due for each run with no task here."""
        if self.loop is None:
            return
        with self.lock:
            idle = [(run, state) for run, state in self.runs.items()
                    if state.idle_since is not None and not state.timed]
            for _, state in idle:
                state.timed = True
        for run, state in idle:
            self.loop.call_later(IDLE_END, self.end_if_idle, run, state)

    def end_if_idle(self, run: str, state: WorkerRun) -> None:
        """On the event loop: `run` is let go if it has had no task here for IDLE_END."""
        with self.lock:
            state.timed = False
            if self.runs.get(run) is not state or state.idle_since is None:
                return
            left = state.idle_since + IDLE_END - time.monotonic()
            if left > 0:
                state.timed = True
            else:
                del self.runs[run]
        if left > 0 and self.loop is not None:
            self.loop.call_later(left, self.end_if_idle, run, state)
        elif left <= 0:
            self.let_go(run, state, "its client let go of its tasks")

    @contextlib.contextmanager
    def task_run(self, settings: RunSettings, key: Any) -> Iterator[WorkerRun | None]:
        """The run's state for the task `key` that runs now, which counts among the run's
        running tasks meanwhile; None once the run stopped. Made at the run's first task,
        outside the lock (making a session runs Python code): the first one made is kept."""
        def entered(state: WorkerRun | None) -> WorkerRun | None:  # under the lock
            if state is not None:
                state.running.add(key)
                state.idle_since = None
            return state

        with self.lock:
            stopped = settings.run in self.stopped
            state = None if stopped else entered(self.runs.get(settings.run))
        if state is None and not stopped:
            made = WorkerRun(settings)
            with self.lock:
                if settings.run not in self.stopped:
                    state = entered(self.runs.setdefault(settings.run, made))
            if state is not made:
                made.session.close()
        self.let_go_forsaken(key)  # this task may have been let go of before it came here
        try:
            yield state
        finally:
            if state is not None:
                self.left(state, key)

    def left(self, state: WorkerRun, key: Any) -> None:
        """The task `key` of `state`'s run ends; the last task of a run let go closes its session."""
        with self.lock:
            state.running.discard(key)
            if not state.running:
                state.idle_since = time.monotonic()
            last = state.let_go and not state.running
        if last:
            state.session.close()

    def let_go(self, run: str, state: WorkerRun, why: str) -> None:
        """A run taken out of `runs`: its waits end, its figures are kept a while, and its
        session closes once none of its tasks runs here."""
        state.stop.set(why)
        figures = _figures(state)
        with self.lock:
            self.ended[run] = _added(self.ended.pop(run, {}), figures)
            while len(self.ended) > KEPT_ENDED:
                del self.ended[next(iter(self.ended))]
            state.let_go = True
            idle = not state.running
        if idle:
            state.session.close()

    def stop(self, run: str) -> None:
        with self.lock:
            self.stopped[run] = None
            while len(self.stopped) > KEPT_STOPPED:
                del self.stopped[next(iter(self.stopped))]
            state = self.runs.pop(run, None)
        if state is not None:
            self.let_go(run, state, "stopped")

    def end(self, run: str) -> None:
        with self.lock:
            state = self.runs.pop(run, None)
        if state is not None:
            self.let_go(run, state, "ended")

    def figures(self, run: str | None) -> dict[str, Any]:
        with self.lock:
            states = {name: state for name, state in self.runs.items() if run is None or name == run}
            ended = {name: figures for name, figures in self.ended.items() if run is None or name == run}
        figures: dict[str, Any] = {}
        for name in [*ended, *(name for name in states if name not in ended)]:
            state = states.get(name)
            figures.update(_added(ended.get(name, {}), _figures(state) if state is not None else {}))
        return figures


alone = WorkerRuns()  # the runs of calls made outside any Dask worker


async def added_to(worker: Any) -> WorkerRuns:
    """On the worker's event loop: its WorkerRuns, added as its plugin if it has none."""
    plugin = worker.plugins.get(WorkerRuns.name)
    if not isinstance(plugin, WorkerRuns):
        plugin = WorkerRuns()
        await worker.plugin_add(plugin=plugin, name=WorkerRuns.name)
    return plugin


def task_here() -> tuple[Any, WorkerRuns]:
    """For the task this thread runs: its key and its worker's runs (a key of its own and
    the process's runs outside a worker)."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return object(), alone
    plugin = worker.plugins.get(WorkerRuns.name)
    if not isinstance(plugin, WorkerRuns):
        from distributed.utils import sync

        plugin = sync(worker.loop, added_to, worker)
    return worker.get_current_task(), plugin


def _figures(state: WorkerRun) -> dict[str, Any]:
    return {state.labels.get(hidden, hidden): figure for hidden, figure in pace.figures(state.session).items()}


def _added(earlier: dict[str, Any], later: dict[str, Any]) -> dict[str, Any]:
    """The figures of one run on this worker, from two of its sessions one after the other
    (a run let go while idle, then given a task again): counts added, the rest the later's."""
    added = dict(earlier)
    for hidden, figure in later.items():
        before = added.get(hidden)
        added[hidden] = figure if before is None else {
            **figure, **{count: before[count] + figure[count] for count in ("calls", "throttled", "waited")}}
    return added


