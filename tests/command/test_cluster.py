"""The collection job on a Dask cluster of worker processes (LocalCluster), against the
stand-in: every account collected once, a killed worker losing none, each token used by
one worker process only, and no credential in a task's key, repr or any log."""

import asyncio
import collections
import contextlib
import gc
import json
import logging
import operator
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from helpers import (collect_command, collected, finish, run_bounded, run_python, start_command, throttled,
                     type_counts, wait_for_lines, wait_until)

distributed = pytest.importorskip(
    "distributed", reason="Dask is not installed here (the test extra leaves it out on armv7l, which has no "
                          "wheels of its compiled dependencies)")

from distributed import Client, LocalCluster  # noqa: E402
from distributed.diagnostics.plugin import SchedulerPlugin  # noqa: E402

from trelvo import pace  # noqa: E402
from trelvo.collect import command as cli, cluster  # noqa: E402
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

TOKENS = ["EAAB-cluster-one-6f01aa", "EAAB-cluster-two-91c2bd", "EAAB-cluster-three-04e7c3",
          "EAAB-cluster-four-d85b19"]
KEY = "AIza-cluster-key-3e88"


class TaskWatch(SchedulerPlugin):
    """Every key and task repr the scheduler sees (what its dashboard and logs can show)."""

    def __init__(self, scheduler):
        self.scheduler = scheduler
        self.seen = []

    def transition(self, key, start, finish, *args, **kwargs):
        task = self.scheduler.tasks.get(key)
        self.seen.append(f"{key!r} {task.run_spec!r}" if task is not None else repr(key))


# Worker processes, as on a real cluster; the scheduler runs in this process, its HTTP server
# on a free port, not Dask's 8787, which another run may hold.
ON_LOOPBACK = dict(processes=True, dashboard_address=None, host="127.0.0.1", silence_logs=logging.WARNING,
                   scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})


@pytest.fixture
def local_cluster():
    with LocalCluster(n_workers=3, threads_per_worker=4, **ON_LOOPBACK) as made, Client(made) as client:
        yield made, client


def stand_in_requests(summary):
    line = next(line for line in summary.lines if line.startswith("stand-in: "))
    return int(line.split()[1]), int(line.split(", ")[-1].split()[0])


def test_the_command_runs_the_main_job_on_a_local_cluster(tmp_path):
    out = tmp_path / "out.jsonl"
    done = run_bounded(collect_command("--scheduler", "local:2", "--out", str(out), tokens=TOKENS[:3], key=KEY),
                       timeout=200)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not [secret for secret in (*TOKENS, KEY) if secret in done.stdout + done.stderr]
    kinds = type_counts(out)
    assert kinds == {"search_result": 100, "search": 10, "account": 90, "refused": 10, "hashtag_media": 50,
                     "hashtag": 1}  # what the same job writes on one machine
    assert [line for line in done.stdout.splitlines() if line.startswith("cluster: 3 token(s) on 2 worker process(es)")]


def test_each_token_is_used_by_one_worker_process_and_no_task_shows_it(tmp_path, accounts, local_cluster, capfd):
    made, client = local_cluster
    watch = TaskWatch(made.scheduler)
    made.scheduler.add_plugin(watch)
    out = tmp_path / "out.jsonl"
    # Four tokens on three workers, throttled: each worker's pacer must see all of its tokens' calls.
    summary = cli.collect(out, accounts=str(accounts(60)), tokens=TOKENS, user_id="17841400000000001",
                          offline=True, offline_limits={"graph": {"calls": 6, "window": 2.0}}, scheduler=client,
                          batch_size=3)
    assert summary.status == 0 and summary.collected == 60, summary.lines
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(60)}

    by_worker = client.run(cluster.worker_figures)
    users = collections.defaultdict(list)
    for worker, figures in by_worker.items():
        for hidden in figures:
            users[hidden].append(worker)
    assert {hidden: len(workers) for hidden, workers in users.items()} == {pace.hidden(t): 1 for t in TOKENS}
    requests, throttled = stand_in_requests(summary)
    assert throttled > 0  # the limits were met, and waited out
    # Every request the stand-in answered was made, and counted, by its token's one worker.
    assert sum(figure["calls"] for figures in by_worker.values() for figure in figures.values()) == requests

    # A task that fails is logged by its worker with its arguments: a credential shows hidden.
    failing = client.submit(operator.getitem, {}, cluster.Secret(TOKENS[0]), key="failing", pure=False)
    with pytest.raises(KeyError):
        failing.result(timeout=60)
    worker_logs = repr(client.get_worker_logs())
    assert f"Secret({pace.hidden(TOKENS[0])})" in worker_logs

    printed = capfd.readouterr()
    shown = [*watch.seen, repr(client.get_scheduler_logs()), worker_logs, printed.out, printed.err, *summary.lines]
    assert len(watch.seen) > 20 * 3  # every batch's key, in each state
    assert not [token for token in TOKENS if any(token in text for text in shown)]


