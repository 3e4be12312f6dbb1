"""The trelvo command.

    trelvo collect --names nasa,natgeo --out space.jsonl      # search, then collect the accounts found
    trelvo collect --accounts names.txt --out accounts.jsonl  # one user name per line
    trelvo collect --offline                                  # against a local stand-in (made-up data)
    trelvo collect --accounts names.txt --scheduler local:4   # the batches on a Dask cluster (trelvo.cluster)

Credentials come from the environment (GOOGLE_API_KEY, GOOGLE_CSE_ID, INSTAGRAM_USER_ID,
INSTAGRAM_TOKENS, comma-separated) or from options. Records are appended to a JSON Lines
file as each batch completes; a run on an existing file resumes where the last one
stopped. Rate limits are waited out (trelvo.pace) up to --max-wait seconds per request.
The exit status is 0 when every account was collected or refused by the service as not a
business account (a refusal is written too, so that a later run does not ask again), 1
when accounts are missing for another reason (throttled past --max-wait, tokens refused,
a user name that is not valid, other failures) or a search failed, 2 for a usage error and
130 when interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import os
import re
import secrets
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator
from typing import IO, Any, NoReturn

from trelvo import glimro, pace, rest

PROFILE_LINK = re.compile(r"^https://(?:www\.)?instagram\.com/([A-Za-z0-9._]{1,30})/?$")
OFFLINE_TOPICS = "coffee,tea,travel,food,art,design,music,books,cycling,gardens"
THROTTLING_CODES = {4, 17, 32, 613, *range(80001, 80010)}

# Why an account is missing, in the order the summary gives them.
NOT_BUSINESS = "not a business account (or no such account)"
THROTTLED = "throttled past --max-wait"
TOKEN_REFUSED = "every token refused as invalid or expired"
INVALID_NAME = "not a valid user name"
OTHER = "other failures"
REASONS = (NOT_BUSINESS, THROTTLED, TOKEN_REFUSED, INVALID_NAME, OTHER)


# --- Options ---------------------------------------------------------------------------

def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="trelvo", description="Collect public Instagram data.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    collect = commands.add_parser(
        "collect", help="collect the business-discovery records of accounts into a JSON Lines file",
        description="Collect the business-discovery records of Instagram accounts (found by name through "
                    "Google Custom Search, or listed in a file) into a JSON Lines file, resuming a file "
                    "that exists.",
        epilog="Credentials given as options show in process lists: prefer the environment variables.")
    source = collect.add_mutually_exclusive_group()
    source.add_argument("--names", help=f"comma-separated names to search for (offline default: {OFFLINE_TOPICS})")
    source.add_argument("--accounts", metavar="FILE", help="a file of user names, one per line")
    collect.add_argument("--hashtag", help="also list this hashtag's top and recent media")
    collect.add_argument("--out", default="collect.jsonl", help="the JSON Lines file (default: collect.jsonl)")
    collect.add_argument("--max-wait", type=seconds, default=3600.0,
                         help="seconds a request may wait for a rate limit (default: 3600)")
    collect.add_argument("--results", type=int, choices=range(1, 11), default=10, metavar="1..10",
                         help="search results per name (default: 10)")
    collect.add_argument("--media", type=int, default=4, help="media items per account (default: 4)")
    collect.add_argument("--batch-size", type=positive, default=5, help="accounts per parallel batch (default: 5)")
    collect.add_argument("--workers", type=positive, default=rest.MAX_WORKERS, help="parallel workers (default: 44)")
    collect.add_argument("--scheduler", metavar="ADDRESS",
                         help="run the accounts' batches on a Dask cluster: its scheduler's address (tcp://host:8786, "
                              "tls://... off this machine), or local:N for N worker processes here; each token is "
                              'used by one worker process (needs pip install "trelvo[dask]")')
    collect.add_argument("--offline", action="store_true", help="start a local stand-in of both services and use it")
    collect.add_argument("--offline-limits", type=json.loads, metavar="JSON",
                         help='with --offline: the stand-in\'s rate limits, for example \'{"graph": {"calls": 100, '
                              '"window": 20}}\' (calls per token per window of seconds)')
    collect.add_argument("--key", default=os.environ.get("GOOGLE_API_KEY"),
                         help="Custom Search API key [GOOGLE_API_KEY]")
    collect.add_argument("--cx", default=os.environ.get("GOOGLE_CSE_ID"),
                         help="Custom Search engine id [GOOGLE_CSE_ID]")
    collect.add_argument("--user-id", default=os.environ.get("INSTAGRAM_USER_ID"),
                         help="your Instagram business account id [INSTAGRAM_USER_ID]")
    collect.add_argument("--token", action="append", dest="tokens",
                         help="an access token of that account; repeat for several [INSTAGRAM_TOKENS]")
    collect.set_defaults(run=run_collect)
    return top


def seconds(text: str) -> float:
    value = float(text)
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"not a number of seconds, 0 or more: {text!r}")
    return value


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a number of 1 or more: {text!r}")
    return value


def complete(options: argparse.Namespace, usage: Callable[[str], NoReturn]) -> None:
    """Fills in the environment's and the offline run's credentials; refuses what is missing."""
    if options.tokens is None and os.environ.get("INSTAGRAM_TOKENS"):
        options.tokens = [t for t in os.environ["INSTAGRAM_TOKENS"].split(",") if t]
    if options.offline:
        # The stand-in accepts the credentials given, and made-up ones for this run otherwise.
        options.key = options.key or secrets.token_urlsafe(24)
        options.cx = options.cx or "standin-engine"
        options.user_id = options.user_id or "17841400000000001"
        options.tokens = options.tokens or [f"EAAB{secrets.token_urlsafe(32)}" for _ in range(3)]
        if not options.accounts:
            options.names = options.names or OFFLINE_TOPICS
            options.hashtag = options.hashtag or "coffee"
    needed = [("--user-id", options.user_id), ("--token", options.tokens), ("--names or --accounts",
                                                                            options.names or options.accounts)]
    if options.names:
        needed += [("--key", options.key), ("--cx", options.cx)]
    if options.offline_limits is not None and not options.offline:
        usage("--offline-limits needs --offline")
    missing = [name for name, value in needed if not value]
    if missing:
        usage("missing " + ", ".join(missing) + " (or use --offline)")
    if isinstance(options.scheduler, str) and options.scheduler.startswith("local:"):
        from trelvo.cluster import local_workers

        try:
            local_workers(options.scheduler)
        except ValueError as error:
            usage(str(error))


# --- The output file -------------------------------------------------------------------

class Output:
    """The JSON Lines file: what earlier runs wrote, read first, and complete lines appended,
    each flushed as it is written, from any thread."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.earlier: list[dict[str, Any]] = []
        self.dropped = 0  # a half-written last line, or lines that are not JSON
        self._lock = threading.Lock()
        with open(path, "ab+") as file:
            file.seek(0)
            data = file.read()
            whole = data[:data.rfind(b"\n") + 1]
            if len(whole) < len(data):
                file.truncate(len(whole))  # a line cut short when the last run was stopped
                self.dropped += 1
        for line in whole.splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                self.dropped += 1
                continue
            if isinstance(record, dict):
                self.earlier.append(record)
        self._file: IO[str] = open(path, "a", encoding="utf-8")  # noqa: SIM115  (closed by close())

    def write(self, record: dict[str, Any]) -> None:
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()

    def close(self) -> None:
        self._file.close()


