"""The four tables of an export and the rows that a collection file's records make of them.

Each table has a fixed list of columns, so that its schema never depends on the file. A
field a record lacks is None; a value of another kind than its column's is None too (an
object or a list is never a column's value), but for a text column, which takes a number
or a boolean as its JSON text. A lone surrogate in a text (which UTF-8 cannot carry) is
written as its JSON escape (``\\ud800``), as trelvo's records keep it.
"""

from __future__ import annotations

import dataclasses
import json
import re
from collections.abc import Callable, Iterator
from typing import Any

from trelvo.collect.output import SHAPES

TEXT, INTEGER, BOOLEAN = "text", "integer", "boolean"
INT64 = (-(1 << 63), (1 << 63) - 1)  # what an INTEGER column (SQLite, Parquet int64) holds
SURROGATE = re.compile("[\ud800-\udfff]")
# A line whose JSON may hold a lone surrogate: only an escape can (UTF-8 cannot carry one).
ESCAPED_SURROGATE = re.compile(rb"\\u[dD][89a-fA-F]")

Value = str | int | bool | None


@dataclasses.dataclass(frozen=True)
class Table:
    name: str
    columns: tuple[tuple[str, str], ...]  # (name, TEXT | INTEGER | BOOLEAN), in order
    key: tuple[str, ...]                  # what tells two rows apart (unique in SQLite)

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(name for name, _ in self.columns)


MEDIA_FIELDS = (("id", TEXT), ("timestamp", TEXT), ("media_type", TEXT), ("media_product_type", TEXT),
                ("caption", TEXT), ("like_count", INTEGER), ("comments_count", INTEGER), ("view_count", INTEGER),
                ("permalink", TEXT), ("media_url", TEXT), ("thumbnail_url", TEXT),
                ("legacy_instagram_media_id", TEXT))
ACCOUNT_FIELDS = (("id", TEXT), ("name", TEXT), ("biography", TEXT), ("website", TEXT),
                  ("followers_count", INTEGER), ("follows_count", INTEGER), ("media_count", INTEGER),
                  ("profile_picture_url", TEXT), ("has_profile_pic", BOOLEAN), ("is_published", BOOLEAN),
                  ("legacy_instagram_user_id", TEXT))

ACCOUNTS = Table("accounts", (("username", TEXT), ("collected_at", TEXT), *ACCOUNT_FIELDS),
                 ("username", "collected_at"))
MEDIA = Table("media", (("username", TEXT), ("collected_at", TEXT), *MEDIA_FIELDS), ("username", "id", "collected_at"))
HASHTAG_MEDIA = Table("hashtag_media", (("hashtag", TEXT), ("hashtag_id", TEXT), ("edge", TEXT),
                                        ("collected_at", TEXT), *MEDIA_FIELDS),
                      ("hashtag", "edge", "id", "collected_at"))
SEARCHES = Table("searches", (("name", TEXT), ("username", TEXT), ("collected_at", TEXT)), ("name", "username"))
TABLES = (ACCOUNTS, MEDIA, HASHTAG_MEDIA, SEARCHES)

# The records an export reads: the collect command's, and the further pages of media.
RECORD_SHAPES: dict[str, Callable[[dict[str, Any]], bool]] = {
    **SHAPES,
    "media": lambda r: isinstance(r.get("username"), str) and isinstance(r.get("media"), dict),
    "media_page": lambda r: isinstance(r.get("username"), str),
}

Row = tuple[Value, ...]
Rows = list[tuple[Table, Row]]


def _text(value: Any) -> str | None:
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, int, float)):
        return json.dumps(value)
    return None


def _integer(value: Any) -> int | None:
    return value if type(value) is int and INT64[0] <= value <= INT64[1] else None


def _boolean(value: Any) -> bool | None:
    return value if type(value) is bool else None


CONVERT: dict[str, Callable[[Any], Value]] = {TEXT: _text, INTEGER: _integer, BOOLEAN: _boolean}
TYPES = {TEXT: frozenset({str, type(None)}), INTEGER: frozenset({int, type(None)}),
         BOOLEAN: frozenset({bool, type(None)})}


class Fields:
    """What takes the columns' values out of an object: most values are of their column's
    type already, and are checked as a whole (in C); a row with another converts each."""

    def __init__(self, fields: tuple[tuple[str, str], ...]) -> None:
        self.names = tuple(name for name, _ in fields)
        self.converts = tuple(CONVERT[kind] for _, kind in fields)
        self.allowed = tuple(TYPES[kind] for _, kind in fields)
        self.integers = tuple(index for index, (_, kind) in enumerate(fields) if kind == INTEGER)

    def __call__(self, source: dict[str, Any]) -> Row:
        values: tuple[Any, ...] = tuple(map(source.get, self.names))
        if all(map(frozenset.__contains__, self.allowed, map(type, values))) and all(
                values[index] is None or INT64[0] <= values[index] <= INT64[1] for index in self.integers):
            return values
        return tuple(convert(value) for convert, value in zip(self.converts, values))


ACCOUNT_VALUES, MEDIA_VALUES = Fields(ACCOUNT_FIELDS), Fields(MEDIA_FIELDS)


def _time(record: dict[str, Any]) -> str | None:
    value = record.get("collected_at")
    return value if isinstance(value, str) else None


def _unescaped(row: Row) -> Row:
    return tuple(SURROGATE.sub(lambda m: f"\\u{ord(m.group()):04x}", value) if isinstance(value, str) else value
                 for value in row)


def record(line: bytes) -> dict[str, Any] | None:
    """The trelvo record a line holds, or None when it holds none (not JSON, not an object,
    a type an export does not know, or a record of the wrong shape)."""
    try:
        value = json.loads(line)
    except (ValueError, RecursionError):
        return None
    if not isinstance(value, dict):
        return None
    shape = RECORD_SHAPES.get(value.get("type"))  # type: ignore[arg-type]
    return value if shape is not None and shape(value) else None


def rows(record: dict[str, Any]) -> Iterator[tuple[Table, Row]]:
    """The rows a record makes: an account's (with its first page of media), a further media
    item's, a hashtag's media item's, a search's (one row for each profile found). The other
    records (search results, refusals, the hashtags' counts, the pages' cursors) make none."""
    kind, at = record["type"], _time(record)
    if kind == "account":
        username, account = record["username"], record["account"]
        yield ACCOUNTS, (username, at, *ACCOUNT_VALUES(account))
        media = account.get("media")
        items = media.get("data") if isinstance(media, dict) else None
        for item in items if isinstance(items, list) else ():
            if isinstance(item, dict):
                yield MEDIA, (username, at, *MEDIA_VALUES(item))
    elif kind == "media":
        yield MEDIA, (record["username"], at, *MEDIA_VALUES(record["media"]))
    elif kind == "hashtag_media":
        yield HASHTAG_MEDIA, (record["hashtag"], _text(record.get("hashtag_id")), record["edge"], at,
                              *MEDIA_VALUES(record["media"]))
    elif kind == "search":
        for username in record["usernames"]:
            yield SEARCHES, (record["name"], username, at)


def line_rows(line: bytes) -> list[tuple[Table, Row]] | None:
    """The rows of a line's record; None when the line holds no trelvo record."""
    found = record(line)
    if found is None:
        return None
    made = list(rows(found))
    if ESCAPED_SURROGATE.search(line):
        made = [(table, _unescaped(row)) for table, row in made]
    return made
