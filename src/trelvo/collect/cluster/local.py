"""A cluster of this machine's own worker processes (local:N), each ending with the client."""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import sys
import time
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import subprocess

from trelvo.collect.report import UsageError


def local_workers(scheduler: str) -> int:
    """N of "local:N": 1 to four times this machine's processors."""
    text = scheduler.removeprefix("local:")
    bound = 4 * (os.cpu_count() or 1)
    if not text.isdigit() or not 1 <= int(text) <= bound:
        raise UsageError(f"local:N needs a number of worker processes from 1 to {bound}: {scheduler!r}")
    return int(text)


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
    trelvo.collect.cluster.local_worker`` (`_worker_process`), which ends with the client.
    Invariant: no worker process runs the caller's main script (multiprocessing's spawn
    would, to find what the script defines, and so run an unguarded script's job again in
    every worker). Made at the first call: it imports distributed."""
    global _local_worker
    if _local_worker is not None:
        return _local_worker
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
            self.process = _worker_process(self.scheduler, self.options)
            await super().start()

        async def close(self) -> None:
            if self.process is not None:
                await _ended(self.process, self.nanny)
            self.status = Status.closed
            await super().close()

    _local_worker = LocalWorker
    return LocalWorker


def _worker_process(scheduler: str, options: dict[str, Any]) -> subprocess.Popen[bytes]:
    """The process of one worker of local:N (Dask's ``dask spec`` of a Nanny), its standard
    input a pipe that this process holds to its end. Started from the cluster's event loop
    thread, which holds the stopping signals (`signals_held_from_children`), and so does the
    process, for good."""
    import json
    import subprocess

    spec = json.dumps({"cls": "distributed.Nanny", "opts": options})
    silence = options["silence_logs"]
    environ = {**os.environ, "DASK_LOGGING__DISTRIBUTED": logging.getLevelName(silence) if silence else "info",
               # This process's import path, as multiprocessing gives its children (-P: not
               # the working directory's, which may hold trelvo's sources unbuilt).
               "PYTHONPATH": os.pathsep.join(path for path in sys.path if path)}
    return subprocess.Popen([sys.executable, "-P", "-m", "trelvo.collect.cluster.local_worker", scheduler,
                             "--spec", spec], stdin=subprocess.PIPE, env=environ)


async def _ended(process: subprocess.Popen[bytes], nanny: str | None) -> None:
    """A worker process of local:N ended: its Nanny told to terminate, the process killed
    after LOCAL_CLOSE_WAIT (its worker ends with it: it watches its Nanny)."""
    import asyncio

    from distributed.core import rpc

    deadline = time.monotonic() + LOCAL_CLOSE_WAIT
    if nanny is not None and process.poll() is None:
        with contextlib.suppress(Exception):  # gone already, or closing its comms as it answers
            async with rpc(nanny) as told:
                await asyncio.wait_for(told.terminate(), LOCAL_CLOSE_WAIT)
    while process.poll() is None and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    if process.poll() is None:
        process.kill()
        await asyncio.get_running_loop().run_in_executor(None, process.wait)
    if process.stdin is not None:
        process.stdin.close()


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
    starts and the processes they start, for good. Invariant: a signal to the command's
    process group (Ctrl-C at a terminal, a hang-up, `timeout`) stops the job, which stops
    the worker processes of a local cluster (and multiprocessing's resource tracker) itself;
    it never reaches them. Signals to the command still reach it: its other threads do not
    block them."""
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
