"""The stand-in's rate limits and control requests, driven with plain requests.

Budgets per token and window, Graph's usage headers and throttling errors, Custom Search's
429 and daily 403, Brave's rate-limit headers of either plan, tokens that expire after some
calls, what stats says about each token, and who may steer the stand-in."""

import json
import socket
import struct
import subprocess
import sys
import time

import pytest
import requests
from helpers import run_bounded, standin_fixture, url_forms, wait_until
from standin_faults import EXTENSION

from trelvo.standin import SERVICE
from trelvo.standin.state import CONTROL_HEADER

TOKENS = ["EAAB-limits-first-1a2b", "EAAB-limits-second-3c4d"]
KEY = "AIza-limits-key-5e6f"
CX = "limits-engine-07"
BRAVE_KEY = "BSA-limits-key-8a9b"
USER_ID = "17841400000000001"
START_LIMITS = {"search": {"calls": 2, "window": 60.0}}  # given at start; reset puts them back
RATE_LIMITING = "https://developers.facebook.com/docs/graph-api/overview/rate-limiting."


standin = standin_fixture(TOKENS, KEY, CX, limits=START_LIMITS, brave_key=BRAVE_KEY)



@pytest.fixture
def http():
    with requests.Session() as session:
        session.trust_env = False  # loopback, never a proxy
        yield session


def discovery(http, service, token, user_id=USER_ID):
    return http.get(f"{service.base_url}/v22.0/{user_id}", timeout=30, params={
        "fields": "business_discovery.username(nasa){username}", "access_token": token})


def search(http, service):
    return http.get(f"{service.base_url}/customsearch/v1", params={"key": KEY, "cx": CX, "q": "instagram tea"},
                    timeout=30)


def usage(reply):
    app = json.loads(reply.headers["X-App-Usage"])
    (business,) = json.loads(reply.headers["X-Business-Use-Case-Usage"])[USER_ID]
    return app, business


@pytest.mark.parametrize("code, message", [
    (80002, "(#80002) There have been too many calls to this Instagram account. Wait a bit and try again. "
            f"For more info, please refer to {RATE_LIMITING}"),
    (4, "(#4) Application request limit reached"),
    (17, "(#17) User request limit reached"),
    (32, "(#32) Page request limit reached"),
    (613, "(#613) Calls to this api have exceeded the rate limit."),
])
def test_graph_past_its_budget_answers_the_throttling_error_with_usage_headers(service, http, code, message):
    graph = {"calls": 4, "window": 60.0} | ({} if code == 80002 else {"code": code})  # 80002 unless chosen
    service.limits({"graph": graph})
    shares = []
    for _ in range(4):
        reply = discovery(http, service, TOKENS[0])
        assert reply.status_code == 200
        app, business = usage(reply)
        assert app == {key: business[key] for key in ("call_count", "total_cputime", "total_time")}
        assert business["type"] == "instagram" and business["estimated_time_to_regain_access"] == 0
        shares.append(app["call_count"])
    assert shares == [25, 50, 75, 100]
    assert discovery(http, service, TOKENS[1]).status_code == 200  # each token has its own budget

    for calls in (5, 6):  # calls while throttled are answered the same way, and count
        reply = discovery(http, service, TOKENS[0])
        assert reply.status_code == 400
        error = reply.json()["error"]
        assert list(error) == ["message", "type", "is_transient", "code", "fbtrace_id"]
        assert error["message"] == message and error["type"] == "OAuthException"
        assert error["is_transient"] is True and error["code"] == code and error["fbtrace_id"]
        app, business = usage(reply)
        assert app["call_count"] == 25 * calls
        assert 0 < business["estimated_time_to_regain_access"] <= 1.0  # minutes, of a 60 s window

    tokens = service.stats()["tokens"]
    first = tokens[service.hidden(TOKENS[0])]
    assert (first["service"], first["calls"], first["throttled"], first["expired"]) == ("graph", 6, 2, 0)
    assert len(first["times"]) == 6 and first["times"] == sorted(first["times"])
    assert first["throttled_times"] == first["times"][4:]
    second = tokens[service.hidden(TOKENS[1])]
    assert (second["calls"], second["throttled"]) == (1, 0)


def test_the_window_reopens(service, http):
    service.limits({"graph": {"calls": 2, "window": 0.5}})
    for _ in range(30):  # until two calls land in one window, however slow the machine
        reply = discovery(http, service, TOKENS[0])
        if reply.status_code == 400:
            break
    assert reply.json()["error"]["code"] == 80002
    wait = usage(reply)[1]["estimated_time_to_regain_access"] * 60
    assert 0 < wait <= 0.5
    time.sleep(wait + 0.05)
    reply = discovery(http, service, TOKENS[0])
    assert reply.status_code == 200
    assert usage(reply)[0]["call_count"] == 50  # the first call of a new window
    assert service.stats()["tokens"][service.hidden(TOKENS[0])]["throttled"] == 1


