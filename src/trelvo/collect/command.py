"""The trelvo command.

    trelvo collect --names nasa,natgeo --out space.jsonl      # search, then collect the accounts found
    trelvo collect --accounts names.txt --out accounts.jsonl  # one user name per line
    trelvo collect --offline                                  # against a local stand-in (made-up data)
    trelvo collect --accounts names.txt --scheduler local:4   # the batches on a Dask cluster (trelvo.collect.cluster)

Credentials come from the environment (GOOGLE_API_KEY, GOOGLE_CSE_ID, BRAVE_SEARCH_API_KEY,
INSTAGRAM_USER_ID, INSTAGRAM_TOKENS, comma-separated) or from options. The names are
searched with --search brave (Brave Search) or google (Custom Search, for the projects that
still have access since it closed), by default the one whose credentials are complete,
Brave when both are. Records are appended to a JSON Lines
file as each account completes (trelvo.collect.output); a run on an existing file resumes where the
last one stopped, and a second run on a file that one is writing is refused. Rate limits are
waited out (trelvo.pace) up to --max-wait seconds per request. Standard output holds only
the summary; each failure is one short line on standard error, and the library's own lines
go whole to --log FILE (with trelvo's). The exit status is the
report's (trelvo.collect.report): 0 done, 1 something missing, 2 a usage error, 128 + the signal
(130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP) when interrupted.

This module is the command's plumbing: options, checked, make a job's `Plan`; the job
(trelvo.collect.job, or trelvo.collect.cluster on a Dask cluster) fills a `Report`; the report gives the
summary and the exit status.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import math
import os
import re
import secrets
import signal
import stat
import sys
import threading
from collections.abc import Callable, Iterator
from typing import IO, Any

from trelvo import rest
from trelvo.collect import cluster
from trelvo.collect.console import Console, Progress, job_lines_routed, printed_lines_to
from trelvo.collect.job import BATCHES_ON_A_CLUSTER, Job, Plan, ThreadRun, wait_for
from trelvo.collect.services import BRAVE, GOOGLE, SERVICES
from trelvo.collect.session import Stop, paced_session
from trelvo.collect.output import Output, unique_names
from trelvo.collect.report import ExitStatus, Reason, Report, UsageError
from trelvo.collect.runner import Runner

OFFLINE_TOPICS = "coffee,tea,travel,food,art,design,music,books,cycling,gardens"

# Kept for callers of the earlier names.
NOT_BUSINESS, THROTTLED, TOKEN_REFUSED, INVALID_NAME, OTHER = (
    Reason.NOT_BUSINESS, Reason.THROTTLED, Reason.TOKEN_REFUSED, Reason.INVALID_NAME, Reason.OTHER)
REASONS = tuple(Reason)


# --- Options: each defined once, for the parser and for collect() ------------------------

def _number(kind: Callable[[str], Any], low: float, high: float, what: str) -> Callable[[Any], Any]:
    def check(value: Any) -> Any:
        try:
            number = kind(value) if isinstance(value, str) else value
        except ValueError:
            number = None
        if (type(number) not in (int, float) or (kind is int and type(number) is not int)
                or not low <= number <= high or not math.isfinite(number)):
            raise UsageError(f"{what}, not {value!r}")
        return kind(number)
    return check


def _seconds(value: Any) -> float:
    checked = _number(float, 0, math.inf, "not a number of seconds, 0 or more")
    return checked(float(value) if type(value) is int else value)


def _json(value: Any) -> Any:
    if not isinstance(value, str):
        return value
    try:
        return json.loads(value)
    except ValueError as error:
        raise UsageError(f"not JSON: {error}") from None


def _limits(value: Any) -> dict[str, Any]:
    """--offline-limits as the stand-in can keep them (its JSON already read)."""
    from trelvo.standin import checked_limits

    try:
        return checked_limits(value)
    except ValueError as error:
        raise UsageError(f"--offline-limits: {error}") from None


def _key(value: Any) -> str:
    """A key given from Python: a str, as the service's function takes it."""
    if not isinstance(value, str):
        raise TypeError(f"brave_key must be a str, not {type(value).__name__}")
    return value


