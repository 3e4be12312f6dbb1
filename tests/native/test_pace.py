"""trelvo.pace's schedule through real requests to a local server: waits per credential, probes, pacing."""

import logging
import os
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
from helpers import PACE_TOKEN as TOKEN
from helpers import business_usage, graph_error, route
from helpers import throttling_reply as throttled
from local_server import Reply, json_reply

OTHER = "EAAB-pace-other-77c0"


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
