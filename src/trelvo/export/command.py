"""``trelvo export FILE --sqlite DB --csv DIR --parquet DIR``: its options (a subcommand
beside ``collect``, registered by `trelvo.collect.options.parser`) and its run.

    trelvo export collect.jsonl --sqlite collect.db        # into an SQLite database (again: the new rows only)
    trelvo export collect.jsonl --csv tables/ --parquet tables/

Standard output holds the one-line summary. Exit status: 0 when every record of the file was
exported (lines that hold none are skipped, counted in the summary), 2 a usage error (one
line on standard error, nothing written), 130 when interrupted."""

from __future__ import annotations

import argparse
import contextlib
import sys
from typing import Any

from trelvo.collect.report import ExitStatus, UsageError
from trelvo.export.run import export


def add_export_command(commands: Any) -> argparse.ArgumentParser:
    """The export subcommand, added to the top parser's subcommands."""
    command: argparse.ArgumentParser = commands.add_parser(
        "export", help="export a collection file's records to SQLite, CSV or Parquet tables",
        description="Export the records of a trelvo collect file to four tables (accounts, media, hashtag_media, "
                    "searches): into an SQLite database (rows already there are kept, not added twice), a folder "
                    "of CSV files, a folder of Parquet files; one or more in one run. The file is only read.",
        epilog="Exit status: 0 done (lines that hold no trelvo record are skipped and counted), 2 usage error.")
    command.add_argument("file", metavar="FILE", help="the JSON Lines file that trelvo collect wrote")
    command.add_argument("--sqlite", metavar="DB", help="the SQLite database to add the rows to (made when missing)")
    command.add_argument("--csv", metavar="DIR", help="the folder of the CSV files (made when missing; files replaced)")
    command.add_argument("--parquet", metavar="DIR",
                         help='the folder of the Parquet files (made when missing; files replaced; needs pip install '
                              '"trelvo[parquet]")')
    command.set_defaults(usage=command.error)
    return command


def run_export(options: argparse.Namespace, extra: list[str]) -> int:
    """The export command: its summary on standard output; returns the exit status."""
    if extra:
        options.usage(f"unrecognized arguments: {' '.join(extra)}")  # exits with status 2
    try:
        summary = export(options.file, sqlite=options.sqlite, csv=options.csv, parquet=options.parquet)
    except UsageError as error:
        _say(f"trelvo: {error}")
        return ExitStatus.USAGE
    except KeyboardInterrupt:
        return ExitStatus.INTERRUPTED
    try:
        print(summary.line, flush=True)
    except (OSError, ValueError, AttributeError):  # standard output gone: the status still says
        pass
    return ExitStatus.DONE


def _say(line: str) -> None:
    if sys.stderr is not None:
        with contextlib.suppress(OSError, ValueError):
            print(line, file=sys.stderr, flush=True)