def _service(value: Any) -> str:
    if not isinstance(value, str) or value.strip().lower() not in SERVICES:
        raise UsageError(f"the search service is {' or '.join(SERVICES)}, not {value!r}")
    return value.strip().lower()


@dataclasses.dataclass(frozen=True)
class Option:
    name: str                     # collect()'s keyword; --name with dashes
    help: str
    default: Any = None
    env: str | None = None        # read from this variable when not given
    check: Callable[[Any], Any] | None = None  # the value (a str from the command line) checked
    metavar: str | None = None
    flag: bool = False

    @property
    def option(self) -> str:
        return "--" + self.name.replace("_", "-")


OPTIONS = (
    Option("names", f"comma-separated names to search for (offline default: {OFFLINE_TOPICS})"),
    Option("accounts", "a file of user names, one per line", metavar="FILE"),
    Option("hashtag", "also list this hashtag's top and recent media"),
    Option("out", "the JSON Lines file (default: collect.jsonl)", "collect.jsonl", metavar="FILE"),
    Option("log", "write trelvo's lines, and the library's own failure lines whole, to this file too",
           metavar="FILE"),
    Option("max_wait", "seconds a request may wait for a rate limit (default: 3600)", 3600.0, check=_seconds),
    Option("results", "search results per name, 1 to 10 (default: 10)", 10,
           check=_number(int, 1, 10, "search results per name are 1 to 10"), metavar="1..10"),
    Option("media", "media items per account, 0 to 100 (default: 4)", 4,
           check=_number(int, 0, 100, "media items per account are 0 to 100")),
    Option("batch_size", "accounts per batch at most, 1 to 10000 (default: 5 on one machine; on a cluster, about four "
                         f"batches for each of its threads, {BATCHES_ON_A_CLUSTER[0]} to {BATCHES_ON_A_CLUSTER[1]})",
           check=_number(int, 1, 10_000, "accounts per batch are 1 to 10000")),
    Option("workers", f"parallel workers, 1 to 1000 (default: {rest.MAX_WORKERS})", rest.MAX_WORKERS,
           check=_number(int, 1, 1000, "parallel workers are 1 to 1000")),
    Option("scheduler", "run the accounts' batches on a Dask cluster: its scheduler's address (tcp://host:8786, "
                        "tls://... off this machine), or local:N for N worker processes here; each token is used "
                        'by one worker process (needs pip install "trelvo[dask]")', metavar="ADDRESS"),
    Option("offline", "start a local stand-in of the services (Graph API, Custom Search, Brave Search) and use it",
           False, flag=True),
    Option("offline_limits", 'with --offline: the stand-in\'s rate limits, for example \'{"graph": {"calls": 100, '
                             '"window": 20}}\' (calls per token per window of seconds)', check=_json, metavar="JSON"),
    Option("search", "the web search service that finds the names' profiles: brave (Brave Search) or google "
                     "(Custom Search, which closed on 2027-01-01 to all but the projects that still have access); "
                     "default: the one whose credentials are complete, Brave when both are",
           check=_service, metavar="brave|google"),
    Option("key", "Custom Search API key [GOOGLE_API_KEY]", env="GOOGLE_API_KEY"),
    Option("cx", "Custom Search engine id [GOOGLE_CSE_ID]", env="GOOGLE_CSE_ID"),
    Option("brave_key", "Brave Search API key [BRAVE_SEARCH_API_KEY]", env="BRAVE_SEARCH_API_KEY", check=_key),
    Option("user_id", "your Instagram business account id [INSTAGRAM_USER_ID]", env="INSTAGRAM_USER_ID"),
    Option("tokens", "an access token of that account; repeat for several [INSTAGRAM_TOKENS, comma-separated]",
           env="INSTAGRAM_TOKENS"),
)
BY_NAME = {option.name: option for option in OPTIONS}


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="trelvo", description="Collect public Instagram data.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    collect_command = commands.add_parser(
        "collect", help="collect the business-discovery records of accounts into a JSON Lines file",
        description="Collect the business-discovery records of Instagram accounts (found by name through "
                    "Brave Search or Google Custom Search, or listed in a file) into a JSON Lines file, "
                    "resuming a file that exists.",
        epilog="Credentials given as options show in process lists: prefer the environment variables. "
               "Exit status: 0 done, 1 something missing, 2 usage error, 128 + signal when interrupted.")
    source = collect_command.add_mutually_exclusive_group()
    for option in OPTIONS:
        where = source if option.name in ("names", "accounts") else collect_command
        if option.flag:
            where.add_argument(option.option, action="store_true", help=option.help)
        elif option.name == "tokens":
            where.add_argument("--token", action="append", dest="tokens", help=option.help)
        else:
            where.add_argument(option.option, help=option.help, metavar=option.metavar, default=None)
    collect_command.set_defaults(run=run_collect, usage=collect_command.error)
    return top


