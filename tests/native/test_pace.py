"""trelvo.pace through the real requests and urllib3 to a local server: throttling replies
waited out and sent again, per credential; the waits bounded, logged and woken."""

import email.utils
import hashlib
import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
import requests

import trelvo.pace as pace
import trelvo.rest as rest
from helpers import route
from local_server import Reply, json_reply

TOKEN = "EAAB-pace-token-5d1e"
OTHER = "EAAB-pace-other-77c0"


def graph_error(code, status=400):
    return {"error": {"message": "Application request limit reached", "type": "OAuthException",
                      "is_transient": True, "code": code, "fbtrace_id": "A1b2C3"}}


def business_usage(minutes, percent=100):
    return {"X-Business-Use-Case-Usage": json.dumps({"17841400000000001": [
        {"type": "instagram", "call_count": percent, "total_cputime": 5, "total_time": 5,
         "estimated_time_to_regain_access": minutes}]})}


def throttled(body, status=400, headers=None):
    return Reply(status=status, body=body, headers={"Content-Type": "application/json", **(headers or {})})


@pytest.fixture
def paced():
    with requests.Session() as session:
        yield pace.install(session, first_wait=0.2)


DAY = "until the next midnight Pacific time"  # given back: far past max_wait
BACK = "given back at once"  # not throttling


def until_pacific_midnight():
    return 86400 - (time.time() - 8 * 3600) % 86400


def search_reasons(*reasons, message=None, code=403):
    error = {"code": code, "errors": [{"reason": reason} for reason in reasons]}
    return {"error": error if message is None else {**error, "message": message}}


PER_DAY = "Quota exceeded for quota metric 'Queries' and limit 'Queries per day' of service 'customsearch'"


@pytest.mark.parametrize("status, headers, body, outcome", [
    # Graph's codes; the wait the business use case header gives, else Retry-After, else the backoff.
    (400, business_usage(0.005), graph_error(80002), 0.3),
    (400, {"Retry-After": "0.4"}, graph_error(4), 0.4),
    (400, {"Retry-After": "0.6", **business_usage(0.005)}, graph_error(80002), 0.3),
    (400, {}, graph_error(613), 0.2),
    (400, {}, graph_error(190), BACK),  # an invalid token: no wait helps
    (400, {}, graph_error(100), BACK),
    (400, {"Retry-After": "0.4"}, graph_error(100), BACK),
    (400, {}, {"error": "4"}, BACK),
    (400, {}, b"<html>not json</html>", BACK),
    (200, {}, {"id": "1"}, BACK),
    # Custom Search's reasons: the last rate or daily limit of its errors counts.
    (429, {}, search_reasons("rateLimitExceeded", code=429), 0.2),
    (403, {}, search_reasons("userRateLimitExceeded"), 0.2),
    (403, {}, search_reasons("accessNotConfigured"), BACK),
    (500, {}, search_reasons("rateLimitExceeded", code=500), BACK),
    (403, {}, search_reasons("dailyLimitExceeded"), DAY),
    (403, {"Retry-After": "0.4"}, search_reasons("dailyLimitExceeded"), DAY),
    (403, {}, search_reasons("dailyLimitExceeded", "rateLimitExceeded"), 0.2),
    (403, {}, search_reasons("rateLimitExceeded", "dailyLimitExceeded"), DAY),
    (403, {}, search_reasons("rateLimitExceeded", "\ud800", "dailyLimitExceeded"), 0.2),
    (400, {}, {"error": {**graph_error(4)["error"], "errors": [{"reason": "dailyLimitExceeded"}]}}, DAY),
    # A 429's daily quota, named by its message or by a reason; a message only in a 429.
    (429, {}, search_reasons("rateLimitExceeded", message=PER_DAY, code=429), DAY),
    (429, {}, search_reasons("dailyLimitExceeded", message="Quota exceeded", code=429), DAY),
    (429, {"Retry-After": "0.4"}, search_reasons(message=PER_DAY, code=429), DAY),
    (403, {}, search_reasons("rateLimitExceeded", message=PER_DAY), 0.2),
    # Any 429, its headers read as requests reads them, in any case.
    (429, {"Retry-After": "0.4"}, b"slow down", 0.4),
    (429, {"retry-after": "0.4"}, b"slow down", 0.4),
    (429, {"x-ratelimit-remaining": "0, 9", "x-ratelimit-reset": "0.4, 100"}, b"slow down", 0.4),
], ids=["graph 80002", "graph 4 with Retry-After", "regain access before Retry-After", "graph 613", "graph 190",
        "graph 100", "graph 100 with Retry-After", "an error that is not an object", "400 not json", "200",
        "search 429", "search 403 rate", "search 403 not configured", "a rate reason in a 500", "daily limit",
        "daily limit with Retry-After", "daily then rate", "rate then daily", "a reason that does not read",
        "graph 4 with a daily reason", "429 per day in its message", "429 with a daily reason",
        "429 per day with Retry-After", "per day in a 403 message", "429 with Retry-After",
        "retry-after in lower case", "rate-limit headers in lower case"])
