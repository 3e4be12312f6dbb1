"""The job's JSON Lines file: what earlier runs wrote, read back as a stream, and whole lines
appended by one run at a time (the file always ends with a whole line).

Records, one JSON object a line, each with a "type":

    {"type": "search_result", "name": ..., "result": {...}}   a search result of a name
    {"type": "search", "name": ..., "usernames": [...]}      a name searched, with the user names found
    {"type": "account", "username": ..., "account": {...}}   an account's business-discovery record
    {"type": "media", "username": ..., "media": {...}}       a media item of a further page of the account's
    {"type": "media_page", "username": ..., "after": ..., "next": ..., "items": N}  that page, asked
                                                   from `after`; `next` null once the account's paging is over
    {"type": "refused", "username": ..., "reason": ...}      an account the service refuses
    {"type": "hashtag_media", "hashtag": ..., "hashtag_id": ..., "edge": ..., "media": {...}}
    {"type": "hashtag", "hashtag": ..., "media": {edge: count, ...}}  the edges listed

Each record ends with "collected_at": the UTC time its reply came, to the second
("2027-01-04T10:20:31Z"), stamped by `record_line` (with `clock`) as the record becomes its
line, unless the record brings its own. Records of files written before carry none.

Every value the services sent is written as it was, lone surrogates included (as JSON
escapes).
"""

from __future__ import annotations

import dataclasses
import datetime
import errno
import fcntl
import hashlib
import json
import os
import re
import stat
import threading
from collections.abc import Callable, Iterable
from typing import Any

from trelvo.collect.report import UsageError

RECORD_START = b'{"type": "'
# The two records a resume reads most, in the form `record_line` writes them: recognised by
# their start alone, without parsing their JSON.
DONE_LINE = re.compile(rb'\{"type": "(?:account", "username": "([A-Za-z0-9._]{1,30})", "account": \{'
                       rb'|refused", "username": "([A-Za-z0-9._]{1,30})", ").*\}\r?\n?\Z', re.DOTALL)
MORE_MEDIA = b'"next": '  # in an account line: its first page of media may have a next one
LONG_LINE = 1 << 20  # bytes of a line read before it must have started as a record to be read on
SURROGATE = re.compile("[\ud800-\udfff]")
STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
STAMP_KEY = b', "collected_at": "'


def clock() -> datetime.datetime:
    """Now, in UTC: the time every record is stamped with (tests put a clock of their own here)."""
    return datetime.datetime.now(datetime.UTC)


def moment(at: datetime.datetime | None = None) -> str:
    """`at` (by default `clock()`'s now) as a record's "collected_at": UTC to the second, with Z."""
    at = clock() if at is None else at
    at = at.replace(tzinfo=datetime.UTC) if at.tzinfo is None else at.astimezone(datetime.UTC)
    return at.strftime("%Y-%m-%dT%H:%M:%SZ")


def written_before(age: datetime.timedelta) -> float:
    """The time (seconds since the epoch) `age` before `clock()`'s now."""
    return clock().timestamp() - age.total_seconds()


def seconds_of(stamp: Any) -> int | None:
    """A "collected_at" as seconds since the epoch; None when it is not one."""
    if not isinstance(stamp, str) or not STAMP.fullmatch(stamp):
        return None
    try:
        return int(datetime.datetime.fromisoformat(stamp).timestamp())
    except ValueError:  # 2027-13-40...
        return None


def stamp_at_end(line: bytes) -> str | None:
    """The "collected_at" that ends a line as `record_line` writes it, read without parsing
    the record (nor copying the line); None when it ends otherwise."""
    end = len(line) - (2 if line.endswith(b"\r\n") else 1 if line.endswith(b"\n") else 0)
    start = end - len(STAMP_KEY) - 22
    if start < 0 or not line.startswith(STAMP_KEY, start) or not line.startswith(b'"}', end - 2):
        return None
    return line[end - 22:end - 2].decode("ascii", "replace")