@dataclasses.dataclass(frozen=True)
class Setup:
    """How the job runs, besides what it does: where, offline or not, where lines go."""

    scheduler: Any = None
    offline: bool = False
    offline_limits: dict[str, Any] | None = None
    log: str | None = None
    standin: Any = None  # with offline: a stand-in that runs already, to use instead of starting one
    command: bool = False  # the trelvo command's own process, which a second signal ends at once


def _tokens(value: Any, from_env: bool) -> tuple[str, ...]:
    if isinstance(value, str) and not from_env:
        raise TypeError("tokens must be a list of str, not a str (each character would be a token)")
    items = value.split(",") if isinstance(value, str) else list(value)
    if not all(isinstance(token, str) for token in items):
        raise TypeError("tokens must be str")
    return tuple(dict.fromkeys(token.strip() for token in items if token.strip()))


LINE_END = re.compile(r"\r\n|\r|\n")


def _read_accounts(path: str) -> tuple[str, ...]:
    """The user names of an --accounts file: one a line, '@' and blanks stripped, '#' lines
    and empty ones skipped, each once whatever its case. Any fault of the file is a usage error."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise UsageError(f"cannot read --accounts {path}: {error.strerror or error}") from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        raise UsageError(f"--accounts {path} is not UTF-8 text: line {line} has the byte "
                         f"0x{data[error.start]:02x}") from None
    names = (line.strip().lstrip("@").strip() for line in LINE_END.split(text))  # not splitlines: "\x85", "\x0c"...
    return tuple(unique_names(name for name in names if name and not name.startswith("#")))


def _same_file(one: Any, other: Any) -> bool:
    """Whether two paths name one file, or will once either is made."""
    try:
        return (os.path.realpath(one) == os.path.realpath(other)
                or (os.path.exists(one) and os.path.exists(other) and os.path.samefile(one, other)))
    except (OSError, ValueError):
        return False


def _is_file_of(fd: int, path: Any) -> bool:
    """Whether the regular file open as `fd` is the one at `path`."""
    try:
        opened = os.fstat(fd)
        return stat.S_ISREG(opened.st_mode) and os.path.samestat(opened, os.stat(path))
    except (OSError, ValueError, TypeError):
        return False


def checked(given: dict[str, Any], environ: dict[str, str] | None = None) -> tuple[Plan, Setup]:
    """The job that the options describe, every option checked before anything is made or
    asked (UsageError, or TypeError for a value of the wrong type from Python)."""
    environ = dict(os.environ) if environ is None else environ
    if given.get("offline"):
        # Offline, the credentials are made up unless given for it: a shell's real ones never
        # go to the stand-in.
        environ = {}
    values: dict[str, Any] = {}
    for option in OPTIONS:
        value = given.get(option.name)
        from_env = False
        if value is None and option.env and environ.get(option.env):
            value, from_env = environ[option.env], True
        if value is None:
            value = option.default
        elif option.check is not None:
            try:
                value = option.check(value)
            except UsageError as error:
                raise UsageError(f"{option.option}: {error}") from None
        values[option.name] = (value, from_env)
    value = {name: v for name, (v, _) in values.items()}
    tokens = _tokens(value["tokens"], values["tokens"][1]) if value["tokens"] is not None else ()
    names = value["names"]
    if isinstance(names, (list, tuple)):
        names = ",".join(names)
    if names is not None and not isinstance(names, str):
        raise TypeError(f"names must be a str or a list of str, not {type(names).__name__}")
    if names is not None and value["accounts"] is not None:
        raise UsageError("--names and --accounts do not go together")
    offline = bool(value["offline"])
    if value["offline_limits"] is not None and not offline:
        raise UsageError("--offline-limits needs --offline")
    if value["offline_limits"] is not None:
        value["offline_limits"] = _limits(value["offline_limits"])
    key, cx, brave_key, user_id = value["key"], value["cx"], value["brave_key"], value["user_id"]
    hashtag = value["hashtag"]
    if offline:
        # The stand-in accepts the credentials given, and made-up ones for this run otherwise.
        key = key or secrets.token_urlsafe(24)
        cx = cx or "standin-engine"
        brave_key = brave_key or f"BSA{secrets.token_urlsafe(24)}"
        user_id = user_id or "17841400000000001"
        tokens = tokens or tuple(f"EAAB{secrets.token_urlsafe(32)}" for _ in range(3))
        if value["accounts"] is None:
            names = names or OFFLINE_TOPICS
            hashtag = hashtag or "coffee"
    if names is not None and not [name for name in names.split(",") if name.strip()]:
        raise UsageError(f"--names: no name to search for in {names!r}")
    if hashtag is not None and not hashtag.strip().lstrip("#"):
        raise UsageError(f"--hashtag: no hashtag in {hashtag!r}")
    log = value["log"]
    for given_as, path in (("--out", value["out"]), ("--accounts", value["accounts"])):
        if log is not None and path is not None and _same_file(log, path):
            raise UsageError(f"--log {log} is the file of {given_as}: give it a file of its own")
    for fd, stream in ((1, "standard output"), (2, "standard error")):
        if _is_file_of(fd, value["out"]):
            raise UsageError(f"--out {value['out']} is the file of {stream}: give it a file of its own")
    needed = [("--user-id", user_id), ("--token", tokens), ("--names or --accounts", names or value["accounts"])]
    service = search_service(value["search"], key, cx, brave_key) if names else None
    if names and value["search"] == GOOGLE:
        needed += [("--key", key), ("--cx", cx)]
    elif names and value["search"] == BRAVE:
        needed += [("--brave-key", brave_key)]
    elif names and service is None:
        needed += [("a search service's credentials: Brave's --brave-key [BRAVE_SEARCH_API_KEY], or, for projects "
                    "that still have access, Google's --key and --cx [GOOGLE_API_KEY, GOOGLE_CSE_ID]; or "
                    "--accounts FILE in place of --names", False)]
    missing = [name for name, present in needed if not present]
    if missing:
        raise UsageError("missing " + ", ".join(missing) + " (or use --offline)")
    if isinstance(user_id, str) and (not user_id.strip() or user_id.strip() in (".", "..")):
        raise UsageError(f"--user-id: not an account id: {user_id!r}")
    scheduler = value["scheduler"]
    if isinstance(scheduler, str) and scheduler.startswith("local:"):
        cluster.local_workers(scheduler)  # UsageError when N is not a sane number
    accounts = _read_accounts(value["accounts"]) if value["accounts"] is not None else ()
    plan = Plan(
        out=os.fspath(value["out"]), tokens=tokens, user_id=str(user_id).strip(),
        names=tuple(dict.fromkeys(n.strip() for n in names.split(",") if n.strip())) if names else (),
        accounts=accounts,
        key=key, cx=cx, search=service, brave_key=brave_key,
        hashtag=hashtag.strip().lstrip("#") if hashtag else None, max_wait=value["max_wait"],
        results=value["results"], media=value["media"], batch_size=value["batch_size"], workers=value["workers"])
    return plan, Setup(scheduler, offline, value["offline_limits"], value["log"])


def search_service(chosen: str | None, key: Any, cx: Any, brave_key: Any) -> str | None:
    """The service that searches the names: the one chosen, else the one whose credentials are
    complete (Google needs its key and its engine id), Brave when both are (Custom Search
    serves only the projects that still have access); None when neither is."""
    if chosen is not None:
        return chosen
    complete = [service for service, present in ((BRAVE, brave_key), (GOOGLE, key and cx)) if present]
    return complete[0] if complete else None


# --- Running ------------------------------------------------------------------------------

class Interrupted(KeyboardInterrupt):
    """A job ended by a signal (its report, when it got one, says what it did)."""

    def __init__(self, signum: int, report: Report | None = None) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum, self.report = signum, report

    @property
    def status(self) -> int:
        return 128 + self.signum


STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextlib.contextmanager
def stopping_on_signals(stop: Stop, second_exits: bool = False) -> Iterator[None]:
    """In the main thread: the first SIGINT, SIGTERM or SIGHUP stops the job (its summary is
    still told); a second one raises `Interrupted` at once, or with `second_exits` (the
    command's own process) ends the process there, without waiting for any clean-up (a
    cluster's, say): every line written so far is whole in the file."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stopping(signum: int, frame: Any) -> None:
        if stop.report.signal is not None:
            if second_exits:
                os._exit(128 + signum)
            raise Interrupted(signum)
        stop.report.signal = signum
        stop.set(f"interrupted by {signal.Signals(signum).name}", signum)

    previous = {signum: signal.signal(signum, stopping) for signum in STOPPING_SIGNALS}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def execute(plan: Plan, setup: Setup, console: Console) -> Report:
    """Runs one job and returns its report; the output file is closed before the report is
    read, so that what it says is what the file holds."""
    report = Report(plan.out)
    stop = Stop(report)
    with contextlib.ExitStack() as stack:
        stack.enter_context(stopping_on_signals(stop, second_exits=setup.command))
        # Before the output file is made: a scheduler out of reach leaves none behind.
        connection = None
        if setup.scheduler is not None:
            connection = cluster.ClusterRun.connected(setup.scheduler, plan.workers, stack, stop)
        output = Output(plan.out)
        stack.callback(output.close)
        report.resume_skipped, report.resume_cut = output.earlier.skipped, output.earlier.cut
        if output.earlier.cut:
            console.message(f"trelvo: dropped 1 incomplete line(s) of {plan.out}")
        base_url, standin = "", None
        if setup.offline:
            from trelvo.standin import StandIn

            standin = setup.standin or stack.enter_context(StandIn(list(plan.tokens), plan.key or "", plan.cx or "",
                                                                   setup.offline_limits,
                                                                   brave_key=plan.brave_key or ""))
            base_url = standin.base_url
        session, replies = paced_session(plan.max_wait, stop, base_url)
        stack.callback(session.close)
        job = Job(plan, output, report, stop, console, session, replies)
        runner: Runner
        if connection is not None:
            runner = cluster.ClusterRun.start(job, connection, base_url, stack)
        else:
            runner = ThreadRun(job)
        failures: list[BaseException] = []

        def body() -> None:
            try:
                batches = runner.search_and_plan()
                runner.ask_accounts(batches)
                runner.list_hashtag()
            except BaseException as error:  # noqa: BLE001  (raised again in the calling thread)
                failures.append(error)

        with Progress(console, lambda: (report.done, report.total), runner.waits_now) as progress:
            job.progress = progress.update
            worker = threading.Thread(target=body, name="trelvo-job", daemon=True)
            worker.start()
            wait_for([worker], stop)
        output.close()
        job.settle()  # what the job's thread, if a request still holds it, did not come to
        if failures and not stop:
            raise failures[0]
        if standin is not None and report.signal is None:
            try:
                report.notes.append(standin.summary())
            except OSError as error:  # the stand-in is gone: what the job did is still told
                report.notes.append(f"stand-in: no figures ({type(error).__name__})")
        if setup.scheduler is not None:
            report.notes.append(runner.summary())
    return report


def opened_log(path: str | None, stack: contextlib.ExitStack) -> IO[str] | None:
    """The --log file, opened to append for the run (None without one)."""
    if path is None:
        return None
    try:
        return stack.enter_context(open(path, "a", encoding="utf-8", errors="backslashreplace"))
    except OSError as error:
        raise UsageError(f"cannot use --log {path}: {error.strerror or error}") from None


def run_collect(options: argparse.Namespace, standin: Any = None) -> int:
    plan, setup = checked(vars(options))
    setup = dataclasses.replace(setup, standin=standin, command=True)
    with contextlib.ExitStack() as stack:
        console = Console(log=opened_log(setup.log, stack))
        with printed_lines_to(console):
            report = execute(plan, setup, console)
    try:
        print("\n".join(report.lines), flush=True)  # nothing when standard output was closed (None)
    except (OSError, ValueError):  # gone with a hang-up, a closed pipe, a full disk: the status still says
        _discard_standard_output()
    return report.status


def _discard_standard_output() -> None:
    """What the process's own standard output still holds goes nowhere: the interpreter's
    flush at exit would fail again, with a traceback and another exit status. A stream that
    a host put in its place is the host's: its descriptor is left as it is."""
    stdout = sys.stdout
    if stdout is not sys.__stdout__:
        return
    if stdout is None:
        return
    with contextlib.suppress(OSError, ValueError, AttributeError):
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, stdout.fileno())
        os.close(null)