@pytest.mark.parametrize("daily, status, reason", [
    (False, 429, "rateLimitExceeded"),
    (True, 403, "dailyLimitExceeded"),
])
def test_search_past_its_budget(service, http, daily, status, reason):
    service.limits({"search": {"calls": 2, "window": 30.0, "daily": daily}})
    assert [search(http, service).status_code for _ in range(2)] == [200, 200]
    reply = search(http, service)
    assert reply.status_code == status
    error = reply.json()["error"]
    assert error["code"] == status and error["errors"][0]["reason"] == reason
    assert error["message"].startswith("Quota exceeded for quota metric 'Queries' and limit 'Queries per ")
    if daily:
        assert "Retry-After" not in reply.headers and "'Queries per day'" in error["message"]
    else:
        assert 1 <= int(reply.headers["Retry-After"]) <= 30  # whole seconds, rounded up
    assert "X-App-Usage" not in reply.headers
    assert service.stats()["tokens"][service.hidden(KEY)] | {"times": None, "throttled_times": None} == {
        "service": "search", "calls": 3, "throttled": 1, "expired": 0, "times": None, "throttled_times": None}


def brave(http, service):
    return http.get(f"{service.base_url}/res/v1/web/search", params={"q": "instagram tea"},
                    headers={"X-Subscription-Token": BRAVE_KEY}, timeout=30)


@pytest.mark.parametrize("search, limit, policy, remaining", [
    # The current plan, paid per request: no quota for the month, 0 of it left.
    ({"calls": 2, "window": 30.0}, "2, 0", "2;w=30, 0;w=2592000", ["1, 0", "0, 0", "0, 0"]),
    ({"calls": 2, "window": 30.0, "monthly": 15000}, "2, 15000", "2;w=30, 15000;w=2592000",
     ["1, 14999", "0, 14998", "0, 14997"]),
    ({"calls": 5, "window": 30.0, "monthly": 2}, "5, 2", "5;w=30, 2;w=2592000", ["4, 1", "3, 0", "2, 0"]),
], ids=["no monthly quota", "a monthly quota", "a monthly quota spent"])
def test_brave_names_the_windows_of_its_plan(service, http, search, limit, policy, remaining):
    service.limits({"search": search})
    replies = [brave(http, service) for _ in range(3)]
    assert [reply.status_code for reply in replies] == [200, 200, 429]
    assert replies[2].json()["error"]["code"] == "RATE_LIMITED"
    for reply in replies:
        assert (reply.headers["X-RateLimit-Limit"], reply.headers["X-RateLimit-Policy"]) == (limit, policy)
        second, month = (int(figure) for figure in reply.headers["X-RateLimit-Reset"].split(", "))
        assert 1 <= second <= 30 and 1 <= month <= 31 * 86400
    assert [reply.headers["X-RateLimit-Remaining"] for reply in replies] == remaining
    assert service.stats()["tokens"]["brave:" + service.hidden(BRAVE_KEY)]["throttled"] == 1


def test_a_token_expires_after_its_calls(service, http):
    service.limits({"expire": {TOKENS[0]: 2}})
    assert [discovery(http, service, TOKENS[0]).status_code for _ in range(2)] == [200, 200]
    for _ in range(2):
        reply = discovery(http, service, TOKENS[0])
        assert reply.status_code == 400
        error = reply.json()["error"]
        assert list(error) == ["message", "type", "code", "error_subcode", "fbtrace_id"]
        assert (error["type"], error["code"], error["error_subcode"]) == ("OAuthException", 190, 463)
        assert error["message"].startswith("Error validating access token: Session has expired on ")
        assert ". The current time is " in error["message"]
        assert "X-App-Usage" not in reply.headers
    assert discovery(http, service, TOKENS[1]).status_code == 200
    first = service.stats()["tokens"][service.hidden(TOKENS[0])]
    assert (first["calls"], first["expired"], first["throttled"]) == (4, 2, 0)


def test_reset_puts_back_the_limits_given_at_start(service, http):
    assert service.stats()["limits"] == START_LIMITS
    assert "X-App-Usage" not in discovery(http, service, TOKENS[0]).headers  # no Graph limit: no usage headers
    assert [search(http, service).status_code for _ in range(3)] == [200, 200, 429]
    service.limits({})
    assert search(http, service).status_code == 200
    for refused in ({"graph": {"calls": 10, "window": 1.0, "code": 999}},
                    {"search": {"calls": 10, "window": 1.0, "monthly": -1}},
                    {"graph": {"calls": 10, "window": 1.0, "monthly": 100}}):  # a quota of Brave's only
        with pytest.raises(Exception, match="400"):
            service.limits(refused)
    service.reset()
    assert service.stats()["limits"] == START_LIMITS and service.stats()["tokens"] == {}
    assert [search(http, service).status_code for _ in range(3)] == [200, 200, 429]


