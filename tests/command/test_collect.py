"""trelvo.collect.command.collect from Python: its options checked as the command's are, and the host's
state (the shared session, glimro's names) left as it was, however the job ends."""

import json
import re

import pytest
from helpers import run_python

from trelvo.collect import command as cli
from trelvo.collect.plan import even_batches
from trelvo.standin import StandIn


@pytest.mark.parametrize("tokens, environ, expected", [
    (None, {"INSTAGRAM_TOKENS": "T1, T2\n"}, ("T1", "T2")),      # as a shell or a .env file gives them
    (None, {"INSTAGRAM_TOKENS": ",T1,,T1,"}, ("T1",)),
    ([" T1 ", "", "T2", "T1"], {}, ("T1", "T2")),
])
def test_tokens_are_stripped_and_empty_ones_dropped(tokens, environ, expected):
    plan, _ = cli.checked({"tokens": tokens, "accounts": None, "names": "nasa", "key": "K", "cx": "C",
                           "user_id": "1"}, environ)
    assert plan.tokens == expected


def test_offline_the_environment_s_credentials_are_never_used():
    real = {"INSTAGRAM_TOKENS": "EAAB-real", "GOOGLE_API_KEY": "AIza"}
    plan, _ = cli.checked({"offline": True, "accounts": None}, real)
    assert "EAAB-real" not in plan.tokens and plan.key != "AIza" and len(plan.tokens) == 3  # made up
    plan, _ = cli.checked({"offline": True, "accounts": None, "tokens": ["EAAB-given"]}, real)
    assert plan.tokens == ("EAAB-given",)


def test_a_str_of_tokens_is_refused(tmp_path):
    with pytest.raises(TypeError, match="tokens must be a list of str, not a str"):
        cli.collect(tmp_path / "out.jsonl", names="nasa", key="K", cx="C", user_id="1", tokens="EAAB-one-token")
    assert not (tmp_path / "out.jsonl").exists()


@pytest.mark.parametrize("option, value, message", [
    ("media", -1, "--media: media items per account are a number, 0 or more, or \"all\", not -1"),
    ("batch_size", 1.5, "--batch-size: accounts per batch are 1 to 10000, not 1.5"),
    ("workers", True, "--workers: parallel workers are 1 to 1000, not True"),
    ("max_wait", float("inf"), "--max-wait: not a number of seconds, 0 or more, not inf"),
])
def test_numbers_out_of_range_are_usage_errors(tmp_path, option, value, message):
    with pytest.raises(cli.UsageError, match=message.replace("(", r"\(").replace(")", r"\)")):
        cli.collect(tmp_path / "out.jsonl", names="nasa", key="K", cx="C", user_id="1", tokens=["T"],
                    **{option: value})


@pytest.mark.parametrize("limits, message", [
    ('{"graph": {"calls": 100}}', "graph: no window (a budget is calls per window of seconds)"),
    ('{"expire": {"EAAB-limits-token": 1}, "search": {"window": 5}}', "search: no calls"),
    ('[{"graph": {"calls": 100, "window": 20}}]', 'the limits are an object such as {"graph": {"calls": 100, '
                                                  '"window": 20}}, not an array'),
    ('42', 'the limits are an object such as {"graph": {"calls": 100, "window": 20}}, not a number'),
    ('{"graph": [100, 20]}', "graph: an object of settings, not an array"),
    ('{"graph": {"calls": "100", "window": 20}}', 'graph: calls is a whole number of calls, 0 or more, not "100"'),
    ('{"search": {"calls": 5, "window": "10"}}', 'search: window is a number of seconds above 0, not "10"'),
    ('{"search": {"calls": 5, "window": 10, "daily": "yes"}}', 'search: daily is true or false, not "yes"'),
    ('{"search": {"calls": 5, "window": 10, "monthly": "x"}}',
     'search: monthly is a whole number of calls a month, 0 or more, not "x"'),
    ('{"graph": {"calls": 5, "window": 10, "code": 500}}', "the throttling code is one of (4, 17, 32, 613, 80002)"),
    ('{"graph": {"calls": 5, "window": 10, "burst": 2}}', "unknown graph limit settings: ['burst']"),
    ('{"bing": {"calls": 5, "window": 10}}', "unknown limits: ['bing']"),
    ('{"expire": {"EAAB-limits-token": "5"}}',
     "expire: each token's calls are a whole number, 0 or more, not a string"),
])
def test_offline_limits_of_the_wrong_shape_are_usage_errors_before_anything_is_made(tmp_path, accounts, monkeypatch,
                                                                                   capsys, limits, message):
    monkeypatch.setattr(StandIn, "__enter__", lambda self: pytest.fail("a stand-in was started"))
    out, names = tmp_path / "out.jsonl", str(accounts(3))
    status = cli.main(["collect", "--offline", "--accounts", names, "--out", str(out), "--offline-limits", limits])
    said = capsys.readouterr().err
    assert status == 2 and said.startswith(f"trelvo: --offline-limits: {message}") and said.count("\n") == 1, said
    assert "EAAB-limits-token" not in said
    with pytest.raises(cli.UsageError, match=re.escape(f"--offline-limits: {message}")):
        cli.collect(out, accounts=names, offline=True, offline_limits=json.loads(limits))
    assert not out.exists()


