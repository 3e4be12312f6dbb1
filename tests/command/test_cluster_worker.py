"""The job's runs on a cluster's workers: their sessions, waits and ends, and a task's output."""

import os
import sys
import threading
import time

import pytest

from helpers import CLUSTER_KEY as KEY
from helpers import CLUSTER_TOKENS as TOKENS
from helpers import throttled, wait_until

distributed = pytest.importorskip(
    "distributed", reason="Dask is not installed here (the test extra leaves it out on armv7l, which has no "
                          "wheels of its compiled dependencies)")

from distributed import Client  # noqa: E402

from trelvo import pace  # noqa: E402
from trelvo.collect import cluster  # noqa: E402
from trelvo.collect.asking import Asking  # noqa: E402
from trelvo.collect.cluster import plugin as runs_plugin  # noqa: E402

pytestmark = [
    pytest.mark.timeout(240),
    # Each worker process of a cluster runs the instrumented build at a fraction of its speed:
    # on a two-core machine these tests would take most of a CI run. The native paths the
    # workers run are the command's, which the sanitizers cover through test_command.
    pytest.mark.skipif(bool(os.environ.get("TRELVO_SANITIZE")),
                       reason="clusters of instrumented worker processes are too slow under the sanitizers"),
]


def run_settings(run, standin):
    return cluster.RunSettings(run, 60.0, standin.base_url, Asking("1", 1))


def test_a_job_after_an_interrupted_one_waits_out_its_rate_limits(local_cluster):
    made, client = local_cluster
    from trelvo.standin import StandIn

    with StandIn(TOKENS[:1], KEY, "cx", {"graph": {"calls": 2, "window": 1.0}}) as standin:
        worker = sorted(client.scheduler_info(n_workers=-1)["workers"])[0]
        token = cluster.Secret(TOKENS[0])
        first = client.submit(cluster.discover_batch, ["acct_000"], token, run_settings("first", standin),
                              workers=[worker], pure=False).result(timeout=60)
        client.run(cluster.stop_run, "first")  # what Ctrl-C does
        names = [f"acct_{i:03d}" for i in range(1, 7)]
        second = client.submit(cluster.discover_batch, names, token, run_settings("second", standin),
                               workers=[worker], pure=False).result(timeout=120)
    assert [outcome.reason for outcome in first.outcomes + second.outcomes] == [None] * 7


def test_stopping_one_job_leaves_the_waits_of_another_on_the_same_worker(local_cluster):
    made, client = local_cluster
    from trelvo.standin import StandIn

    with StandIn(TOKENS[:1], KEY, "cx", {"graph": {"calls": 2, "window": 3.0}}) as standin:
        worker = sorted(client.scheduler_info(n_workers=-1)["workers"])[0]
        token = cluster.Secret(TOKENS[0])
        names = [f"acct_{i:03d}" for i in range(5)]  # the third waits for the window to reopen
        running = client.submit(cluster.discover_batch, names, token, run_settings("b", standin), workers=[worker],
                                pure=False)
        wait_until(lambda: throttled(standin, TOKENS[0]), "a throttled reply", pause=0.05)
        client.run(cluster.stop_run, "a")  # another job on the same cluster is interrupted
        result = running.result(timeout=120)
    assert [outcome.reason for outcome in result.outcomes] == [None] * 5 and not result.unasked


def runs_on(dask_worker):
    """The job runs that a worker keeps."""
    return list(dask_worker.plugins[runs_plugin.WorkerRuns.name].runs)


