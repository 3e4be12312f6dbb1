"""The export's progress, by bytes of the file read: a tqdm bar on standard error when it is
a terminal with columns, else a plain line every few seconds (as the collect command's)."""

from __future__ import annotations

import contextlib
import time
from typing import Any

from trelvo.collect.console import PLAIN_EVERY, Console, _shows_a_bar


class BytesRead:
    def __init__(self, console: Console, path: str, total: int) -> None:
        self.console, self.path, self.total = console, path, total
        self.done = 0
        self._bar: Any = None
        self._next_line = time.monotonic() + PLAIN_EVERY
        self._started = time.monotonic()

    def __enter__(self) -> BytesRead:
        if _shows_a_bar(self.console.stderr):
            from tqdm import tqdm

            with self.console.lock:
                self._bar = self.console.bar = tqdm(total=self.total, unit="B", unit_scale=True, unit_divisor=1024,
                                                    file=self.console.stderr, dynamic_ncols=True,
                                                    desc="trelvo export", mininterval=0.5)
        return self

    def __call__(self, size: int) -> None:
        """`size` more bytes read."""
        self.done += size
        if self._bar is not None:
            with contextlib.suppress(OSError, ValueError):
                self._bar.update(size)
        elif time.monotonic() >= self._next_line:
            self._next_line = time.monotonic() + PLAIN_EVERY
            share = f" ({self.done / self.total:.0%})" if self.total else ""
            rate = self.done / 1e6 / max(1e-9, time.monotonic() - self._started)
            self.console.status(f"trelvo: exported {self.done / 1e6:.1f} of {self.total / 1e6:.1f} MB of "
                                f"{self.path}{share}, {rate:.1f} MB/s")

    def __exit__(self, *exc_info: object) -> None:
        with self.console.lock:
            bar, self._bar, self.console.bar = self._bar, None, None
            if bar is not None:
                with contextlib.suppress(OSError, ValueError):
                    bar.close()
