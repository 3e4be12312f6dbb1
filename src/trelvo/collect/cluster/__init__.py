"""The collection job on a Dask cluster (``pip install "trelvo[dask]"``).

The client (the ``trelvo collect --scheduler`` process) keeps what it keeps on one machine:
the searches, the output file, resuming, the report. The accounts' batches are Dask tasks
that run the job's own step (`trelvo.collect.asking.ask_once`). Each token belongs to one worker
process at a time, so that process's paced session (``trelvo.pace``) sees every call made
with it and the services' per-token budgets hold across the cluster; a batch runs on the
worker that owns its token. When a worker leaves, its tokens move to another worker and
the batches not yet collected from it run again there. Results (`BatchResult`: each
account's record lines as the worker wrote them) come back to the client as tasks complete
and are written there, each account once.

Each job run has its own session on each worker (`run` in the settings), so stopping one
run (Ctrl-C) ends only its own waits; the process-wide shared session of trelvo.rest is
never touched on a worker.

Tokens travel only inside the tasks' arguments, wrapped in `Secret`, whose repr and str are
the token's hidden form as the client names it: task keys are made up, and what Dask logs
or shows of a task (its repr) never holds a token.

`tasks` holds what travels, `worker` what runs on the workers, `plugin` each worker's job
runs, `client` and `local` the connection (to a scheduler, or to workers of this
machine), `run` the job's run.
"""

from trelvo.collect.cluster.client import CONNECT_WAIT, connect
from trelvo.collect.cluster.local import local_workers
from trelvo.collect.cluster.run import ClusterRun
from trelvo.collect.cluster.tasks import RunSettings, Secret
from trelvo.collect.cluster.worker import (
           discover_batch,
           end_run,
           hashtag_task,
           stop_run,
           worker_figures,
)

__all__ = ["CONNECT_WAIT", "ClusterRun", "RunSettings", "Secret", "connect", "discover_batch", "end_run",
           "hashtag_task", "local_workers", "stop_run", "worker_figures"]
