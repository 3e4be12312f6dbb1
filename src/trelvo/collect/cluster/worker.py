"""What runs on a worker: the tasks (a batch of accounts, the hashtag), and the figures and
control calls that the client makes on every worker (the runs' state: `plugin`)."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from trelvo import pace
from trelvo.collect.asking import (
    Asked,
    Asker,
    Listing,
    Outcome,
    ask_once,
    ask_pages,
    list_hashtag,
    masker,
)
from trelvo.collect.output import Paging
from trelvo.collect.report import Reason
from trelvo.collect.cluster.tasks import BatchResult, HashtagResult, RunSettings, Secret
from trelvo.collect.console import STDOUT_ROUTED, LineRouter
from trelvo.collect.session import use_session

if TYPE_CHECKING:
    from trelvo.collect.cluster.plugin import WorkerRun, WorkerRuns


@contextlib.contextmanager
def _task_run(settings: RunSettings) -> Iterator[WorkerRun | None]:
    """This worker's state of the task's job run (`WorkerRuns.task_run`)."""
    from trelvo.collect.cluster.plugin import task_here  # Dask's import: only where tasks run

    key, runs = task_here()
    with runs.task_run(settings, key) as state:
        yield state


@contextlib.contextmanager
def _printed_into(messages: list[str]) -> Iterator[None]:
    """What this task's thread prints (the library's failure lines) goes to `messages`, for
    the client, not to the worker's standard output (which a local cluster shares with the
    command). Invariant: other threads print as before, and the worker's sys.stdout is put
    back after the last task that routes through the router (`STDOUT_ROUTED`)."""
    with STDOUT_ROUTED.used() as router:
        if not isinstance(router, LineRouter):
            yield
            return
        with router.route(messages.append):
            yield


def discover_batch(batch: list[str], token: Secret, settings: RunSettings,
                   resumed: dict[str, Paging] | None = None) -> BatchResult:
    """A task: the business-discovery records of `batch` with one token, and their further
    pages of media (from `resumed`'s cursor for an account an earlier run began: its record
    is not asked again). An account whose paging the stop or a refused token cut short comes
    back with its lines and its paging unfinished (reason None), and stays in `unasked`.
    Never raises (what Dask logs of a failed task includes its arguments); a failure comes
    back in `error`."""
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
                asker = Asker(settings.asking, state.replies, said.append, mask, state.stop)
                for index, username in enumerate(batch):
                    given = (resumed or {}).get(username)  # a copy: the client's stays as its file says
                    paging = Paging(given.cursor, given.count, set(given.ids)) if given is not None else None
                    asked = Outcome(username, None, (), paging) if paging is not None else \
                        ask_once(username, token.value, asker)
                    if isinstance(asked, Outcome) and settings.asking.goes_on(asked.paging):
                        asked, cut = _paged(asked, token.value, asker)
                        if cut is not None:  # its lines so far go back, and it is asked on from there
                            outcomes.append(asked)
                            asked = cut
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
        done = {outcome.username for outcome in outcomes if outcome.reason is not None
                or not settings.asking.goes_on(outcome.paging)}
        return BatchResult(tuple(outcomes), tuple(name for name in batch if name not in done), False,
                           tuple(said), tuple(printed), os.getpid(), None, mask(f"{type(error).__name__}: {error}"))
    return BatchResult(tuple(outcomes), tuple(unasked), refused, tuple(said), tuple(printed), os.getpid(), figures)


def _paged(outcome: Outcome, token: str, asker: Asker) -> tuple[Outcome, Asked | None]:
    """The account with its further pages of media (its lines and the pages', its failure's
    reason), and what cut its paging short (the stop, a refused token), None when nothing did."""
    lines, paging = list(outcome.lines), outcome.paging
    assert paging is not None

    def write(page: list[bytes], items: int) -> bool:
        lines.extend(page)
        return True

    asked = ask_pages(outcome.username, token, paging, asker, write, lambda refused: None)
    reason = asked if isinstance(asked, Reason) else None
    return Outcome(outcome.username, reason, tuple(lines), paging), asked if isinstance(asked, Asked) else None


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


async def ready(dask_worker: Any = None) -> bool:
    """Run on a worker before it gets a task: that it can import what the tasks need; its
    `WorkerRuns` is added there meanwhile."""
    if dask_worker is not None:
        from trelvo.collect.cluster.plugin import added_to

        await added_to(dask_worker)
    return True


def _runs_of(worker: Any) -> WorkerRuns | None:
    """The runs of `worker` (of this process outside any), None while it has none."""
    from trelvo.collect.cluster.plugin import WorkerRuns, alone

    runs = alone if worker is None else worker.plugins.get(WorkerRuns.name)
    return runs if isinstance(runs, WorkerRuns) else None


def worker_figures(run: str | None = None, dask_worker: Any = None) -> dict[str, Any]:
    """This worker's pacing figures (`trelvo.pace.figures`) for a job run (running, or among
    the last that ended here), or for all of them, keyed by each token's hidden form as its
    client named it. For ``client.run(worker_figures)``."""
    runs = _runs_of(dask_worker)
    return runs.figures(run) if runs is not None else {}


async def stop_run(run: str, dask_worker: Any = None) -> None:
    """Run on every worker when a job stops: that run's tasks ask no further account and its
    waits end. Other runs on the worker go on."""
    from trelvo.collect.cluster.plugin import added_to, alone

    runs = alone if dask_worker is None else await added_to(dask_worker)
    runs.stop(run)


def end_run(run: str, dask_worker: Any = None) -> None:
    """Run on every worker when a job ends: its session is let go (its figures kept a while)."""
    runs = _runs_of(dask_worker)
    if runs is not None:
        runs.end(run)
