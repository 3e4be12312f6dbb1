"""Connecting the job to a scheduler: refused, out of reach, lost or frozen mid job; a client refused."""

import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from helpers import CLUSTER_TOKENS as TOKENS
from helpers import collect_command, collected, finish, run_bounded, run_python, wait_for_lines

distributed = pytest.importorskip(
    "distributed", reason="Dask is not installed here (the test extra leaves it out on armv7l, which has no "
                          "wheels of its compiled dependencies)")

from distributed import Client  # noqa: E402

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


@pytest.mark.parametrize("scheduler, message", [
    ("local:0", "local:N needs a number of worker processes from 1 to"),
    (42, "a scheduler is an address, local:N or a distributed.Client, not 42"),
])
def test_a_scheduler_that_is_not_one_is_refused(tmp_path, accounts, scheduler, message):
    with pytest.raises(ValueError, match=message):
        cli.collect(tmp_path / "out.jsonl", accounts=str(accounts(1)), tokens=["T"], user_id="1", scheduler=scheduler)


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


def test_a_client_that_cannot_run_the_job_is_a_usage_error(tmp_path, accounts, local_cluster):
    made, client = local_cluster
    names = accounts(3)
    closed = Client(made.scheduler_address)
    closed.close()
    with pytest.raises(cli.UsageError, match="the distributed.Client given is closed"):
        cli.collect(tmp_path / "closed.jsonl", accounts=str(names), tokens=TOKENS[:1], user_id="1", offline=True,
                    scheduler=closed)
    # An asynchronous client would wait for the event loop that the job's call holds: refused.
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