def test_the_reasons_a_reply_gives(server, status, headers, body, outcome):
    reply = Reply(status=status, body=body, headers={"Content-Type": "application/json", **headers})
    server.script("/x", reply, json_reply({"id": "1"}))
    session = pace.install(requests.Session(), max_wait=2, first_wait=0.2)
    response = session.get(server.url("/x"), params={"access_token": TOKEN})
    (figures,) = pace.figures(session).values()
    if outcome == BACK:
        assert response.status_code == status and len(server.requests) == 1
        assert (figures["throttled"], figures["waited"], figures["waiting"]) == (0, 0, 0)
    elif outcome == DAY:
        assert response.status_code == status and len(server.requests) == 1
        assert figures["throttled"] == 1 and figures["waited"] == 0
        assert figures["waiting"] == pytest.approx(until_pacific_midnight(), abs=5)
    else:
        assert response.json() == {"id": "1"} and len(server.requests) == 2
        assert figures["calls"] == 2 and figures["throttled"] == 1
        assert figures["waited"] == pytest.approx(outcome, abs=0.15)


BRAVE_KEY = "BSA-pace-key-31c7"


def brave_throttle(remaining, reset, limit="1, 15000", retry_after=None, policy=None):
    """The Brave Search API's 429: for each window (a second's, a month's) its limit, the
    calls left and the seconds until it starts again (a limit of 0: no quota)."""
    headers = {"X-RateLimit-Remaining": remaining, "X-RateLimit-Reset": reset}
    if limit is not None:
        headers["X-RateLimit-Limit"] = limit
    if policy is not None:
        headers["X-RateLimit-Policy"] = policy
    if retry_after is not None:
        headers["Retry-After"] = retry_after
    return throttled({"type": "ErrorResponse", "error": {"code": "RATE_LIMITED", "status": 429}}, status=429,
                     headers=headers)


@pytest.mark.parametrize("reply, waited", [
    (brave_throttle("0, 14000", "0.5, 1419704"), 0.5),
    (brave_throttle("1, 14000", "0.5, 1419704"), 0.5),
    (brave_throttle("0, 0, 9", "0.3, 0.6, 1419704", limit="1, 2, 15000"), 0.6),
    (brave_throttle("0, 14000", "0.3, 1419704", retry_after="0.6"), 0.6),
    (brave_throttle("0, 14000", "0.6, 1419704", retry_after="0.3"), 0.6),
    (brave_throttle("0, many", "soon, 1419704"), 0.2),
    (brave_throttle("0, 14000", "0.5.1, 1419704"), 0.2),
    # A plan paid per request: no quota for the month, whose 0 calls left are no limit reached.
    (brave_throttle("0, 0", "0.5, 1419704", limit="50, 0"), 0.5),
    (brave_throttle("0, 0", "0.5, 1419704", limit=None, policy="50;w=1, 0;w=2592000"), 0.5),
    (brave_throttle("0, 0", "0.5, 1419704", limit="50, 15000", policy="50;w=1, 0;w=2592000"), 0.5),
    (brave_throttle("3, 0", "0.5, 1419704", limit="50, 0"), 0.5),
    (brave_throttle("0, 0", "0.5, 1419704", limit="0, 0"), 0.2),
], ids=["the second's window spent", "none spent: the shortest reset", "two spent: the longer",
        "Retry-After longer", "the reset longer", "figures that do not read: the backoff", "two points",
        "no monthly quota", "no monthly quota in the policy", "either says no quota",
        "none spent of a quota", "no quota at all: the backoff"])
