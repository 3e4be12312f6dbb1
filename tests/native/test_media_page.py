"""trelvo.media.media_page: one page of an account's media, through the real shared session
to a local server, and the arguments it refuses before any request.

Only the scheme, host and port of each request's URL change on the way; the rest of the
request is what trelvo.media and trelvo.rest make of it.
"""

import json
import urllib.parse

import pytest

import trelvo.glimro as glimro
import trelvo.media as media
import trelvo.rest
from local_server import Reply, json_reply

TOKEN = "EAAB-media-secret"
USER_ID = 17841400000
PATH = f"/v22.0/{USER_ID}"
ITEMS = [{"id": "m1", "caption": "first", "timestamp": "2026-12-30T10:00:00+0000"}, {"id": "m2", "like_count": 3}]


def page(items, after=None, has_next=True):
    """A business-discovery reply with one page of media, as the Graph API shapes it."""
    paging = {}
    if after is not None:
        paging["cursors"] = {"before": "QVFIUbefore", "after": after}
    if has_next:
        paging["next"] = f"https://graph.facebook.com/v22.0/{USER_ID}?after={after}"
    return {"business_discovery": {"id": str(USER_ID), "media": {"data": items, "paging": paging}}}


def to(server):
    def to_local_server(method, url, **kwargs):
        parts = urllib.parse.urlsplit(url)
        return trelvo.rest.request_with_retry(method, server.base_url + parts.path, **kwargs)
    return to_local_server


@pytest.fixture
def local(rest, server, monkeypatch):
    monkeypatch.setattr(media, "request_with_retry", to(server))
    monkeypatch.setattr(glimro, "request_with_retry", to(server))
    return server


def sent(server):
    return [(path, {k: v[0] for k, v in query.items()}) for path, query in server.requests]


def test_module_namespace_and_signature():
    import inspect

    assert media.PAGE_SIZE == 50 and type(media.PAGE_SIZE) is int
    assert str(inspect.signature(media.media_page)) == "(username, user_id, token, after=None, limit=50)"
    assert media.media_page.__defaults__[1] is media.PAGE_SIZE
    assert media.request_with_retry is trelvo.rest.request_with_retry
    assert media.json is json


def test_first_and_next_pages_ask_the_fields_glimro_asks(local, capsys):
    local.script(PATH, json_reply(page(ITEMS, after="QVFIUz-_=1", has_next=True)))
    assert media.media_page("nasa", USER_ID, TOKEN, limit=25) == ([json.dumps(i) for i in ITEMS], "QVFIUz-_=1")
    assert media.media_page("nasa", USER_ID, TOKEN, "QVFIUz-_=1") == ([json.dumps(i) for i in ITEMS], "QVFIUz-_=1")
    glimro.business_discovery("nasa", USER_ID, TOKEN)

    (first_path, first), (next_path, later), (_, discovery) = sent(local)
    media_fields = discovery["fields"].split("media.limit(4)", 1)[1]  # "{caption,...}}"
    assert first_path == next_path == PATH
    assert first == {"fields": "business_discovery.username(nasa){media.limit(25)" + media_fields,
                     "access_token": TOKEN}
    assert later == {"fields": "business_discovery.username(nasa){media.after(QVFIUz-_=1).limit(50)" + media_fields,
                     "access_token": TOKEN}
    assert capsys.readouterr().out == "create_session\n"


def test_the_user_id_is_one_encoded_path_segment(local):
    local.script("/v22.0/1%2F..%3Fx", json_reply(page([], has_next=False)))
    assert media.media_page("nasa", "1/..?x", TOKEN) == ([], None)
    assert [path for path, _ in local.requests] == ["/v22.0/1%2F..%3Fx"]


@pytest.mark.parametrize("reply", [
    page(ITEMS, after="QVFIUlast", has_next=False),
    page(ITEMS, has_next=True),
    page(ITEMS, after=None, has_next=False),
    page([], after="QVFIUempty", has_next=True),
    {"business_discovery": {"media": {"data": ITEMS}}},
    {"business_discovery": {"media": {"data": ITEMS, "paging": {"next": "", "cursors": {"after": "QVFIU"}}}}},
], ids=["no next", "no after", "no paging at all", "empty page", "no paging key", "empty next"])
def test_the_last_page_has_no_cursor(local, reply):
    local.script(PATH, json_reply(reply))
    items = reply["business_discovery"]["media"]["data"]
    assert media.media_page("nasa", USER_ID, TOKEN, "QVFIUprev") == ([json.dumps(i) for i in items], None)


@pytest.mark.parametrize("reply", [
    {"error": {"message": "Invalid user id", "type": "OAuthException", "code": 110}},
    {"business_discovery": {"id": "1"}},
    {"business_discovery": {"media": {"data": {"id": "m1"}}}},
    {"business_discovery": {"media": ["m1"]}},
    [1, 2],
    page(ITEMS, after="QVFI}more", has_next=True),
    page(ITEMS, after=7, has_next=True),
], ids=["error body", "no media", "data not a list", "media not an object", "array", "cursor of other text",
        "cursor not text"])
def test_a_reply_that_is_no_page_of_media_gives_none(local, reply):
    local.script(PATH, json_reply(reply))
    assert media.media_page("nasa", USER_ID, TOKEN) is None