# --- Why a request failed ----------------------------------------------------------------

class LastError(threading.local):
    """The Graph error code (or HTTP status) of the last failed reply on this thread, and
    whether a reply succeeded since `clear`."""

    code: int | None = None
    status: int | None = None
    succeeded = False

    def clear(self) -> None:
        self.code = self.status = None
        self.succeeded = False

    def hook(self, response: Any, *args: Any, **kwargs: Any) -> None:
        """A requests response hook: remembers what a failed reply says."""
        if response.status_code < 400:
            self.succeeded = True
            return
        self.status = response.status_code
        self.code = None
        with contextlib.suppress(ValueError, AttributeError, TypeError):
            error = response.json().get("error", {})
            self.code = int(error["code"]) if isinstance(error.get("code"), int) else None
            reasons = {e.get("reason") for e in error.get("errors", []) if isinstance(e, dict)}
            if reasons & {"dailyLimitExceeded", "rateLimitExceeded", "userRateLimitExceeded"}:
                self.code = 429

    def reason(self) -> str:
        if self.code == 190:
            return TOKEN_REFUSED
        if self.code in THROTTLING_CODES or self.code == 429 or self.status == 429:
            return THROTTLED
        if self.code == 110:
            return NOT_BUSINESS
        return OTHER


class Rotation:
    """The tokens still accepted; a refused one is taken out at once, for every batch."""

    def __init__(self, tokens: list[str]) -> None:
        self._live = list(tokens)
        self._lock = threading.Lock()
        self._turn = 0

    def usable(self, token: str) -> str | None:
        """`token` while it is accepted, else the next accepted one, or None."""
        with self._lock:
            if token in self._live:
                return token
            if not self._live:
                return None
            self._turn += 1
            return self._live[self._turn % len(self._live)]

    def refuse(self, token: str) -> bool:
        """Takes `token` out; whether it was still in."""
        with self._lock:
            if token not in self._live:
                return False
            self._live.remove(token)
            return True


