"""The trelvo command stopped by Ctrl-C and other signals, in processes of its own: its summary, its file whole."""

import json
import os
import signal
import time

import pytest

from helpers import (
    ACCOUNT_PATH,
    collect_command,
    collected,
    command,
    finish,
    of_type,
    standin_fixture,
    steered,
    wait_for_lines,
    wait_until,
)
from helpers import COMMAND_CX as CX
from helpers import COMMAND_KEY as KEY
from helpers import COMMAND_TOKENS as TOKENS
from helpers import start_command as start
from standin_faults import EXTENSION, set_faults

pytestmark = pytest.mark.timeout(240)

standin = standin_fixture(TOKENS, KEY, CX, extension=EXTENSION)


def test_ctrl_c_ends_a_job_whose_tokens_all_wait(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    limits = json.dumps({"graph": {"calls": 3, "window": 600.0}})  # after 9 calls every token waits 10 minutes
    job = start(command("--accounts", str(accounts(30)), "--out", str(out), "--offline-limits", limits))
    wait_for_lines(out, 9, job)
    time.sleep(1)  # the throttled requests are waiting now
    job.send_signal(signal.SIGINT)
    stdout, stderr = finish(job, 60)  # not the ten minutes
    assert job.returncode == 130, stdout + stderr
    assert sum(collected(out).values()) == 9


@pytest.mark.parametrize("fault", [
    {"fault": "status", "status": 503},  # urllib3 sleeps its backoff between the retries
    {"fault": "stall"},                  # takes the request and never answers
], ids=["503 for ever", "no answer"])
def test_ctrl_c_behind_an_outage_ends_the_job_at_once_with_its_summary(tmp_path, accounts, service, fault):
    out = tmp_path / "out.jsonl"
    set_faults(service, [{"path": ACCOUNT_PATH, "key": "^acct_0(0[5-9]|1)", **fault}])  # the first five answer
    job = start(steered(service, "--accounts", str(accounts(20)), "--out", str(out), "--batch-size", "10",
                        "--workers", "2"))
    wait_for_lines(out, 5, job)
    wait_until(lambda: len(service.stats()["log"]) >= 7, "both batches held by the outage")
    job.send_signal(signal.SIGINT)
    began = time.monotonic()
    stdout, stderr = finish(job, 120)
    assert time.monotonic() - began < 15, "Ctrl-C took too long"  # 277 s before, for the 503s
    assert job.returncode == 130, stdout + stderr
    assert stdout.startswith("collected 5 of 20 accounts before the interruption; 15 missing:"), stdout
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(5)}


def test_ctrl_c_during_a_search_that_never_returns_names_what_the_job_left(tmp_path, service):
    set_faults(service, [{"path": "/customsearch/v1", "key": "tea", "fault": "stall"}])
    out = tmp_path / "out.jsonl"
    job = start(steered(service, "--search", "google", "--names", "coffee,tea,art", "--hashtag", "cats", "--out",
                        str(out)))
    wait_until(lambda: "instagram tea" in [key for _, key, _ in service.stats()["log"]], "the search for tea", job)
    job.send_signal(signal.SIGINT)
    stdout, stderr = finish(job, 60)
    assert job.returncode == 130, stdout + stderr
    # The job's thread is still held by the search: what it did not come to is told all the same.
    assert stdout.splitlines()[:4] == [
        "collected 0 of 10 accounts before the interruption; 10 missing:",
        "  10 not asked (interrupted by SIGINT): a later run asks them",
        "not searched (interrupted by SIGINT; a later run searches them): tea, art",
        "#cats: no media listed; top and recent not listed (interrupted by SIGINT; a later run lists them)"], stdout
    assert [r["name"] for r in of_type(out, "search")] == ["coffee"]


def test_a_second_ctrl_c_ends_the_job_at_once(tmp_path, accounts, service):
    set_faults(service, [{"path": ACCOUNT_PATH, "fault": "stall"}])
    job = start(collect_command("--accounts", str(accounts(5)), "--out", str(tmp_path / "out.jsonl"), tokens=TOKENS,
                                key=KEY, standin=service,
                                # one Ctrl-C: a minute
                                before="import trelvo.collect.thread_run as run; run.STOP_GRACE = 60.0"))
    wait_until(lambda: service.stats()["log"], "a request to the stand-in")
    job.send_signal(signal.SIGINT)
    deadline = time.monotonic() + 30
    while job.poll() is None and time.monotonic() < deadline:  # two signals that arrive at once count as one
        time.sleep(0.5)
        job.send_signal(signal.SIGINT)
    stdout, stderr = finish(job, 30)
    assert job.returncode == 130 and stdout == "", stdout + stderr  # at once: no summary


def children_of(pid):
    children = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as file:
                if int(file.read().rsplit(") ", 1)[1].split()[1]) == pid:
                    children.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return children


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("signum, status", [
    (signal.SIGTERM, 143),
    (signal.SIGHUP, 129),
    (signal.SIGKILL, -signal.SIGKILL),
], ids=["SIGTERM", "SIGHUP", "SIGKILL"])
def test_a_signal_ends_the_job_with_its_summary_and_the_stand_in_with_it(tmp_path, accounts, signum, status):
    out = tmp_path / "out.jsonl"
    limits = json.dumps({"graph": {"calls": 2, "window": 600.0}})
    job = start(command("--accounts", str(accounts(30)), "--out", str(out), "--offline-limits", limits))
    wait_for_lines(out, 6, job)
    (stand_in,) = children_of(job.pid)
    job.send_signal(signum)
    stdout, stderr = finish(job, 60)
    assert job.returncode == status, stdout + stderr
    if signum != signal.SIGKILL:
        assert "collected 6 of 30 accounts before the interruption" in stdout
        assert "interrupted: what was collected is in" in stdout
    wait_until(lambda: not alive(stand_in), "the stand-in's end with its job", timeout=30, pause=0.05)
