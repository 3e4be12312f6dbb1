"""What a collection job did, and the exit status that says so.

Every account a job sets out to ask ends in exactly one of three ways: collected (its
record is in the output file), missing for a reason (`Reason`), or not asked because the
job stopped first (interrupted, its output could not be written, its cluster gave up).
The `Report` counts them as they are written, renders the summary and owns the exit rule:

- 130, 143 or 129 (128 + the signal) when the job was stopped by SIGINT, SIGTERM or SIGHUP;
- 1 when anything is missing that a later run may still get: an account missing for a
  reason other than "not a business account", an account not asked, a name not searched
  (its search failed, or the job stopped first), a hashtag edge not listed, or an output
  that could not be written;
- 0 otherwise: every account collected, or refused by the service for good.
"""

from __future__ import annotations

import dataclasses
import enum
import signal
import threading


class UsageError(ValueError):
    """What the command calls a usage error (exit status 2): options or inputs that cannot
    make a job. Raised before anything is asked of the services."""


class ExitStatus(enum.IntEnum):
    DONE = 0
    MISSING = 1
    USAGE = 2
    HANGUP = 128 + signal.SIGHUP
    INTERRUPTED = 128 + signal.SIGINT
    TERMINATED = 128 + signal.SIGTERM


class Reason(enum.StrEnum):
    """Why an account is missing, in the order the summary gives them."""

    NOT_BUSINESS = "not a business account (or no such account)"
    THROTTLED = "throttled past --max-wait"
    TOKEN_REFUSED = "every token refused as invalid or expired"
    INVALID_NAME = "not a valid user name"
    OTHER = "other failures"


# A refusal as not a business account is the service's last word: it is written, so that a
# later run does not ask again, and the job counts as done with it.
FINAL = frozenset({Reason.NOT_BUSINESS})


def _shown(name: str) -> str:
    """A name as a summary line shows it: as it is, or as Python writes it when it holds a
    character that would break the line or steer a terminal."""
    return name if name.isprintable() else repr(name)


@dataclasses.dataclass
class Report:
    """The counts of one run of a job, kept under one lock (accounts complete on many
    threads), and the summary and exit status they make."""

    out: str
    total: int = 0                 # accounts this run sets out to ask
    skipped: int = 0               # accounts that earlier runs collected or had refused
    collected: int = 0
    missing: dict[Reason, list[str]] = dataclasses.field(default_factory=lambda: {r: [] for r in Reason})
    unsearched: list[str] = dataclasses.field(default_factory=list)  # names whose search failed
    not_searched: list[str] = dataclasses.field(default_factory=list)  # names the job stopped before searching
    hashtag: str | None = None
    media: dict[str, int] = dataclasses.field(default_factory=dict)  # the hashtag's edges listed, by edge
    edges_missing: list[str] = dataclasses.field(default_factory=list)  # edges whose listing failed
    edges_not_listed: list[str] = dataclasses.field(default_factory=list)  # edges the job stopped before listing
    resume_skipped: int = 0        # lines of the output file that are not records of trelvo
    resume_cut: bool = False       # a last line cut short, removed
    stopped: str | None = None     # why the job stopped before its end, when it did
    left: list[str] = dataclasses.field(default_factory=list)  # why accounts were left while the job went on
    signal: int | None = None      # the signal that stopped it
    notes: list[str] = dataclasses.field(default_factory=list)  # lines the runner adds (cluster, stand-in)
    lock: threading.Lock = dataclasses.field(default_factory=threading.Lock, repr=False, compare=False)

    def count(self, username: str, reason: Reason | None) -> None:
        """One account done: collected (reason None) or missing for `reason`. The caller holds
        `lock` when the count must agree with what it wrote."""
        if reason is None:
            self.collected += 1
        else:
            self.missing[reason].append(username)

    @property
    def done(self) -> int:
        return self.collected + sum(len(names) for names in self.missing.values())

    @property
    def not_asked(self) -> int:
        return max(0, self.total - self.done)

    def leave(self, why: str) -> None:
        """Some accounts are left for a later run, for `why`, while the job goes on."""
        if why not in self.left:
            self.left.append(why)

    def stop(self, why: str, signum: int | None = None) -> bool:
        """Records the first reason to stop; whether this was it."""
        if self.stopped is not None:
            return False
        self.stopped, self.signal = why, signum
        return True

    @property
    def status(self) -> ExitStatus:
        if self.signal is not None:
            return ExitStatus(128 + self.signal)
        mendable = any(names for reason, names in self.missing.items() if reason not in FINAL)
        if (mendable or self.not_asked or self.unsearched or self.not_searched or self.edges_missing
                or self.edges_not_listed or self.stopped):
            return ExitStatus.MISSING
        return ExitStatus.DONE

    @property
    def lines(self) -> list[str]:
        """The summary, as the command prints it."""
        with self.lock:
            return self._lines()

    def _lines(self) -> list[str]:
        missing = sum(len(names) for names in self.missing.values()) + self.not_asked
        first = f"collected {self.collected} of {self.total} accounts"
        if self.signal is not None:
            first += " before the interruption"
        if self.skipped:
            first += f" ({self.skipped} done in {self.out} before)"
        lines = [first + (f"; {missing} missing:" if missing else "")]
        lines += [f"  {len(names)} {reason}: {', '.join(map(_shown, names[:5]))}{' ...' if len(names) > 5 else ''}"
                  for reason, names in self.missing.items() if names]
        stopped = self.stopped or "the job stopped"
        if self.not_asked:
            why = "; ".join([*self.left, *([self.stopped] if self.stopped else [])]) or stopped
            lines.append(f"  {self.not_asked} not asked ({why}): a later run asks them")
        if self.unsearched:
            names = ", ".join(map(_shown, self.unsearched))
            lines.append(f"not searched (the search failed; a later run tries again): {names}")
        if self.not_searched:
            names = ", ".join(map(_shown, self.not_searched))
            lines.append(f"not searched ({stopped}; a later run searches them): {names}")
        if self.hashtag is not None and (self.media or self.edges_missing or self.edges_not_listed):
            listed = ", ".join(f"{n} {edge.removesuffix('_media')}" for edge, n in self.media.items())
            line = f"#{self.hashtag}: " + (f"{listed} media" if listed else "no media listed")
            for edges, why in ((self.edges_missing, "the request failed"), (self.edges_not_listed, stopped)):
                if edges:
                    line += f"; {' and '.join(edge.removesuffix('_media') for edge in edges)} not listed ({why}; " \
                            "a later run lists it)"
            lines.append(line)
        if self.resume_skipped:
            lines.append(f"skipped {self.resume_skipped} line(s) of {self.out} that are not trelvo records")
        lines += self.notes
        if self.signal is not None:
            lines.append(f"interrupted: what was collected is in {self.out}; run the same command again to go on")
        return lines