def test_the_tasks_of_a_client_gone_end_their_waits_and_give_back_their_worker(local_cluster):
    made, client = local_cluster
    from trelvo.standin import StandIn

    with StandIn(TOKENS[:2], KEY, "cx", {"graph": {"calls": 1, "window": 600.0}}) as standin:
        worker = sorted(client.scheduler_info(n_workers=-1)["workers"])[0]
        # The client of a job that dies (kill -9) while its batches wait for a rate limit: the
        # scheduler lets go of its tasks, but they run on, holding the worker's four threads
        # (and the token) for as long as the wait lasts, up to --max-wait.
        dying = Client(made.scheduler_address)
        token = cluster.Secret(TOKENS[0])
        settings = cluster.RunSettings("gone", 3600.0, standin.base_url, Asking("1", 1))
        waiting = [dying.submit(cluster.discover_batch, [f"acct_{i:03d}", f"acct_{i + 10:03d}"], token, settings,
                                workers=[worker], pure=False) for i in range(4)]
        wait_until(lambda: throttled(standin, TOKENS[0]), "a throttled reply", pause=0.05)
        dying.close()
        del waiting
        # The next job's batch on that worker runs at once, and the run gone leaves no session there.
        result = client.submit(cluster.discover_batch, ["acct_050"], cluster.Secret(TOKENS[1]),
                               run_settings("next", standin), workers=[worker], pure=False).result(timeout=30)
        assert [outcome.reason for outcome in result.outcomes] == [None]
        wait_until(lambda: "gone" not in client.run(runs_on, workers=[worker])[worker],
                   "the run of the client gone off its worker", timeout=10, pause=0.1)
        # Each batch asked its first account (a wait ended sends its request once), none its second.
        assert standin.stats()["tokens"][standin.hidden(TOKENS[0])]["calls"] <= 5


def test_no_run_keeps_its_session_on_a_worker_past_its_job(local_cluster):
    made, client = local_cluster
    from trelvo.standin import StandIn

    with StandIn(TOKENS[:1], KEY, "cx") as standin:
        worker = sorted(client.scheduler_info(n_workers=-1)["workers"])[0]
        hidden = pace.hidden(TOKENS[0])

        def batch(run):
            return client.submit(cluster.discover_batch, ["acct_000"], cluster.Secret(TOKENS[0]),
                                 run_settings(run, standin), workers=[worker], pure=False).result(timeout=60)

        def on_worker(function, *arguments):
            return client.run(function, *arguments, workers=[worker])[worker]

        # A stopped job's figures are kept, as an ended one's are.
        batch("stopped")
        on_worker(cluster.stop_run, "stopped")
        assert on_worker(cluster.worker_figures, "stopped")[hidden]["calls"] == 1
        # A job whose client died between two of its tasks: its session goes after IDLE_END.
        on_worker(setattr, runs_plugin, "IDLE_END", 1.0)
        batch("idle")
        wait_until(lambda: not on_worker(runs_on), "a run with no task off its worker", timeout=10, pause=0.1)
        assert on_worker(cluster.worker_figures, "idle")[hidden]["calls"] == 1
        # A task of a run whose session went (its worker idle while the others worked) makes
        # the session anew, and the run's figures count both sessions' calls.
        batch("idle")
        assert on_worker(cluster.worker_figures, "idle")[hidden]["calls"] == 2
        on_worker(cluster.end_run, "idle")
        assert on_worker(cluster.worker_figures, "idle")[hidden]["calls"] == 2


def test_a_task_leaves_the_standard_output_of_its_worker_as_it_was(local_cluster):
    made, client = local_cluster
    from trelvo.standin import StandIn

    def standard_output():
        return repr(sys.stdout), sys.stdout.encoding

    before = client.run(standard_output)
    with StandIn(TOKENS[:1], KEY, "cx") as standin:
        worker = sorted(before)[0]
        # A token the service does not know: the library prints its failure line, which the
        # task hands back rather than printing it on the worker.
        result = client.submit(cluster.discover_batch, ["acct_000"], cluster.Secret("EAAB-unknown"),
                               run_settings("printing", standin), workers=[worker], pure=False).result(timeout=60)
    assert result.token_refused and [line for line in result.printed if "400 Client Error" in line], result
    assert client.run(standard_output) == before  # a TextIOWrapper with its encoding, not trelvo's stand-in


def test_the_progress_line_reads_the_waits_of_the_tokens_while_results_come_in():
    # The progress thread reads what the job's thread writes: the waits of the tokens, one
    # more with the first result of each token.
    run = cluster.ClusterRun.__new__(cluster.ClusterRun)
    run.waits = {}
    writing = threading.Event()

    def results_coming_in():
        for n in range(300_000):
            run.waits[f"token#{n:08x}"] = (5.0, time.monotonic())
            if n == 1000:
                writing.set()

    writer = threading.Thread(target=results_coming_in)
    writer.start()
    writing.wait()
    try:
        while writer.is_alive():
            run.waits_now()
    finally:
        writer.join()
