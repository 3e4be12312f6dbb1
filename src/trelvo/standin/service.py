"""The stand-in's process: a local server of the Graph API v22.0, Custom Search and Brave's web search.

Run as `python -P service.py [--parent PID]`, it reads its config from standard input, one
JSON line: {"tokens": [...], "key": ..., "cx": ..., "brave_key": ..., "limits": ...,
"control": SECRET, "extension": PATH}, never from its command line, which every user of the
machine can read. It prints one line, "listening on http://127.0.0.1:PORT", then serves
until standard input ends (its parent closed it, or ended) or its parent is gone.
"""

from __future__ import annotations

import argparse
import functools
import http.server
import json
import os
import sys
import threading
import time
from typing import Any

from trelvo.standin.handler import Handler
from trelvo.standin.limits import Limits
from trelvo.standin.state import State


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request: Any, client_address: Any) -> None:
        """A client gone before its reply (a job killed, a request given up) is no error of
        the stand-in's: nothing is printed for it, on a standard error it may share with a job."""
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def watch_parent(parent: int | None) -> None:
    """Ends this process when its parent is gone: the config pipe reaches its end (the
    parent closed it, or ended, however it ended), or this process was handed to another
    parent."""
    def watch_pipe() -> None:
        try:
            while sys.stdin.buffer.read(1 << 16):
                pass
        except (OSError, ValueError):
            pass
        os._exit(0)

    def watch_pid() -> None:
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_pipe, name="standin-pipe", daemon=True).start()
    if parent is not None:
        threading.Thread(target=watch_pid, name="standin-parent", daemon=True).start()


def state_of(config: dict) -> State:
    """The state of a stand-in started with `config` (its extension loaded, if it names one)."""
    state = State(set(config["tokens"]), config["key"], config["cx"], Limits(config.get("limits")),
                  config.get("brave_key") or "", str(config.get("control") or ""))
    if config.get("extension"):
        state.load_extension(config["extension"])
    return state


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--parent", type=int, help="the process id whose end ends this process too")
    options = parser.parse_args(argv)
    config = json.loads(sys.stdin.readline())
    watch_parent(options.parent)
    state = state_of(config)
    server = Server(("127.0.0.1", 0), functools.partial(Handler, state=state))
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        state.stopping.set()
        server.server_close()


if __name__ == "__main__":
    main()
