"""The export into Parquet files: one a table (``accounts.parquet``...) in a folder, each
batch of rows a row group written as it comes (pyarrow's ParquetWriter); text columns are
strings, integers int64, booleans bool, the times ISO strings as the records give them.
pyarrow is imported only here, for --parquet (the ``parquet`` extra)."""

from __future__ import annotations

import importlib
from collections.abc import Sequence
from typing import Any

from trelvo.collect.report import UsageError
from trelvo.export.files import Folder
from trelvo.export.tables import BOOLEAN, INTEGER, TABLES, Row, Table

MISSING = 'trelvo: --parquet needs pyarrow: pip install "trelvo[parquet]"'


def imported() -> tuple[Any, Any]:
    """pyarrow and pyarrow.parquet, or the usage error that names the extra."""
    try:  # by name: pyarrow has no type hints, and its objects are Any here
        return importlib.import_module("pyarrow"), importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise UsageError(MISSING.removeprefix("trelvo: ")) from None


class ParquetWriter:
    def __init__(self, path: str) -> None:
        self.pa, parquet = imported()
        self.folder = Folder("parquet", path, ".parquet")
        kinds = {INTEGER: self.pa.int64(), BOOLEAN: self.pa.bool_()}
        self.schemas = {table.name: self.pa.schema([(name, kinds.get(kind, self.pa.string()))
                                                    for name, kind in table.columns]) for table in TABLES}
        self.writers: dict[str, Any] = {}
        try:
            for table in TABLES:
                self.writers[table.name] = parquet.ParquetWriter(self.folder.temporary[table.name],
                                                                 self.schemas[table.name])
        except BaseException:
            self.abort()
            raise

    def write(self, table: Table, rows: Sequence[Row]) -> None:
        columns = list(zip(*rows))
        batch = self.pa.Table.from_arrays([self.pa.array(column, type=field.type) for column, field
                                           in zip(columns, self.schemas[table.name])],
                                          schema=self.schemas[table.name])
        self.writers[table.name].write_table(batch)

    def close(self) -> None:
        for writer in self.writers.values():
            writer.close()
        self.folder.put_in_place()

    def abort(self) -> None:
        for writer in self.writers.values():
            try:
                writer.close()
            except Exception:  # noqa: BLE001  (a writer that failed already: its file is removed)
                pass
        self.folder.remove()