def record_line(record: dict[str, Any]) -> bytes:
    """The record as one line of UTF-8 JSON, with its newline, its "collected_at" last: its
    own when it has one, else now (`moment`). Every record written becomes its line here."""
    at = record.get("collected_at") or moment()
    text = json.dumps({**{k: v for k, v in record.items() if k != "collected_at"}, "collected_at": at},
                      ensure_ascii=False)
    try:
        return text.encode() + b"\n"
    except UnicodeEncodeError:  # a lone surrogate, which UTF-8 cannot carry: kept as its escape
        return SURROGATE.sub(lambda m: f"\\u{ord(m.group()):04x}", text).encode() + b"\n"


def digest(value: Any) -> bytes:
    """A short fingerprint of a JSON value, whatever its key order."""
    return hashlib.blake2b(json.dumps(value, sort_keys=True).encode("utf-8", "surrogatepass"), digest_size=16).digest()


def name_key(username: str) -> str:
    """What tells two user names apart: Instagram's are not case-sensitive ("NASA" is "nasa").
    Its names are ASCII ([A-Za-z0-9._]), where lower() folds case exactly as casefold() does;
    a name outside that rule (never asked) still gets one key whatever its case."""
    return username.lower()


def unique_names(usernames: Iterable[str]) -> list[str]:
    """`usernames` each once whatever its case, as first spelt, in their order."""
    kept: dict[str, str] = {}
    for username in usernames:
        kept.setdefault(name_key(username), username)
    return list(kept.values())


