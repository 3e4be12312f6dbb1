"""The options of ``trelvo collect``: each defined once (name, help, default, value check),
for the command line's parser, `collect()`'s keywords and the job's `Plan`."""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import difflib
import json
import math
import re
from collections.abc import Callable
from importlib import metadata
from typing import Any

from trelvo import rest
from trelvo.collect.report import UsageError
from trelvo.collect.services import SERVICES

OFFLINE_TOPICS = "coffee,tea,travel,food,art,design,music,books,cycling,gardens"
OFFLINE_HASHTAG = "coffee"  # offline, when neither names nor accounts are given
BATCH_ON_ONE_MACHINE = 5
BATCHES_ON_A_CLUSTER = (5, 100)  # the smallest and the largest batch a run on a cluster chooses
SOURCES = ("names", "names_file", "accounts")  # what the job asks about: one of them at most


# --- Value checks: a value from the command line (a str) or from Python, checked ---------

# A number as the command line writes one: ASCII digits (int() and float() would also take
# other scripts' digits and "1_000").
WRITTEN_NUMBER: dict[Callable[[str], Any], re.Pattern[str]] = {int: re.compile(r"\s*[+-]?[0-9]+\s*", re.ASCII),
                  float: re.compile(r"\s*[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?\s*", re.ASCII)}


def _number(kind: Callable[[str], Any], low: float, high: float, what: str) -> Callable[[Any], Any]:
    def check(value: Any) -> Any:
        try:
            if isinstance(value, str) and not WRITTEN_NUMBER[kind].fullmatch(value):
                raise ValueError(value)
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


def _media(value: Any) -> int | None:
    """A number of media items, 0 or more, or "all" (None: every item)."""
    if isinstance(value, str) and value.strip().lower() == "all":
        return None
    return _number(int, 0, math.inf, 'media items per account are a number, 0 or more, or "all"')(value)


def _date(value: Any) -> datetime.date:
    """An ISO date (2026-06-01), or a datetime.date from Python."""
    if type(value) is datetime.date:
        return value
    if not isinstance(value, str):
        raise TypeError(f"since must be a str or a datetime.date, not {type(value).__name__}")
    try:
        if len(value.strip()) == 10:
            return datetime.date.fromisoformat(value.strip())
    except ValueError:
        pass
    raise UsageError(f"a date like 2026-06-01, not {value!r}")


def _json(value: Any) -> Any:
    if not isinstance(value, str):
        return value
    try:
        return json.loads(value)
    except ValueError as error:
        raise UsageError(f"not JSON: {error}") from None
    except RecursionError:
        raise UsageError("not JSON that trelvo reads: nested too deep") from None


def _key(value: Any) -> str:
    """A key given from Python: a str, as the service's function takes it."""
    if not isinstance(value, str):
        raise TypeError(f"brave_key must be a str, not {type(value).__name__}")
    return value


def _service(value: Any) -> str:
    if not isinstance(value, str) or value.strip().lower() not in SERVICES:
        raise UsageError(f"the search service is {' or '.join(SERVICES)}, not {value!r}")
    return value.strip().lower()


AGE = re.compile(r"(\d{1,9})([smhd])")
AGE_UNITS = {"d": 86400, "h": 3600, "m": 60, "s": 1}


def _age(value: Any) -> datetime.timedelta:
    """--refresh: 30m, 12h, 7d (a number of s, m, h or d), or a timedelta from Python."""
    if isinstance(value, datetime.timedelta):
        if value < datetime.timedelta(0):
            raise UsageError(f"an age is 0 or more, not {value}")
        return value
    if not isinstance(value, str):
        raise TypeError(f"refresh must be a str such as '7d' or a datetime.timedelta, not {type(value).__name__}")
    match = AGE.fullmatch(value.strip())
    if match is None:
        raise UsageError(f"an age is a number and s, m, h or d, such as 30m, 12h or 7d, not {value!r}")
    return datetime.timedelta(seconds=int(match.group(1)) * AGE_UNITS[match.group(2)])


def age_text(age: datetime.timedelta) -> str:
    """An age as --refresh takes it: 7d, 12h, 90m, 45s."""
    seconds = age.total_seconds()
    for unit, size in AGE_UNITS.items():
        if seconds >= size and seconds % size == 0:
            return f"{seconds // size:.0f}{unit}"
    return f"{seconds:g}s"