# --- The job -----------------------------------------------------------------------------

class Job:
    def __init__(self, options: argparse.Namespace, output: Output, session: Any) -> None:
        self.options, self.output, self.session = options, output, session
        self.last_error = LastError()
        session.hooks["response"].append(self.last_error.hook)
        self.rotation = Rotation(options.tokens)
        self.missing: dict[str, list[str]] = {reason: [] for reason in REASONS}
        self.collected = 0
        self.skipped = 0  # accounts that earlier runs collected
        self.media: dict[str, int] = {}  # the hashtag's media listed, by edge
        self.unsearched: list[str] = []  # names whose search failed
        self.done = 0
        self.total = 0
        self._lock = threading.Lock()
        self.progress: Callable[[], None] = lambda: None
        self.cluster: Any = None  # a trelvo.cluster.ClusterRun when the batches run on a cluster

    # Inputs.
    def usernames(self) -> list[str]:
        if self.options.accounts:
            with open(self.options.accounts, encoding="utf-8-sig") as file:
                names = [line.strip().lstrip("@") for line in file]
            return list(dict.fromkeys(name for name in names if name and not name.startswith("#")))
        searched = {r["name"]: r.get("usernames", []) for r in self.output.earlier if r.get("type") == "search"}
        usernames: list[str] = []
        written = {(r.get("name"), json.dumps(r.get("result"), sort_keys=True)) for r in self.output.earlier
                   if r.get("type") == "search_result"}  # by a run stopped before its search record
        for name in [n.strip() for n in self.options.names.split(",") if n.strip()]:
            if name not in searched:
                self.last_error.clear()
                results = [json.loads(t) for t in glimro.profile_search(name, self.options.key, self.options.cx,
                                                                        self.options.results)]
                if not results and not self.last_error.succeeded:
                    self.unsearched.append(name)  # the search failed (printed): a later run asks again
                    continue
                for result in results:
                    if (name, json.dumps(result, sort_keys=True)) not in written:
                        self.output.write({"type": "search_result", "name": name, "result": result})
                found = [m.group(1) for r in results if (m := PROFILE_LINK.match(str(r.get("link", ""))))]
                searched[name] = list(dict.fromkeys(found))
                self.output.write({"type": "search", "name": name, "usernames": searched[name]})
            usernames += searched[name]
        return list(dict.fromkeys(usernames))

    # Accounts, on the worker threads.
    def discover(self, batch: list[str], token: str) -> None:
        for username in batch:
            self._discover_one(username, token)

    def _discover_one(self, username: str, token: str) -> None:
        while True:
            usable = self.rotation.usable(token)
            if usable is None:
                return self.count(username, TOKEN_REFUSED)
            token = usable
            self.last_error.clear()
            try:
                texts = glimro.business_discovery(username, self.options.user_id, token, self.options.media)
            except ValueError as error:  # a name that Instagram's rule refuses: no request was made
                print(f"trelvo: {error}", file=sys.stderr)
                return self.count(username, INVALID_NAME)
            if texts:
                return self.record(username, None, [json.loads(text) for text in texts])
            reason = self.last_error.reason()
            if reason != TOKEN_REFUSED:
                return self.record(username, reason, [])
            if self.rotation.refuse(token):
                self.refused_message(token)

    def record(self, username: str, reason: str | None, accounts: list[Any]) -> None:
        """Writes what was found of `username` (its records, or a refusal as not a business
        account) and counts it."""
        for account in accounts:
            self.output.write({"type": "account", "username": username, "account": account})
        if reason == NOT_BUSINESS:
            self.output.write({"type": "refused", "username": username, "reason": reason})
        self.count(username, reason)

    @staticmethod
    def refused_message(token: str) -> None:
        print(f"trelvo: {pace.hidden(token)} refused as invalid or expired (code 190): "
              "taken out of the rotation", file=sys.stderr)

    @staticmethod
    def canonical(record: Any) -> str:
        return json.dumps(record, sort_keys=True)

    def count(self, username: str, reason: str | None) -> None:
        with self._lock:
            self.done += 1
            if reason is None:
                self.collected += 1
            else:
                self.missing[reason].append(username)
        self.progress()

    def accounts(self) -> None:
        there = {r.get("username") for r in self.output.earlier if r.get("type") in ("account", "refused")}
        pending = [name for name in self.usernames() if name not in there]
        self.skipped = len(there)
        self.total = len(pending)
        size = self.options.batch_size
        batches = [pending[i:i + size] for i in range(0, len(pending), size)]
        if self.cluster is not None:
            return self.cluster.accounts(batches, self.options.tokens)
        rest.parallel_fetch(self.discover, batches, tokens=self.options.tokens, max_workers=self.options.workers)

    def hashtag_media(self) -> None:
        tag = self.options.hashtag
        if not tag or any(r.get("type") == "hashtag" and r.get("hashtag") == tag for r in self.output.earlier):
            return
        token = self.rotation.usable(self.options.tokens[0])
        if token is None:
            return
        counts = self.media
        written = {(r.get("hashtag"), r.get("edge"), self.canonical(r.get("media")))
                   for r in self.output.earlier if r.get("type") == "hashtag_media"}  # by a stopped run
        if self.cluster is not None:
            listed = self.cluster.hashtag(token, written)
            if listed is None:
                return  # not listed: a later run asks again
            counts.update(listed)
            self.output.write({"type": "hashtag", "hashtag": tag, "media": counts})
            return
        for hashtag_id, hashtag in glimro.hashtag_search(tag, self.options.user_id, token):
            for edge in ("top_media", "recent_media"):
                rows = glimro.hashtag(hashtag_id, edge, self.options.user_id, token)
                for row_id, row_edge, media in rows:
                    record = json.loads(media)
                    if (hashtag, row_edge, json.dumps(record, sort_keys=True)) in written:
                        continue
                    self.output.write({"type": "hashtag_media", "hashtag": hashtag, "hashtag_id": row_id,
                                       "edge": row_edge, "media": record})
                counts[edge] = counts.get(edge, 0) + len(rows)
        self.output.write({"type": "hashtag", "hashtag": tag, "media": counts})

    def waiting(self) -> str:
        """The tokens that wait for a rate limit now, and for how long."""
        if self.cluster is not None:
            waits = sorted(self.cluster.waiting())
        else:
            waits = sorted((f["waiting"], name) for name, f in pace.figures(self.session).items() if f["waiting"] >= 1)
        return ", ".join(f"{name} {seconds:.0f} s" for seconds, name in waits)

    def summary(self) -> list[str]:
        missing = sum(len(names) for names in self.missing.values())
        lines = [f"collected {self.collected} of {self.total} accounts"
                 + (f" ({self.skipped} done in {self.output.path} before)" if self.skipped else "")
                 + (f"; {missing} missing:" if missing else "")]
        lines += [f"  {len(names)} {reason}: {', '.join(names[:5])}{' ...' if len(names) > 5 else ''}"
                  for reason, names in self.missing.items() if names]
        if self.unsearched:
            lines.append(f"not searched (the search failed; a later run tries again): {', '.join(self.unsearched)}")
        if self.media:
            listed = ", ".join(f"{n} {edge.removesuffix('_media')}" for edge, n in self.media.items())
            lines.append(f"#{self.options.hashtag}: {listed} media")
        if self.cluster is not None:
            lines.append(self.cluster.summary())
        return lines


