"""trelvo.glimro through the real shared session to a local server.

Only the scheme, host and port of each request's URL change on the way; the rest of the
request is what trelvo.glimro and trelvo.rest make of it.
"""

import json
import urllib.parse

import pytest

import trelvo.glimro as glimro
import trelvo.rest
from local_server import json_reply

TOKEN = "EAAB-glimro-secret"
KEY = "AIza-glimro-secret"


@pytest.fixture
def local(rest, server, monkeypatch):
    def to_local_server(method, url, **kwargs):
        parts = urllib.parse.urlsplit(url)
        return trelvo.rest.request_with_retry(method, server.base_url + parts.path, **kwargs)

    monkeypatch.setattr(glimro, "request_with_retry", to_local_server)
    return server


def test_each_query_end_to_end(local, capsys):
    account = {"id": "17841400000", "username": "nasa", "media": {"data": [{"id": "m1"}]}}
    local.script("/customsearch/v1", json_reply({"items": [{"link": "https://www.instagram.com/nasa/"}]}))
    local.script("/v22.0/17841400000", json_reply({"business_discovery": account}))
    local.script("/v22.0/ig_hashtag_search", json_reply({"data": [{"id": "1784"}]}))
    local.script("/v22.0/1784/top_media", json_reply({"data": [{"id": "m2"}]}))

    assert glimro.profile_search("nasa", KEY, "engine") == [json.dumps({"link": "https://www.instagram.com/nasa/"})]
    assert [json.loads(t) for t in glimro.business_discovery("nasa", 17841400000, TOKEN)] == [account]
    assert glimro.hashtag_search("space", 17841400000, TOKEN) == [["1784", "space"]]
    assert glimro.hashtag("1784", "top_media", 17841400000, TOKEN) == [["1784", "top_media", '{"id": "m2"}']]

    queries = [(path, {k: v[0] for k, v in query.items()}) for path, query in local.requests]
    assert queries[0] == ("/customsearch/v1", {"key": KEY, "cx": "engine", "q": "instagram nasa", "num": "4"})
    assert queries[1][0] == "/v22.0/17841400000" and queries[1][1]["access_token"] == TOKEN
    assert queries[1][1]["fields"].startswith("business_discovery.username(nasa){biography,")
    assert queries[2] == ("/v22.0/ig_hashtag_search", {"user_id": "17841400000", "q": "space", "access_token": TOKEN})
    assert queries[3][0] == "/v22.0/1784/top_media"
    assert capsys.readouterr().out == "create_session\n"


def test_a_failed_query_is_printed_redacted_and_gives_an_empty_list(local, capsys):
    local.script("/v22.0/17841400000", json_reply(
        {"error": {"message": "Invalid OAuth access token.", "type": "OAuthException", "code": 190}}, status=400))
    local.script("/customsearch/v1", json_reply({"error": {"code": 403, "status": "PERMISSION_DENIED"}}, status=403))
    assert glimro.business_discovery("nasa", 17841400000, TOKEN) == []
    assert glimro.profile_search("nasa", KEY, "engine") == []
    out = capsys.readouterr().out
    lines = out.splitlines()[1:]
    assert lines[0].startswith("400 Client Error: Bad Request for url: ") and "access_token=***" in lines[0]
    assert lines[1].startswith("403 Client Error: Forbidden for url: ") and "key=***" in lines[1]
    assert TOKEN not in out and KEY not in out