# --- The table ------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Option:
    name: str                     # collect()'s keyword; --name with dashes
    text: str                     # the help, without the default (added from `default`)
    default: Any = None
    env: str | None = None        # read from this variable when not given
    check: Callable[[Any], Any] | None = None  # the value (a str from the command line) checked
    metavar: str | None = None
    flag: bool = False

    @property
    def option(self) -> str:
        return "--" + self.name.replace("_", "-")

    @property
    def help(self) -> str:
        if self.default is None or self.flag:
            return self.text
        default = f"{self.default:g}" if isinstance(self.default, float) else self.default
        return f"{self.text} (default: {default})"


OPTIONS = (
    Option("names", f"comma-separated names to search for (offline default: {OFFLINE_TOPICS})"),
    Option("names_file", "a file of names to search for, one per line", metavar="FILE"),
    Option("accounts", "a file of user names, one per line", metavar="FILE"),
    Option("hashtag", f"also list this hashtag's top and recent media (offline default, without names or "
                      f"accounts: {OFFLINE_HASHTAG})"),
    Option("out", "the JSON Lines file", "collect.jsonl", metavar="FILE"),
    Option("log", "write trelvo's lines, and the library's own failure lines whole, to this file too",
           metavar="FILE"),
    Option("max_wait", "seconds a request may wait for a rate limit", 3600.0, check=_seconds),
    Option("results", "search results per name, 1 to 10", 10,
           check=_number(int, 1, 10, "search results per name are 1 to 10"), metavar="1..10"),
    Option("media", "media items per account, newest first: a number, or all (all by default with --since)", 4,
           check=_media, metavar="N|all"),
    Option("since", "only the media items of this date (UTC) or later, as 2026-06-01", check=_date, metavar="DATE"),
    Option("batch_size", f"accounts per batch at most, 1 to 10000 (default: {BATCH_ON_ONE_MACHINE} on one machine; "
                         f"on a cluster, about four batches for each of its threads, {BATCHES_ON_A_CLUSTER[0]} to "
                         f"{BATCHES_ON_A_CLUSTER[1]})",
           check=_number(int, 1, 10_000, "accounts per batch are 1 to 10000")),
    Option("workers", "parallel workers, 1 to 1000", rest.MAX_WORKERS,
           check=_number(int, 1, 1000, "parallel workers are 1 to 1000")),
    Option("refresh", "ask again each account (collected or refused) and each hashtag edge whose newest record in "
                      "--out is older than AGE (30m, 12h, 7d: s, m, h or d) or has no time, appending a new snapshot; "
                      "the searches are not made again", check=_age, metavar="AGE"),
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
DEFAULTS = {option.name: option.default for option in OPTIONS}


# --- The command line -----------------------------------------------------------------------

def version() -> str:
    try:
        return metadata.version("trelvo")
    except metadata.PackageNotFoundError:  # run from a source tree that was never installed
        return "unknown"


def parser() -> argparse.ArgumentParser:
    """The command line's parser; the collect command's own parser is its `usage` default."""
    top = argparse.ArgumentParser(prog="trelvo", description="Collect public Instagram data.")
    top.add_argument("--version", action="version", version=f"trelvo {version()}")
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
        where = source if option.name in SOURCES else collect_command
        if option.flag:
            where.add_argument(option.option, action="store_true", help=option.help)
        elif option.name == "tokens":
            where.add_argument("--token", action="append", dest="tokens", help=option.help)
        else:
            where.add_argument(option.option, help=option.help, metavar=option.metavar, default=None)
    collect_command.set_defaults(usage=collect_command.error)
    from trelvo.export.command import add_export_command  # here: trelvo.export imports trelvo.collect

    add_export_command(commands)
    return top


def option_strings() -> list[str]:
    """Every option the collect command takes, as typed."""
    return ["--help", *("--token" if option.name == "tokens" else option.option for option in OPTIONS)]


def unrecognized(arguments: list[str]) -> str:
    """argparse's message for arguments it does not know, with the option meant when one is
    close to the first unknown option typed."""
    message = f"unrecognized arguments: {' '.join(arguments)}"
    typed = next((argument.split("=", 1)[0] for argument in arguments if argument.startswith("--")), None)
    close = difflib.get_close_matches(typed, option_strings(), n=1) if typed else []
    return f"{message}, maybe you meant '{close[0]}'?" if close else message