# --- Progress ----------------------------------------------------------------------------

@contextlib.contextmanager
def progress(job: Job) -> Iterator[None]:
    """A progress bar on standard error when it is a terminal, else a plain line every few seconds."""
    started = time.monotonic()
    if sys.stderr.isatty():
        from tqdm import tqdm

        bar = tqdm(total=0, unit="account", file=sys.stderr, dynamic_ncols=True)
        lock = threading.Lock()

        def update() -> None:
            with lock:
                bar.total = job.total
                bar.n = job.done
                waiting = job.waiting()
                bar.set_postfix_str(f"waiting: {waiting}" if waiting else "", refresh=False)
                bar.refresh()

        job.progress = update
        try:
            yield
        finally:
            update()
            bar.close()
        return

    stop = threading.Event()

    def report() -> None:
        while not stop.wait(5):
            if not job.total:
                continue
            elapsed = time.monotonic() - started
            rate = job.done / elapsed if elapsed else 0.0
            left = f", about {(job.total - job.done) / rate:.0f} s left" if rate else ""
            waiting = job.waiting()
            print(f"trelvo: {job.done} of {job.total} accounts, {rate:.1f}/s{left}"
                  + (f"; waiting: {waiting}" if waiting else ""), file=sys.stderr, flush=True)

    reporter = threading.Thread(target=report, name="trelvo-progress", daemon=True)
    reporter.start()
    try:
        yield
    finally:
        stop.set()
        reporter.join()


