"""The trelvo command and `collect()`, its face in Python: the options checked
(trelvo.collect.checks), one job run (trelvo.collect.job, or trelvo.collect.cluster on a Dask
cluster) into a `Report`, whose summary goes to standard output and whose status is the exit
status.

    trelvo collect --names nasa,natgeo --out space.jsonl      # search, then collect the accounts found
    trelvo collect --names-file topics.txt --out space.jsonl  # the names to search, one per line
    trelvo collect --accounts names.txt --out accounts.jsonl  # one user name per line
    trelvo collect --offline                                  # against a local stand-in (made-up data)
    trelvo collect --accounts names.txt --scheduler local:4   # the batches on a Dask cluster

Credentials come from the environment (GOOGLE_API_KEY, GOOGLE_CSE_ID, BRAVE_SEARCH_API_KEY,
INSTAGRAM_USER_ID, INSTAGRAM_TOKENS, comma-separated) or from options. Records are appended
to the JSON Lines file as each account completes; a run on an existing file resumes it.
Standard output holds only the summary; each failure is one short line on standard error,
and the library's own lines go whole to --log FILE (with trelvo's). Exit status: 0 done,
1 something missing, 2 a usage error (one line on standard error; nothing is made),
128 + the signal when interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime
import os
import signal
import sys
import threading
from collections.abc import Iterator
from typing import IO, Any

from trelvo.collect import cluster
from trelvo.collect.checks import Setup, checked, search_service
from trelvo.collect.console import Console, Progress, job_lines_routed, printed_lines_to
from trelvo.collect.job import Job
from trelvo.collect.options import DEFAULTS, parser, unrecognized
from trelvo.collect.output import Output
from trelvo.collect.plan import Plan
from trelvo.collect.report import ExitStatus, Report, UsageError
from trelvo.collect.runner import Runner
from trelvo.collect.session import Stop, paced_session
from trelvo.collect.thread_run import ThreadRun, wait_for

__all__ = ["Interrupted", "Setup", "UsageError", "checked", "collect", "execute", "main", "search_service"]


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
        if stop.signum is not None:
            if second_exits:
                os._exit(128 + signum)
            raise Interrupted(signum)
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
    stop = Stop()
    with contextlib.ExitStack() as stack:
        stack.enter_context(stopping_on_signals(stop, second_exits=setup.command))
        # Before the output file is made: a scheduler out of reach leaves none behind.
        connection = None
        if setup.scheduler is not None:
            connection = cluster.ClusterRun.connected(setup.scheduler, plan.workers, stack, stop)
        output = Output(plan.out, times=plan.refresh is not None)
        stack.callback(output.close)
        report.resumed(output.earlier.skipped)
        if output.earlier.cut:
            console.message(f"trelvo: dropped 1 incomplete line(s) of {plan.out}")
        standin = _standin(plan, setup, stack)
        base_url = standin.base_url if standin is not None else ""
        session, replies = paced_session(plan.max_wait, stop, base_url)
        stack.callback(session.close)
        job = Job(plan, output, report, stop, console, session, replies)
        runner: Runner
        if connection is not None:
            runner = cluster.ClusterRun.start(job, connection, base_url, stack)
        else:
            runner = ThreadRun(job)
        failure = _run_steps(runner, job, console)
        output.close()
        job.settle()  # what the job's thread, if a request still holds it, did not come to
        if failure is not None and not stop:
            raise failure
        if standin is not None and stop.signum is None:
            try:
                report.note(standin.summary())
            except OSError as error:  # the stand-in is gone: what the job did is still told
                report.note(f"stand-in: no figures ({type(error).__name__})")
        if setup.scheduler is not None:
            report.note(runner.summary())
    # Once the signals are the caller's again: a signal during the clean-up still counts.
    if stop.why is not None:
        report.stopped(stop.why)
    if stop.signum is not None:
        report.interrupted(stop.signum)
    return report


def _standin(plan: Plan, setup: Setup, stack: contextlib.ExitStack) -> Any:
    """Offline, the stand-in the job asks (the one given, or one started for the run); else None."""
    if not setup.offline:
        return None
    from trelvo.standin import StandIn

    return setup.standin or stack.enter_context(StandIn(list(plan.tokens), plan.key or "", plan.cx or "",
                                                        setup.offline_limits, brave_key=plan.brave_key or ""))


def _run_steps(runner: Runner, job: Job, console: Console) -> BaseException | None:
    """The job's steps (the searches and the batches, the accounts, the hashtag) on a thread of
    their own, with the progress shown, waited for as the job's stop allows; what they raised."""
    failures: list[BaseException] = []

    def steps() -> None:
        try:
            batches = runner.search_and_plan()
            runner.ask_accounts(batches)
            runner.list_hashtag()
        except BaseException as error:  # noqa: BLE001  (raised again in the calling thread)
            failures.append(error)

    with Progress(console, lambda: (job.report.done, job.report.total), runner.waits_now, job.pages_now) as progress:
        job.progress = progress.update
        worker = threading.Thread(target=steps, name="trelvo-job", daemon=True)
        worker.start()
        wait_for([worker], job.stop)
    return failures[0] if failures else None


