"""trelvo.search through the real shared session to a local server.

The shared session is trelvo.rest's own (create_session), redirected as the offline
stand-in is: only the scheme, host and port of each URL change on the way, so the path,
query and headers the server sees are what trelvo.search and trelvo.rest make.
"""

import inspect
import json
import logging

import pytest

import trelvo.pace as pace
import trelvo.search as search
from local_server import Reply, json_reply
from trelvo.standin import redirect

KEY = "BSA-search-secret-9f3e"
PATH = "/res/v1/web/search"
RESULTS = [{"title": "NASA (@nasa)", "url": "https://www.instagram.com/nasa/"},
           {"title": "NASA Hubble", "url": "https://www.instagram.com/nasahubble/", "age": None}]


def shared_session(rest, server, monkeypatch, session):
    redirect(session, server.base_url)
    monkeypatch.setattr(rest, "_session", session)
    return session


@pytest.fixture
def local(rest, server, monkeypatch):
    shared_session(rest, server, monkeypatch, rest.create_session())
    return server


def brave_reply(results):
    return json_reply({"type": "search", "query": {"original": "instagram nasa"}, "web": {"results": results}})


def test_a_search_sends_its_query_and_key_and_gives_each_result_as_json_text(local, capsys):
    local.script(PATH, brave_reply(RESULTS))
    assert search.brave_search("nasa", KEY) == [json.dumps(result) for result in RESULTS]
    ((path, query),) = local.requests
    assert (path, query) == (PATH, {"q": ["instagram nasa"], "count": ["10"]})
    headers = local.request_headers[0]
    assert headers["X-Subscription-Token"] == KEY and headers["Accept"] == "application/json"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", ["a&count=20&q=other", "x#fragment", "../../v1/images/search?q=x", "/",
                                  "café au lait", "a+b=c;d", "100%25", 42, -7, ""])
def test_no_name_changes_the_path_or_the_other_parameters(local, name):
    local.script(PATH, brave_reply([]))
    assert search.brave_search(name, KEY, 5) == []
    ((path, query),) = local.requests
    assert (path, query) == (PATH, {"q": [f"instagram {name}"], "count": ["5"]})


@pytest.mark.parametrize("body", [{}, {"web": {}}, {"web": {"results": []}}, {"type": "search", "mixed": {}}],
                         ids=["empty", "web without results", "no results", "no web"])
def test_a_search_that_matches_nothing_gives_an_empty_list(local, body):
    local.script(PATH, json_reply(body))
    assert search.brave_search("nobody at all", KEY) == []


@pytest.mark.parametrize("body, error", [
    ([RESULTS], AttributeError),  # the reply is not an object, as for glimro.profile_search
    ({"web": [RESULTS]}, AttributeError),
    ({"web": None}, AttributeError),
    ({"web": {"results": None}}, TypeError),  # as glimro's items of null
    ({"web": {"results": 3}}, TypeError),
])
def test_a_reply_of_another_shape_raises_as_profile_search_does(local, body, error):
    local.script(PATH, json_reply(body))
    with pytest.raises(error):
        search.brave_search("nasa", KEY)


@pytest.mark.parametrize("arguments, error, message", [
    (("nasa", KEY, 0), ValueError, "brave_search(): count must be 1 to 20, not 0"),
    (("nasa", KEY, 21), ValueError, "brave_search(): count must be 1 to 20, not 21"),
    (("nasa", KEY, -3), ValueError, "brave_search(): count must be 1 to 20, not -3"),
    (("nasa", KEY, 10 ** 5000), ValueError, "brave_search(): count must be 1 to 20, not a number of 19 digits or more"),
    (("nasa", KEY, "5"), TypeError, "brave_search(): count must be an int, not str"),
    (("nasa", KEY, 5.0), TypeError, "brave_search(): count must be an int, not float"),
    (("nasa", KEY, True), TypeError, "brave_search(): count must be an int, not bool"),
    (("nasa", None), TypeError, "brave_search(): key must be str, not NoneType"),
    (("nasa", KEY.encode()), TypeError, "brave_search(): key must be str, not bytes"),
    (("nasa",), TypeError, "brave_search() takes at least 2 positional arguments (1 given)"),
    (("nasa", KEY, 5, 6), TypeError, "brave_search() takes at most 3 positional arguments (4 given)"),
])
def test_bad_arguments_are_refused_before_any_request(local, arguments, error, message):
    with pytest.raises(error) as raised:
        search.brave_search(*arguments)
    assert str(raised.value) == message
    assert local.requests == []


class Agreeable(int):
    """An int that says it is in any range, and shows itself as another number."""

    def __le__(self, other):
        return True

    __ge__ = __le__

    def __str__(self):
        return "3"