# --- The command -------------------------------------------------------------------------

@dataclasses.dataclass
class Summary:
    """What a collection job did. `status` is the command's exit status: 0 when every account
    was collected or refused as not a business account, 1 when some are missing for another
    reason or a search failed, 130 when interrupted."""

    collected: int
    total: int
    skipped: int  # accounts that earlier runs collected
    missing: dict[str, list[str]]  # user names by why they are missing
    unsearched: list[str]  # names whose search failed
    lines: list[str]  # the summary as the command prints it
    status: int


def execute(options: argparse.Namespace, usage: Callable[[str], NoReturn]) -> Summary:
    """Runs the collection job that `options` describe."""
    complete(options, usage)
    with contextlib.ExitStack() as stack:
        session = pace.install(rest.create_session(), max_wait=options.max_wait)
        stack.callback(session.close)
        base_url = ""
        if options.offline:
            from trelvo.standin import StandIn, redirect

            standin = stack.enter_context(StandIn(options.tokens, options.key, options.cx, options.offline_limits))
            redirect(session, standin.base_url)
            base_url = standin.base_url
        rest._session = session  # every query of glimro goes through it
        try:
            output = Output(options.out)
        except OSError as error:
            usage(f"cannot use --out {options.out}: {error.strerror or error}")
        stack.callback(output.close)
        if output.dropped:
            print(f"trelvo: dropped {output.dropped} incomplete line(s) of {options.out}", file=sys.stderr)
        job = Job(options, output, session)
        if options.scheduler is not None:
            from trelvo.cluster import ClusterRun, connect

            try:
                client, close = connect(options.scheduler, options.workers)
            except (RuntimeError, ValueError) as error:
                usage(str(error))
            except OSError as error:  # the scheduler could not be reached
                usage(f"cannot reach the scheduler {options.scheduler}: {error}")
            stack.callback(close)
            job.cluster = ClusterRun(job, client, base_url)
            stack.callback(job.cluster.stop)

        if threading.current_thread() is threading.main_thread():
            def interrupted(signum: int, frame: Any) -> None:
                pace.wake(session)  # waiting requests give up at once, so the job stops now
                raise KeyboardInterrupt

            previous = signal.signal(signal.SIGINT, interrupted)
            stack.callback(signal.signal, signal.SIGINT, previous)
        try:
            with progress(job):
                job.accounts()
            job.hashtag_media()
        except KeyboardInterrupt:
            # What the stopping job could not finish is not missing: the next run does it.
            lines = [f"collected {job.collected} of {job.total} accounts before the interruption",
                     f"interrupted: what was collected is in {options.out}; run the same command again to go on"]
            return Summary(job.collected, job.total, job.skipped, job.missing, job.unsearched, lines, 130)
        lines = job.summary()
        if options.offline:
            stats = standin.stats()
            throttled = sum(usage["throttled"] for usage in stats.get("tokens", {}).values())
            lines.append(f"stand-in: {stats['requests']} requests over {stats['connections']} connections, "
                         f"{throttled} throttled")
        mendable = any(names for reason, names in job.missing.items() if reason != NOT_BUSINESS)
        status = 1 if mendable or job.unsearched else 0
        return Summary(job.collected, job.total, job.skipped, job.missing, job.unsearched, lines, status)