def test_a_brave_throttle_waits_for_the_reset_of_its_spent_window(server, paced, reply, waited):
    server.script("/x", reply, json_reply({"web": {"results": []}}))
    response = paced.get(server.url("/x"), headers={"X-Subscription-Token": BRAVE_KEY})
    assert response.json() == {"web": {"results": []}}
    assert len(server.requests) == 2
    figures = pace.figures(paced)
    assert list(figures) == [pace.hidden(BRAVE_KEY)]  # the header's key is the credential
    assert figures[pace.hidden(BRAVE_KEY)]["waited"] == pytest.approx(waited, abs=0.15)


@pytest.mark.parametrize("reply", [
    brave_throttle("1, 0", "1, 1419704"),
    brave_throttle("0, 0", "1, 1419704", policy="1;w=1, 15000;w=2592000"),
    brave_throttle("0, 0", "1, 1419704", limit=None, policy="1;w=1, 15000;w=2592000"),
    brave_throttle("0, 0", "1, 1419704", policy="1;w=1, soon;w=2592000"),  # a policy that does not read
], ids=["the month spent", "both spent", "quotas in the policy only", "an unread policy"])
def test_a_brave_month_used_up_gives_up_at_once_past_max_wait(server, reply):
    server.script("/x", reply, json_reply({}))
    session = pace.install(requests.Session(), max_wait=60)
    assert session.get(server.url("/x"), headers={"X-Subscription-Token": BRAVE_KEY}).status_code == 429
    assert len(server.requests) == 1
    (figures,) = pace.figures(session).values()
    assert figures["waited"] == 0 and 86000 < figures["waiting"] <= 86400  # a day at most


def test_a_wait_past_max_wait_gives_the_throttling_reply_as_it_is(server, capsys):
    server.script("/x", throttled(graph_error(80002), headers=business_usage(30)), json_reply({"id": "1"}))
    session = pace.install(rest.create_session(), max_wait=60)
    assert rest.request_with_retry("get", server.url("/x"), session, params={"access_token": TOKEN}) == {}
    assert len(server.requests) == 1
    line = capsys.readouterr().out
    assert line.startswith("400 Client Error") and TOKEN not in line
    (figures,) = pace.figures(session).values()
    assert figures["throttled"] == 1 and figures["waited"] == 0 and figures["waiting"] > 1700


def test_requests_with_the_throttled_token_wait_and_other_tokens_go_on(server, paced):
    server.script("/slow", throttled(graph_error(17), headers={"Retry-After": "2"}), json_reply({"id": "1"}))
    server.script("/fast", json_reply({"id": "2"}))
    first = threading.Thread(target=paced.get, args=(server.url("/slow"),), kwargs={"params": {"access_token": TOKEN}})
    first.start()
    wait_for(lambda: any(f["throttled"] for f in pace.figures(paced).values()))  # the first has its throttle
    assert paced.get(server.url("/fast"), params={"access_token": OTHER}).json() == {"id": "2"}
    assert paced.get(server.url("/fast"), params={"access_token": TOKEN}).json() == {"id": "2"}
    first.join()
    by_token = {figures["calls"]: figures for figures in pace.figures(paced).values()}
    same, other = by_token[3], by_token[1]  # TOKEN: throttled, sent again, then the second request
    assert other["waited"] == 0
    assert same["waited"] >= 2.5  # both requests of the token waited for the throttle (up to 2 s each)
    assert [path for path, _ in server.requests].index("/fast") == 1  # the other token went first


def test_waits_are_logged_by_hidden_form_never_printed(server, paced, caplog, capsys):
    server.script("/x", throttled(graph_error(80002), headers=business_usage(0.005)), json_reply({}))
    with caplog.at_level(logging.INFO, logger="trelvo.pace"):
        paced.get(server.url("/x"), params={"access_token": TOKEN})
    (record,) = caplog.records
    assert record.name == "trelvo.pace" and record.levelno == logging.INFO
    hidden = pace.hidden(TOKEN)
    assert record.getMessage() == f"{hidden} throttled (code 80002): waiting 0.3 s"
    assert list(pace.figures(paced)) == [hidden] and hidden.startswith("token#") and len(hidden) == 14
    assert TOKEN not in repr(paced.send) + repr(vars(paced)) + str(capsys.readouterr())


