"""Where a job's lines go, each whole: trelvo's own messages (standard error, and the log
file), the lines that the library prints (the log file only), and the progress of the accounts.

The library prints a failure it absorbs with `print`, a text and then a newline, two writes
that threads interleave. `LineRouter` stands in for `sys.stdout` while a command runs: what
each thread prints reaches the console a whole line at a time, and standard output keeps
only the summary.
"""

from __future__ import annotations

import contextlib
import os
import re
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from typing import IO, Any

from trelvo.collect.patched import SharedPatch

PLAIN_EVERY = 5.0  # seconds between progress lines when standard error is not a terminal


class Console:
    """Standard error, and a log file when one is given: each line written whole under one
    lock, and clear of the progress bar. A stream that cannot be written to (closed before
    the command started, so None; a terminal hung up, a closed pipe, a full disk) drops the
    line, never raises: the job goes on."""

    def __init__(self, stderr: IO[str] | None = None, log: IO[str] | None = None) -> None:
        self.stderr = stderr if stderr is not None else sys.stderr
        self.log = log
        self.lock = threading.RLock()
        self.bar: Any = None  # a tqdm bar while one is shown

    def message(self, text: str) -> None:
        """A line of trelvo's own: on standard error, and in the log."""
        with self.lock:
            self._write(self.stderr, text)
            if self.log is not None:
                self._write(self.log, text)

    def status(self, text: str) -> None:
        """A progress line: standard error only."""
        with self.lock:
            self._write(self.stderr, text)

    def failure(self, text: str) -> None:
        """A line the library printed: whole in the log when there is one, never on standard
        error (the job tells each failure there in a short line of its own)."""
        with self.lock:
            self._write(self.log, text)

    def _write(self, stream: IO[str] | None, text: str) -> None:
        if stream is None:
            return
        bar = self.bar if stream is self.stderr else None
        try:
            if bar is not None:
                bar.clear(nolock=True)
            stream.write(text + "\n")
            stream.flush()
            if bar is not None:
                bar.refresh(nolock=True)
        except (OSError, ValueError):  # gone (EIO after a hang-up, EPIPE, closed): nothing to tell it
            pass


class LineRouter:
    """A stand-in for `sys.stdout` that hands each thread's text to a sink a whole line at a
    time: the sink `route` gave the thread, else `default`; with no default, the text of
    threads without a route goes straight to `passthrough`, unchanged.

    Everything else is the passthrough's (fileno, buffer, encoding, isatty...): other threads
    of a host see their standard output as it was, and can hand it to a subprocess."""

    def __init__(self, default: Callable[[str], None] | None = None, passthrough: IO[str] | None = None) -> None:
        self._default = default
        self._passthrough = passthrough
        self._local = threading.local()

    def __getattr__(self, name: str) -> Any:
        passthrough = self.__dict__.get("_passthrough")  # not self._passthrough: no recursion before __init__
        if passthrough is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return getattr(passthrough, name)

    def writable(self) -> bool:
        return True

    # The router does not own the stream it wraps: closing it, or a with block on it, closes
    # nothing (the summary that follows goes to that stream).
    closed = False

    def close(self) -> None:
        pass

    def __enter__(self) -> LineRouter:
        return self

    def __exit__(self, *exc_info: object) -> None:
        pass

    def write(self, text: str) -> int:
        sink = getattr(self._local, "sink", None) or self._default
        if sink is None:
            return self._passthrough.write(text) if self._passthrough is not None else len(text)
        pending = getattr(self._local, "pending", "") + text
        *lines, self._local.pending = pending.split("\n")
        for line in lines:
            sink(line)
        return len(text)

    def writelines(self, lines: Iterable[str]) -> None:
        for text in lines:
            self.write(text)

    def flush(self) -> None:
        if self._passthrough is not None:
            with contextlib.suppress(OSError, ValueError):
                self._passthrough.flush()

    @contextlib.contextmanager
    def route(self, sink: Callable[[str], None]) -> Iterator[None]:
        """What this thread prints goes to `sink` meanwhile (a partial last line too, at the end)."""
        previous = getattr(self._local, "sink", None)
        self._local.sink = sink
        try:
            yield
        finally:
            pending = getattr(self._local, "pending", "")
            self._local.pending = ""
            if pending:
                sink(pending)
            self._local.sink = previous


@contextlib.contextmanager
def printed_lines_to(console: Console) -> Iterator[None]:
    """While a command runs: what the library prints goes to the console's failure lines."""
    router = LineRouter(console.failure, passthrough=sys.stdout)
    previous, sys.stdout = sys.stdout, router
    try:
        yield
    finally:
        sys.stdout = previous


# sys.stdout while some `collect()` with a log runs: one router that the jobs share.
STDOUT_ROUTED = SharedPatch(sys, "stdout", lambda current: LineRouter(passthrough=current),
                            needed=lambda current: not isinstance(current, LineRouter))


