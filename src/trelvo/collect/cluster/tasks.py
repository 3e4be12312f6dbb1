"""What travels between the client and the workers: the tasks' settings and results, and
the credentials inside them."""

from __future__ import annotations

import dataclasses
from typing import Any

from trelvo import pace
from trelvo.collect.asking import (
    Asking,
    Listing,
    Outcome,
)


class Secret:
    """A credential inside a task. Invariant: its repr and str are only its hidden form as
    the client that made it names the credential (each process keys hidden forms its own
    way), so no key, log line or dashboard of Dask shows it; pickling carries the value."""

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
    """What the hashtag task hands back: its listing (every edge failed when the task
    failed, `error`), its lines, and the worker process's id."""

    listing: Listing
    said: tuple[str, ...]
    printed: tuple[str, ...]
    pid: int
    error: str | None = None
