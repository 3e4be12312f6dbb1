"""No reference or memory leak: allocated blocks stay flat over many calls of every path."""

import contextlib
import gc
import os
import sys
import types

import pytest
import requests

import trelvo.glimro as glimro
import trelvo.media as media
import trelvo.pace as pace
import trelvo.rest as rest
import trelvo.search as search

CALLS = 10_000

RESPONSE = types.SimpleNamespace(raise_for_status=tuple, json=dict)
GOOD_SESSION = types.SimpleNamespace(request=lambda *a, **k: RESPONSE)
ITEM = {"id": "1", "caption": "x" * 100}
FULL_REPLY = {"items": [ITEM, ITEM], "data": [ITEM, ITEM], "business_discovery": ITEM,
              "web": {"results": [ITEM, ITEM]}}
MEDIA_REPLY = {"business_discovery": {"media": {"data": [ITEM, ITEM],
                                                "paging": {"cursors": {"after": "QVFIU"}, "next": "https://x"}}}}


def raising(error):
    def request(*args, **kwargs):
        raise error
    return types.SimpleNamespace(request=request)


def blocks_grown(call, calls=CALLS):
    for _ in range(min(calls, 2_000)):
        call()  # fills caches and free lists first
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(calls):
        call()
    gc.collect()
    return sys.getallocatedblocks() - before


def expecting(error, call):
    def run():
        with contextlib.suppress(error):
            call()
    return run


PATHS = {
    "request_with_retry: success": lambda: rest.request_with_retry("get", "u", GOOD_SESSION, params={"a": 1}),
    "request_with_retry: RequestException": lambda: rest.request_with_retry(
        "get", "u", raising(requests.ConnectionError("url: /x?access_token=T"))),
    "request_with_retry: other exception": expecting(ValueError, lambda: rest.request_with_retry(
        "get", "u", raising(ValueError("no")))),
    "request_with_retry: argument error": expecting(TypeError, lambda: rest.request_with_retry("get")),
    "get_session: success": rest.get_session,
    "get_session: argument error": expecting(TypeError, lambda: rest.get_session(1, x=2)),
    "create_session: argument error": expecting(TypeError, lambda: rest.create_session(x=1)),
    "parallel_fetch: argument error": expecting(TypeError, lambda: rest.parallel_fetch(print)),
    "parallel_fetch: empty job": lambda: rest.parallel_fetch(print, []),
    "profile_search: items": lambda: glimro.profile_search("x", "k", "c"),
    "business_discovery: item": lambda: glimro.business_discovery("nasa", 1, "t"),
    "business_discovery: ValueError": expecting(ValueError, lambda: glimro.business_discovery("a)b", 1, "t")),
    "hashtag_search: items": lambda: glimro.hashtag_search("x", 1, "t"),
    "hashtag_search: argument error": expecting(TypeError, lambda: glimro.hashtag_search("x", q=1)),
    "hashtag: items": lambda: glimro.hashtag(1, "top_media", 1, "t"),
    "hashtag: ValueError": expecting(ValueError, lambda: glimro.hashtag(1, "..", 1, "t")),
    "media_page: page": lambda: media.media_page("nasa", 1, "t", "QVFIU"),
    "media_page: not a page": lambda: media.media_page("nasa", 1, "t"),
    "media_page: ValueError": expecting(ValueError, lambda: media.media_page("nasa", 1, "t", "a}b")),
    "media_page: TypeError": expecting(TypeError, lambda: media.media_page("nasa", 1, "t", limit=True)),
    "brave_search: results": lambda: search.brave_search("x", "k"),
    "brave_search: ValueError": expecting(ValueError, lambda: search.brave_search("x", "k", 10 ** 40)),
    "brave_search: TypeError": expecting(TypeError, lambda: search.brave_search("x", None)),
}


