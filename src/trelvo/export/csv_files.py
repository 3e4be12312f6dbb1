"""The export into CSV files: one a table (``accounts.csv``...) in a folder, UTF-8, a header
row, the csv module's quoting; a lacking value is an empty field, a boolean ``true`` or
``false`` (as in JSON). Each export writes the files anew."""

from __future__ import annotations

import csv
from collections.abc import Sequence
from typing import IO, Any

from trelvo.export.files import Folder
from trelvo.export.tables import BOOLEAN, TABLES, Row, Table


BOOLEANS: dict[Any, str | None] = {True: "true", False: "false", None: None}  # None: an empty field


def _with_booleans(row: Row, booleans: tuple[int, ...]) -> list[Any]:
    values = list(row)
    for index in booleans:
        values[index] = BOOLEANS[values[index]]  # a boolean column holds True, False or None
    return values


class CsvWriter:
    def __init__(self, path: str) -> None:
        self.folder = Folder("csv", path, ".csv")
        self.files: dict[str, IO[str]] = {}
        self.writers: dict[str, Any] = {}
        self.booleans = {table.name: tuple(index for index, (_, kind) in enumerate(table.columns) if kind == BOOLEAN)
                         for table in TABLES}
        try:
            for table in TABLES:
                # Text is cleared of lone surrogates before it comes here; "strict" stays the guard.
                file = open(self.folder.temporary[table.name], "w", encoding="utf-8", newline="")  # noqa: SIM115
                self.files[table.name] = file
                self.writers[table.name] = csv.writer(file)
                self.writers[table.name].writerow(table.names)
        except BaseException:
            self.abort()
            raise

    def write(self, table: Table, rows: Sequence[Row]) -> None:
        writer, booleans = self.writers[table.name], self.booleans[table.name]
        writer.writerows([_with_booleans(row, booleans) for row in rows] if booleans else rows)

    def close(self) -> None:
        for file in self.files.values():
            file.close()
        self.folder.put_in_place()

    def abort(self) -> None:
        for file in self.files.values():
            file.close()
        self.folder.remove()