class SlowHandler(logging.Handler):
    """A handler of the wait's log line that takes a while, as Python code may."""

    def emit(self, record):
        time.sleep(0.3)


def test_the_seconds_waited_are_the_whole_time_the_request_was_held(server, paced, caplog):
    server.script("/x", throttled(graph_error(4), headers={"Retry-After": "0.5"}), json_reply({}))
    handler = SlowHandler()
    logger = logging.getLogger("trelvo.pace")
    logger.addHandler(handler)
    try:
        with caplog.at_level(logging.INFO, logger="trelvo.pace"):
            began = time.monotonic()
            paced.get(server.url("/x"), params={"access_token": TOKEN})
            took = time.monotonic() - began
    finally:
        logger.removeHandler(handler)
    # From the throttling reply to the request sent again: the log line and the naps between
    # them, not only the time spent inside time.sleep.
    (figures,) = pace.figures(paced).values()
    assert 0.5 <= figures["waited"] <= took


def ok(percent=10):
    return Reply(body={"id": "1"}, headers={"Content-Type": "application/json", **business_usage(0, percent)})


class Wall:
    """A service that throttles the token from its first request for `closed` seconds,
    answering each request then (after `delay` seconds) with Graph's code 4 and a
    Retry-After of `advice` seconds; later requests get their data."""

    def __init__(self, closed, advice, delay=0.0):
        self.closed, self.advice, self.delay = closed, advice, delay
        self.opens = None
        self.throttled = 0
        self.lock = threading.Lock()

    def __call__(self):
        with self.lock:
            now = time.monotonic()
            if self.opens is None:
                self.opens = now + self.closed
            if now >= self.opens:
                return ok()
            self.throttled += 1
        return Reply(status=400, body=graph_error(4), delay=self.delay,
                     headers={"Content-Type": "application/json", "Retry-After": str(self.advice)})


def in_threads(count, target):
    """Runs `target` on `count` threads at once; returns their results."""
    results = [None] * count

    def run(i):
        results[i] = target()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    return results


def wait_for(condition):
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline, "never came"
        time.sleep(0.01)


def test_after_a_throttle_one_request_probes_and_the_others_follow_its_good_reply(server, paced):
    # Throttled for 0.6 s, and the service advises 0.4: the first look after the wait is too early.
    wall = Wall(closed=0.6, advice=0.4)
    server.answer_with("/x", wall)
    get = lambda: paced.get(server.url("/x"), params={"access_token": TOKEN}).status_code  # noqa: E731
    first = threading.Thread(target=get)
    first.start()
    wait_for(lambda: any(f["throttled"] for f in pace.figures(paced).values()))
    assert in_threads(6, get) == [200] * 6
    first.join()
    # The first reply, and at most the probe sent when the advice ran out; not every waiting request.
    assert wall.throttled <= 2
    (figures,) = pace.figures(paced).values()
    assert figures["throttled"] == wall.throttled and figures["calls"] == 7 + wall.throttled


def test_a_request_waiting_its_turn_sees_the_throttle_that_came_meanwhile(server, paced):
    server.script("/warm", ok(percent=95))  # near the budget: one request at a time
    # The first request is answered after 0.3 s: throttled, wait 0.5 s, and so it is.
    wall = Wall(closed=0.8, advice=0.5, delay=0.3)
    server.answer_with("/x", wall)
    assert paced.get(server.url("/warm"), params={"access_token": TOKEN}).status_code == 200
    get = lambda: paced.get(server.url("/x"), params={"access_token": TOKEN}).status_code  # noqa: E731
    first = threading.Thread(target=get)
    first.start()
    wait_for(lambda: len(server.requests) == 2)
    assert get() == 200  # sent after the throttle it waited behind, not into it
    first.join()
    assert wall.throttled == 1


class SlowHeaders:
    """Headers that take a while to read, as Python code may: the GIL goes to other threads."""

    def __init__(self, headers):
        self.headers = headers

    def get(self, name, default=None):
        time.sleep(0.1)
        return self.headers.get(name, default)