def _standard_descriptors_held() -> None:
    """Descriptors 0 to 2 that the command was started without (`2>&-`) are opened on
    /dev/null: a file it opens (--out, --log) must not take one of their numbers, which the
    processes it starts inherit as their standard streams."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            with contextlib.suppress(OSError):
                null = os.open(os.devnull, os.O_RDWR)
                if null != fd:
                    os.dup2(null, fd)
                    os.close(null)


def collect(out: str = "collect.jsonl", *, names: str | list[str] | None = None, accounts: str | None = None,
            tokens: list[str] | None = None, user_id: str | None = None, key: str | None = None,
            cx: str | None = None, search: str | None = None, brave_key: str | None = None,
            hashtag: str | None = None, max_wait: float = 3600.0, results: int = 10,
            media: int = 4, batch_size: int | None = None, workers: int = rest.MAX_WORKERS, scheduler: Any = None,
            offline: bool = False, offline_limits: dict[str, Any] | None = None, log: str | None = None) -> Report:
    """The ``trelvo collect`` job from Python, with the command's options as keywords (the
    credentials not given are read from the same environment variables). `scheduler` is a
    Dask scheduler's address, "local:N", or a ``distributed.Client``. trelvo's own lines go
    to standard error (and to `log`); the library's failure lines are printed as the library
    prints them (standard output), or go to `log` when it is given.

    Returns the report (`.collected`, `.missing`, `.status`, `.lines`); raises UsageError
    (a ValueError) where the command has a usage error, TypeError for values of the wrong
    type, and `Interrupted` (a KeyboardInterrupt, with the report) when a signal stopped it."""
    given = dict(out=out, names=names, accounts=accounts, tokens=tokens, user_id=user_id, key=key, cx=cx,
                 search=search, brave_key=brave_key, hashtag=hashtag, max_wait=max_wait, results=results,
                 media=media, batch_size=batch_size, workers=workers, scheduler=scheduler, offline=offline,
                 offline_limits=offline_limits, log=log)
    plan, setup = checked(given)
    with contextlib.ExitStack() as stack:
        log_file = opened_log(setup.log, stack)
        if log_file is not None:
            stack.enter_context(job_lines_routed())
        report = execute(plan, setup, Console(log=log_file))
    if report.signal is not None:
        raise Interrupted(report.signal, report)
    return report


def main(argv: list[str] | None = None, *, standin: Any = None) -> int:
    """The command. `standin`: a stand-in that runs already, for --offline (tests steer its
    faults); the command line cannot name one."""
    _standard_descriptors_held()
    top = parser()
    options = top.parse_args(argv)
    try:
        return options.run(options, standin)
    except UsageError as error:
        options.usage(str(error))  # the usage and the message on standard error, exit status 2
        raise  # not reached: usage() exits
    except Interrupted as interrupted:  # a second signal: at once, no summary
        os._exit(interrupted.status)
    except KeyboardInterrupt:  # before the job's handlers were in place, or after: nothing to tell
        return ExitStatus.INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
