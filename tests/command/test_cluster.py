"""The collection job on a Dask cluster end to end: each account once, a worker lost, tokens and secrets kept."""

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

from helpers import CLUSTER_KEY as KEY
from helpers import CLUSTER_TOKENS as TOKENS
from helpers import (
    ON_LOOPBACK,
    collect_command,
    collected,
    finish,
    run_bounded,
    start_command,
    type_counts,
    wait_for_lines,
)

distributed = pytest.importorskip(
    "distributed", reason="Dask is not installed here (the test extra leaves it out on armv7l, which has no "
                          "wheels of its compiled dependencies)")

from distributed import Client, LocalCluster  # noqa: E402
from distributed.diagnostics.plugin import SchedulerPlugin  # noqa: E402

from trelvo import pace  # noqa: E402
from trelvo.collect import cluster  # noqa: E402
from trelvo.collect import command as cli  # noqa: E402

pytestmark = [
    pytest.mark.timeout(240),
    # Each worker process of a cluster runs the instrumented build at a fraction of its speed:
    # on a two-core machine these tests would take most of a CI run. The native paths the
    # workers run are the command's, which the sanitizers cover through test_command.
    pytest.mark.skipif(bool(os.environ.get("TRELVO_SANITIZE")),
                       reason="clusters of instrumented worker processes are too slow under the sanitizers"),
]


class TaskWatch(SchedulerPlugin):
    """Every key and task repr the scheduler sees (what its dashboard and logs can show)."""

    def __init__(self, scheduler):
        self.scheduler = scheduler
        self.seen = []

    def transition(self, key, start, finish, *args, **kwargs):
        task = self.scheduler.tasks.get(key)
        self.seen.append(f"{key!r} {task.run_spec!r}" if task is not None else repr(key))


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


def test_a_client_that_is_not_the_default_one_runs_the_job(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    with (LocalCluster(n_workers=1, threads_per_worker=2, **ON_LOOPBACK) as made,
          Client(made, set_as_default=False) as client):
        summary = cli.collect(out, accounts=str(accounts(6)), tokens=TOKENS[:1], user_id="17841400000000001",
                              offline=True, scheduler=client)
    assert summary.status == 0 and collected(out) == {f"acct_{i:03d}": 1 for i in range(6)}, summary.lines
