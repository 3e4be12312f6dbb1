"""`SharedPatch`: an attribute of a process-wide object replaced while some user needs it."""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Callable, Iterator
from typing import Any


class SharedPatch:
    """`owner.name` replaced by `make(what was there)` from the first user's `enter` to the
    last user's `leave`, in whatever order users come and go (threads, greenlets).

    Invariant: the count of users is exact under one lock; the attribute is put back only
    when it still holds this patch's own replacement (a host that put its own there since
    keeps it); nothing is installed while `needed(what is there)` is false."""

    def __init__(self, owner: Any, name: str, make: Callable[[Any], Any],
                 needed: Callable[[Any], bool] = lambda current: True) -> None:
        self.owner, self.name, self.make, self.needed = owner, name, make, needed
        self.replaced: Any = None  # what the replacement stands in for (kept once put back)
        self._lock = threading.Lock()
        self._users = 0
        self._installed: Any = None  # this patch's replacement while it is in place

    def enter(self) -> Any:
        """One user more; returns what the attribute holds for it (the replacement, or what
        was there when no replacement was needed)."""
        with self._lock:
            if self._users == 0:
                current = getattr(self.owner, self.name)
                if self.needed(current):
                    self._installed, self.replaced = self.make(current), current
                    setattr(self.owner, self.name, self._installed)
            self._users += 1
            return self._installed if self._installed is not None else getattr(self.owner, self.name)

    def leave(self) -> None:
        """One user fewer; the last one puts back what was replaced, if the replacement is
        still there."""
        with self._lock:
            if self._users == 0:
                raise RuntimeError(f"{self.name}: left more often than entered")
            self._users -= 1
            if self._users == 0 and self._installed is not None:
                if getattr(self.owner, self.name) is self._installed:
                    setattr(self.owner, self.name, self.replaced)
                self._installed = None

    @contextlib.contextmanager
    def used(self) -> Iterator[Any]:
        """`enter` meanwhile, `leave` at the end."""
        value = self.enter()
        try:
            yield value
        finally:
            self.leave()
