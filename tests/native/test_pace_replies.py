"""trelvo.pace reading replies from a local server: what throttles, and the wait it asks for, up to max_wait."""

import email.utils
import time
import types

import pytest
import requests

import trelvo.pace as pace
import trelvo.rest as rest
from helpers import PACE_TOKEN as TOKEN
from helpers import business_usage, graph_error
from helpers import throttling_reply as throttled
from local_server import Reply, json_reply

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


def test_a_service_that_says_wait_0_is_not_asked_again_at_once(server):
    server.script("/x", throttled({"error": {"code": 429}}, status=429, headers={"Retry-After": "0"}))
    session = pace.install(requests.Session(), max_wait=1, first_wait=0.2)
    assert session.get(server.url("/x"), params={"key": "AIza-pace-key"}).status_code == 429
    (figures,) = pace.figures(session).values()
    assert figures["calls"] == 3 and figures["waited"] == pytest.approx(0.6, abs=0.15)  # 0.2, 0.4; 0.8 too many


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
