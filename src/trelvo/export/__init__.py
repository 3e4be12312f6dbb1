"""``trelvo export``: a collection file's records as four tables, in SQLite, CSV or Parquet.

`tables` makes the records rows (the columns and keys), `reading` reads the file a line at a
time, `sqlite_tables`, `csv_files` and `parquet_files` write the formats, `run` one export
(`export()`, its face in Python), `command` the subcommand's options and run."""

from trelvo.export.run import ExportSummary, export

__all__ = ["ExportSummary", "export"]