@pytest.mark.parametrize("reply, line", [
    (Reply(status=500), "Max retries exceeded with url: /v22.0/17841400000?fields="),
    (json_reply({"error": {"message": "Invalid OAuth access token.", "type": "OAuthException", "code": 190}},
                status=400), "400 Client Error: Bad Request for url: http://127.0.0.1:"),
], ids=["500 after retries", "Graph error 400"])
def test_a_failed_request_gives_none_and_a_masked_line(local, monkeypatch, capsys, reply, line):
    monkeypatch.setattr(trelvo.rest, "_session", trelvo.rest.create_session(total=2, backoff_factor=0))
    local.script(PATH, reply)
    assert media.media_page("nasa", USER_ID, TOKEN, "QVFIUz-_=1") is None
    out = capsys.readouterr().out
    assert len(local.requests) == (3 if reply.status == 500 else 1)
    assert len(out.splitlines()) == 1 and line in out and "access_token=***" in out
    assert TOKEN not in out


@pytest.mark.parametrize("args, kwargs, fields", [
    (("a.b_9", 1, TOKEN), {"limit": 1}, "business_discovery.username(a.b_9){media.limit(1){"),
    (("x" * 30, 1, TOKEN, "A" * 512, 100), {}, f"business_discovery.username({'x' * 30}){{media.after({'A' * 512})"
                                                  ".limit(100){"),
    ((12345, 1, TOKEN), {"after": "-_="}, "business_discovery.username(12345){media.after(-_=).limit(50){"),
], ids=["smallest limit", "longest name and cursor, largest limit", "a name formatted as glimro formats it"])
def test_arguments_at_their_bounds_are_asked(monkeypatch, args, kwargs, fields):
    seen = []
    monkeypatch.setattr(media, "request_with_retry", lambda method, url, params: seen.append(params) or {})
    assert media.media_page(*args, **kwargs) is None
    assert seen[0]["fields"].startswith(fields)


LONG = "A" * 513
NAME_RULE = "media_page(): username must be 1 to 30 letters, digits, '.' or '_', not "
CURSOR_RULE = "media_page(): after must be 1 to 512 letters, digits, '_', '=' or '-', not "


@pytest.mark.parametrize("args, error, message", [
    (("a)b", 1, TOKEN), ValueError, NAME_RULE + "'a)b'"),
    (("", 1, TOKEN), ValueError, NAME_RULE + "''"),
    (("x" * 31, 1, TOKEN), ValueError, NAME_RULE + repr("x" * 31)),
    (("nasä", 1, TOKEN), ValueError, NAME_RULE + "'nasä'"),
    (("nasa", "..", TOKEN), ValueError, "media_page(): user_id cannot be '..'"),
    (("nasa", 1, None), TypeError, "media_page(): token must be str, not NoneType"),
    (("nasa", 1, TOKEN, "a}b"), ValueError, CURSOR_RULE + "'a}b'"),
    (("nasa", 1, TOKEN, "a,b"), ValueError, CURSOR_RULE + "'a,b'"),
    (("nasa", 1, TOKEN, "a(b"), ValueError, CURSOR_RULE + "'a(b'"),
    (("nasa", 1, TOKEN, "a b"), ValueError, CURSOR_RULE + "'a b'"),
    (("nasa", 1, TOKEN, ""), ValueError, CURSOR_RULE + "''"),
    (("nasa", 1, TOKEN, "é"), ValueError, CURSOR_RULE + "'é'"),
    (("nasa", 1, TOKEN, LONG), ValueError, CURSOR_RULE + repr("A" * 40) + "... (513 characters)"),
    (("nasa", 1, TOKEN, 5), TypeError, "media_page(): after must be str or None, not int"),
    (("nasa", 1, TOKEN, None, 0), ValueError, "media_page(): limit must be 1 to 100, not 0"),
    (("nasa", 1, TOKEN, None, 101), ValueError, "media_page(): limit must be 1 to 100, not 101"),
    (("nasa", 1, TOKEN, None, -10 ** 30), ValueError,
     "media_page(): limit must be 1 to 100, not a number of 19 digits or more"),
    (("nasa", 1, TOKEN, None, True), TypeError, "media_page(): limit must be an int, not bool"),
    (("nasa", 1, TOKEN, None, "50"), TypeError, "media_page(): limit must be an int, not str"),
    (("nasa", 1, TOKEN, None, 50.0), TypeError, "media_page(): limit must be an int, not float"),
], ids=["name )", "name empty", "name too long", "name not ascii", "user id ..", "token None", "cursor }",
        "cursor ,", "cursor (", "cursor space", "cursor empty", "cursor not ascii", "cursor too long", "cursor int",
        "limit 0", "limit 101", "limit huge", "limit bool", "limit str", "limit float"])
def test_bad_arguments_are_refused_before_any_request(monkeypatch, args, error, message):
    def untouchable(*args, **kwargs):
        raise AssertionError("a request was made")

    monkeypatch.setattr(media, "request_with_retry", untouchable)
    with pytest.raises(error) as raised:
        media.media_page(*args)
    assert str(raised.value) == message


def test_a_jobs_session_carries_the_page_and_the_shared_one_stays_unused(rest, server, monkeypatch, capsys):
    from trelvo.collect.session import use_session
    from trelvo.standin import redirect

    class Unused:
        def request(self, *args, **kwargs):
            raise AssertionError("the shared session was used")

    monkeypatch.setattr(rest, "_session", Unused())
    session = rest.create_session()
    redirect(session, server.base_url)
    server.script(PATH, json_reply(page(ITEMS, after="QVFIUn", has_next=True)))
    with use_session(session):
        assert media.media_page("nasa", USER_ID, TOKEN) == ([json.dumps(i) for i in ITEMS], "QVFIUn")
    assert media.request_with_retry is rest.request_with_retry
    assert [path for path, _ in server.requests] == [PATH]
    assert capsys.readouterr().out == ""