def _is_str_list(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


# What makes a record of each type usable: lines that fail it are skipped, never read.
SHAPES: dict[str, Callable[[dict[str, Any]], bool]] = {
    "search_result": lambda r: isinstance(r.get("name"), str) and isinstance(r.get("result"), dict),
    "search": lambda r: isinstance(r.get("name"), str) and _is_str_list(r.get("usernames")),
    "account": lambda r: isinstance(r.get("username"), str) and isinstance(r.get("account"), dict),
    "refused": lambda r: isinstance(r.get("username"), str),
    "media": lambda r: isinstance(r.get("username"), str) and isinstance(r.get("media"), dict),
    "media_page": lambda r: isinstance(r.get("username"), str) and _cursor(r.get("next")),
    "hashtag_media": lambda r: isinstance(r.get("hashtag"), str) and isinstance(r.get("edge"), str)
    and isinstance(r.get("media"), dict),
    "hashtag": lambda r: isinstance(r.get("hashtag"), str) and isinstance(r.get("media"), dict)
    and all(isinstance(k, str) and type(v) is int for k, v in r["media"].items()),
}


def parse(line: bytes) -> dict[str, Any] | None:
    """The record a line holds, or None when it holds none of trelvo's."""
    try:
        record = json.loads(line)
    except (ValueError, RecursionError):
        return None
    if not isinstance(record, dict):
        return None
    shape = SHAPES.get(record.get("type"))  # type: ignore[arg-type]
    return record if shape is not None and shape(record) else None


@dataclasses.dataclass
class Paging:
    """Where an account's media go on: the cursor of the next page (None: over), the items
    written of its newest snapshot, and their ids (while its paging goes on)."""

    cursor: str | None
    count: int = 0
    ids: set[str] = dataclasses.field(default_factory=set)


def _cursor(value: Any) -> bool:
    return value is None or isinstance(value, str)


@dataclasses.dataclass
class Earlier:
    """What earlier runs wrote, as much as a job needs: it grows with the names, not with the
    size of the records."""

    done: set[str] = dataclasses.field(default_factory=set)  # accounts collected or refused, by name_key
    # When the newest account or refused record of each was collected (seconds), by name_key;
    # a name whose newest record has no time is not in it.
    at: dict[str, int] = dataclasses.field(default_factory=dict)
    searches: dict[str, list[str]] = dataclasses.field(default_factory=dict)  # name -> user names found
    # Results and media written by a run stopped before the record that closes them (the
    # name's search, the hashtag's edge), by fingerprint: not written twice.
    results: dict[str, set[bytes]] = dataclasses.field(default_factory=dict)
    media: dict[tuple[str, str], set[bytes]] = dataclasses.field(default_factory=dict)
    edges: dict[str, set[str]] = dataclasses.field(default_factory=dict)  # hashtag -> edges listed
    edge_at: dict[tuple[str, str], int] = dataclasses.field(default_factory=dict)  # as `at`, by (hashtag, edge)
    # The accounts whose newest record's media go on (a cursor to ask), by name_key.
    paging: dict[str, Paging] = dataclasses.field(default_factory=dict)
    skipped: int = 0   # lines that are not trelvo records
    cut: bool = False  # a last line cut short (and removed)
    times: bool = False  # whether `at` and `edge_at` are kept (for --refresh; without it, no time is read)

    def add(self, line: bytes) -> bool:
        """Takes in one line; whether it was a record of trelvo."""
        if (match := DONE_LINE.match(line)) is not None and (match.group(2) or MORE_MEDIA not in line):
            self._done(name_key((match.group(1) or match.group(2)).decode()),
                       seconds_of(stamp_at_end(line)) if self.times else None)
            return True
        record = parse(line)
        if record is None:
            self.skipped += 1
            return False
        kind, at = record["type"], seconds_of(record.get("collected_at")) if self.times else None
        if kind in ("account", "refused"):
            key = name_key(record["username"])
            self._done(key, at)
            if kind == "account" and (paging := media_paging(record["account"])) is not None:
                self.paging[key] = paging
        elif kind in ("media", "media_page"):
            paging = self.paging.get(name_key(record["username"]))
            if paging is None:
                pass
            elif kind == "media_page":
                if record["next"] is None:
                    self.paging.pop(name_key(record["username"]))
                else:
                    paging.cursor = record["next"]
            elif (media_id := record["media"].get("id")) not in paging.ids:
                paging.count += 1
                if isinstance(media_id, str):
                    paging.ids.add(media_id)
        elif kind == "search":
            self.searches[record["name"]] = record["usernames"]
            self.results.pop(record["name"], None)
        elif kind == "search_result":
            if record["name"] not in self.searches:
                self.results.setdefault(record["name"], set()).add(digest(record["result"]))
        elif kind == "hashtag_media":  # of the edge's snapshot that its next hashtag record closes
            self.media.setdefault((record["hashtag"], record["edge"]), set()).add(digest(record["media"]))
        elif kind == "hashtag":
            listed = self.edges.setdefault(record["hashtag"], set())
            listed.update(record["media"])
            for edge in record["media"]:
                self.media.pop((record["hashtag"], edge), None)
                if self.times:
                    _note(self.edge_at, (record["hashtag"], edge), at)
        return True

    def _done(self, key: str, at: int | None) -> None:
        self.done.add(key)
        self.paging.pop(key, None)  # a newer record: its media are its own
        if self.times:
            _note(self.at, key, at)


def _note(times: dict[Any, int], key: Any, at: int | None) -> None:
    """`key`'s newest record was collected `at` (None: it has no time)."""
    if at is None:
        times.pop(key, None)
    else:
        times[key] = at


def media_paging(account: dict[str, Any]) -> Paging | None:
    """Where an account record's media go on (its first page's cursor, while that page says
    there is a next one); None when they are over."""
    media = account.get("media")
    data = media.get("data") if isinstance(media, dict) else None
    paging = media.get("paging") if isinstance(media, dict) else None
    cursors = paging.get("cursors") if isinstance(paging, dict) else None
    after = cursors.get("after") if isinstance(cursors, dict) else None
    if not isinstance(data, list) or not isinstance(after, str) or not after or not (paging or {}).get("next"):
        return None
    ids = {item["id"] for item in data if isinstance(item, dict) and isinstance(item.get("id"), str)}
    return Paging(after, len(data), ids)


def _refuse(path: str, why: str) -> UsageError:
    return UsageError(f"cannot use --out {path}: {why}")


class Output:
    """The output file of one run: locked for the run (a second run on the same file is
    refused), read back first, then appended to a whole line at a time.

    A write that fails (a full disk, a file size limit) takes back what it wrote of its
    line, so the file stays whole, and closes the output: `failure` says why, and every later
    write is refused. Each write goes to the kernel at once (no buffer to lose on kill -9)."""

    def __init__(self, path: str, times: bool = False) -> None:
        self.path = path
        self.failure: str | None = None
        self._lock = threading.Lock()
        self._fd = -1
        self.earlier = Earlier(times=times)  # with `times`, when each record was collected is read too
        try:
            if os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode):
                raise _refuse(path, "not a regular file")  # /dev/zero, a FIFO: never read, never opened
            fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError as error:
            raise _refuse(path, error.strerror or str(error)) from None
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise _refuse(path, "not a regular file")
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise _refuse(path, "another trelvo run is writing it") from None
            try:
                self._size = self._read(fd)
            except OSError as error:  # unreadable, or its last line cannot be completed (a full disk, a size limit)
                raise _refuse(path, error.strerror or str(error)) from None
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd

    def _read(self, fd: int) -> int:
        """Reads what earlier runs wrote; returns the size of its whole lines (a record cut
        short at the end is removed, a whole record missing only its newline completed)."""
        earlier, end, first = self.earlier, 0, True
        with os.fdopen(os.dup(fd), "rb") as file:
            while line := file.readline(LONG_LINE):
                size = len(line)
                if size == LONG_LINE and not line.endswith(b"\n"):
                    if line.startswith(RECORD_START):  # a long record: read whole
                        line += file.readline()
                        size = len(line)
                    elif first:
                        raise _refuse(self.path, "its first line is not a trelvo record (not an output of trelvo "
                                                 "collect)")
                    else:  # no record, however long: skipped without ever being in memory whole
                        while more := file.readline(LONG_LINE):
                            size += len(more)
                            if more.endswith(b"\n"):
                                line += b"\n"
                                break
                if not line.endswith(b"\n"):
                    return self._tail(fd, line, end, first)
                if first and not earlier.add(line):
                    raise _refuse(self.path, "its first line is not a trelvo record (not an output of trelvo collect)")
                if not first:
                    earlier.add(line)
                first = False
                end += size
        return end

    def _tail(self, fd: int, line: bytes, end: int, first: bool) -> int:
        if parse(line) is not None:  # whole but for its newline
            os.write(fd, b"\n")
            self.earlier.add(line)
            return end + len(line) + 1
        # Zeros at the end (a size written before its data) are a record cut short too.
        body = line.lstrip(b"\0")
        if not (body.startswith(RECORD_START) or RECORD_START.startswith(body)):
            raise _refuse(self.path, "its last line is not a trelvo record (not an output of trelvo collect)")
        os.ftruncate(fd, end)
        self.earlier.cut = True
        return end

    def write(self, lines: Iterable[bytes], then: Callable[[], None] = lambda: None) -> bool:
        """Appends `lines` (each with its newline) as one write, then calls `then` under the
        same lock (so that what is counted is what is in the file); False when the output is
        closed or the write failed."""
        data = b"".join(lines)
        with self._lock:
            if self._fd < 0:
                return False
            written = 0
            try:
                while written < len(data):
                    written += os.write(self._fd, memoryview(data)[written:])
            except OSError as error:
                self.failure = f"{error.strerror or error} ({errno.errorcode.get(error.errno or 0, 'error')})"
                try:
                    os.ftruncate(self._fd, self._size)  # the file ends with its last whole line
                except OSError:
                    pass
                self._close()
                return False
            self._size += written
            then()
            return True

    def close(self) -> None:
        """No write after this one returns; the lock is released with the file."""
        with self._lock:
            self._close()

    def _close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