def _kill_a_worker(made, pids):
    os.kill(sorted(pids.values())[0], signal.SIGKILL)


def _restart_from_another_client(made, pids):
    # Another user of the cluster restarts it: every worker process is new, and the scheduler
    # cancels every client's tasks.
    with Client(made.scheduler_address) as other:
        other.restart()


@pytest.mark.parametrize("disturb, lines", [(_kill_a_worker, 20), (_restart_from_another_client, 15)])
def test_a_cluster_disturbed_mid_job_loses_no_account_and_duplicates_none(tmp_path, accounts, local_cluster, disturb,
                                                                          lines):
    made, client = local_cluster
    out = tmp_path / "out.jsonl"
    pids = client.run(os.getpid)
    disturbed = []

    def disturb_mid_job():
        wait_for_lines(out, lines)
        disturb(made, pids)
        disturbed.append(True)

    disturber = threading.Thread(target=disturb_mid_job, daemon=True)
    disturber.start()
    summary = cli.collect(out, accounts=str(accounts(90)), tokens=TOKENS[:3], user_id="17841400000000001",
                          offline=True, offline_limits={"graph": {"calls": 5, "window": 1.0}}, scheduler=client,
                          batch_size=3)
    disturber.join(timeout=60)
    assert disturbed, "the job ended before the cluster was disturbed"
    assert summary.status == 0 and summary.collected == 90, summary.lines
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(90)}
    assert any("run again after their worker left" in line for line in summary.lines), summary.lines


def test_a_worker_killed_after_its_batch_completed_but_before_its_result_came_back(tmp_path, accounts, local_cluster,
                                                                                   caplog, capfd):
    made, client = local_cluster
    scheduler = made.scheduler
    pids = client.run(os.getpid)
    killed = []
    gather = scheduler.handlers["gather"]

    # The moment a batch's result is asked for, its worker dies with it: the client has seen
    # the batch complete, and its result is gone. The client waits for it no longer than its
    # worker takes to be seen gone, and leaves no waiting behind that fails later.
    async def gather_after_killing_the_holder(keys, serializers=None):
        batch = next((key for key in keys if "discover_batch" in str(key)), None)
        if not killed and batch is not None and scheduler.tasks[batch].who_has:
            address = next(iter(scheduler.tasks[batch].who_has)).address
            os.kill(pids[address], signal.SIGKILL)
            killed.append(address)
            while address in scheduler.workers:
                await asyncio.sleep(0.01)
        return await gather(keys=keys, serializers=serializers)

    scheduler.handlers["gather"] = gather_after_killing_the_holder
    out = tmp_path / "out.jsonl"
    with caplog.at_level(logging.WARNING):
        summary = cli.collect(out, accounts=str(accounts(30)), tokens=TOKENS[:3], user_id="17841400000000001",
                              offline=True, scheduler=client, batch_size=3)
        gc.collect()  # a waiting left behind tells of its failure when it is let go
    assert killed, "no batch's result was asked for"
    assert summary.status == 0 and summary.collected == 30, summary.lines
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(30)}
    assert any("run again after their worker left" in line for line in summary.lines), summary.lines
    shown = capfd.readouterr().err + "\n".join(record.getMessage() for record in caplog.records)
    assert "never retrieved" not in shown and "AllExit" not in shown, shown
    assert "Traceback" not in shown, shown  # nor the stand-in's, for the killed worker's connections