def test_a_request_waiting_its_turn_stays_while_the_reply_before_it_is_read():
    def reply(status, body, headers):
        return types.SimpleNamespace(status_code=status, headers=headers, json=lambda: body, close=tuple)

    throttled_before_sending = []

    def send(request, **kwargs):
        sent = len(throttled_before_sending)
        throttled_before_sending.append(sum(f["throttled"] for f in pace.figures(session).values()))
        if sent == 0:  # near the budget: from now on one request at a time
            return reply(200, {"id": "1"}, ok(percent=95).headers)
        if sent == 1:
            time.sleep(0.5)  # the next request comes meanwhile, and waits its turn
            return reply(400, graph_error(4), SlowHeaders({"Retry-After": "0.5"}))
        return reply(200, {"id": "1"}, {})

    session = pace.install(types.SimpleNamespace(send=send), first_wait=0.2)
    request = types.SimpleNamespace(url="https://graph.facebook.com/v22.0/1?access_token=" + TOKEN)
    session.send(request)
    first = threading.Thread(target=session.send, args=(request,))
    first.start()
    wait_for(lambda: len(throttled_before_sending) == 2)
    assert session.send(request).status_code == 200
    first.join()
    # Each request after the throttling reply was sent once the pacer knew of it.
    assert throttled_before_sending == [0, 0, 1, 1]


@pytest.mark.parametrize("slow_down_at, percent, alone", [
    (90, 95, True),
    (100, 95, False),  # never
    (90, 50, False),
])
def test_above_slow_down_at_a_token_s_requests_go_one_at_a_time(server, slow_down_at, percent, alone):
    reply = ok(percent)
    reply.delay = 0.2
    server.script("/x", reply)
    session = pace.install(requests.Session(), slow_down_at=slow_down_at)
    session.get(server.url("/x"), params={"access_token": TOKEN})
    assert in_threads(8, lambda: session.get(server.url("/x"), params={"access_token": TOKEN}).status_code) == [200] * 8
    assert (server.most_in_flight == 1) == alone
    (figures,) = pace.figures(session).values()
    assert figures["calls"] == 9 and figures["throttled"] == 0 and (figures["waited"] > 0) == alone


def test_wake_ends_every_wait_of_the_session(server, paced):
    server.script("/x", throttled(graph_error(32), headers={"Retry-After": "600"}))
    result = []
    worker = threading.Thread(target=lambda: result.append(
        paced.get(server.url("/x"), params={"access_token": TOKEN}).status_code))
    worker.start()
    while not pace.figures(paced) or not next(iter(pace.figures(paced).values()))["throttled"]:
        threading.Event().wait(0.01)
    pace.wake(paced)
    worker.join(timeout=30)
    assert not worker.is_alive() and result == [400]


def test_install_checks_its_settings_and_installs_once():
    session = requests.Session()
    with pytest.raises(ValueError, match=r"install\(\): max_wait must be a finite number of seconds"):
        pace.install(session, max_wait=float("nan"))
    with pytest.raises(ValueError, match=r"install\(\): first_wait must be more than 0 seconds"):
        pace.install(session, first_wait=0)
    with pytest.raises(ValueError, match=r"slow_down_at must be a percentage above 0, up to 100, not 0"):
        pace.install(session, slow_down_at=0)
    with pytest.raises(ValueError, match=r"figures\(\): the session has no pacing"):
        pace.figures(session)
    assert pace.install(session) is session
    send = session.send
    assert pace.install(session, max_wait=5) is session and session.send is send


def test_requests_without_a_credential_pass_straight_through(server, paced):
    server.script("/x", throttled(graph_error(4)))
    assert paced.get(server.url("/x")).status_code == 400
    assert pace.figures(paced) == {} and len(server.requests) == 1


def test_a_service_that_says_wait_0_is_not_asked_again_at_once(server):
    server.script("/x", throttled({"error": {"code": 429}}, status=429, headers={"Retry-After": "0"}))
    session = pace.install(requests.Session(), max_wait=1, first_wait=0.2)
    assert session.get(server.url("/x"), params={"key": "AIza-pace-key"}).status_code == 429
    (figures,) = pace.figures(session).values()
    assert figures["calls"] == 3 and figures["waited"] == pytest.approx(0.6, abs=0.15)  # 0.2, 0.4; 0.8 too many


def test_a_token_throttled_past_max_wait_is_not_asked_again_and_again(server, caplog):
    server.script("/long", throttled(graph_error(4), headers={"Retry-After": "100"}))
    server.script("/x", throttled(graph_error(4)))
    session = pace.install(requests.Session(), max_wait=10, first_wait=1)
    with caplog.at_level(logging.INFO, logger="trelvo.pace"):
        assert session.get(server.url("/long"), params={"access_token": TOKEN}).status_code == 400
        assert session.get(server.url("/x"), params={"access_token": TOKEN}).status_code == 400
    assert len(server.requests) == 2 and caplog.records == []  # no wait that is not made is logged
    assert [f["waited"] for f in pace.figures(session).values()] == [0]


