"""request_with_retry through the real shared session, requests and urllib3, to a local server."""

import concurrent.futures
import multiprocessing
import time
import urllib.parse

import pytest

from helpers import url_forms

from local_server import Reply, json_reply

SECRET = "EAAB-secret-token-0123456789"
APP_TOKEN = "1234567890|Zx-9_sEcReT+value/="  # an app token: "|" and "+" are encoded on the way


def test_json_reply_through_the_shared_session(rest, server, capsys):
    server.script("/v22.0/17841400000", json_reply({"business_discovery": {"id": "1"}}))
    url = server.url("/v22.0/17841400000")
    reply = rest.request_with_retry("get", url, params={"fields": "id", "access_token": SECRET})
    assert reply == {"business_discovery": {"id": "1"}}
    assert server.requests == [("/v22.0/17841400000", {"fields": ["id"], "access_token": [SECRET]})]
    assert capsys.readouterr().out == "create_session\n"


def test_error_status_is_printed_without_the_token(rest, server, capsys):
    server.script("/missing", json_reply({"error": {"code": 100}}, status=404))
    assert rest.request_with_retry("get", server.url("/missing"), params={"access_token": SECRET, "q": "x"}) == {}
    out = capsys.readouterr().out
    assert out.splitlines()[-1] == (
        f"404 Client Error: Not Found for url: {server.url('/missing')}?access_token=***&q=x")
    assert SECRET not in out


def test_server_error_is_retried_by_the_adapter(rest, server):
    server.script("/flaky", Reply(status=503), json_reply([1, 2]))
    assert rest.request_with_retry("get", server.url("/flaky")) == [1, 2]
    assert len(server.requests) == 2


def test_exhausted_retries_print_redacted(rest, server, capsys):
    server.script("/down", Reply(status=500))
    session = rest.create_session(total=2, backoff_factor=0)
    assert rest.request_with_retry("get", server.url("/down"), session, params={"key": SECRET}) == {}
    assert len(server.requests) == 3
    out = capsys.readouterr().out
    assert "Max retries exceeded" in out and "key=***" in out and SECRET not in out


def test_body_that_is_not_json(rest, server, capsys):
    server.script("/html", Reply(body=b"<html>rate limited</html>", headers={"Content-Type": "text/html"}))
    assert rest.request_with_retry("get", server.url("/html")) == {}
    assert capsys.readouterr().out.splitlines()[-1].startswith("Expecting value")


@pytest.mark.timing
def test_timeout_cuts_a_stalled_reply_and_the_retry_recovers(rest, server, monkeypatch):
    monkeypatch.setattr(rest, "TIMEOUT", (2, 0.3))
    server.script("/slow", Reply(stall=True), json_reply({"late": False}))
    started = time.monotonic()
    assert rest.request_with_retry("get", server.url("/slow")) == {"late": False}
    assert time.monotonic() - started < 5


@pytest.mark.timing
def test_a_server_that_never_answers_is_a_printed_failure(rest, server, monkeypatch, capsys):
    monkeypatch.setattr(rest, "TIMEOUT", (2, 0.2))
    server.script("/never", Reply(stall=True))
    session = rest.create_session(backoff_factor=0)
    started = time.monotonic()
    assert rest.request_with_retry("get", server.url("/never"), session, params={"access_token": SECRET}) == {}
    assert time.monotonic() - started < 10
    assert len(server.requests) == 5  # the first try and RETRY_TOTAL retries
    out = capsys.readouterr().out
    assert "Read timed out" in out and SECRET not in out


def test_connections_are_reused_across_calls(rest, server):
    server.script("/same", json_reply({"n": 1}))
    for _ in range(5):
        assert rest.request_with_retry("get", server.url("/same")) == {"n": 1}
    assert server.connections == 1


def test_functions_run_in_another_process(server):
    # Pickled by reference, the function is found again in the worker process.
    import trelvo.rest

    server.script("/remote", json_reply({"from": "server"}))
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        assert pool.submit(trelvo.rest.request_with_retry, "get", server.url("/remote")).result(60) == {
            "from": "server"}


def test_many_threads_share_one_session_within_the_pool_bound(rest, server, capsys):
    threads = 8
    server.script("/many", json_reply({"ok": 1}))
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        replies = list(pool.map(lambda _: rest.request_with_retry("get", server.url("/many")), range(200)))
    assert replies == [{"ok": 1}] * 200
    assert server.connections <= threads
    assert capsys.readouterr().out == "create_session\n"


@pytest.mark.parametrize("quoting", [0, 1, 2], ids=["as it is", "quoted once", "quoted twice"])
def test_a_redirect_to_a_login_wall_prints_no_token_in_any_form(rest, server, capsys, quoting):
    # The service sends the request to a login wall whose URL carries the original one
    # (token included, and already encoded once there) as its return address, and the wall
    # answers 403.
    original = server.url("/v22.0/17841400000") + "?" + urllib.parse.urlencode({"access_token": APP_TOKEN})
    back = original
    for _ in range(quoting):
        back = urllib.parse.quote(back, safe="")
    server.script("/v22.0/17841400000", Reply(status=302, headers={"Location": "/wall?return=" + back}))
    server.script("/wall", json_reply({"error": "log in first"}, status=403))
    assert rest.request_with_retry("get", server.url("/v22.0/17841400000"), params={"access_token": APP_TOKEN}) == {}
    assert [path for path, _ in server.requests] == ["/v22.0/17841400000", "/wall"]
    out = capsys.readouterr().out
    (line,) = out.splitlines()[1:]
    assert line.startswith("403 Client Error: Forbidden for url: ") and "/wall?return=" in line
    assert not [form for form in url_forms(APP_TOKEN, quoting + 1) if form in out]