@contextlib.contextmanager
def job_lines_routed() -> Iterator[None]:
    """While `collect()` runs with a log: the threads of the job (which route themselves,
    `printed_by_this_thread_to`) print into it; every other thread prints as before.
    Invariant: jobs that run at once share one router, put back after the last of them
    (`SharedPatch`)."""
    with STDOUT_ROUTED.used():
        yield


@contextlib.contextmanager
def printed_by_this_thread_to(sink: Callable[[str], None]) -> Iterator[None]:
    """What this thread prints goes to `sink` a line at a time, when a `LineRouter` stands in
    for standard output (else it is printed as usual)."""
    router = sys.stdout
    if not isinstance(router, LineRouter):
        yield
        return
    with router.route(sink):
        yield


class Progress:
    """The accounts done of the total: a bar on standard error when it is a terminal that
    has columns, else a plain line every few seconds. The time left counts the waits for
    rate limits that `waiting` tells. `update` may be called from any thread."""

    def __init__(self, console: Console, counts: Callable[[], tuple[int, int]], waiting: Callable[[], str],
                 paging: Callable[[], str] = lambda: "") -> None:
        self.console, self.counts, self.waiting = console, counts, waiting
        self.paging = paging  # the long accounts whose media pages are asked now, and their pages so far
        self._stop = threading.Event()
        self._started = time.monotonic()
        self._reporter: threading.Thread | None = None

    def __enter__(self) -> Progress:
        if _shows_a_bar(self.console.stderr):
            from tqdm import tqdm

            with self.console.lock:
                self.console.bar = tqdm(total=0, unit="account", file=self.console.stderr, dynamic_ncols=True,
                                        bar_format=BAR)
        self._reporter = threading.Thread(target=self._report, name="trelvo-progress", daemon=True)
        self._reporter.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._stop.set()
        if self._reporter is not None:
            self._reporter.join(timeout=2)
        with self.console.lock:
            bar, self.console.bar = self.console.bar, None
            if bar is not None:
                self._draw(bar)
                with contextlib.suppress(OSError, ValueError):
                    bar.close()

    def update(self) -> None:
        bar = self.console.bar
        if bar is not None:
            with self.console.lock:
                if self.console.bar is bar:
                    done, total = self.counts()
                    bar.total, bar.n = total, done
                    with contextlib.suppress(OSError, ValueError):
                        bar.refresh(nolock=True)

    def _draw(self, bar: Any) -> None:
        done, total = self.counts()
        bar.total, bar.n = total, done
        waiting = self.waiting()
        left = time_left(done, total, time.monotonic() - self._started, waiting)
        paging = self.paging()
        postfix = [f"{bar.format_interval(left)} left" if left is not None else "",
                   f"waiting: {waiting}" if waiting else "", f"paging: {paging}" if paging else ""]
        with contextlib.suppress(OSError, ValueError):
            bar.set_postfix_str(", ".join(part for part in postfix if part), refresh=False)
            bar.refresh(nolock=True)

    def _report(self) -> None:
        every = 1.0 if self.console.bar is not None else PLAIN_EVERY
        while not self._stop.wait(every):
            if self.console.bar is not None:
                with self.console.lock:
                    if self.console.bar is not None:
                        self._draw(self.console.bar)
                continue
            done, total = self.counts()
            if total:
                paging = self.paging()
                self.console.status(plain_line(done, total, time.monotonic() - self._started, self.waiting())
                                    + (f"; paging: {paging}" if paging else ""))


# tqdm's bar with the time left of `time_left` (in the postfix) for its own estimate.
BAR = "{l_bar}{bar}| {n_fmt}/{total_fmt} [{elapsed}, {rate_fmt}{postfix}]"
WAIT = re.compile(r"(\d+(?:\.\d+)?) s\b")  # a wait as the runners tell them: "token#1a2b3c4d 30 s, ..."


def time_left(done: int, total: int, elapsed: float, waiting: str) -> float | None:
    """Seconds until the last account is done: the longest wait told, then the accounts
    left at the rate so far; None before any account is done."""
    rate = done / elapsed if elapsed > 0 else 0.0
    if not rate:
        return None
    if done >= total:
        return 0.0
    waits = [float(seconds) for seconds in WAIT.findall(waiting)]
    return max(waits, default=0.0) + (total - done) / rate


def plain_line(done: int, total: int, elapsed: float, waiting: str) -> str:
    rate = done / elapsed if elapsed > 0 else 0.0
    left = time_left(done, total, elapsed, waiting)
    return (f"trelvo: {done} of {total} accounts, {rate:.1f}/s"
            + (f", about {left:.0f} s left" if left is not None else "")
            + (f"; waiting: {waiting}" if waiting else ""))


def _shows_a_bar(stream: IO[str]) -> bool:
    """A terminal that reports 0 columns (a serial console, some CI terminals) cannot
    draw a bar; one whose size is unknown gets tqdm's own width."""
    try:
        if not stream.isatty():
            return False
    except (OSError, ValueError, AttributeError):
        return False
    try:
        return os.get_terminal_size(stream.fileno()).columns > 0
    except (OSError, ValueError, AttributeError):
        return True
