"""What one run of the job does (`Plan`, the command's options checked), and the batches
its accounts are asked in."""

from __future__ import annotations

import dataclasses
import datetime
import math

from trelvo.collect.asking import Asking
from trelvo.collect.options import BATCH_ON_ONE_MACHINE, BATCHES_ON_A_CLUSTER, DEFAULTS


def batch_size(accounts: int, threads: int | None) -> int:
    """The batch size a run chooses when none is given: 5 on one machine (`threads` None); on
    a cluster of `threads` threads, about four batches for each thread, from 5 to 100. A
    task costs the client about as much as an account costs a worker, so a cluster's batches
    are larger; four a thread keep the threads busy to the end, and bound what a worker that
    dies leaves to be asked again."""
    if threads is None:
        return BATCH_ON_ONE_MACHINE
    low, high = BATCHES_ON_A_CLUSTER
    return min(high, max(low, math.ceil(accounts / (4 * max(1, threads)))))


def even_batches(names: list[str], size: int, tokens: int) -> list[list[str]]:
    """`names` in batches of at most `size`, as many as a multiple of `tokens` and their sizes
    within one of each other: with batch i going to token i mod `tokens`, each token asks
    the same number of accounts, within one (a token with more than its share would cost
    the whole job a rate-limit window more)."""
    if not names:
        return []
    count = math.ceil(len(names) / size)
    count = min(len(names), math.ceil(count / max(1, tokens)) * max(1, tokens))
    small, larger = divmod(len(names), count)
    batches, start = [], 0
    for index in range(count):
        end = start + small + (index < larger)
        batches.append(names[start:end])
        start = end
    return batches


@dataclasses.dataclass(frozen=True)
class Plan:
    """What one run of the job does (the command's options, checked)."""

    out: str
    tokens: tuple[str, ...] = dataclasses.field(repr=False)  # credentials never in a repr (a traceback's locals)
    user_id: str
    names: tuple[str, ...] = ()        # to search for
    accounts: tuple[str, ...] = ()     # user names, when no search is made
    key: str | None = dataclasses.field(default=None, repr=False)
    cx: str | None = dataclasses.field(default=None, repr=False)
    search: str | None = None          # the search service: GOOGLE or BRAVE (None: no search)
    brave_key: str | None = dataclasses.field(default=None, repr=False)
    hashtag: str | None = DEFAULTS["hashtag"]
    max_wait: float = DEFAULTS["max_wait"]
    results: int = DEFAULTS["results"]
    media: int | None = DEFAULTS["media"]  # None: every item
    since: datetime.date | None = DEFAULTS["since"]
    batch_size: int | None = DEFAULTS["batch_size"]  # None: chosen by the run (`batch_size`)
    workers: int = DEFAULTS["workers"]
    refresh: datetime.timedelta | None = DEFAULTS["refresh"]  # ask again what earlier runs wrote longer ago

    @property
    def asking(self) -> Asking:
        return Asking(self.user_id, self.media, self.since.isoformat() if self.since is not None else None)

    def secrets(self) -> list[str]:
        return [*self.tokens, self.key or "", self.cx or "", self.brave_key or ""]
