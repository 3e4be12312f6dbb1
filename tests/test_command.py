"""The trelvo command end to end, in processes of its own, against the stand-in that it
starts with --offline: the main job, a throttled job, one interrupted and resumed, one
whose token expires."""

import collections
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from helpers import collected, records

import trelvo.pace as pace

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-command-one-2b9c41", "EAAB-command-two-77d0e3", "EAAB-command-three-5a11f8"]
KEY = "AIza-command-key-0c3d"
ENV = dict(os.environ, INSTAGRAM_TOKENS=",".join(TOKENS), GOOGLE_API_KEY=KEY)


def command(*arguments):
    return [sys.executable, "-P", "-m", "trelvo", "collect", "--offline", *arguments]


def run(*arguments):
    done = subprocess.run(command(*arguments), capture_output=True, text=True, env=ENV, timeout=200)
    assert not [secret for secret in (*TOKENS, KEY) if secret in done.stdout + done.stderr]
    return done


def test_the_main_job_runs_offline(tmp_path):
    out = tmp_path / "out.jsonl"
    done = run("--out", str(out))
    assert done.returncode == 0, done.stderr  # the personal accounts are refused, and written as such
    kinds = collections.Counter(r["type"] for r in records(out))
    assert kinds == {"search_result": 100, "search": 10, "account": 90, "refused": 10, "hashtag_media": 50,
                     "hashtag": 1}
    summary = done.stdout.splitlines()
    assert "collected 90 of 100 accounts; 10 missing:" in summary
    assert summary[-1].startswith("stand-in: ")
    again = run("--out", str(out))  # everything is there: nothing is asked again
    assert again.returncode == 0 and "collected 0 of 0 accounts (100 done in" in again.stdout
    assert len(records(out)) == sum(kinds.values())


def test_a_throttled_job_waits_and_collects_every_account(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    # 15 calls a token, 5 of them per 3 s window, three batches of each token at once: the
    # budget is met within the first window however slowly the machine runs.
    limits = {"graph": {"calls": 5, "window": 3.0}}
    done = run("--accounts", str(accounts(45)), "--out", str(out), "--offline-limits", json.dumps(limits))
    assert done.returncode == 0, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(45)}
    stand_in = done.stdout.splitlines()[-1]
    assert int(stand_in.split(", ")[-1].split()[0]) > 0, stand_in  # it was throttled, and waited


def test_an_interrupted_job_resumes_and_ends_with_each_account_once(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    names = accounts(60)
    limits = json.dumps({"graph": {"calls": 5, "window": 1.0}})
    job = subprocess.Popen(command("--accounts", str(names), "--out", str(out), "--offline-limits", limits,
                                   "--workers", "3"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    while not out.exists() or out.read_text().count("\n") < 8:
        assert job.poll() is None, job.communicate()
        time.sleep(0.05)
    job.send_signal(signal.SIGINT)
    stdout, stderr = job.communicate(timeout=60)
    assert job.returncode == 130, stdout + stderr
    assert "interrupted: what was collected is in" in stdout
    first = collected(out)
    assert 8 <= sum(first.values()) < 60 and set(first.values()) == {1}
    with out.open("a") as file:
        file.write('{"type": "account", "username": "acct_0')  # a line cut short by a killed process
    done = run("--accounts", str(names), "--out", str(out), "--offline-limits", limits)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "dropped 1 incomplete line(s)" in done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(60)}


def test_credentials_that_start_with_a_dash_reach_the_stand_in(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    done = run("--accounts", str(accounts(3)), "--out", str(out), "--key=-made-up-key", "--token=-EAAB-dash")
    assert done.returncode == 0, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(3)}


def test_an_expired_token_leaves_the_rotation_and_the_others_finish_the_job(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    limits = {"expire": {TOKENS[0]: 5}}
    done = run("--accounts", str(accounts(60)), "--out", str(out), "--offline-limits", json.dumps(limits))
    assert done.returncode == 0, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(60)}
    refused = [line for line in done.stderr.splitlines() if "refused as invalid or expired" in line]
    assert len(refused) == 1 and re.fullmatch(r"trelvo: token#[0-9a-f]{8} refused as invalid or expired "
                                              r"\(code 190\): taken out of the rotation", refused[0])


@pytest.mark.parametrize("arguments, message", [
    ([], "missing --names or --accounts"),
    (["--names", "nasa", "--offline-limits", "{}"], "--offline-limits needs --offline"),
    (["--names", "nasa", "--max-wait", "-1"], "not a number of seconds, 0 or more"),
    (["--names", "nasa", "--key", "K", "--cx", "C", "--out", "/"], "cannot use --out /: Is a directory"),
    (["--names", "nasa", "--key", "K", "--cx", "C", "--scheduler", "local:two"],
     "local:N needs a number of worker processes, 1 or more: 'local:two'"),
])
def test_usage_errors(arguments, message):
    env = {name: value for name, value in os.environ.items() if not name.startswith(("GOOGLE_", "INSTAGRAM_"))}
    done = subprocess.run([sys.executable, "-P", "-m", "trelvo", "collect", "--user-id", "1", "--token", "T",
                           *arguments], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 2 and message in done.stderr


def test_ctrl_c_ends_a_job_whose_tokens_all_wait(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    limits = json.dumps({"graph": {"calls": 3, "window": 600.0}})  # after 9 calls every token waits 10 minutes
    job = subprocess.Popen(command("--accounts", str(accounts(30)), "--out", str(out), "--offline-limits", limits),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    while not out.exists() or out.read_text().count("\n") < 9:
        assert job.poll() is None, job.communicate()
        time.sleep(0.05)
    time.sleep(1)  # the throttled requests are waiting now
    job.send_signal(signal.SIGINT)
    stdout, stderr = job.communicate(timeout=60)  # not the ten minutes
    assert job.returncode == 130, stdout + stderr
    assert sum(collected(out).values()) == 9


def test_a_failed_search_is_not_taken_for_a_done_one(tmp_path):
    out = tmp_path / "out.jsonl"
    limits = json.dumps({"search": {"calls": 1, "window": 600.0, "daily": True}})
    done = run("--names", "coffee,tea", "--out", str(out), "--offline-limits", limits)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "not searched (the search failed; a later run tries again): tea" in done.stdout
    assert [r["name"] for r in records(out) if r["type"] == "search"] == ["coffee"]
    again = run("--names", "coffee,tea", "--out", str(out))
    assert again.returncode == 0, again.stdout + again.stderr
    assert [r["name"] for r in records(out) if r["type"] == "search"] == ["coffee", "tea"]
    assert len({r["account"]["username"] for r in records(out) if r["type"] == "account"}) == 18


def test_names_that_are_not_user_names_are_missing_and_the_rest_of_their_batch_is_collected(tmp_path):
    names = tmp_path / "names.txt"
    names.write_text("\ufeffnasa\nnat geo\nbbc\n\n@natgeo\n", encoding="utf-8")  # a BOM, as some editors write
    out = tmp_path / "out.jsonl"
    done = run("--accounts", str(names), "--out", str(out))
    assert done.returncode == 1, done.stdout + done.stderr
    assert sorted(collected(out)) == ["bbc", "nasa", "natgeo"]
    assert "  1 not a valid user name: nat geo" in done.stdout.splitlines()
