"""The collection job (`Job`): the searches, the accounts to ask in batches, writing and
counting each account, its further pages of media, the hashtag's media. It runs on this
machine's threads (`trelvo.collect.thread_run`) or on a Dask cluster
(`trelvo.collect.cluster`), through the same step (`trelvo.collect.asking.ask_once`).

Every account ends counted: the step guards each account, not the batch, so a reply that
makes it raise costs that account alone ("other failures"), and the rest of its batch is
still asked. What an account's reply was is read from the last reply its request got (a
response hook on the job's session), never from an earlier one.

The job's requests go through its own paced session, which glimro's queries reach through
`use_session` (a context variable, so that nothing else in the process is sent there); the
session's retries sleep where a stop ends them.
"""
from __future__ import annotations

import contextlib
import json
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from trelvo import glimro, pace
from trelvo.collect import asking
from trelvo.collect.asking import (
    EDGES,
    Asked,
    Asker,
    Listing,
    Outcome,
    Rotation,
    ask_once,
    ask_pages,
    masker,
)
from trelvo.collect.console import Console, printed_by_this_thread_to
from trelvo.collect.options import age_text
from trelvo.collect.output import (
    Earlier,
    Output,
    Paging,
    digest,
    name_key,
    record_line,
    unique_names,
    written_before,
)
from trelvo.collect.plan import Plan, batch_size, even_batches
from trelvo.collect.report import Reason, Report, shown
from trelvo.collect.services import (
    BRAVE,
    GOOGLE,
    KEY_RECHECK_PAUSE,
    LINK_FIELDS,
    SERVICE_NAMES,
    brave_search,
    profile_name,
)
from trelvo.collect.session import Replies, Stop, Stopped, use_session

# --- The job ------------------------------------------------------------------------------------

def pages_in(lines: Sequence[bytes]) -> tuple[int, int]:
    """The further pages of media among `lines`, and their items (as `record_line` writes them)."""
    pages = sum(line.startswith(b'{"type": "media_page", ') for line in lines)
    return pages, sum(line.startswith(b'{"type": "media", ') for line in lines) if pages else 0


