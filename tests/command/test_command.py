"""The trelvo command end to end, in processes of its own, against the stand-in: the one it
starts with --offline, or one the test starts and steers (faults by account) through
`main(standin=...)`. Every account ends counted, what the summary says is what the file
holds, once, and the exit status tells whether anything is missing."""

import collections
import functools
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from helpers import (collect_command, collected, finish, of_type, records, run_bounded, standin_fixture,
                     start_command, type_counts, wait_for_lines, wait_until)
from standin_faults import EXTENSION, set_faults

from trelvo import rest
from trelvo.collect import command as cli

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-command-one-2b9c41", "EAAB-command-two-77d0e3", "EAAB-command-three-5a11f8"]
KEY = "AIza-command-key-0c3d"
CX = "standin-engine"
SECRETS = (*TOKENS, KEY)
ACCOUNT_PATH = r"^/v22\.0/\d+$"
# Every line the command writes on standard error, whole: its own and the progress.
STDERR_LINE = re.compile(r"^trelvo: .+$")


def command(*arguments):
    return collect_command(*arguments, tokens=TOKENS, key=KEY)


def steered(service, *arguments):
    """The command against the test's own stand-in, whose faults the test sets."""
    return collect_command(*arguments, tokens=TOKENS, key=KEY, standin=service)


def run(arguments, **kwargs):
    done = run_bounded(arguments, timeout=200, **kwargs)
    assert not [secret for secret in SECRETS if secret in done.stdout + done.stderr]
    return done


def start(arguments, **kwargs):
    return start_command(arguments, **kwargs)


standin = standin_fixture(TOKENS, KEY, CX, extension=EXTENSION)



def test_the_main_job_runs_offline_and_standard_output_holds_only_its_summary(tmp_path):
    out = tmp_path / "out.jsonl"
    done = run(command("--out", str(out)))
    assert done.returncode == 0, done.stderr  # the personal accounts are refused, and written as such
    kinds = type_counts(out)
    assert kinds == {"search_result": 100, "search": 10, "account": 90, "refused": 10, "hashtag_media": 50,
                     "hashtag": 1}
    summary = done.stdout.splitlines()
    assert len(summary) == 4 and summary[0] == "collected 90 of 100 accounts; 10 missing:"
    assert summary[1].startswith("  10 not a business account (or no such account): ")
    assert summary[2] == "#coffee: 25 top, 25 recent media" and summary[3].startswith("stand-in: ")
    failures = done.stderr.splitlines()
    refused = [line for line in failures if line.endswith(": not a business account (or no such account)")]
    assert len(refused) == 10 and "trelvo: coffee_personal: not a business account (or no such account)" in refused
    assert not [line for line in failures if "Client Error" in line]  # the library's lines: for --log alone
    assert all(STDERR_LINE.match(line) for line in failures), failures
    again = run(command("--out", str(out)))  # everything is there: nothing is asked again
    assert again.returncode == 0 and "collected 0 of 0 accounts (100 done in" in again.stdout
    assert len(records(out)) == sum(kinds.values())