@pytest.fixture
def stubs(monkeypatch):
    monkeypatch.setattr(rest, "_session", GOOD_SESSION)
    monkeypatch.setattr(glimro, "request_with_retry", lambda *a, **k: FULL_REPLY)
    monkeypatch.setattr(search, "request_with_retry", lambda *a, **k: FULL_REPLY)
    # A page for a later page's request, a reply without media for a first page's.
    monkeypatch.setattr(media, "request_with_retry",
                        lambda method, url, params: MEDIA_REPLY if ".after(" in params["fields"] else FULL_REPLY)
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        yield


@pytest.mark.parametrize("path", PATHS)
def test_calls_leave_no_blocks_behind(stubs, path):
    assert blocks_grown(PATHS[path]) < 20


@pytest.mark.parametrize(
    "module, name, call, error",
    [
        (rest, "get_session", lambda: rest.request_with_retry("get", "u"), NameError),
        (rest, "Retry", rest.create_session, NameError),
        (glimro, "json", lambda: glimro.hashtag(1, "top_media", 1, "t"), NameError),
        (glimro, "request_with_retry", lambda: glimro.profile_search("x", "k", "c"), NameError),
    ],
    ids=["request_with_retry", "create_session", "hashtag json", "profile_search transport"],
)
def test_name_errors_leave_no_blocks_behind(stubs, monkeypatch, module, name, call, error):
    monkeypatch.delattr(module, name)
    assert blocks_grown(expecting(error, call)) < 20


def test_array_replies_leave_no_blocks_behind(stubs, monkeypatch):
    monkeypatch.setattr(glimro, "request_with_retry", lambda *a, **k: [1, 2])
    assert blocks_grown(expecting(AttributeError, lambda: glimro.hashtag_search("x", 1, "t"))) < 20


def test_create_session_leaves_no_blocks_behind(stubs):
    assert blocks_grown(rest.create_session, calls=1_000) < 20


def test_parallel_fetch_with_a_failing_batch_leaves_no_blocks_behind(stubs):
    def job(batch):
        if batch == 2:
            raise LookupError("failed for /x?access_token=T")
        return [batch]

    assert blocks_grown(lambda: rest.parallel_fetch(job, [1, 2, 3], max_workers=2), calls=500) < 20


def paced(status, body, headers=None, max_wait=3600.0):
    """A paced stand-in session whose send answers `status` with `body`."""
    reply = types.SimpleNamespace(status_code=status, headers=headers or {}, json=lambda: body, close=tuple)
    session = types.SimpleNamespace(send=lambda request, **kwargs: reply)
    return pace.install(session, max_wait=max_wait, first_wait=0.001)


PACED_REQUEST = types.SimpleNamespace(url="https://graph.facebook.com/v22.0/1?fields=id&access_token=EAAB-T")
BRAVE_REQUEST = types.SimpleNamespace(url="https://api.search.brave.com/res/v1/web/search?q=x&count=10",
                                      headers={"X-Subscription-Token": "BSA-T"})
BRAVE_LIMITS = {"X-RateLimit-Limit": "1, 15000", "X-RateLimit-Remaining": "0, 14000", "X-RateLimit-Reset": "1, 1419704"}
USAGE = {"X-App-Usage": '{"call_count": 95}',
         "X-Business-Use-Case-Usage": '{"1": [{"call_count": 99, "estimated_time_to_regain_access": 0}]}'}


@pytest.mark.parametrize("session", [
    paced(200, {}),
    paced(200, {}, USAGE),
    paced(400, {"error": {"code": 80002}}, max_wait=0.0001),  # throttled, past max_wait: the reply as it is
    paced(400, {"error": {"code": 190}}),
    paced(429, {}, BRAVE_LIMITS, max_wait=0.0001),
], ids=["ok", "usage headers", "throttled past max_wait", "other error", "rate-limit headers past max_wait"])
def test_paced_requests_leave_no_blocks_behind(session):
    assert blocks_grown(lambda: session.send(PACED_REQUEST, timeout=1), calls=2_000) < 20
    assert blocks_grown(lambda: session.send(BRAVE_REQUEST, timeout=1), calls=2_000) < 20
    assert blocks_grown(lambda: pace.figures(session), calls=2_000) < 20
