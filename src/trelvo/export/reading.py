"""A collection file read as a stream of lines, opened read-only: memory holds one line at a
time, however large the file; a line that cannot be a record (longer than LONG_LINE without
starting as a JSON object) is skipped without ever being in memory whole."""

from __future__ import annotations

import os
import stat
from collections.abc import Callable, Iterator
from typing import BinaryIO

from trelvo.collect.report import UsageError

LONG_LINE = 1 << 20  # bytes of a line read before it must have started as an object to be read on


def opened(path: str) -> BinaryIO:
    """The file to export, opened for reading only (its bytes and times stay as they were)."""
    try:
        if os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode):
            raise UsageError(f"cannot export {path}: not a regular file")
        return open(path, "rb")  # closed by the caller
    except OSError as error:
        raise UsageError(f"cannot export {path}: {error.strerror or error}") from None


def lines(file: BinaryIO, done: Callable[[int], None] = lambda size: None) -> Iterator[bytes | None]:
    """Each line of `file` (None for one too long to be a record); `done` is told the bytes of
    each line read."""
    while line := file.readline(LONG_LINE):
        size = len(line)
        if size == LONG_LINE and not line.endswith(b"\n"):
            if line.lstrip()[:1] == b"{":
                line += file.readline()
                size = len(line)
            else:
                while more := file.readline(LONG_LINE):
                    size += len(more)
                    if more.endswith(b"\n"):
                        break
                done(size)
                yield None
                continue
        done(size)
        yield line
