"""The trelvo command end to end, in processes of its own, against the stand-in: the one it
starts with --offline, or one the test starts and steers (faults by account) through
`main(standin=...)`. Every account ends counted, what the summary says is what the file
holds, once, and the exit status tells whether anything is missing."""

import collections
import functools
import json
import re
import signal

import pytest

from helpers import (
    ACCOUNT_PATH,
    collect_command,
    collected,
    command,
    finish,
    of_type,
    records,
    run_bounded,
    standin_fixture,
    steered,
    type_counts,
    wait_for_lines,
)
from helpers import COMMAND_CX as CX
from helpers import COMMAND_KEY as KEY
from helpers import COMMAND_TOKENS as TOKENS
from helpers import run_command as run
from helpers import start_command as start
from standin_faults import EXTENSION, set_faults
from trelvo import rest
from trelvo.collect import command as cli

pytestmark = pytest.mark.timeout(240)

# Every line the command writes on standard error, whole: its own and the progress.
STDERR_LINE = re.compile(r"^trelvo: .+$")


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
