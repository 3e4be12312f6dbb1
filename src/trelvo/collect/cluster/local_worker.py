"""`python -m trelvo.collect.cluster.local_worker SCHEDULER --spec SPEC`: one worker process of local:N (see
`trelvo.collect.cluster.local.local_worker_class`), Dask's ``dask spec`` with one thing more: it ends
when its standard input does. The client holds the other end of that pipe, so the process
ends with the client however the client ends (kill -9 included), and so does the worker
its Nanny spawned, which watches the Nanny. A worker left behind would go on waiting out a
rate limit with the client's tokens for nobody.

This is also the main module that multiprocessing runs in the worker that the Nanny spawns:
nothing happens at its import."""

import os
import threading


def _end_with_the_client() -> None:
    while os.read(0, 4096):
        pass
    os._exit(0)  # at once: the client is gone, and nothing of this process is its to keep


if __name__ == "__main__":
    threading.Thread(target=_end_with_the_client, name="trelvo-client-watch", daemon=True).start()
    from distributed.cli.dask_spec import main

    main()