@pytest.mark.parametrize("scheduler, message", [
    ("local:0", "local:N needs a number of worker processes from 1 to"),
    (42, "a scheduler is an address, local:N or a distributed.Client, not 42"),
])
def test_a_scheduler_that_is_not_one_is_refused(tmp_path, accounts, scheduler, message):
    with pytest.raises(ValueError, match=message):
        cli.collect(tmp_path / "out.jsonl", accounts=str(accounts(1)), tokens=["T"], user_id="1", scheduler=scheduler)


def test_ctrl_c_on_a_cluster_ends_the_waits_and_a_resume_finishes_each_account_once(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    names = accounts(20)
    # One token, one worker thread: after three calls the token waits ten minutes, so the
    # second batch (whichever it is) waits with one of its accounts done.
    job = start_command(collect_command("--scheduler", "local:1", "--workers", "1", "--batch-size", "2",
                                        "--accounts", str(names), "--out", str(out), "--offline-limits",
                                        json.dumps({"graph": {"calls": 3, "window": 600.0}}), tokens=TOKENS[:1]))
    wait_for_lines(out, 2, job, pause=0.05)
    time.sleep(1)  # the second batch's second account waits now
    job.send_signal(signal.SIGINT)
    stdout, stderr = finish(job, 60)  # not the ten minutes
    assert job.returncode == 130, stdout + stderr
    assert not [token for token in TOKENS if token in stdout + stderr]
    first = collected(out)
    assert 2 <= sum(first.values()) <= 3 and set(first.values()) == {1}
    done = run_bounded(collect_command("--scheduler", "local:2", "--accounts", str(names), "--out", str(out),
                                       tokens=TOKENS[:1]), timeout=200)
    assert done.returncode == 0, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(20)}


def test_a_worker_that_cannot_run_trelvo_is_sent_no_credential(tmp_path, accounts, local_cluster, capfd):
    made, client = local_cluster
    log = tmp_path / "foreign-worker.log"
    # A worker of the same cluster where trelvo cannot be imported: it would log the bytes of
    # any task it cannot unpickle.
    foreign = ("import sys; sys.modules['trelvo'] = None; from distributed.cli.dask_worker import main; "
               f"sys.argv = ['dask-worker', {made.scheduler_address!r}, '--no-nanny', '--nthreads', '2', "
               "'--host', '127.0.0.1', '--no-dashboard']; main()")
    with log.open("w") as output:
        worker = subprocess.Popen([sys.executable, "-P", "-c", foreign], stdout=output, stderr=subprocess.STDOUT)
    try:
        client.wait_for_workers(4, timeout=60)
        out = tmp_path / "out.jsonl"
        summary = cli.collect(out, accounts=str(accounts(30)), tokens=TOKENS, user_id="17841400000000001",
                              offline=True, scheduler=client, batch_size=3)
    finally:
        worker.terminate()
        worker.wait(timeout=30)
    assert summary.status == 0 and collected(out) == {f"acct_{i:03d}": 1 for i in range(30)}
    assert "cannot run trelvo" in capfd.readouterr().err
    shown = log.read_text() + repr(client.get_worker_logs())
    assert not [token for token in TOKENS if token in shown]