class Job:
    """One run of the job: what it asks, what it writes, what it counts."""

    def __init__(self, plan: Plan, output: Output, report: Report, stop: Stop, console: Console,
                 session: Any, replies: Replies) -> None:
        self.plan, self.output, self.report, self.stop = plan, output, report, stop
        self.console, self.say = console, console.message
        self.session, self.replies = session, replies
        self.earlier: Earlier = output.earlier
        self.rotation = Rotation(plan.tokens)
        self.mask = masker(plan.secrets())
        self.asker = Asker(plan.asking, replies, self.say, self.mask, stop)
        self.progress: Callable[[], None] = lambda: None
        self.searched: dict[str, list[str]] = {}  # names this run searched, with the user names found
        self.search_ended: str | None = None  # why this run searches no more (the line that said so)
        self.key_rechecked = False  # a refused Brave key was asked again once
        self.paged: dict[str, int] = {}  # the accounts whose media pages are asked now: pages written this run
        # What the job's thread has told the report (see settle), under the report's lock.
        self.planned = False   # the accounts to ask, counted
        self.listed = False    # the hashtag, done with
        self.settled = False   # the report is settle()'s caller's now: the job's thread tells it nothing more
        # With --refresh: what earlier runs wrote before this time (seconds) is asked again.
        self.cutoff = None if plan.refresh is None else written_before(plan.refresh)
        self.stale: set[str] = set()  # the accounts asked again, by name_key

    @contextlib.contextmanager
    def flow(self) -> Iterator[None]:
        """What each thread of the job runs in: glimro's queries through the job's session,
        and what the library prints to the job's failure lines."""
        with use_session(self.session), printed_by_this_thread_to(self.console.failure):
            yield

    # Writing and counting.
    def commit(self, outcome: Outcome) -> bool:
        """Writes an account's lines and counts it, as one: False (and counted nowhere, so
        left for a later run) when the output is closed."""
        def count() -> None:
            self.report.count(outcome.username, outcome.reason)
            self.report.media_paged(*pages_in(outcome.lines))  # pages a cluster's worker asked
            if outcome.lines and name_key(outcome.username) in self.stale:
                self.report.refreshed(accounts=1)

        with self.report.lock:
            if not self.output.write(outcome.lines, then=count):
                self.output_failed()
                return False
        self.progress()
        return True

    def write(self, records: list[dict[str, Any]]) -> bool:
        return self.write_lines([record_line(record) for record in records])

    def write_lines(self, lines: Sequence[bytes], then: Callable[[], None] = lambda: None) -> bool:
        if self.output.write(lines, then=then):
            return True
        self.output_failed()
        return False

    def write_page(self, lines: Sequence[bytes]) -> bool:
        """Writes pages of an account's media (and what comes with them), and counts them, as one."""
        def count() -> None:
            if not self.settled:
                self.report.media_paged(*pages_in(lines))

        with self.report.lock:
            written = self.output.write(lines, then=count)
        return written or self.write_lines(())

    def output_failed(self) -> None:
        if self.output.failure is not None and not self.stop:
            self.say(f"trelvo: cannot write to {self.plan.out}: {self.output.failure}: the job stops here; "
                     "what is in the file is whole")
            self.stop.set(f"{self.plan.out} could not be written")

    # The accounts to ask.
    def found(self, name: str) -> list[str] | None:
        """The user names that the search of `name` found, by an earlier run or this one;
        None while it is not searched."""
        usernames = self.earlier.searches.get(name)
        return usernames if usernames is not None else self.searched.get(name)

    def search_names(self) -> list[str]:
        """The accounts to ask, each once whatever its case (as first spelt): those given, or
        those that the searches of the names found (each name searched once, until the job stops)."""
        for name in self.plan.names:
            if self.stop:
                break
            if self.found(name) is None:
                self.search(name)
        return self.accounts_found()

    def accounts_found(self) -> list[str]:
        if not self.plan.names:
            return unique_names(self.plan.accounts)
        return unique_names(username for name in self.plan.names for username in self.found(name) or ())

    def _count_pending(self, names: list[str]) -> list[str]:
        """Counts the accounts this run sets out to ask, and the names the job stopped before
        searching (the accounts an earlier run found are still counted, as not asked); under
        the report's lock."""
        self.report.not_searched(name for name in self.plan.names if self.found(name) is None)
        earlier = self.earlier
        fresh = {key for name in names if self.kept((key := name_key(name)) in earlier.done, earlier.at.get(key))}
        pending = [name for name in names if name_key(name) not in fresh or self.resumed(name)]
        self.report.planned(len(pending), len(names) - len(pending))
        if self.plan.refresh is not None:
            self.stale = {key for name in pending if (key := name_key(name)) in self.earlier.done and key not in fresh}
            edges = self.edges_to_list()
            self.report.refreshing(age_text(self.plan.refresh), len(self.stale), self.plan.hashtag,
                                   len([edge for edge in edges if edge in self.listed_before()]))
        self.planned = True
        return pending

    def search(self, name: str) -> list[str] | None:
        """Searches `name` with the plan's service and writes what it found; None when the
        search failed (one short line says so; a later run asks again), the service refused
        the key or has closed (the names left are not searched: one line says so), or the
        job stopped."""
        service = self.plan.search or GOOGLE
        if self.search_ended is not None:
            self.not_searched(name)
            return None
        queried = self._query(name, service)
        if queried is None:
            return None  # counted with the names the job stopped before searching
        results, held, own = queried
        failed = results is None or (not results and not self.replies.listed())
        ended = self.replies.search_ended(service) if failed and results is not None else None
        if ended is not None and service == BRAVE and self.replies.status() == 422 and not self.key_rechecked:
            # A key refused on a first call is sometimes accepted a moment later: one more try.
            self.key_rechecked = True
            if self.stop.wait(KEY_RECHECK_PAUSE):
                return None  # counted with the names the job stopped before searching
            return self.search(name)
        if ended is not None:
            self.end_search(ended)  # the one line that says why, in place of the library's
        else:
            self.tell(held)
            if own is not None:
                self.say(own)
            elif failed and not self.stop:  # a stopping job's failures are the stop's
                self.say(self.mask(f"trelvo: search for {shown(name)}: {self.replies.failed(SERVICE_NAMES[service])}"))
        if failed or results is None:
            self.not_searched(name)
            return None
        return self.write_search(name, service, results)

    def _query(self, name: str, service: str) -> tuple[list[Any] | None, list[str], str | None] | None:
        """The search's results (None for a reply of the wrong shape), the lines the library
        printed meanwhile, and trelvo's own line for a reply of the wrong shape; None when
        the job stopped (what the library printed is told)."""
        self.replies.clear()
        held: list[str] = []
        try:
            with printed_by_this_thread_to(held.append):
                texts = (brave_search(name, self.plan.brave_key or "", self.plan.results) if service == BRAVE
                         else glimro.profile_search(name, self.plan.key or "", self.plan.cx or "", self.plan.results))
            results = [json.loads(text) for text in texts]
            if not all(isinstance(result, dict) for result in results):
                raise TypeError(f"a search result that is not an object: {next(t for t in texts if t[:1] != '{')[:80]}")
        except Stopped:
            self.tell(held)
            return None
        except Exception as error:  # noqa: BLE001  (a reply of the wrong shape: the search failed)
            return None, held, self.mask(f"trelvo: search for {shown(name)}: {type(error).__name__}: {error}")
        return results, held, None

    def write_search(self, name: str, service: str, results: list[dict[str, Any]]) -> list[str] | None:
        """Writes a search's results (those not written before) and the user names they
        found, and knows the name as searched, as one; None when the output is closed."""
        written = self.earlier.results.get(name, set())
        records = [{"type": "search_result", "name": name, "result": r} for r in results if digest(r) not in written]
        found = [username for r in results if (username := profile_name(r.get(LINK_FIELDS[service])))]
        usernames = unique_names(found)
        with self.report.lock:  # written and known as searched at once: settle() tells what the file holds
            if self.settled or not self.write([*records, {"type": "search", "name": name, "usernames": usernames}]):
                return None
            self.searched[name] = usernames
        return usernames

    def tell(self, lines: list[str]) -> None:
        """Lines the library printed during a query, where the console puts the library's lines."""
        for line in lines:
            self.console.failure(line)

    def end_search(self, line: str) -> None:
        """No more searches this run (the service refused the key, or has closed): one line says why."""
        if self.search_ended is None:
            self.search_ended = line
            self.say(self.mask(line))

    def not_searched(self, name: str) -> None:
        """`name` left for a later run: counted with the names whose search failed."""
        with self.report.lock:
            if not self.stop and not self.settled:
                self.report.search_failed(name)

    def plan_batches(self, threads: int | None = None) -> list[list[str]]:
        """Runs the searches, then gives the batches of accounts this run asks: those no earlier
        run collected or had refused, in batches of the plan's size, or of `batch_size`'s for
        a cluster of `threads`."""
        names = self.search_names()
        with self.report.lock:
            if self.settled:
                return []
            pending = self._count_pending(names)
        size = self.plan.batch_size or batch_size(len(pending), threads)
        return even_batches(pending, size, len(self.plan.tokens))

    # One batch, on this machine.
    def ask(self, username: str, token: str) -> Outcome | None:
        """An account asked with `token`, or the next accepted one while tokens are refused;
        None when the job stopped first."""
        while (usable := self.rotation.usable(token)) is not None:
            token = usable
            asked = ask_once(username, token, self.asker)
            if isinstance(asked, Outcome):
                return asked
            if asked is Asked.STOPPED:
                return None
            if self.rotation.refuse(token):
                self.say(self.rotation.refused_message(token))
        return Outcome(username, Reason.TOKEN_REFUSED)

    def resumed(self, username: str) -> Paging | None:
        """Where an earlier run left the account's media, when they go on from there."""
        key = name_key(username)
        paging = self.earlier.paging.get(key) if key not in self.stale else None  # a stale one is asked anew
        return paging if self.plan.asking.goes_on(paging) else None

    def run_batch(self, batch: list[str], token: str) -> None:
        for username in batch:
            if self.stop:
                return
            paging = self.resumed(username)
            outcome = Outcome(username, None, (), paging) if paging is not None else self.ask(username, token)
            if outcome is None:
                return
            if self.plan.asking.goes_on(outcome.paging):
                if outcome.lines and not self.write_lines(outcome.lines):
                    return
                reason = self.page(username, token, outcome.paging)
                if isinstance(reason, Asked):  # the job stopped
                    return
                outcome = Outcome(username, reason)
            if not self.commit(outcome):
                return

    def page(self, username: str, token: str, paging: Paging | None) -> Reason | Asked | None:
        """The account's further pages of media, each written as it comes (`ask_pages`), a
        refused token taken out of the rotation for the next one: None when they are over,
        the reason the account misses, or `Asked.STOPPED`."""
        def write(lines: list[bytes], items: int) -> bool:
            self.paged[username] = self.paged.get(username, 0) + 1
            return self.write_page(lines)

        def next_token(refused: str) -> str | None:
            if self.rotation.refuse(refused):
                self.say(self.rotation.refused_message(refused))
            return self.rotation.usable(refused)

        usable = self.rotation.usable(token)
        if usable is None or paging is None:
            return Reason.TOKEN_REFUSED
        try:
            asked = ask_pages(username, usable, paging, self.asker, write, next_token)
        finally:
            self.paged.pop(username, None)
        return Reason.TOKEN_REFUSED if asked is Asked.TOKEN_REFUSED else asked

    def pages_now(self) -> str:
        """The accounts whose media pages are asked now, past their first few."""
        return ", ".join(f"{name} {pages} pages" for name, pages in list(self.paged.items()) if pages >= 3)

    def kept(self, done: bool, at: int | None) -> bool:
        """Whether what earlier runs wrote of an account or an edge (`done`: they wrote it; `at`:
        when its newest record was collected) stands: without --refresh, once written; with it,
        while that record is not older than the age given (a record without a time is)."""
        return done and (self.cutoff is None or (at is not None and at >= self.cutoff))

    # The hashtag.
    def listed_before(self) -> set[str]:
        return self.earlier.edges.get(self.plan.hashtag or "", set())

    def edges_to_list(self) -> list[str]:
        """The hashtag's edges that no earlier run listed (or, with --refresh, listed too long ago)."""
        if not self.plan.hashtag:
            return []
        tag, listed = self.plan.hashtag, self.listed_before()
        return [edge for edge in EDGES if not self.kept(edge in listed, self.earlier.edge_at.get((tag, edge)))]

    def list_hashtag(self, lister: Callable[[str, Sequence[str], str], Listing] | None = None) -> None:
        """Lists the edges to list (with `lister`, else in this thread), then writes their
        media and tells the report, as one."""
        tag, edges = self.plan.hashtag or "", self.edges_to_list()
        stopped = bool(self.stop)
        token = self.rotation.usable(self.plan.tokens[0]) if edges and not stopped else None
        asked = token is not None
        listing = Listing(failed=edges)  # not listed: the job stopped, or every token is refused
        if lister is None:
            def lister(tag: str, edges: Sequence[str], token: str) -> Listing:
                return asking.list_hashtag(tag, edges, token, self.asker)
        while token is not None:  # a refused token leaves the rotation, and the next one lists the edges
            listing = lister(tag, edges, token)
            if not listing.token_refused or self.stop:
                break
            if self.rotation.refuse(token):
                self.say(self.rotation.refused_message(token))
            token = self.rotation.usable(token)
        records: list[dict[str, Any]] = []
        for hashtag, hashtag_id, edge, text in listing.rows:
            media = json.loads(text)
            if digest(media) not in self.earlier.media.get((hashtag, edge), ()):
                records.append({"type": "hashtag_media", "hashtag": hashtag, "hashtag_id": hashtag_id,
                                "edge": edge, "media": media, "collected_at": listing.at.get(edge)})
        if listing.counts:
            records.append({"type": "hashtag", "hashtag": tag, "media": listing.counts,
                            "collected_at": max(listing.at.values(), default=None)})
        with self.report.lock:
            if self.settled:
                return
            self.listed = True
            if not edges:
                return
            if stopped or (asked and not self.write(records)):
                self.report.hashtag_listed(tag, {}, edges, stopping=True)
            else:  # a stopping job's failures are the stop's (its waits were cut short)
                self.report.hashtag_listed(tag, listing.counts, listing.failed, stopping=bool(self.stop))
                self.report.refreshed(edges=len([edge for edge in listing.counts if edge in self.listed_before()]))

    def settle(self) -> None:
        """After the job's thread was waited for (no longer than STOP_GRACE once the job
        stopped: a request that never returns can hold it): tells the report what that
        thread did not come to, from what the file holds (the names not searched and the
        accounts their searches found, the hashtag's edges), and keeps the thread from
        telling it anything later."""
        with self.report.lock:
            if self.settled:
                return
            self.settled = True
            if not self.planned:
                self._count_pending(self.accounts_found())
            edges = self.edges_to_list()
            if not self.listed and edges:
                self.report.hashtag_listed(self.plan.hashtag or "", {}, edges, stopping=True)

    def waits_now(self) -> str:
        """The tokens that wait for a rate limit now, and for how long."""
        waits = sorted((f["waiting"], name) for name, f in pace.figures(self.session).items() if f["waiting"] >= 1)
        return ", ".join(f"{name} {seconds:.0f} s" for seconds, name in waits)