def test_a_throttled_job_waits_and_collects_every_account(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    # 15 calls a token, 5 of them per 3 s window, three batches of each token at once: the
    # budget is met within the first window however slowly the machine runs.
    limits = {"graph": {"calls": 5, "window": 3.0}}
    done = run(command("--accounts", str(accounts(45)), "--out", str(out), "--offline-limits", json.dumps(limits)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(45)}
    stand_in = done.stdout.splitlines()[-1]
    assert int(stand_in.split(", ")[-1].split()[0]) > 0, stand_in  # it was throttled, and waited


def test_an_interrupted_job_resumes_and_ends_with_each_account_once(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    names = accounts(60)
    limits = json.dumps({"graph": {"calls": 5, "window": 1.0}})
    job = start(command("--accounts", str(names), "--out", str(out), "--offline-limits", limits, "--workers", "3"))
    wait_for_lines(out, 8, job)
    job.send_signal(signal.SIGINT)
    stdout, stderr = finish(job, 60)
    assert job.returncode == 130, stdout + stderr
    first = collected(out)
    assert f"collected {sum(first.values())} of 60 accounts before the interruption" in stdout
    assert "interrupted: what was collected is in" in stdout
    assert 8 <= sum(first.values()) < 60 and set(first.values()) == {1}
    with out.open("a") as file:
        file.write('{"type": "account", "username": "acct_0')  # a line cut short by a killed process
    done = run(command("--accounts", str(names), "--out", str(out), "--offline-limits", limits))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "dropped 1 incomplete line(s)" in done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(60)}


def test_credentials_that_start_with_a_dash_reach_the_stand_in(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    done = run(command("--accounts", str(accounts(3)), "--out", str(out), "--key=-made-up-key", "--token=-EAAB-dash"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(3)}


def test_an_expired_token_leaves_the_rotation_and_the_others_finish_the_job(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    limits = {"expire": {TOKENS[0]: 5}}
    done = run(command("--accounts", str(accounts(60)), "--out", str(out), "--offline-limits", json.dumps(limits)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(60)}
    refused = [line for line in done.stderr.splitlines() if "refused as invalid or expired" in line]
    assert len(refused) == 1 and re.fullmatch(r"trelvo: token 1 of 3 \(token#[0-9a-f]{8}\) refused as invalid or "
                                              r"expired \(code 190\): taken out of the rotation", refused[0])


def test_a_refused_token_leaves_the_rotation_when_only_the_hashtag_is_left(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    out.write_bytes(REFUSED_LINE + b"\n")  # the one account is done: the hashtag goes first, with the first token
    limits = {"expire": {TOKENS[0]: 0}}
    done = run(command("--accounts", str(accounts(1)), "--hashtag", "coffee", "--out", str(out),
                       "--offline-limits", json.dumps(limits)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "#coffee: 25 top, 25 recent media" in done.stdout.splitlines()
    refused = [line for line in done.stderr.splitlines() if "refused as invalid or expired" in line]
    assert len(refused) == 1 and refused[0].startswith("trelvo: token 1 of 3 (token#"), done.stderr


def test_lines_written_by_many_threads_at_once_stay_whole(tmp_path, accounts):
    tokens = [f"EAAB-whole-lines-{i:02d}-6b1f" for i in range(30)]
    limits = {"expire": {token: 1 for token in tokens[1:]}}  # 29 tokens refused at their second call
    done = run_bounded(collect_command("--accounts", str(accounts(200)), "--out", str(tmp_path / "out.jsonl"),
                                       "--batch-size", "2", "--offline-limits", json.dumps(limits), tokens=tokens),
                       timeout=200)
    assert done.returncode == 0, done.stdout + done.stderr
    stderr = done.stderr.splitlines()
    assert len([line for line in stderr if "refused as invalid or expired" in line]) == 29
    assert all(STDERR_LINE.match(line) for line in stderr), [line for line in stderr if not STDERR_LINE.match(line)]
    assert not [token for token in tokens if token in done.stdout + done.stderr]


def test_a_log_that_is_the_file_of_standard_output_is_a_usage_error(tmp_path, accounts):
    shared = tmp_path / "shared.txt"
    with open(shared, "w") as stdout:
        done = run_bounded(collect_command("--accounts", str(accounts(1)), "--out", str(tmp_path / "out.jsonl"),
                                           "--log", str(shared), tokens=["EAAB-one-file-3f2a"]),
                           timeout=120, stdout=stdout, capture_output=False, stderr=subprocess.PIPE)
    assert done.returncode == 2, done.stderr
    assert done.stderr == f"trelvo: --log {shared} is the file of standard output: give it a file of its own\n"
    assert not (tmp_path / "out.jsonl").exists()


@pytest.mark.parametrize("arguments, message", [
    ([], "missing --names, --names-file or --accounts"),
    (["--names", "nasa", "--offline-limits", "{}"], "--offline-limits needs --offline"),
    (["--names", "nasa", "--max-wait", "-1"], "--max-wait: not a number of seconds, 0 or more, not '-1'"),
    (["--names", "nasa", "--max-wait", "nan"], "--max-wait: not a number of seconds"),
    (["--accounts", "{names}", "--media", "-1"],
     "--media: media items per account are a number, 0 or more, or \"all\", not '-1'"),
    (["--accounts", "{names}", "--batch-size", "0"], "--batch-size: accounts per batch are 1 to 10000"),
    (["--accounts", "{names}", "--workers", "1e9"], "--workers: parallel workers are 1 to 1000"),
    (["--names", "nasa", "--results", "11"], "--results: search results per name are 1 to 10"),
    (["--names", "nasa", "--key", "K", "--cx", "C", "--out", "/"], "cannot use --out /: not a regular file"),
    (["--accounts", "{names}", "--out", "/dev/full"], "cannot use --out /dev/full: not a regular file"),
    (["--accounts", "{names}", "--out", "/dev/zero"], "cannot use --out /dev/zero: not a regular file"),
    (["--accounts", "{names}", "--out", "{names}"], "cannot use --out {names}: its first line is not a trelvo record"),
    (["--names", "nasa", "--key", "K", "--cx", "C", "--scheduler", "local:two"],
     "local:N needs a number of worker processes from 1 to"),
    (["--accounts", "{names}", "--scheduler", "local:99999999999999999999"],
     "local:N needs a number of worker processes from 1 to"),
    (["--accounts", "{missing}"], "cannot read --accounts {missing}: No such file or directory"),
    (["--accounts", "{folder}"], "cannot read --accounts {folder}: Is a directory"),
    (["--accounts", "{latin1}"], "--accounts {latin1} is not UTF-8 text: line 2 has the byte 0xe9"),
    (["--names", ",, ,", "--key", "K", "--cx", "C"], "--names: no name to search for in ',, ,'"),
    (["--accounts", "{names}", "--hashtag", "#"], "--hashtag: no hashtag in '#'"),
    (["--accounts", "{names}", "--log", "{out}"], "--log {out} is the file of --out: give it a file of its own"),
    (["--accounts", "{names}", "--log", "{link}"], "--log {link} is the file of --out"),
    (["--accounts", ""], "--accounts: an empty path names no file"),
    (["--accounts", "{names}", "--workers", "\u0664"], "--workers: parallel workers are 1 to 1000, not '\u0664'"),
    (["--accounts", "{names}", "--batch-size", "1_0"], "--batch-size: accounts per batch are 1 to 10000, not '1_0'"),
    (["--accounts", "{names}", "--max-wait", "\uff11"], "--max-wait: not a number of seconds, 0 or more"),
    (["--accounts", "{names}", "--out", "a\0b"], "--out: a path cannot hold a NUL byte"),
    (["--offline", "--accounts", "{names}", "--offline-limits", "[" * 100_000 + "]" * 100_000],
     "--offline-limits: not JSON that trelvo reads: nested too deep"),
])
def test_usage_errors_come_before_anything_is_made(tmp_path, monkeypatch, capsys, arguments, message):
    names = tmp_path / "names.txt"
    names.write_bytes(b"nasa\nnatgeo")  # an editor's last line, without its newline
    (tmp_path / "latin1.txt").write_bytes(b"nasa\ncaf\xe9\n")
    (tmp_path / "link.log").symlink_to(tmp_path / "out.jsonl")  # the output file to be, under another name
    paths = {"names": str(names), "missing": str(tmp_path / "none.txt"), "folder": str(tmp_path),
             "latin1": str(tmp_path / "latin1.txt"), "out": str(tmp_path / "out.jsonl"),
             "link": str(tmp_path / "link.log")}
    def filled(text):
        return re.sub(r"\{(\w+)\}", lambda name: paths[name.group(1)], text)

    arguments = [filled(argument) for argument in arguments]
    if "--out" not in arguments:
        arguments += ["--out", str(tmp_path / "out.jsonl")]
    if "--log" not in arguments:
        arguments += ["--log", str(tmp_path / "job.log")]
    for name in os.environ:
        if name.startswith(("GOOGLE_", "BRAVE_", "INSTAGRAM_")):
            monkeypatch.delenv(name)
    status = cli.main(["collect", "--user-id", "1", "--token", "T", *arguments])
    said = capsys.readouterr().err
    # One line, without the usage; nothing made, not even an empty file.
    assert status == 2 and said.startswith("trelvo: ") and filled(message) in said and said.count("\n") == 1, said
    assert not (tmp_path / "out.jsonl").exists() and not (tmp_path / "job.log").exists()
    assert names.read_bytes() == b"nasa\nnatgeo"


@pytest.mark.parametrize("stream, name", [("stdout", "standard output"), ("stderr", "standard error")])
def test_an_output_file_that_is_also_standard_output_or_error_is_refused(tmp_path, accounts, stream, name):
    out = tmp_path / "out.jsonl"
    with out.open("a") as file:  # as `trelvo collect --out out.jsonl >> out.jsonl` gives it
        done = subprocess.run(command("--accounts", str(accounts(2)), "--out", str(out)), text=True,
                              timeout=200, **{"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, stream: file})
    said = out.read_text() + (done.stderr or "")
    assert done.returncode == 2 and f"--out {out} is the file of {name}: give it a file of its own" in said, said
    assert '"type"' not in said


@pytest.mark.parametrize("case", ["a huge file of no record", "no room left for the last line's newline"])
def test_an_output_file_that_cannot_be_read_back_or_completed_is_refused_and_left_as_it_was(tmp_path, case):
    out = tmp_path / "out.jsonl"
    limit = "None"
    if case == "a huge file of no record":  # a sparse file, as a disk image or a crash can leave
        with out.open("wb") as file:
            file.truncate(2 << 30)
        message = "its first line is not a trelvo record"
    else:
        out.write_text('{"type": "refused", "username": "acct_000", "reason": "not a business account"}')
        limit, message = str(out.stat().st_size), "File too large"
    before = out.stat().st_size
    names = tmp_path / "names.txt"
    names.write_text("acct_000\nacct_001\n")
    # The command in a process of its own, under a file size limit; its peak memory measured.
    program = f"""if True:
        import resource, subprocess, sys
        def limited():
            if {limit} is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        done = subprocess.run(sys.argv[1:], capture_output=True, text=True, preexec_fn=limited)
        sys.stderr.write(done.stderr)
        print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
        """
    done = run_bounded([sys.executable, "-c", program, sys.executable, "-P", "-m", "trelvo", "collect",
                        "--accounts", str(names), "--out", str(out), "--user-id", "1", "--token", "T"],
                       timeout=120)
    status, peak_kib = map(int, done.stdout.split())
    assert status == 2 and f"cannot use --out {out}: {message}" in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert peak_kib < 512 * 1024  # the file is never read whole into memory
    assert out.stat().st_size == before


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
                                before="import trelvo.collect.job; trelvo.collect.job.STOP_GRACE = 60.0"))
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


def test_a_failed_search_is_not_taken_for_a_done_one(tmp_path):
    out = tmp_path / "out.jsonl"
    limits = json.dumps({"search": {"calls": 1, "window": 600.0, "daily": True}})
    done = run(command("--search", "google", "--names", "coffee,tea", "--out", str(out), "--offline-limits", limits))
    assert done.returncode == 1, done.stdout + done.stderr
    assert "not searched (the search failed; a later run tries again): tea" in done.stdout
    assert [r["name"] for r in of_type(out, "search")] == ["coffee"]
    again = run(command("--search", "google", "--names", "coffee,tea", "--out", str(out)))
    assert again.returncode == 0, again.stdout + again.stderr
    assert [r["name"] for r in of_type(out, "search")] == ["coffee", "tea"]
    assert len({r["account"]["username"] for r in of_type(out, "account")}) == 18


def test_a_name_given_twice_is_searched_once(tmp_path, service):
    out = tmp_path / "out.jsonl"
    done = run(steered(service, "--search", "google", "--names", "coffee,tea,coffee", "--hashtag", "cats", "--out",
                       str(out)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert [key for _, key, _ in service.stats()["log"] if key.startswith("instagram ")] == ["instagram coffee",
                                                                                            "instagram tea"]
    assert collections.Counter(r["type"] for r in records(out) if r["type"].startswith("search")) == {
        "search_result": 20, "search": 2}


def test_names_that_are_not_user_names_are_missing_and_the_rest_of_their_batch_is_collected(tmp_path):
    names = tmp_path / "names.txt"
    # A BOM, as some editors write, Windows' line ends, and characters that end a line only
    # for str.splitlines: one name each.
    names.write_text("\ufeffnasa\r\nnat geo\r\nbbc\n\n@natgeo\nab\x85cd\nef\x0cgh\n", encoding="utf-8")
    out = tmp_path / "out.jsonl"
    done = run(command("--accounts", str(names), "--out", str(out)))
    assert done.returncode == 1, done.stdout + done.stderr
    assert sorted(collected(out)) == ["bbc", "nasa", "natgeo"]
    summary = done.stdout.split("\n")
    assert summary[0] == "collected 3 of 6 accounts; 3 missing:", summary
    assert summary[1].startswith("  3 not a valid user name: ")  # shown as Python writes them: the line stays whole
    assert sorted(summary[1].split(": ")[1].split(", ")) == ["'ab\\x85cd'", "'ef\\x0cgh'", "nat geo"], summary


def graph_body(code, subcode=None, message="An error"):
    error = {"message": message, "type": "OAuthException", "code": code}
    if subcode is not None:
        error["error_subcode"] = subcode
    return json.dumps({"error": {**error, "fbtrace_id": "AbC123"}})


def test_every_account_ends_counted_whatever_its_reply(tmp_path, accounts, service):
    set_faults(service, [
        {"path": ACCOUNT_PATH, "key": "^acct_001$", "fault": "body", "status": 200, "body": "[1, 2]"},
        {"path": ACCOUNT_PATH, "key": "^acct_002$", "fault": "body", "status": 400,
         "body": "[" * 100_000 + "]" * 100_000},
        {"path": ACCOUNT_PATH, "key": "^acct_003$", "fault": "body", "status": 400,
         "body": graph_body(100, 2207013, "Invalid user id: Cannot find User")},
        # Throttled first, then an HTML page: the reason is the last reply's.
        {"path": ACCOUNT_PATH, "key": "^acct_004$", "fault": "status", "status": 400, "error": "graph:4",
         "attempts": 1, "retry_after": 0},
        {"path": ACCOUNT_PATH, "key": "^acct_004$", "fault": "not_json"},
    ])
    out = tmp_path / "out.jsonl"
    done = run(steered(service, "--accounts", str(accounts(10)), "--out", str(out), "--batch-size", "10"))
    assert done.returncode == 1, done.stdout + done.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in (0, 5, 6, 7, 8, 9)}
    assert [r["username"] for r in of_type(out, "refused")] == ["acct_003"]
    assert done.stdout.splitlines()[:3] == [
        "collected 6 of 10 accounts; 4 missing:",
        "  1 not a business account (or no such account): acct_003",
        "  3 other failures: acct_001, acct_002, acct_004"]


def test_a_throttled_account_whose_resend_gets_no_reply_is_a_failure_not_a_throttle(tmp_path, accounts, service,
                                                                                     monkeypatch, capsys):
    # In this process, the job's session retrying without backoff: its resets fail at once.
    monkeypatch.setattr(rest, "create_session", functools.partial(rest.create_session, backoff_factor=0))
    set_faults(service, [
        {"path": ACCOUNT_PATH, "key": "^acct_001$", "fault": "status", "status": 429, "attempts": 1, "retry_after": 0},
        {"path": ACCOUNT_PATH, "key": "^acct_001$", "fault": "reset"},  # the pacer's resend, and every retry of it
    ])
    out, log = tmp_path / "out.jsonl", tmp_path / "failures.log"
    status = cli.main(["collect", "--offline", *(f"--token={token}" for token in TOKENS), "--accounts",
                       str(accounts(3)), "--out", str(out), "--log", str(log)], standin=service)
    summary = capsys.readouterr().out.splitlines()
    assert status == 1, summary
    assert summary[:2] == ["collected 2 of 3 accounts; 1 missing:", "  1 other failures: acct_001"]
    assert "Connection aborted" in log.read_text()
    assert [outcome for _, key, outcome in service.stats()["log"] if key == "acct_001"][:2] == [429, "reset"]


def test_replies_of_the_wrong_shape_are_failures_never_empty_listings(tmp_path, service):
    def reply(path, key, body, status=200):
        return {"path": path, "key": key, "fault": "body", "status": status, "body": json.dumps(body)}

    set_faults(service, [
        reply(ACCOUNT_PATH, "^coffee_1$", {"error": {"code": [4], "errors": 5}}, 400),
        reply(ACCOUNT_PATH, "^coffee_2$", {"business_discovery": [1, 2]}),
        reply("/customsearch/v1", "tea", {"items": 5}),
        reply("/customsearch/v1", "art", {"error": {"code": 500, "message": "Backend Error"}}),  # with a 200
        reply("/customsearch/v1", "food", {"items": ["a", 1]}),
        reply("/top_media$", "", {"error": {"code": 1, "message": "An unknown error occurred"}}),
        reply("/recent_media$", "", {"data": [1, "x"]}),
    ])
    out = tmp_path / "out.jsonl"
    done = run(steered(service, "--search", "google", "--names", "coffee,tea,art,food", "--hashtag", "cats",
                       "--out", str(out), "--batch-size", "10"))
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stdout.splitlines()[:5] == [
        "collected 7 of 10 accounts; 3 missing:",
        "  1 not a business account (or no such account): coffee_personal",
        "  2 other failures: coffee_1, coffee_2",
        "not searched (the search failed; a later run tries again): tea, art, food",
        "#cats: no media listed; top and recent not listed (the request failed; a later run lists them)"]
    assert all(STDERR_LINE.match(line) for line in done.stderr.splitlines()), done.stderr
    assert [r["name"] for r in of_type(out, "search")] == ["coffee"]
    assert not [r for r in records(out) if r["type"].startswith("hashtag")]
    assert collected(out) == {f"coffee_{i}": 1 for i in (0, 3, 4, 5, 6, 7, 8)}


def test_replies_with_lone_surrogates_are_written_and_read_back(tmp_path, accounts, service):
    account = {"business_discovery": {"id": "1", "username": "acct_000", "biography": "cut \ud83d"}, "id": "2"}
    media = {"data": [{"id": "17", "caption": "\udc00 half an emoji"}]}
    set_faults(service, [
        {"path": ACCOUNT_PATH, "key": "^acct_000$", "fault": "body", "status": 200, "body": json.dumps(account)},
        {"path": "/top_media$", "fault": "body", "status": 200, "body": json.dumps(media)},
    ])
    out = tmp_path / "out.jsonl"
    arguments = steered(service, "--accounts", str(accounts(2)), "--hashtag", "coffee", "--out", str(out))
    done = run(arguments)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "\\ud83d" in out.read_text()  # kept as its escape: the file is UTF-8
    (account,) = [r["account"] for r in of_type(out, "account") if r["username"] == "acct_000"]
    (top,) = [r["media"] for r in of_type(out, "hashtag_media") if r["edge"] == "top_media"]
    assert account["biography"] == "cut \ud83d" and top["caption"] == "\udc00 half an emoji"
    assert "collected 0 of 0 accounts (2 done in" in run(arguments).stdout


def test_a_hashtag_edge_that_fails_is_missing_and_listed_by_the_next_run(tmp_path, accounts, service):
    set_faults(service, [{"path": "/top_media$", "fault": "not_json"}])
    out = tmp_path / "out.jsonl"
    arguments = steered(service, "--accounts", str(accounts(1)), "--hashtag", "coffee", "--out", str(out))
    done = run(arguments)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "#coffee: 25 recent media; top not listed (the request failed; a later run lists it)" in done.stdout
    service.reset()
    again = run(arguments)
    assert again.returncode == 0 and "#coffee: 25 top media" in again.stdout, again.stdout + again.stderr
    listed = [r["media"] for r in of_type(out, "hashtag")]
    assert listed == [{"recent_media": 25}, {"top_media": 25}]
    assert len(of_type(out, "hashtag_media")) == 50
    assert "collected 0 of 0" in run(arguments).stdout  # and nothing is listed again
    assert len(records(out)) == 1 + 50 + 2


def test_a_full_disk_stops_the_job_with_its_file_whole(tmp_path, accounts):
    import resource

    out = tmp_path / "out.jsonl"
    names = accounts(60)
    limit = 40_000  # bytes: some twenty accounts
    done = run_bounded(command("--accounts", str(names), "--out", str(out)), timeout=200,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert done.returncode == 1, done.stdout + done.stderr
    cannot = [line for line in done.stderr.splitlines() if "cannot write to" in line]
    assert cannot == [f"trelvo: cannot write to {out}: File too large (EFBIG): the job stops here; what is in the "
                      "file is whole"]
    first = collected(out)  # every line whole
    assert 0 < sum(first.values()) < 60 and set(first.values()) == {1}
    assert done.stdout.startswith(f"collected {sum(first.values())} of 60 accounts; {60 - sum(first.values())} "
                                  "missing:"), done.stdout
    again = run(command("--accounts", str(names), "--out", str(out)))
    assert again.returncode == 0, again.stdout + again.stderr
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(60)}


def test_a_full_disk_in_the_search_names_what_it_left_and_the_next_run_does_it(tmp_path):
    import resource

    out = tmp_path / "out.jsonl"
    arguments = command("--names", "coffee,tea", "--hashtag", "cats", "--out", str(out))
    done = run_bounded(arguments, timeout=200,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000)))
    assert done.returncode == 1, done.stdout + done.stderr
    why = f"{out} could not be written"
    assert done.stdout.splitlines()[:3] == [
        "collected 0 of 0 accounts",
        f"not searched ({why}; a later run searches them): coffee, tea",
        f"#cats: no media listed; top and recent not listed ({why}; a later run lists them)"], done.stdout
    assert out.read_bytes() == b""
    again = run(arguments)
    assert again.returncode == 0, again.stdout + again.stderr
    assert collected(out) == {f"{name}_{i}": 1 for name in ("coffee", "tea") for i in range(9)}
    assert [r["media"] for r in of_type(out, "hashtag")] == [{"top_media": 25, "recent_media": 25}]


def test_a_second_run_on_a_file_being_written_is_refused(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    names = accounts(60)
    # The first run waits out its budget for ten minutes after its first calls: it is still
    # writing the file when the second starts, however slow the machine is to start it.
    limits = json.dumps({"graph": {"calls": 2, "window": 600.0}})
    first = start(command("--accounts", str(names), "--out", str(out), "--offline-limits", limits))
    wait_for_lines(out, 1, first)
    second = run(command("--accounts", str(names), "--out", str(out), "--offline-limits", limits))
    assert second.returncode == 2, second.stdout + second.stderr
    assert f"cannot use --out {out}: another trelvo run is writing it" in second.stderr
    first.send_signal(signal.SIGINT)
    stdout, stderr = finish(first, 200)
    assert first.returncode == 130, stdout + stderr
    written = collected(out)
    assert written and set(written.values()) == {1}, written


REFUSED_LINE = b'{"type": "refused", "username": "acct_000", "reason": "not a business account"}'


@pytest.mark.parametrize("content", [
    REFUSED_LINE,                            # whole but for its newline: kept
    REFUSED_LINE + b"\n" + b"\0" * 4096,     # the zeros a crash can leave at the end: cut
    REFUSED_LINE + b"\n\0\0" + b'{"type": "acc',  # zeros, then a record cut short: cut
], ids=["no newline", "zeros", "zeros and a cut record"])
def test_the_end_of_an_earlier_run_s_file_is_mended(tmp_path, accounts, content):
    out = tmp_path / "out.jsonl"
    out.write_bytes(content)
    done = run(command("--accounts", str(accounts(2)), "--out", str(out)))
    assert done.returncode == 0 and "collected 1 of 1 accounts (1 done in" in done.stdout, done.stdout
    assert [r["type"] for r in records(out)] == ["refused", "account"]


def test_lines_of_the_wrong_shape_are_skipped_and_change_nothing_asked(tmp_path, service):
    out = tmp_path / "out.jsonl"
    wrong = [{"type": "account", "username": ["acct_000"], "account": {}},
             {"type": "search", "usernames": ["tea_1"]},
             {"type": "search", "name": "coffee", "usernames": "abc"},
             {"type": "hashtag", "hashtag": ["coffee"], "media": {}}]
    original = [json.dumps(record) for record in [{"type": "search", "name": "tea", "usernames": ["tea_1"]}, *wrong]]
    original.append("not JSON")
    out.write_text("\n".join(original) + "\n")
    done = run(steered(service, "--search", "google", "--names", "coffee,tea", "--out", str(out)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"skipped 5 line(s) of {out} that are not trelvo records" in done.stdout
    asked = {key for path, key, _ in service.stats()["log"]}
    assert asked >= {"instagram coffee", "tea_1", "coffee_0"} and not {"a", "b", "c", "instagram tea"} & asked
    lines = out.read_text().splitlines()
    assert lines[:6] == original
    accounts = collections.Counter(json.loads(line)["username"] for line in lines[6:]
                                   if json.loads(line)["type"] == "account")
    assert accounts == {**{f"coffee_{i}": 1 for i in range(9)}, "tea_1": 1}
