"""The trelvo command's Python face: `collect()` runs a collection job as the command does,
`main()` is the ``trelvo`` entry point (the command itself lives in `trelvo.collect`)."""

from trelvo.collect.command import Interrupted, collect, main

__all__ = ["Interrupted", "collect", "main"]
