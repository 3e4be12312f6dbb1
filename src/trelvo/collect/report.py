"""What a collection job did, and the exit status that says so.

Every account a job sets out to ask ends in exactly one of three ways: collected (its
record is in the output file), missing for a reason (`Reason`), or not asked because the
job stopped first. The `Report` is told each of them, renders the summary and owns the exit
rule:

- 128 + the signal (130, 143, 129) when SIGINT, SIGTERM or SIGHUP stopped the job;
- 1 when anything is missing that a later run may still get: an account missing for a
  reason other than "not a business account", an account not asked, a name not searched,
  a hashtag edge not listed, or a job that stopped before its end;
- 0 otherwise: every account collected, or refused by the service for good.
"""

from __future__ import annotations

import enum
import signal
import threading
from collections.abc import Iterable


class UsageError(ValueError):
    """Options or inputs that cannot make a job (exit status 2); raised before anything is
    asked of the services."""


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


# The service's last word: written, so that a later run does not ask again, and done with.
FINAL = frozenset({Reason.NOT_BUSINESS})


SHOWN_LENGTH = 60  # characters of a name that a line shows; a longer one is cut, its length told


def shown(name: str) -> str:
    """A name (an account, a search name, a hashtag) as a line shows it: as it is, or as
    Python writes it when it holds a character that would break the line or steer a
    terminal; cut past SHOWN_LENGTH characters."""
    text = name if name.isprintable() else repr(name)
    return text if len(text) <= SHOWN_LENGTH else f"{text[:SHOWN_LENGTH]}... ({len(name)} characters)"


