"""The export into an SQLite database: the four tables, each with a unique index on its key,
rows added with INSERT OR IGNORE in one transaction per batch, so that exporting the same
file again, or a longer one, adds only the rows not there yet.

SQLite tells NULLs apart in a unique index; a key column a record lacks stays NULL in the
table, and the index is on ``ifnull(column, '')``, where two lacking ones are the same."""

from __future__ import annotations

import sqlite3
from collections.abc import Sequence

from trelvo.collect.report import UsageError
from trelvo.export.tables import INTEGER, TABLES, Row, Table

SQL_TYPES = {INTEGER: "INTEGER", "boolean": "INTEGER", "text": "TEXT"}  # booleans as 0 and 1


def _quoted(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def schema(table: Table) -> list[str]:
    columns = ", ".join(f"{_quoted(name)} {SQL_TYPES[kind]}" for name, kind in table.columns)
    key = ", ".join(f"ifnull({_quoted(name)}, '')" for name in table.key)
    return [f"CREATE TABLE IF NOT EXISTS {_quoted(table.name)} ({columns})",
            f"CREATE UNIQUE INDEX IF NOT EXISTS {_quoted(table.name + '_key')} ON {_quoted(table.name)} ({key})"]


class SqliteWriter:
    """The database at `path` (made when missing), its tables made before anything is read."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.added = 0  # rows that were not in the database yet
        try:
            self.connection = sqlite3.connect(path, isolation_level=None)
        except sqlite3.Error as error:
            raise UsageError(f"cannot use --sqlite {path}: {error}") from None
        try:
            with self._transaction():
                for table in TABLES:
                    for statement in schema(table):
                        self.connection.execute(statement)
        except sqlite3.Error as error:
            self.connection.close()
            raise UsageError(f"cannot use --sqlite {path}: {error}") from None
        self._inserts = {table.name: f"INSERT OR IGNORE INTO {_quoted(table.name)} VALUES "
                                     f"({', '.join('?' * len(table.columns))})" for table in TABLES}

    def _transaction(self) -> sqlite3.Connection:
        self.connection.execute("BEGIN IMMEDIATE")
        return self.connection  # its with block commits, or rolls back on an exception

    def write(self, table: Table, rows: Sequence[Row]) -> None:
        before = self.connection.total_changes
        with self._transaction():
            self.connection.executemany(self._inserts[table.name], rows)
        self.added += self.connection.total_changes - before

    def close(self) -> None:
        self.connection.close()

    def abort(self) -> None:
        self.connection.close()