def test_429_is_left_to_the_pacer_by_the_session_s_own_retries(server):
    server.script("/x", throttled({"error": {"code": 429}}, status=429, headers={"Retry-After": "0.3"}),
                  json_reply({"id": "1"}))
    session = pace.install(rest.create_session(), max_wait=5, first_wait=0.1)
    retries = session.get_adapter("https://").max_retries
    assert 429 not in retries.status_forcelist and not retries.respect_retry_after_header
    assert 503 in retries.status_forcelist and retries.total == rest.RETRY_TOTAL
    assert 429 in rest.FORCE_LIST and 429 in rest.create_session().get_adapter("https://").max_retries.status_forcelist
    assert session.get(server.url("/x"), params={"access_token": TOKEN}).json() == {"id": "1"}
    (figures,) = pace.figures(session).values()
    assert figures["throttled"] == 1 and figures["waited"] == pytest.approx(0.3, abs=0.15)


@pytest.mark.parametrize("status, headers", [
    (200, {"X-App-Usage": '{"call_count": 1' + "0" * 400 + "}"}),  # too large for a double
    (429, {"Retry-After": "1" + "0" * 400}),
    ("429", {}),  # not a status this pacer knows
    (None, {}),
])
def test_odd_replies_go_back_as_they_are(status, headers):
    reply = types.SimpleNamespace(status_code=status, headers=headers, json=dict, close=tuple)
    session = pace.install(types.SimpleNamespace(send=lambda request, **kwargs: reply), max_wait=0.5, first_wait=0.1)
    request = types.SimpleNamespace(url="https://graph.facebook.com/v22.0/1?access_token=EAAB-odd")
    assert session.send(request) is reply


def test_a_token_throttled_for_ever_gives_up_at_once_past_max_wait_until_a_good_reply(server):
    server.script("/x", throttled(graph_error(4)))  # no time given, ever
    session = pace.install(requests.Session(), max_wait=1, first_wait=0.1)
    get = lambda: session.get(server.url("/x"), params={"access_token": TOKEN}).status_code  # noqa: E731
    assert in_threads(4, lambda: [get() for _ in range(5)]) == [[400] * 5] * 4
    # Each request sent once, and the probes of one backoff (0.1, 0.2, 0.4; 0.8 passes
    # max_wait) sent again; not every request its own backoff up to max_wait.
    assert len(server.requests) <= 20 + 3
    server.script("/x", json_reply({"id": "1"}), throttled(graph_error(4), headers={"Retry-After": "0.2"}),
                  json_reply({"id": "2"}))
    assert get() == 200  # a good reply: the token is waited for again
    assert session.get(server.url("/x"), params={"access_token": TOKEN}).json() == {"id": "2"}


@pytest.mark.parametrize("outsized", [
    throttled(graph_error(80002), headers=business_usage(10 ** 9)),
    throttled(graph_error(4), headers={"Retry-After": "100000"}),
    throttled({"error": {"code": 403, "errors": [{"reason": "dailyLimitExceeded"}]}}, status=403),
    throttled({"error": {"code": 429, "message": "Quota exceeded for quota metric 'Queries' and limit 'Queries Per "
                                                 "Day' of service 'customsearch.googleapis.com'",
                         "errors": [{"reason": "rateLimitExceeded"}], "status": "RESOURCE_EXHAUSTED"}}, status=429),
], ids=["10^9 minutes", "Retry-After past max_wait", "daily limit", "a 429 for queries per day"])
def test_an_outsized_wait_is_capped_and_ends_with_a_good_reply(server, outsized):
    server.script("/x", outsized, throttled(graph_error(4), headers={"Retry-After": "0.3"}))
    session = pace.install(requests.Session(), max_wait=60, first_wait=0.1)
    get = lambda: session.get(server.url("/x"), params={"access_token": TOKEN})  # noqa: E731
    assert get().status_code == outsized.status  # past max_wait: as it is
    (figures,) = pace.figures(session).values()
    assert 0 < figures["waiting"] <= 86400  # a day at most
    assert get().status_code == 400  # sent at once, and a newer figure replaces the old
    (figures,) = pace.figures(session).values()
    assert figures["waiting"] <= 0.3
    server.script("/x", json_reply({"id": "1"}), throttled(graph_error(4), headers={"Retry-After": "0.3"}),
                  json_reply({"id": "2"}))
    assert get().status_code == 200
    assert [f["waiting"] for f in pace.figures(session).values()] == [0]
    assert get().json() == {"id": "2"}  # an ordinary throttle is waited out again
    (figures,) = pace.figures(session).values()
    assert figures["waited"] >= 0.3