@pytest.mark.parametrize("count, sent", [(Agreeable(5), "5"), (Agreeable(50), None), (Agreeable(-1), None)])
def test_count_goes_out_as_the_number_it_is(local, count, sent):
    local.script(PATH, brave_reply([]))
    if sent is None:
        with pytest.raises(ValueError, match=rf"^brave_search\(\): count must be 1 to 20, not {int(count)}$"):
            search.brave_search("nasa", KEY, count)
        assert local.requests == []
    else:
        assert search.brave_search("nasa", KEY, count) == []
        assert local.requests[0][1]["count"] == [sent]


def test_the_function_introspects_as_it_is_called():
    assert str(inspect.signature(search.brave_search)) == "(name, key, count=10)"
    assert search.brave_search.__defaults__ == (10,) and search.brave_search.__module__ == "trelvo.search"
    assert "X-Subscription-Token" in search.brave_search.__doc__
    assert search.request_with_retry is __import__("trelvo.rest").rest.request_with_retry


def test_the_request_goes_through_the_module_global_request_with_retry(monkeypatch):
    calls = []
    monkeypatch.setattr(search, "request_with_retry",
                        lambda *args, **kwargs: calls.append((args, kwargs)) or {"web": {"results": RESULTS[:1]}})
    assert search.brave_search("nasa", KEY, count=3) == [json.dumps(RESULTS[0])]
    ((args, kwargs),) = calls
    guard = kwargs.pop("auth")  # puts on the redirect guard, which keeps the key to the endpoint's origin
    assert (args, kwargs) == (("get", "https://api.search.brave.com/res/v1/web/search"),
                              {"params": {"q": "instagram nasa", "count": 3},
                               "headers": {"X-Subscription-Token": KEY, "Accept": "application/json"}})
    assert callable(guard)


@pytest.mark.parametrize("key, replies, shown", [
    # A service that echoes the key into the URL it redirects to: urllib3's log of the
    # second request and the failure line (404, for that URL) would show it.
    (KEY, [(PATH, Reply(status=302, headers={"Location": f"/moved?leak={KEY}"}))], "leak=***"),
    # A key that requests refuses to send names it in its error.
    (KEY + "\n", [], "'***\\n'"),
    # ... with a line break inside it, which its repr shows as "\n".
    (KEY[:10] + "\n" + KEY[10:], [], "value: '***'"),
    (" " + KEY[:10] + "\r\n\t" + KEY[10:], [], "value: ' ***'"),
], ids=["echoed in a redirect", "refused by requests", "broken by a newline", "broken by whitespace"])
def test_the_key_is_masked_in_the_failure_line_and_in_log_records(local, capsys, caplog, key, replies, shown):
    for path, reply in replies:
        local.script(path, reply)
    with caplog.at_level(logging.DEBUG, logger="urllib3"):
        assert search.brave_search("nasa", key) == []
    line = capsys.readouterr().out
    parts = key.split()  # the key's text on either side of any whitespace in it
    assert line.count("\n") == 1 and shown in line and not [part for part in parts if part in line]
    messages = [record.getMessage() for record in caplog.records]
    assert not [part for part in parts for message in messages if part in message]
    if replies:
        assert any("/moved?leak=***" in message for message in messages)


BRAVE_THROTTLE = {"type": "ErrorResponse", "error": {"code": "RATE_LIMITED", "status": 429,
                                                     "detail": "Request rate limit exceeded for plan."}}


def brave_throttle(remaining, reset, limit="1, 15000"):
    return Reply(status=429, body=BRAVE_THROTTLE, headers={
        "Content-Type": "application/json", "X-RateLimit-Limit": limit, "X-RateLimit-Remaining": remaining,
        "X-RateLimit-Reset": reset})


def test_a_throttled_search_waits_for_its_window_and_is_sent_again(rest, server, monkeypatch):
    session = shared_session(rest, server, monkeypatch, pace.install(rest.create_session(), max_wait=60))
    server.script(PATH, brave_throttle("0, 14000", "1, 1419704"), brave_reply(RESULTS))
    assert search.brave_search("nasa", KEY) == [json.dumps(result) for result in RESULTS]
    assert len(server.requests) == 2
    figures = pace.figures(session)
    assert list(figures) == [pace.hidden(KEY)]  # known by its key, which only the header carries
    assert figures[pace.hidden(KEY)]["waited"] == pytest.approx(1, abs=0.3)


def test_a_month_used_up_is_past_max_wait_and_gives_up_at_once(rest, server, monkeypatch, capsys):
    session = shared_session(rest, server, monkeypatch, pace.install(rest.create_session(), max_wait=60))
    server.script(PATH, brave_throttle("1, 0", "1, 1419704"), brave_reply(RESULTS))
    assert search.brave_search("nasa", KEY) == []
    assert len(server.requests) == 1
    line = capsys.readouterr().out
    assert line.startswith("429 Client Error: Too Many Requests for url: ") and KEY not in line
    (figures,) = pace.figures(session).values()
    assert figures["waited"] == 0 and 86000 < figures["waiting"] <= 86400  # held for a day, the longest