def test_a_cluster_whose_workers_all_leave_gives_up_once(tmp_path, accounts, local_cluster, monkeypatch, capfd):
    made, client = local_cluster
    monkeypatch.setattr(cluster.run, "NO_WORKER_WAIT", 3.0)
    out = tmp_path / "out.jsonl"

    def retire_all_mid_job():
        wait_for_lines(out, 6)
        made.scale(0)

    retirer = threading.Thread(target=retire_all_mid_job, daemon=True)
    retirer.start()
    summary = cli.collect(out, accounts=str(accounts(90)), tokens=TOKENS[:3], user_id="17841400000000001",
                          offline=True, offline_limits={"graph": {"calls": 5, "window": 1.0}}, scheduler=client,
                          batch_size=3, hashtag="coffee")
    retirer.join(timeout=5)
    written = collected(out)
    assert summary.status == 1 and set(written.values()) == {1}
    assert summary.collected == len(written) and summary.not_asked == 90 - len(written)
    assert f"  {90 - len(written)} not asked (no worker left on the cluster): a later run asks them" in summary.lines
    # The job stops there: the hashtag is left for a later run, not tried on a cluster of no worker.
    assert ("#coffee: no media listed; top and recent not listed (no worker left on the cluster; a later run "
            "lists them)") in summary.lines, summary.lines
    assert capfd.readouterr().err.count("no worker left on the cluster") == 1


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


@pytest.mark.parametrize("scheme, told", [("tcp", " within 2 s: TimeoutError"),
                                          ("tls", ": TypeError")])  # no TLS configured here: no connection tried
def test_a_scheduler_that_never_answers_is_a_usage_error(tmp_path, accounts, scheme, told):
    with socket.socket() as silent:  # takes connections, says nothing
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        address = f"{scheme}://127.0.0.1:{silent.getsockname()[1]}"
        program = ("import sys, trelvo.collect.cluster.client, trelvo.collect.command; "
                   "trelvo.collect.cluster.client.CONNECT_WAIT = 2.0; sys.exit(trelvo.collect.command.main(sys.argv[1:]))")
        done = run_bounded([sys.executable, "-P", "-c", program, "collect", "--offline", "--accounts",
                            str(accounts(1)), "--scheduler", address, "--out", str(tmp_path / "out.jsonl")],
                           timeout=120)
    assert done.returncode == 2, done.stdout + done.stderr
    assert f"cannot reach the scheduler {address}{told}" in done.stderr, done.stderr
    assert not (tmp_path / "out.jsonl").exists()


def test_a_peer_that_answers_but_not_as_a_scheduler_is_a_usage_error(tmp_path, accounts, capsys):
    def answer_as_a_web_server(listening):
        with contextlib.suppress(OSError):
            while True:
                peer, _ = listening.accept()
                with peer:
                    peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" * 64)
                    with contextlib.suppress(OSError):
                        peer.recv(65536)

    with socket.socket() as listening:
        listening.bind(("127.0.0.1", 0))
        listening.listen()
        threading.Thread(target=answer_as_a_web_server, args=(listening,), daemon=True).start()
        address = f"tcp://127.0.0.1:{listening.getsockname()[1]}"
        out = tmp_path / "out.jsonl"
        status = cli.main(["collect", "--offline", "--accounts", str(accounts(1)), "--scheduler", address,
                           "--out", str(out)])
    said = capsys.readouterr().err
    assert status == 2 and said.startswith(f"trelvo: cannot reach the scheduler {address}"), said
    assert len(said.splitlines()) == 1 and not out.exists()


def test_a_scheduler_out_of_reach_is_a_usage_error_before_anything_is_made(tmp_path, accounts, monkeypatch, capsys):
    from trelvo.standin import StandIn

    monkeypatch.setattr(cluster.client, "CONNECT_WAIT", 2.0)
    monkeypatch.setattr(StandIn, "__enter__", lambda self: pytest.fail("a stand-in was started"))
    out, address = tmp_path / "out.jsonl", "tcp://127.0.0.1:1"  # nothing listens on port 1
    status = cli.main(["collect", "--offline", "--accounts", str(accounts(1)), "--scheduler", address,
                       "--out", str(out)])
    said = capsys.readouterr().err
    assert status == 2 and said.startswith(f"trelvo: cannot reach the scheduler {address} within 2 s:"), said
    assert not out.exists()


