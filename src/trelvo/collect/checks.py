"""The options given, checked into the job they describe (a `Plan`) and how it runs (a
`Setup`): every check made before anything is made or asked of a service.

Each check raises UsageError (one line that names the option), or TypeError for a value of
the wrong type from Python."""

from __future__ import annotations

import dataclasses
import os
import re
import secrets
import stat
from typing import Any

from trelvo.collect import cluster
from trelvo.collect.options import BY_NAME, OFFLINE_HASHTAG, OFFLINE_TOPICS, OPTIONS, SOURCES
from trelvo.collect.output import unique_names
from trelvo.collect.plan import Plan
from trelvo.collect.report import UsageError
from trelvo.collect.services import BRAVE, GOOGLE

LINE_END = re.compile(r"\r\n|\r|\n")  # not splitlines: "\x85", "\x0c"... are not line ends in a file


@dataclasses.dataclass(frozen=True)
class Setup:
    """How the job runs, besides what it does: where, offline or not, where lines go."""

    scheduler: Any = None
    offline: bool = False
    offline_limits: dict[str, Any] | None = None
    log: str | None = None
    standin: Any = None  # with offline: a stand-in that runs already, to use instead of starting one
    command: bool = False  # the trelvo command's own process, which a second signal ends at once


def checked(given: dict[str, Any], environ: dict[str, str] | None = None) -> tuple[Plan, Setup]:
    """The job that the options `given` describe (keywords of `collect()`, None for those
    not given), the credentials not given read from `environ` (os.environ by default)."""
    environ = dict(os.environ) if environ is None else environ
    if given.get("offline"):
        environ = {}  # offline, a shell's real credentials never go to the stand-in
    values = option_values(given, environ)
    if values["since"] is not None and given.get("media") is None:
        values["media"] = None  # every item since that date
    paths_sane(values)
    values["names"] = names_given(values["names"])
    one_source(values)
    offline_limits(values)
    if values["offline"]:
        offline_made_up(values)
    something_to_name(values)
    files_apart(values)
    values["search"] = nothing_missing(values)
    user_id_sane(values["user_id"])
    scheduler_sane(values["scheduler"])
    return plan_of(values), Setup(values["scheduler"], bool(values["offline"]), values["offline_limits"],
                                  values["log"])


def option_values(given: dict[str, Any], environ: dict[str, str]) -> dict[str, Any]:
    """Each option's value: given, else from its environment variable, else its default;
    the values given checked by the option's own check."""
    values: dict[str, Any] = {}
    for option in OPTIONS:
        value = given.get(option.name)
        from_env = value is None and bool(option.env and environ.get(option.env))
        if from_env:
            value = environ[option.env or ""]
        if value is None:
            value = option.default
        elif option.check is not None:
            try:
                value = option.check(value)
            except UsageError as error:
                raise UsageError(f"{option.option}: {error}") from None
        values[option.name] = value
    values["tokens"] = tokens_of(values["tokens"], from_env="tokens" not in given or given["tokens"] is None)
    return values


def tokens_of(value: Any, from_env: bool) -> tuple[str, ...]:
    """The tokens, each once, blanks dropped; a str only from the environment (comma-separated)."""
    if value is None:
        return ()
    if isinstance(value, str) and not from_env:
        raise TypeError("tokens must be a list of str, not a str (each character would be a token)")
    items = value.split(",") if isinstance(value, str) else list(value)
    if not all(isinstance(token, str) for token in items):
        raise TypeError("tokens must be str")
    return tuple(dict.fromkeys(token.strip() for token in items if token.strip()))


def names_given(names: Any) -> str | None:
    """--names as one comma-separated str; a value that is the path of a file is refused
    (--names-file reads one)."""
    if isinstance(names, (list, tuple)):
        return ",".join(names)
    if names is not None and not isinstance(names, str):
        raise TypeError(f"names must be a str or a list of str, not {type(names).__name__}")
    if names is not None and os.path.isfile(names):
        raise UsageError(f"--names: {names!r} is a file; --names-file {names} reads names from it")
    return names


