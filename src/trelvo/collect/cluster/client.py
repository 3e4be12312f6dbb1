"""What runs on the client: connecting to a scheduler, and the calls that it makes there
with a bound on their time."""

from __future__ import annotations

import math
import threading
from collections.abc import Callable
from typing import Any

from trelvo.collect.cluster.local import (
    local_worker_class,
    local_workers,
    signals_held_from_children,
    workers_started,
)
from trelvo.collect.report import UsageError

CONNECT_WAIT = 5.0   # seconds a scheduler has to answer the connection
ANSWER_WAIT = 30.0   # seconds a connected scheduler may go without answering, mid-job
CONTROL_WAIT = 5.0   # seconds a call to every worker (ready, stop_run, end_run) may take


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
    except (OSError, TimeoutError) as error:  # refused, or no answer
        raise UsageError(f"cannot reach the scheduler {scheduler} within {CONNECT_WAIT:g} s: "
                         f"{type(error).__name__}: {error}") from None
    except (ValueError, TypeError, RuntimeError) as error:  # not an address Dask can use
        raise UsageError(f"cannot reach the scheduler {scheduler}: {type(error).__name__}: {error}") from None
    except Exception as error:  # noqa: BLE001  (a peer that answers, but not as a Dask scheduler)
        raise UsageError(f"cannot reach the scheduler {scheduler}: it does not answer as a Dask scheduler "
                         f"({type(error).__name__})") from None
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
    runner.join(seconds)
    if failed:
        raise failed[0]
    if not result:
        raise TimeoutError(f"no answer within {seconds:.0f} s")
    return result[0]


def failure(result: Any) -> BaseException | None:
    """The exception of a task that failed, from what ``as_completed(with_results=True,
    raise_errors=False)`` hands back for it; None for a task that was cancelled (Dask's
    FutureCancelledError is a concurrent.futures one, not asyncio's)."""
    from asyncio import (
        CancelledError,  # here: a job on one machine does not pay asyncio's import at its start
    )
    from concurrent.futures import CancelledError as FutureCancelled

    if isinstance(result, (CancelledError, FutureCancelled)):
        return None
    if isinstance(result, tuple) and len(result) == 3 and isinstance(result[1], BaseException):
        return result[1]
    return result if isinstance(result, BaseException) else TypeError(f"not a result: {type(result).__name__}")
