"""What the CSV and Parquet exports share: a folder of one file per table, each written under
a temporary name and put in place when the export ends, so that a failed export leaves the
files of an earlier one as they were."""

from __future__ import annotations

import os

from trelvo.collect.report import UsageError
from trelvo.export.tables import TABLES, Table


class Folder:
    """The folder `path` (made when missing) that --`option` names, with a file per table."""

    def __init__(self, option: str, path: str, suffix: str) -> None:
        self.path, self.suffix = path, suffix
        try:
            os.makedirs(path, exist_ok=True)
            if not os.access(path, os.W_OK | os.X_OK):
                raise PermissionError(13, "Permission denied")
        except OSError as error:
            raise UsageError(f"cannot use --{option} {path}: {error.strerror or error}") from None
        self.temporary = {table.name: self.final(table) + f".{os.getpid()}.part" for table in TABLES}

    def final(self, table: Table) -> str:
        return os.path.join(self.path, table.name + self.suffix)

    def put_in_place(self) -> None:
        for table in TABLES:
            os.replace(self.temporary[table.name], self.final(table))

    def remove(self) -> None:
        for path in self.temporary.values():
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