def one_source(values: dict[str, Any]) -> None:
    given = [BY_NAME[name].option for name in SOURCES if values[name] is not None]
    if len(given) > 1:
        raise UsageError(f"{' and '.join(given)} do not go together")


def offline_limits(values: dict[str, Any]) -> None:
    """--offline-limits as the stand-in can keep them (its JSON already read)."""
    limits = values["offline_limits"]
    if limits is None:
        return
    if not values["offline"]:
        raise UsageError("--offline-limits needs --offline")
    from trelvo.standin import checked_limits

    try:
        values["offline_limits"] = checked_limits(limits)
    except ValueError as error:
        raise UsageError(f"--offline-limits: {error}") from None


def offline_made_up(values: dict[str, Any]) -> None:
    """Offline: the credentials not given are made up for this run (the stand-in accepts
    them); with nothing to ask about, the example's topics and hashtag are asked."""
    values["key"] = values["key"] or secrets.token_urlsafe(24)
    values["cx"] = values["cx"] or "standin-engine"
    values["brave_key"] = values["brave_key"] or f"BSA{secrets.token_urlsafe(24)}"
    values["user_id"] = values["user_id"] or "17841400000000001"
    values["tokens"] = values["tokens"] or tuple(f"EAAB{secrets.token_urlsafe(32)}" for _ in range(3))
    if all(values[name] is None for name in SOURCES):
        values["names"] = OFFLINE_TOPICS
        values["hashtag"] = values["hashtag"] or OFFLINE_HASHTAG


PATHS = ("out", "log", "accounts", "names_file")


def paths_sane(values: dict[str, Any]) -> None:
    """Each path given names a file: not empty, no NUL byte."""
    for name in PATHS:
        path = values[name]
        if isinstance(path, (str, bytes, os.PathLike)):
            text = os.fsdecode(path)
            if not text:
                raise UsageError(f"{BY_NAME[name].option}: an empty path names no file")
            if "\0" in text:
                raise UsageError(f"{BY_NAME[name].option}: a path cannot hold a NUL byte: {text!r}")


def something_to_name(values: dict[str, Any]) -> None:
    names, hashtag = values["names"], values["hashtag"]
    if names is not None and not [name for name in names.split(",") if name.strip()]:
        raise UsageError(f"--names: no name to search for in {names!r}")
    if hashtag is not None and not hashtag.strip().lstrip("#"):
        raise UsageError(f"--hashtag: no hashtag in {hashtag!r}")


def files_apart(values: dict[str, Any]) -> None:
    """The log is a file of its own, and so is the output (not standard output or error)."""
    log, out = values["log"], values["out"]
    for name in ("out", "accounts", "names_file"):
        if log is not None and values[name] is not None and same_file(log, values[name]):
            raise UsageError(f"--log {log} is the file of {BY_NAME[name].option}: give it a file of its own")
    for fd, stream in ((1, "standard output"), (2, "standard error")):
        if is_file_of(fd, out):
            raise UsageError(f"--out {out} is the file of {stream}: give it a file of its own")
        if log is not None and is_file_of(fd, log, pipes=True):
            raise UsageError(f"--log {log} is the file of {stream}: give it a file of its own")


def same_file(one: Any, other: Any) -> bool:
    """Whether two paths name one file, or will once either is made."""
    try:
        return (os.path.realpath(one) == os.path.realpath(other)
                or (os.path.exists(one) and os.path.exists(other) and os.path.samefile(one, other)))
    except (OSError, ValueError):
        return False


def is_file_of(fd: int, path: Any, pipes: bool = False) -> bool:
    """Whether the regular file open as `fd` (or, with `pipes`, the pipe or socket) is the one
    at `path`; a terminal or /dev/null is no one's file."""
    try:
        opened = os.fstat(fd)
        kinds = (stat.S_ISREG(opened.st_mode)
                 or (pipes and (stat.S_ISFIFO(opened.st_mode) or stat.S_ISSOCK(opened.st_mode))))
        return kinds and os.path.samestat(opened, os.stat(path))
    except (OSError, ValueError, TypeError):
        return False