@pytest.mark.parametrize("seconds, waited_at_least, waited_below", [
    (3, 1.0, 5.0),  # whole seconds: 2 s to 3 s from now (the bound above leaves room for a slow machine)
    (-60, 0.05, 1.0),  # in the past: 0, so the backoff's first wait (0.1 s)
])
def test_retry_after_as_an_http_date(server, seconds, waited_at_least, waited_below):
    date = email.utils.formatdate(time.time() + seconds, usegmt=True)  # "Sun, 20 Dec 2026 11:40:03 GMT"
    server.script("/x", throttled(graph_error(4), headers={"Retry-After": date}), json_reply({"id": "1"}))
    session = pace.install(requests.Session(), first_wait=0.1)
    assert session.get(server.url("/x"), params={"access_token": TOKEN}).json() == {"id": "1"}
    (figures,) = pace.figures(session).values()
    assert waited_at_least <= figures["waited"] < waited_below


def test_installing_again_over_a_send_taken_away_paces_it_again(server):
    server.script("/x", throttled(graph_error(4), headers={"Retry-After": "0.1"}), json_reply({"id": "1"}))
    session = pace.install(requests.Session(), first_wait=0.1)
    assert session.get(server.url("/x"), params={"access_token": TOKEN}).status_code == 200
    del session.send
    assert pace.install(session, first_wait=0.1) is session
    send = session.send
    assert pace.install(session) is session and session.send is send  # paced once, not twice
    server.script("/x", throttled(graph_error(4), headers={"Retry-After": "0.1"}), json_reply({"id": "2"}))
    assert session.get(server.url("/x"), params={"access_token": TOKEN}).json() == {"id": "2"}
    (figures,) = pace.figures(session).values()
    assert (figures["calls"], figures["throttled"]) == (4, 2)  # the same figures, going on


def test_a_redirect_inside_a_paced_request_is_part_of_it(server):
    server.script("/warm", ok(percent=95))  # one at a time: the redirect must not wait for its own request
    server.script("/r", Reply(status=302, headers={"Location": f"/x?access_token={TOKEN}"}))
    server.script("/x", json_reply({"id": "1"}))
    session = pace.install(requests.Session(), max_wait=30)
    route(session, {"graph.example": server.base_url})  # https, where a redirect may carry the token
    session.get("https://graph.example/warm", params={"access_token": TOKEN})
    assert session.get("https://graph.example/r", params={"access_token": TOKEN}).json() == {"id": "1"}
    assert [f["waited"] for f in pace.figures(session).values()] == [0]


def test_hidden_forms_are_keyed_per_process():
    hidden = pace.hidden("a")
    assert re.fullmatch(r"token#[0-9a-f]{8}", hidden) and pace.hidden("a") == hidden != pace.hidden("b")
    assert hidden != "token#" + hashlib.sha256(b"a").hexdigest()[:8]
    code = "import trelvo.pace as pace; print(pace.hidden('a'))"
    others = {subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True).stdout.strip()
              for _ in range(2)}
    assert len(others) == 2 and hidden not in others and all(re.fullmatch(r"token#[0-9a-f]{8}", h) for h in others)


def search_error(status, reason):
    return throttled({"error": {"code": status, "errors": [{"reason": reason}]}}, status=status)