class Report:
    """What one run of a job did, told through its methods, and the summary and exit status
    that follow. Only this class writes its fields; the job tells it what it wrote under
    `lock` (accounts complete on many threads), so that the counts are what the file holds."""

    def __init__(self, out: str) -> None:
        self.lock = threading.Lock()
        self._out = out
        self._total = 0      # accounts this run sets out to ask
        self._skipped = 0    # accounts that earlier runs collected or had refused
        self._collected = 0
        self._missing: dict[Reason, list[str]] = {reason: [] for reason in Reason}
        self._unsearched: list[str] = []    # names whose search failed
        self._not_searched: list[str] = []  # names the job stopped before searching
        self._hashtag: str | None = None
        self._media: dict[str, int] = {}    # the hashtag's media listed, by edge
        self._edges_missing: list[str] = []     # edges whose listing failed
        self._edges_not_listed: list[str] = []  # edges the job stopped before listing
        self._resume_skipped = 0            # lines of the output file that are not records of trelvo
        self._left: list[str] = []          # why accounts were left while the job went on
        self._stopped: str | None = None    # why the job stopped before its end
        self._signal: int | None = None     # the signal that stopped it
        self._notes: list[str] = []         # lines of the runner (cluster, stand-in)
        self._pages = self._page_items = 0  # accounts' further pages of media written, and their items
        # With --refresh: its age, the accounts and edges older than it, and those written anew.
        self._refresh: tuple[str, int, str | None, int] | None = None
        self._refreshed = [0, 0]

    # What the job tells it.
    def resumed(self, skipped: int) -> None:
        """The output file held `skipped` lines that are not records of trelvo."""
        self._resume_skipped = skipped

    def planned(self, total: int, skipped: int) -> None:
        """This run sets out to ask `total` accounts; earlier runs collected or had refused
        `skipped` more."""
        self._total, self._skipped = total, skipped

    def refreshing(self, age: str, accounts: int, hashtag: str | None, edges: int) -> None:
        """With --refresh `age`: this run asks again `accounts` accounts and lists again `edges`
        edges of `hashtag` (None: no hashtag) that earlier runs wrote longer ago."""
        self._refresh = (age, accounts, hashtag, edges)

    def refreshed(self, accounts: int = 0, edges: int = 0) -> None:
        """Accounts and edges asked again whose new snapshot is written."""
        self._refreshed[0] += accounts
        self._refreshed[1] += edges

    def count(self, username: str, reason: Reason | None) -> None:
        """One account done: collected (reason None) or missing for `reason`."""
        if reason is None:
            self._collected += 1
        else:
            self._missing[reason].append(username)

    def media_paged(self, pages: int, items: int) -> None:
        """`pages` further pages of accounts' media written, holding `items` items."""
        self._pages += pages
        self._page_items += items if pages else 0

    def search_failed(self, name: str) -> None:
        """The search of `name` failed: a later run tries again."""
        self._unsearched.append(name)

    def not_searched(self, names: Iterable[str]) -> None:
        """The job stopped before searching `names` (those told already are counted once)."""
        told = {*self._unsearched, *self._not_searched}
        self._not_searched += [name for name in names if name not in told]

    def hashtag_listed(self, tag: str, counts: dict[str, int], failed: list[str], *, stopping: bool) -> None:
        """The hashtag's media, `counts` by edge, and the edges not listed: `failed` for the
        stop's sake when `stopping`, else because their requests failed."""
        self._hashtag, self._media = tag, dict(counts)
        if stopping:
            self._edges_not_listed = list(failed)
        else:
            self._edges_missing = list(failed)

    def leave(self, why: str) -> None:
        """Some accounts are left for a later run, for `why`, while the job goes on."""
        if why not in self._left:
            self._left.append(why)

    def stopped(self, why: str) -> None:
        """The job stopped before its end, for `why`."""
        self._stopped = why

    def interrupted(self, signum: int) -> None:
        """The signal `signum` stopped the job."""
        self._signal = signum

    def note(self, line: str) -> None:
        """A line of the runner's own, told after the counts."""
        self._notes.append(line)

    # What it says.
    @property
    def out(self) -> str:
        return self._out

    @property
    def total(self) -> int:
        return self._total

    @property
    def collected(self) -> int:
        return self._collected

    @property
    def missing(self) -> dict[Reason, list[str]]:
        """The accounts missing, by reason (a copy)."""
        return {reason: list(names) for reason, names in self._missing.items()}

    @property
    def signal(self) -> int | None:
        return self._signal

    @property
    def done(self) -> int:
        return self._collected + sum(len(names) for names in self._missing.values())

    @property
    def not_asked(self) -> int:
        return max(0, self._total - self.done)

    @property
    def status(self) -> ExitStatus:
        if self._signal is not None:
            return ExitStatus(128 + self._signal)
        mendable = any(names for reason, names in self._missing.items() if reason not in FINAL)
        if (mendable or self.not_asked or self._unsearched or self._not_searched or self._edges_missing
                or self._edges_not_listed or self._stopped):
            return ExitStatus.MISSING
        return ExitStatus.DONE

    @property
    def lines(self) -> list[str]:
        """The summary, as the command prints it."""
        with self.lock:
            return self._lines()

    def _lines(self) -> list[str]:
        missing = sum(len(names) for names in self._missing.values()) + self.not_asked
        first = f"collected {self._collected} of {self._total} accounts"
        if self._signal is not None:
            first += " before the interruption"
        if self._skipped:
            first += f" ({self._skipped} done in {self._out} before)"
        lines = [first + (f"; {missing} missing:" if missing else "")]
        lines += [f"  {len(names)} {reason}: {', '.join(map(shown, sorted(names, key=str.casefold)[:5]))}"
                  f"{', ...' if len(names) > 5 else ''}" for reason, names in self._missing.items() if names]
        stopped = self._stopped or "the job stopped"
        if self.not_asked:
            why = "; ".join([*self._left, *([self._stopped] if self._stopped else [])]) or stopped
            lines.append(f"  {self.not_asked} not asked ({why}): a later run asks them")
        if self._pages:
            pages = f"{self._pages} further page" + ("s" if self._pages != 1 else "")
            lines.append(f"media: {self._page_items} more items in {pages}")
        if self._unsearched:
            names = ", ".join(map(shown, self._unsearched))
            lines.append(f"not searched (the search failed; a later run tries again): {names}")
        if self._not_searched:
            names = ", ".join(map(shown, self._not_searched))
            lines.append(f"not searched ({stopped}; a later run searches them): {names}")
        if self._hashtag is not None and (self._media or self._edges_missing or self._edges_not_listed):
            listed = ", ".join(f"{n} {edge.removesuffix('_media')}" for edge, n in self._media.items())
            line = f"#{shown(self._hashtag)}: " + (f"{listed} media" if listed else "no media listed")
            for edges, why in ((self._edges_missing, "the request failed"), (self._edges_not_listed, stopped)):
                if edges:
                    line += (f"; {' and '.join(edge.removesuffix('_media') for edge in edges)} not listed ({why}; "
                             f"a later run lists {'them' if len(edges) > 1 else 'it'})")
            lines.append(line)
        if self._refresh is not None:
            age, old_accounts, hashtag, old_edges = self._refresh
            new_accounts, new_edges = self._refreshed
            line = f"refreshed {new_accounts}{f' of {old_accounts}' if new_accounts < old_accounts else ''} accounts"
            if hashtag is not None:
                line += f" and {new_edges}{f' of {old_edges}' if new_edges < old_edges else ''} edges of #{hashtag}"
            lines.append(f"{line} older than {age}")
        if self._resume_skipped:
            lines.append(f"skipped {self._resume_skipped} line(s) of {self._out} that are not trelvo records")
        lines += self._notes
        if self._signal is not None:
            lines.append(f"interrupted: what was collected is in {self._out}; run the same command again to go on")
        return lines