def nothing_missing(values: dict[str, Any]) -> str | None:
    """Every credential the job needs is there; returns the search service that searches
    the names (None without names)."""
    v = values
    searching = bool(v["names"] or v["names_file"])
    needed = [("--user-id", v["user_id"]), ("--token", v["tokens"]),
              ("--names, --names-file or --accounts", searching or v["accounts"])]
    service = search_service(v["search"], v["key"], v["cx"], v["brave_key"]) if searching else None
    if searching and v["search"] == GOOGLE:
        needed += [("--key", v["key"]), ("--cx", v["cx"])]
    elif searching and v["search"] == BRAVE:
        needed += [("--brave-key", v["brave_key"])]
    elif searching and service is None:
        needed += [("a search service's credentials: Brave's --brave-key [BRAVE_SEARCH_API_KEY], or, for projects "
                    "that still have access, Google's --key and --cx [GOOGLE_API_KEY, GOOGLE_CSE_ID]; or "
                    "--accounts FILE in place of --names", False)]
    missing = [name for name, present in needed if not present]
    if missing:
        raise UsageError("missing " + ", ".join(missing) + ("" if v["offline"] else " (or use --offline)"))
    return service


def search_service(chosen: str | None, key: Any, cx: Any, brave_key: Any) -> str | None:
    """The service that searches the names: the one chosen, else the one whose credentials are
    complete (Google needs its key and its engine id), Brave when both are (Custom Search
    serves only the projects that still have access); None when neither is."""
    if chosen is not None:
        return chosen
    complete = [service for service, present in ((BRAVE, brave_key), (GOOGLE, key and cx)) if present]
    return complete[0] if complete else None


def user_id_sane(user_id: Any) -> None:
    if isinstance(user_id, str) and (not user_id.strip() or user_id.strip() in (".", "..")):
        raise UsageError(f"--user-id: not an account id: {user_id!r}")


def scheduler_sane(scheduler: Any) -> None:
    if isinstance(scheduler, str) and scheduler.startswith("local:"):
        cluster.local_workers(scheduler)  # UsageError when N is not a sane number


def file_lines(path: str, option: str) -> list[str]:
    """The lines of a file of names, stripped, '#' lines and empty ones skipped. Any fault
    of the file is a usage error."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise UsageError(f"cannot read {option} {path}: {error.strerror or error}") from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        raise UsageError(f"{option} {path} is not UTF-8 text: line {line} has the byte "
                         f"0x{data[error.start]:02x}") from None
    lines = (line.strip() for line in LINE_END.split(text))
    return [line for line in lines if line and not line.startswith("#")]


def read_accounts(path: str) -> tuple[str, ...]:
    """The user names of an --accounts file, '@' stripped, each once whatever its case."""
    names = (line.lstrip("@").strip() for line in file_lines(path, "--accounts"))
    return tuple(unique_names(name for name in names if name and not name.startswith("#")))


def read_names(path: str) -> tuple[str, ...]:
    """The names of a --names-file, each once; a file of none is refused."""
    names = tuple(dict.fromkeys(file_lines(path, "--names-file")))
    if not names:
        raise UsageError(f"--names-file {path}: no name to search for in it")
    return names


def plan_of(values: dict[str, Any]) -> Plan:
    v = values
    if v["names_file"] is not None:
        names = read_names(v["names_file"])
    else:
        names = tuple(dict.fromkeys(n.strip() for n in v["names"].split(",") if n.strip())) if v["names"] else ()
    hashtag = v["hashtag"]
    return Plan(
        out=os.fspath(v["out"]), tokens=v["tokens"], user_id=str(v["user_id"]).strip(), names=names,
        accounts=read_accounts(v["accounts"]) if v["accounts"] is not None else (),
        key=v["key"], cx=v["cx"], search=v["search"], brave_key=v["brave_key"],
        hashtag=hashtag.strip().lstrip("#") if hashtag else None, max_wait=v["max_wait"],
        results=v["results"], media=v["media"], since=v["since"], batch_size=v["batch_size"], workers=v["workers"],
        refresh=v["refresh"])
