"""The job's run on this machine: its batches on threads of this process."""

from __future__ import annotations

import itertools
import threading
import time
from collections.abc import Sequence

from trelvo.collect.job import Job
from trelvo.collect.session import Stop

STOP_GRACE = 1.0  # seconds a stopping run gives its requests in flight to hand in what they got


class ThreadRun:
    """The job's run on threads of this process (a `Runner`): batch i with token i mod n, as
    `rest.parallel_fetch` hands them out. The threads are daemons: a stopping run waits for
    them no longer than STOP_GRACE, and a request that never returns ends with the process."""

    def __init__(self, job: Job) -> None:
        self.job = job

    def search_and_plan(self) -> list[list[str]]:
        with self.job.flow():
            return self.job.plan_batches()

    def ask_accounts(self, batches: list[list[str]]) -> None:
        job, tokens = self.job, self.job.plan.tokens
        turns = itertools.count()

        def work() -> None:
            with job.flow():
                while not job.stop and (index := next(turns)) < len(batches):
                    job.run_batch(batches[index], tokens[index % len(tokens)])

        threads = [threading.Thread(target=work, name=f"trelvo-batch-{n}", daemon=True)
                   for n in range(min(job.plan.workers, len(batches)))]
        for thread in threads:
            thread.start()
        wait_for(threads, job.stop)

    def list_hashtag(self) -> None:
        with self.job.flow():
            self.job.list_hashtag()

    def waits_now(self) -> str:
        return self.job.waits_now()

    def summary(self) -> str:
        return ""


def wait_for(threads: Sequence[threading.Thread], stop: Stop) -> None:
    """Waits for `threads` to end; once the job stops, for STOP_GRACE more at most in all."""
    for thread in threads:
        while thread.is_alive() and not stop:
            thread.join(0.1)
    deadline = time.monotonic() + STOP_GRACE
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