@pytest.mark.parametrize("reply, throttling", [
    *[pytest.param(throttled(graph_error(code)), True, id=f"graph {code}")
      for code in (4, 17, 32, 613, 80001, 80002, 80009)],
    pytest.param(throttled(graph_error(4), status=403), True, id="graph 4 in a 403"),
    *[pytest.param(throttled(graph_error(code)), False, id=f"graph {code}") for code in (190, 100, 80000, 80010)],
    pytest.param(throttled(graph_error(4), status=500), False, id="graph 4 in a 500"),
    pytest.param(Reply(status=429, body=b"slow down"), True, id="429"),
    pytest.param(brave_throttle("0, 14000", "1, 1419704"), True, id="brave 429"),
    pytest.param(Reply(status=402, headers={"X-RateLimit-Remaining": "0, 0"}), False, id="402 with spent windows"),
    *[pytest.param(search_error(403, reason), True, id=reason)
      for reason in ("rateLimitExceeded", "userRateLimitExceeded", "dailyLimitExceeded")],
    pytest.param(search_error(403, "accessNotConfigured"), False, id="accessNotConfigured"),
    pytest.param(Reply(status=400, body=b"<html>not json</html>"), False, id="not json"),
    pytest.param(throttled([4]), False, id="a list"),
    pytest.param(throttled({"error": "4"}), False, id="an error that is not an object"),
    pytest.param(json_reply({"id": "1"}), False, id="200"),
])
def test_is_throttling(server, reply, throttling):
    server.script("/x", reply)
    assert pace.is_throttling(requests.get(server.url("/x"))) is throttling


@pytest.mark.parametrize("response", [
    types.SimpleNamespace(status_code="429"),
    types.SimpleNamespace(status_code=None),
    types.SimpleNamespace(status_code=2 ** 80),
    types.SimpleNamespace(status_code=400, json=lambda: 1 / 0),
    types.SimpleNamespace(status_code=400, json=lambda: {"error": {"errors": [{"reason": "\ud800"}]}}),
    object(),
    None,
])
def test_is_throttling_never_raises_for_an_odd_reply(response):
    assert pace.is_throttling(response) is False


@pytest.mark.skipif(os.environ.get("TRELVO_SANITIZE") == "1",
                    reason="AddressSanitizer cannot follow greenlet's stack switching (see test_greenlets)")
def test_greenlets_on_one_thread_follow_one_schedule(server):
    pytest.importorskip("gevent", reason="gevent has no wheel for this platform (armv7l) and is not installed")
    # 20 requests of one token on 10 greenlets of one thread, near the budget (one at a time),
    # and throttled once: each waits through gevent's sleep while another is on its way.
    server.script("/x", ok(percent=95), throttled(graph_error(4), headers={"Retry-After": "0.2"}), ok(percent=95))
    code = textwrap.dedent(f"""
        from gevent import monkey
        monkey.patch_all()
        import gevent.pool, requests, trelvo.pace as pace
        session = pace.install(requests.Session(), max_wait=30)
        get = lambda i: session.get({server.url("/x")!r}, params={{"access_token": {TOKEN!r}}}).status_code
        get(-1)
        statuses = gevent.pool.Pool(10).map(get, range(20))
        (figures,) = pace.figures(session).values()
        print(statuses.count(200), figures["throttled"], figures["calls"])
    """)
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120, check=False)
    assert (done.returncode, done.stderr, done.stdout.split()) == (0, "", ["20", "1", "22"])
    assert server.most_in_flight == 1


@pytest.mark.parametrize("text, credentials, shown", [
    ("failed: EAAB-one+two", ["EAAB-one+two"], "failed: ***"),
    ("https://x.test/?return=%3Faccess_token%3DEAAB-one%252Btwo", ["EAAB-one+two"], "https://x.test/?return=%3Faccess_token%3D***"),
    ("GET /v22.0/1?fields=id&access_token=EAAB-unknown", [], "GET /v22.0/1?fields=id&access_token=***"),  # by name
    ("caf\u00e9tok refused", [b"\xa9tok"], "caf*** refused"),  # never half a character
    ("nothing to mask", ["EAAB-one"], "nothing to mask"),
])
def test_masked_masks_as_trelvo_masks_what_it_prints(text, credentials, shown):
    assert pace.masked(text, credentials) == shown


@pytest.mark.parametrize("text, credentials, message", [
    (b"bytes", [], "text must be str, not bytes"),
    ("text", "EAAB-one", "credentials must be an iterable of str or bytes, not str"),
    ("text", [1], "a credential must be str or bytes, not int"),
])
def test_masked_refuses_what_it_cannot_read(text, credentials, message):
    with pytest.raises(TypeError, match=message):
        pace.masked(text, credentials)