def run_collect(options: argparse.Namespace, usage: Callable[[str], NoReturn]) -> int:
    summary = execute(options, usage)
    for line in summary.lines:
        print(line)
    return summary.status


def collect(out: str = "collect.jsonl", *, names: str | list[str] | None = None, accounts: str | None = None,
            tokens: list[str] | None = None, user_id: str | None = None, key: str | None = None,
            cx: str | None = None, hashtag: str | None = None, max_wait: float = 3600.0, results: int = 10,
            media: int = 4, batch_size: int = 5, workers: int = rest.MAX_WORKERS, scheduler: Any = None,
            offline: bool = False, offline_limits: dict[str, Any] | None = None) -> Summary:
    """The ``trelvo collect`` job from Python, with the command's options as keywords (the
    credentials not given are read from the same environment variables). `scheduler` is a
    Dask scheduler's address, "local:N", or a ``distributed.Client``. Prints what the command
    prints on standard error, and returns the summary; raises ValueError for what the
    command calls a usage error, KeyboardInterrupt when interrupted."""
    def usage(message: str) -> NoReturn:
        raise ValueError(message)

    if isinstance(names, (list, tuple)):
        names = ",".join(names)
    if not isinstance(batch_size, int) or batch_size < 1 or not isinstance(workers, int) or workers < 1:
        usage("batch_size and workers are numbers of 1 or more")
    if not 1 <= results <= 10:
        usage("results is 1 to 10")
    if not 0 <= max_wait < float("inf"):
        usage("max_wait is a number of seconds, 0 or more")
    options = argparse.Namespace(
        out=os.fspath(out), names=names, accounts=accounts, tokens=list(tokens) if tokens is not None else None,
        user_id=user_id or os.environ.get("INSTAGRAM_USER_ID"), key=key or os.environ.get("GOOGLE_API_KEY"),
        cx=cx or os.environ.get("GOOGLE_CSE_ID"), hashtag=hashtag, max_wait=float(max_wait), results=results,
        media=media, batch_size=batch_size, workers=workers, scheduler=scheduler, offline=offline,
        offline_limits=offline_limits)
    summary = execute(options, usage)
    if summary.status == 130:
        raise KeyboardInterrupt
    return summary


def main(argv: list[str] | None = None) -> int:
    top = parser()
    options = top.parse_args(argv)
    return options.run(options, top.error)


if __name__ == "__main__":
    sys.exit(main())
