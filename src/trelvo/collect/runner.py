"""The runner: what runs a job's steps, on this machine (`trelvo.collect.thread_run.ThreadRun`) or on a
Dask cluster (`trelvo.collect.cluster.ClusterRun`); the command calls its methods in this order."""

from __future__ import annotations

from typing import Protocol


class Runner(Protocol):
    """One job's run. The command calls `search_and_plan`, then `ask_accounts` with what it
    gave, then `list_hashtag`, all on the job's one thread; `waits_now` is called from the
    progress thread meanwhile, and must only read."""

    def search_and_plan(self) -> list[list[str]]:
        """Searches the names left to search, counts the accounts to ask, and gives their batches."""
        ...

    def ask_accounts(self, batches: list[list[str]]) -> None:
        """Asks every account of `batches`, each written and counted once, until the job stops."""
        ...

    def list_hashtag(self) -> None:
        """Lists the hashtag's media (nothing when the plan has no hashtag)."""
        ...

    def waits_now(self) -> str:
        """The tokens that wait for a rate limit now, and for how long ("" for none)."""
        ...

    def summary(self) -> str:
        """The note the run adds to the report ("" for none)."""
        ...
