"""One export: the file read a line at a time, its records made rows of the four tables
(trelvo.export.tables), and the rows handed in batches to each format asked. Every output is
opened (and pyarrow imported, for Parquet) before the first line is read: a usage error
leaves nothing written."""

from __future__ import annotations

import contextlib
import dataclasses
import os
from collections.abc import Sequence
from typing import Protocol

from trelvo.collect.console import Console
from trelvo.collect.report import UsageError
from trelvo.export.progress import BytesRead
from trelvo.export.reading import lines, opened
from trelvo.export.tables import TABLES, Row, Table, line_rows

BATCH = 5_000  # rows of a table held before they are written (a transaction, a row group)


class Writer(Protocol):
    def write(self, table: Table, rows: Sequence[Row]) -> None: ...
    def close(self) -> None: ...
    def abort(self) -> None: ...


@dataclasses.dataclass
class ExportSummary:
    """What an export read and wrote: the rows of each table that the file's records make
    (each format got them all), the lines that held no trelvo record, and the rows the
    SQLite database did not hold yet (None without --sqlite)."""

    path: str
    rows: dict[str, int] = dataclasses.field(default_factory=lambda: {table.name: 0 for table in TABLES})
    skipped: int = 0
    added: int | None = None

    @property
    def accounts(self) -> int:
        return self.rows["accounts"]

    @property
    def media(self) -> int:
        return self.rows["media"]

    @property
    def hashtag_media(self) -> int:
        return self.rows["hashtag_media"]

    @property
    def searches(self) -> int:
        return self.rows["searches"]

    @property
    def line(self) -> str:
        added = f"; {self.added} new rows in the database" if self.added is not None else ""
        return (f"exported {self.accounts} accounts, {self.media} media, {self.hashtag_media} hashtag media, "
                f"{self.searches} searches; {self.skipped} lines skipped{added}")


def _same_file(one: str, other: str) -> bool:
    try:
        return os.path.samefile(one, other)
    except OSError:
        return False


def writers(path: str, sqlite: str | None, csv: str | None, parquet: str | None,
            stack: contextlib.ExitStack) -> dict[str, Writer]:
    """The formats asked, each opened (a usage error when one cannot be); pyarrow first, so
    that its absence leaves nothing made."""
    if sqlite is None and csv is None and parquet is None:
        raise UsageError("nothing to export to: give --sqlite DB, --csv DIR or --parquet DIR")
    for option, value in (("sqlite", sqlite), ("csv", csv), ("parquet", parquet)):
        if value is not None and (not isinstance(value, str) or not value):
            raise UsageError(f"--{option} needs a path, not {value!r}")
    if sqlite is not None and _same_file(sqlite, path):
        raise UsageError(f"cannot use --sqlite {sqlite}: it is the file to export")
    if parquet is not None:
        from trelvo.export import parquet_files

        parquet_files.imported()
    made: dict[str, Writer] = {}
    # The database last: a folder that cannot be used leaves no database made.
    for option, value in (("csv", csv), ("parquet", parquet), ("sqlite", sqlite)):
        if value is None:
            continue
        writer: Writer
        if option == "sqlite":
            from trelvo.export.sqlite_tables import SqliteWriter
            writer = SqliteWriter(value)
        elif option == "csv":
            from trelvo.export.csv_files import CsvWriter
            writer = CsvWriter(value)
        else:
            from trelvo.export.parquet_files import ParquetWriter
            writer = ParquetWriter(value)
        stack.callback(writer.abort)  # undone, unless the export ends well (then popped)
        made[option] = writer
    return made


def export(path: str, sqlite: str | None = None, csv: str | None = None, parquet: str | None = None,
           *, console: Console | None = None) -> ExportSummary:
    """Exports the collection file `path` into an SQLite database, a folder of CSV files and a
    folder of Parquet files (any of them, at least one), reading it once, a line at a time,
    and never changing it. Lines that hold no trelvo record are skipped and counted.
    Progress goes to standard error. Raises UsageError (a ValueError) when the file cannot
    be read or an output cannot be made, before anything is written."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str, not {type(path).__name__}")
    path = os.fspath(path)
    console = console if console is not None else Console()
    summary = ExportSummary(path)
    with opened(path) as file, contextlib.ExitStack() as stack:
        made = writers(path, sqlite, csv, parquet, stack)
        outputs = list(made.values())
        pending: dict[str, list[Row]] = {table.name: [] for table in TABLES}
        by_name = {table.name: table for table in TABLES}

        def flush(name: str) -> None:
            for writer in outputs:
                writer.write(by_name[name], pending[name])
            pending[name] = []

        with BytesRead(console, path, os.fstat(file.fileno()).st_size) as progress:
            for line in lines(file, progress):
                found = line_rows(line) if line is not None else None
                if found is None:
                    summary.skipped += 1
                    continue
                for table, row in found:
                    batch = pending[table.name]
                    batch.append(row)
                    if len(batch) >= BATCH:
                        flush(table.name)
                    summary.rows[table.name] += 1
            for name, batch in pending.items():
                if batch:
                    flush(name)
        for writer in outputs:
            writer.close()
        stack.pop_all()
        database = made.get("sqlite")
        summary.added = getattr(database, "added", None) if database is not None else None
    return summary