@contextlib.contextmanager
def opened_log(path: str | None) -> Iterator[IO[str] | None]:
    """The --log file, opened to append for the run (None without one). A usage error of
    the run leaves no log it made: the file is removed when it was made here and is empty."""
    if path is None:
        yield None
        return
    made = not os.path.lexists(path)
    try:
        file = open(path, "a", encoding="utf-8", errors="backslashreplace")  # noqa: SIM115  (closed in finally)
    except OSError as error:
        raise UsageError(f"cannot use --log {path}: {error.strerror or error}") from None
    try:
        yield file
    except UsageError:
        with contextlib.suppress(OSError):
            if made and os.stat(path).st_size == 0:
                os.unlink(path)
        raise
    finally:
        with contextlib.suppress(OSError):  # a log that cannot take its last lines (a full disk) loses them
            file.close()


def run_collect(options: argparse.Namespace, standin: Any = None) -> int:
    """The collect command: its job run, its summary printed; returns the exit status."""
    plan, setup = checked(vars(options))
    setup = dataclasses.replace(setup, standin=standin, command=True)
    with opened_log(setup.log) as log:
        console = Console(log=log)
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


def collect(out: str = DEFAULTS["out"], *, names: str | list[str] | None = DEFAULTS["names"],
            names_file: str | None = DEFAULTS["names_file"], accounts: str | None = DEFAULTS["accounts"],
            tokens: list[str] | None = DEFAULTS["tokens"], user_id: str | None = DEFAULTS["user_id"],
            key: str | None = DEFAULTS["key"], cx: str | None = DEFAULTS["cx"],
            search: str | None = DEFAULTS["search"], brave_key: str | None = DEFAULTS["brave_key"],
            hashtag: str | None = DEFAULTS["hashtag"], max_wait: float = DEFAULTS["max_wait"],
            results: int = DEFAULTS["results"], media: int | str = DEFAULTS["media"],
            since: str | datetime.date | None = DEFAULTS["since"],
            batch_size: int | None = DEFAULTS["batch_size"], workers: int = DEFAULTS["workers"],
            scheduler: Any = DEFAULTS["scheduler"], offline: bool = DEFAULTS["offline"],
            offline_limits: dict[str, Any] | None = DEFAULTS["offline_limits"],
            log: str | None = DEFAULTS["log"],
            refresh: str | datetime.timedelta | None = DEFAULTS["refresh"]) -> Report:
    """The ``trelvo collect`` job from Python, with the command's options as keywords (the
    credentials not given are read from the same environment variables). `scheduler` is a
    Dask scheduler's address, "local:N", or a ``distributed.Client``. trelvo's own lines go
    to standard error (and to `log`); the library's failure lines are printed as the library
    prints them (standard output), or go to `log` when it is given.

    `refresh` ("7d", or a datetime.timedelta): see --refresh.

    Returns the report (`.collected`, `.missing`, `.status`, `.lines`); raises UsageError
    (a ValueError) where the command has a usage error, TypeError for values of the wrong
    type, and `Interrupted` (a KeyboardInterrupt, with the report) when a signal stopped it.
    `media` is a number of items or "all" (the command line's --since without --media)."""
    given = dict(out=out, names=names, names_file=names_file, accounts=accounts, tokens=tokens, user_id=user_id,
                 key=key, cx=cx, search=search, brave_key=brave_key, hashtag=hashtag, max_wait=max_wait,
                 results=results, media=media, since=since, batch_size=batch_size, workers=workers,
                 scheduler=scheduler, offline=offline, offline_limits=offline_limits, log=log, refresh=refresh)
    plan, setup = checked(given)
    with opened_log(setup.log) as log_file, contextlib.ExitStack() as stack:
        if log_file is not None:
            stack.enter_context(job_lines_routed())
        report = execute(plan, setup, Console(log=log_file))
    if report.signal is not None:
        raise Interrupted(report.signal, report)
    return report


def main(argv: list[str] | None = None, *, standin: Any = None) -> int:
    """The command. `standin`: a stand-in that runs already, for --offline (tests steer its
    faults); the command line cannot name one. A malformed command line gets argparse's
    usage and message; a usage error of a value, one line."""
    _standard_descriptors_held()
    options, extra = parser().parse_known_args(argv)
    if options.command == "export":
        from trelvo.export.command import run_export

        return run_export(options, extra)
    if extra:
        options.usage(unrecognized(extra))  # exits with status 2
    try:
        return run_collect(options, standin)
    except UsageError as error:
        _say(f"trelvo: {error}")
        return ExitStatus.USAGE
    except Interrupted as interrupted:  # a second signal: at once, no summary
        os._exit(interrupted.status)
    except KeyboardInterrupt:  # before the job's handlers were in place, or after: nothing to tell
        return ExitStatus.INTERRUPTED


def _say(line: str) -> None:
    if sys.stderr is None:  # closed before the command started
        return
    with contextlib.suppress(OSError, ValueError, AttributeError):
        print(line, file=sys.stderr, flush=True)


if __name__ == "__main__":
    sys.exit(main())