def test_the_stand_in_takes_no_credential_on_its_command_line():
    # Every user of the machine can read a command line: the config comes through the pipe alone.
    done = run_bounded([sys.executable, "-P", str(SERVICE), "--tokens", "T", "--key", "K", "--cx", "C"],
                       timeout=60, input="")
    assert done.returncode == 2 and "unrecognized arguments: --tokens T --key K --cx C" in done.stderr, done.stderr
    assert done.stdout == ""


def test_a_client_gone_before_its_reply_leaves_nothing_on_standard_error():
    service = subprocess.Popen([sys.executable, "-P", str(SERVICE)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        service.stdin.write(json.dumps({"tokens": ["T"], "key": "K", "cx": "C", "extension": EXTENSION,
                                        "control": "the-run-s-own"}) + "\n")
        service.stdin.flush()
        base_url = service.stdout.readline().split()[-1]
        control = {CONTROL_HEADER: "the-run-s-own"}
        requests.post(f"{base_url}/__standin__/faults", json=[{"fault": "delay", "delay": 0.5}], headers=control,
                      timeout=30)
        port = int(base_url.rsplit(":", 1)[1])
        for _ in range(3):  # each reset while its reply is delayed, as a killed job's connections are
            with socket.create_connection(("127.0.0.1", port)) as client:
                client.sendall(b"GET /v22.0/1?access_token=T HTTP/1.1\r\nHost: x\r\n\r\n")
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        def six_logged():
            log = requests.get(f"{base_url}/__standin__/stats", headers=control, timeout=30).json()["log"]
            return log if len(log) >= 6 else None

        log = wait_until(six_logged, "six requests logged", timeout=60, pause=0.1)
        assert [outcome for _, _, outcome in log] == ["delay", "delay", "delay", 400, 400, 400]  # replies sent
        time.sleep(0.5)  # onto the reset connections
    finally:
        service.terminate()
        _, stderr = service.communicate(timeout=30)
    assert stderr == ""


@pytest.mark.parametrize("limits, call, status", [
    ({"graph": {"calls": 0, "window": 60.0, "code": 4}},
     lambda http, service: discovery(http, service, TOKENS[0]), 400),
    ({"search": {"calls": 0, "window": 60.0}}, search, 429),
], ids=["graph", "search"])
def test_a_budget_of_no_calls_throttles_every_call_and_names_no_time(service, http, limits, call, status):
    service.limits(limits)
    for _ in range(3):
        reply = call(http, service)
        assert reply.status_code == status and "Retry-After" not in reply.headers
        if status == 400:
            assert reply.json()["error"]["code"] == 4
            app, business = usage(reply)
            assert app["call_count"] == 100 and business["estimated_time_to_regain_access"] == 0
    (figures,) = service.stats()["tokens"].values()
    assert (figures["calls"], figures["throttled"]) == (3, 3)


@pytest.mark.parametrize("method, name, body", [
    ("GET", "stats", None), ("POST", "limits", {}), ("POST", "reset", {}), ("POST", "expire_cursors", {}),
    ("GET", "anything", None)])
@pytest.mark.parametrize("presented", [None, "", "not-the-secret"], ids=["none", "empty", "wrong"])
def test_a_control_request_without_the_run_s_secret_is_refused(service, http, method, name, body, presented):
    assert search(http, service).status_code == 200
    headers = {} if presented is None else {CONTROL_HEADER: presented}
    reply = http.request(method, f"{service.base_url}/__standin__/{name}", json=body, headers=headers, timeout=30)
    assert reply.status_code == 403
    assert not [text for text in [*TOKENS, KEY, CX] if text in reply.text]
    stats = service.stats()  # nothing was changed: the limits given at start, the search counted
    assert stats["limits"] == START_LIMITS and stats["tokens"][service.hidden(KEY)]["calls"] == 1
    assert service.expire_cursors() == 1  # the paging cursors were still the first generation's


def test_what_control_requests_show_names_each_credential_by_its_label_only(service, http):
    limits = {"graph": {"calls": 1, "window": 60.0}, "expire": {TOKENS[1]: 5}}
    shown_limits = service.limits(limits)
    for token in TOKENS:
        assert discovery(http, service, token).status_code == 200
    assert search(http, service).status_code == 200
    stats = service.stats()
    labels = [service.hidden(credential) for credential in [*TOKENS, KEY]]
    assert sorted(stats["tokens"]) == sorted(labels) and all(label.startswith("token#") for label in labels)
    assert shown_limits["expire"] == stats["limits"]["expire"] == {labels[1]: 5}
    shown = json.dumps(stats) + json.dumps(shown_limits)
    assert not [secret for secret in [*TOKENS, KEY] for form in url_forms(secret) if form in shown]