def test_offline_limits_of_every_setting_the_stand_in_keeps_are_taken(accounts):
    limits = {"graph": {"calls": 100, "window": 20, "code": 4},
              "search": {"calls": 0, "window": 0.5, "daily": True, "monthly": 15000},
              "expire": {"EAAB-limits-token": 3}}
    _, setup = cli.checked({"offline": True, "accounts": str(accounts(1)), "offline_limits": json.dumps(limits)})
    assert setup.offline_limits == limits


def test_the_host_s_shared_session_and_glimro_stay_as_they_were(tmp_path):
    names = tmp_path / "names.txt"
    names.write_text("".join(f"acct_{i:03d}\n" for i in range(30)))
    done = run_python(f"""
        import os, signal, threading, time
        import trelvo.glimro as glimro, trelvo.rest as rest
        from trelvo.collect import command as cli

        mine = rest.create_session()
        rest._session = mine
        options = dict(accounts={str(names)!r}, tokens=["EAAB-host-one", "EAAB-host-two"], offline=True)
        report = cli.collect({str(tmp_path / "a.jsonl")!r}, **options)
        assert report.collected == 30 and report.status == 0, report.lines
        assert rest._session is mine and glimro.request_with_retry is rest.request_with_retry

        # Interrupted while every token waits (two calls each, then ten minutes): the session
        # woken for the job is the job's own.
        def interrupt_once_four_are_in(path={str(tmp_path / "b.jsonl")!r}):
            while not os.path.exists(path) or open(path).read().count("\\n") < 4:
                time.sleep(0.02)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt_once_four_are_in, daemon=True).start()
        try:
            cli.collect({str(tmp_path / "b.jsonl")!r},
                        offline_limits={json.dumps({"graph": {"calls": 2, "window": 600}})}, **options)
        except cli.Interrupted as interrupted:
            assert interrupted.report.collected == 4 and interrupted.status == 130, interrupted.report.lines
        else:
            raise AssertionError("not interrupted")
        assert rest._session is mine and glimro.request_with_retry is rest.request_with_retry
        print("ok")
        """)
    assert done.returncode == 0 and done.stdout.splitlines()[-1] == "ok", done.stdout + done.stderr


def test_two_jobs_at_once_each_log_their_own_lines_whoever_ends_first(tmp_path):
    done = run_python(f"""
        import sys, threading
        import trelvo.glimro as glimro
        from trelvo.collect import command as cli

        # The first job's account is asked once the second job asks its own, which waits for
        # the first job to end: the second job's failure line comes after the first one ended.
        second_asks, first_ended = threading.Event(), threading.Event()
        ask = glimro.business_discovery
        def business_discovery(username, *args):
            if username == "acct_000":
                second_asks.wait(60)
            else:
                second_asks.set()
                first_ended.wait(60)
            return ask(username, *args)
        glimro.business_discovery = business_discovery

        stdout, tmp = sys.stdout, {str(tmp_path)!r}
        def job(name, account):
            with open(f"{{tmp}}/{{name}}.txt", "w") as names:
                names.write(account + "\\n")
            cli.collect(f"{{tmp}}/{{name}}.jsonl", accounts=f"{{tmp}}/{{name}}.txt", tokens=["EAAB-log-one"],
                        offline=True, log=f"{{tmp}}/{{name}}.log")
        first = threading.Thread(target=job, args=("first", "acct_000"))
        second = threading.Thread(target=job, args=("second", "someone_personal"))
        first.start()
        second.start()
        first.join()
        first_ended.set()
        second.join()
        assert sys.stdout is stdout
        with open(f"{{tmp}}/second.log") as log:
            assert log.read().startswith("400 Client Error: Bad Request for url: ")
        """)
    assert done.returncode == 0 and done.stdout == "", done.stdout + done.stderr


@pytest.mark.parametrize("accounts, size, tokens", [(2000, 12, 8), (2000, 5, 3), (10, 5, 8), (7, 5, 1), (1, 5, 3)])
def test_batches_give_each_token_the_same_share_within_one(accounts, size, tokens):
    # Batch i goes to token i mod tokens; a token asking two accounts more than its budget's
    # windows hold costs the whole job a window.
    names = [f"acct_{i}" for i in range(accounts)]
    batches = even_batches(names, size, tokens)
    assert [name for batch in batches for name in batch] == names
    assert max(len(batch) for batch in batches) <= size
    shares = [sum(len(batch) for batch in batches[token::tokens]) for token in range(tokens)]
    assert max(shares) - min(shares) <= 1, shares