def dask_process(*arguments, log):
    return subprocess.Popen([sys.executable, "-P", "-m", "distributed.cli.dask_" + arguments[0], *arguments[1:]],
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


@contextlib.contextmanager
def separate_cluster(tmp_path):
    """A scheduler and a worker (no nanny), each a process of its own: (address, scheduler, worker)."""
    address_file = tmp_path / "scheduler.json"
    with (tmp_path / "dask.log").open("w") as log:
        scheduler = dask_process("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                 "--scheduler-file", str(address_file), log=log)
        worker = None
        try:
            while not address_file.exists() or not address_file.read_text().strip():
                assert scheduler.poll() is None, (tmp_path / "dask.log").read_text()
                time.sleep(0.05)
            address = json.loads(address_file.read_text())["address"]
            worker = dask_process("worker", address, "--no-nanny", "--nthreads", "4", "--host", "127.0.0.1",
                                  "--no-dashboard", log=log)
            yield address, scheduler, worker
        finally:
            for process in (worker, scheduler):
                if process is not None:
                    process.send_signal(signal.SIGCONT)
                    process.kill()
                    process.wait(timeout=30)


def test_a_scheduler_killed_mid_job_is_named_and_a_resume_finishes_each_account_once(tmp_path, accounts):
    names, out = accounts(90), tmp_path / "out.jsonl"
    with separate_cluster(tmp_path) as (address, scheduler, worker):
        job = subprocess.Popen(collect_command("--scheduler", address, "--accounts", str(names), "--out", str(out),
                                               "--batch-size", "3", "--offline-limits",
                                               json.dumps({"graph": {"calls": 5, "window": 1.0}}), tokens=TOKENS[:3]),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for_lines(out, 15, job)
        scheduler.kill()
        stdout, stderr = finish(job, 90)
    first = collected(out)
    assert job.returncode == 1, stdout + stderr
    assert set(first.values()) == {1} and len(first) < 90
    assert f"  {90 - len(first)} not asked (lost the connection to the scheduler): a later run asks them" in \
        stdout.splitlines(), stdout
    done = run_bounded(collect_command("--accounts", str(names), "--out", str(out), tokens=TOKENS[:3]),
                       timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(90)}


def test_a_scheduler_that_stops_answering_mid_job_ends_the_job(tmp_path, accounts):
    names, out = accounts(90), tmp_path / "out.jsonl"
    # A scheduler frozen (a paused machine, a network that drops its packets): its connection
    # stays open, and the job waited for its answers for ever.
    waits = ("from trelvo.collect.cluster import client; client.ANSWER_WAIT = 2.0; client.CONTROL_WAIT = 1.0")
    with separate_cluster(tmp_path) as (address, scheduler, worker):
        job = subprocess.Popen(collect_command("--scheduler", address, "--accounts", str(names), "--out", str(out),
                                               "--batch-size", "3", "--offline-limits",
                                               json.dumps({"graph": {"calls": 5, "window": 1.0}}), tokens=TOKENS[:3],
                                               before=waits),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for_lines(out, 15, job)
        scheduler.send_signal(signal.SIGSTOP)
        try:
            stdout, stderr = job.communicate(timeout=40)
        except subprocess.TimeoutExpired:
            job.kill()
            pytest.fail("the job still waits for a scheduler that does not answer: " + job.communicate()[0])
    first = collected(out)
    assert job.returncode == 1, stdout + stderr
    assert set(first.values()) == {1}
    assert f"  {90 - len(first)} not asked (the scheduler stopped answering): a later run asks them" in \
        stdout.splitlines(), stdout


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
        # Its job was alive after all (its worker idle while the others worked): a task more
        # makes its session anew, and its figures count both sessions' calls.
        batch("idle")
        assert on_worker(cluster.worker_figures, "idle")[hidden]["calls"] == 2
        on_worker(cluster.end_run, "idle")
        assert on_worker(cluster.worker_figures, "idle")[hidden]["calls"] == 2


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGHUP])
def test_a_signal_to_the_process_group_of_a_local_cluster_stops_the_job_and_not_its_workers(tmp_path, accounts,
                                                                                           signum):
    out = tmp_path / "out.jsonl"
    names = accounts(20)
    # Ctrl-C at a terminal (a hang-up, `timeout`) signals the whole process group, and the
    # worker processes of local:N are in it: they are the command's to stop, through the job.
    job = subprocess.Popen(collect_command("--scheduler", "local:1", "--workers", "2", "--batch-size", "2",
                                           "--accounts", str(names), "--out", str(out), "--offline-limits",
                                           json.dumps({"graph": {"calls": 3, "window": 600.0}}), tokens=TOKENS[:1]),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    wait_for_lines(out, 2, job, pause=0.05)
    os.killpg(job.pid, signum)
    stdout, stderr = finish(job, 60)
    assert job.returncode == 128 + signum, stdout + stderr
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr and "Restarting worker" not in stderr, \
        stderr
    assert set(collected(out).values()) == {1}
    done = run_bounded(collect_command("--accounts", str(names), "--out", str(out), tokens=TOKENS[:1]),
                       timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(20)}


def test_a_local_cluster_asks_for_no_port_of_its_own(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    with contextlib.ExitStack() as held:
        with contextlib.suppress(OSError):  # Dask's default port, taken by another cluster here (if not already)
            taken = held.enter_context(socket.socket())
            taken.bind(("127.0.0.1", 8787))
            taken.listen()
        done = run_bounded(collect_command("--scheduler", "local:1", "--accounts", str(accounts(5)), "--out",
                                           str(out), tokens=TOKENS[:1]), timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "already in use" not in done.stderr, done.stderr


def test_a_script_without_a_main_guard_runs_once_on_a_local_cluster(tmp_path, accounts):
    out, script = tmp_path / "out.jsonl", tmp_path / "unguarded.py"
    script.write_text(f"""from trelvo.collect.command import collect
report = collect({str(out)!r}, accounts={str(accounts(3))!r}, tokens={TOKENS[:1]!r}, offline=True,
                 scheduler="local:1")
print("the script ran:", report.lines[0])
""")
    done = run_bounded([sys.executable, "-P", str(script)], timeout=200)
    assert done.returncode == 0, done.stdout + done.stderr
    # Once: the worker processes do not run the caller's script again.
    assert [line for line in done.stdout.splitlines() if line.startswith("the script ran:")] == [
        "the script ran: collected 3 of 3 accounts"], done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(3)}


def test_a_client_that_cannot_run_the_job_is_a_usage_error(tmp_path, accounts, local_cluster):
    made, client = local_cluster
    names = accounts(3)
    closed = Client(made.scheduler_address)
    closed.close()
    with pytest.raises(cli.UsageError, match="the distributed.Client given is closed"):
        cli.collect(tmp_path / "closed.jsonl", accounts=str(names), tokens=TOKENS[:1], user_id="1", offline=True,
                    scheduler=closed)
    # An asynchronous client waits for the event loop that the job's call holds: it hung for ever.
    program = f"""
        import asyncio
        from distributed import Client
        from trelvo.collect import command as cli

        async def main():
            async with Client({made.scheduler_address!r}, asynchronous=True) as client:
                try:
                    cli.collect({str(tmp_path / "async.jsonl")!r}, accounts={str(names)!r}, tokens=["T"],
                                user_id="1", offline=True, scheduler=client)
                except cli.UsageError as error:
                    print(error)

        asyncio.run(main())
    """
    done = run_python(program, timeout=60)
    assert "needs a distributed.Client that is not asynchronous" in done.stdout, done.stdout + done.stderr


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


def test_a_client_that_is_not_the_default_one_runs_the_job(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    with (LocalCluster(n_workers=1, threads_per_worker=2, **ON_LOOPBACK) as made,
          Client(made, set_as_default=False) as client):
        summary = cli.collect(out, accounts=str(accounts(6)), tokens=TOKENS[:1], user_id="17841400000000001",
                              offline=True, scheduler=client)
    assert summary.status == 0 and collected(out) == {f"acct_{i:03d}": 1 for i in range(6)}, summary.lines
