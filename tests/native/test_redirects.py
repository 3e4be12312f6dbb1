"""Credentials on redirects, through real requests and urllib3 to local servers: the Brave
key (a header) reaches no other host or port and nothing of plain http, in the process-wide
shared session and in a job's paced one, and no redirect to plain http whose URL itself
carries a credential is followed.

The services' hosts are sent to local servers on the way (helpers.route), their replies
naming the URL asked for, so a redirect is read as it would be from the service itself.
Any other host (127.0.0.1 at another port, localhost) is reached as it is.
"""

import contextlib
import json

import pytest
from helpers import route
from local_server import LocalServer, Reply, json_reply

from trelvo.collect import session as job
import trelvo.search as search

KEY = "BSA-redirect-secret-4d7a"
TOKEN = "EAAB-redirect-token-8c1f"
PATH = "/res/v1/web/search"
RESULTS = [{"title": "NASA (@nasa)", "url": "https://www.instagram.com/nasa/"}]
BRAVE = "api.search.brave.com"
ELSEWHERE = "elsewhere.example"


@pytest.fixture
def servers():
    with LocalServer() as endpoint, LocalServer() as other:
        yield endpoint, other


@pytest.fixture(params=["shared", "paced"])
def session(request, rest, monkeypatch, servers):
    """The shared session of trelvo.rest (a search outside a job), or a job's paced session
    (a search inside it), each routed to the servers."""
    endpoint, other = servers
    hosts = {BRAVE: endpoint.base_url, ELSEWHERE: other.base_url}
    if request.param == "shared":
        made = rest.create_session()
        route(made, hosts)
        monkeypatch.setattr(rest, "_session", made)
        yield made, contextlib.nullcontext()
    else:
        made, _ = job.paced_session(60.0, job.Stop())
        route(made, hosts)
        yield made, job.use_session(made)
    made.close()


def redirect_to(location):
    return Reply(status=302, headers={"Location": location})


def brave_reply():
    return json_reply({"type": "search", "web": {"results": RESULTS}})


def keys_received(server):
    return [headers.get("X-Subscription-Token") for headers in server.request_headers]


@pytest.mark.parametrize("location, at_other", [
    ("http://127.0.0.1:{port}" + PATH, True),      # another port, plain http
    ("http://localhost:{port}" + PATH, True),      # another host name, plain http
    (f"https://{ELSEWHERE}{PATH}?offset=1", True),  # another host, https
    (f"http://{BRAVE}{PATH}?offset=1", False),     # the same host, plain http
], ids=["another port", "another host", "another host over https", "plain http"])
def test_the_key_follows_no_redirect_off_the_endpoint_s_origin(session, servers, capsys, location, at_other):
    endpoint, other = servers
    port = other.base_url.rsplit(":", 1)[1]
    endpoint.script(PATH, redirect_to(location.format(port=port)), brave_reply())
    other.script(PATH, brave_reply())
    _, inside = session
    with inside:
        assert search.brave_search("nasa", KEY) == [json.dumps(result) for result in RESULTS]
    redirected = other.request_headers if at_other else endpoint.request_headers[1:]
    assert len(redirected) == 1 and KEY not in json.dumps(redirected)
    assert keys_received(endpoint)[0] == KEY  # the endpoint itself has it
    assert KEY not in capsys.readouterr().out


def test_the_key_follows_a_redirect_within_the_endpoint_s_origin(session, servers):
    endpoint, _ = servers
    endpoint.script(PATH, redirect_to(PATH + "?offset=1"), brave_reply())
    made, inside = session
    seen = []
    made.hooks["response"].append(lambda response, *args, **kwargs: seen.append(response.status_code))
    with inside:
        assert search.brave_search("nasa", KEY) == [json.dumps(result) for result in RESULTS]
    assert keys_received(endpoint) == [KEY, KEY]
    assert endpoint.requests[1] == (PATH, {"offset": ["1"]})
    assert seen == [302, 200]  # the session's own response hooks (a job's) see every reply still


def test_a_redirect_to_plain_http_that_would_carry_a_credential_is_not_followed(session, servers, capsys):
    endpoint, other = servers
    endpoint.script(PATH, redirect_to(f"http://localhost:{other.base_url.rsplit(':', 1)[1]}{PATH}?key={KEY}"))
    other.script(PATH, brave_reply())
    _, inside = session
    with inside:
        assert search.brave_search("nasa", KEY) == []
    assert other.requests == []
    line = capsys.readouterr().out
    assert line.startswith("redirect refused: ") and line.count("\n") == 1 and KEY not in line


@pytest.mark.parametrize("location", ["http://127.0.0.1:{port}/v22.0/1?access_token={token}",
                                      "http://localhost:{port}/v22.0/1?fields=id&access%5Ftoken={token}"])
def test_a_paced_session_follows_no_redirect_to_plain_http_that_carries_a_token(rest, servers, capsys, location):
    endpoint, other = servers
    made, _ = job.paced_session(60.0, job.Stop())
    route(made, {"graph.facebook.com": endpoint.base_url})
    port = other.base_url.rsplit(":", 1)[1]
    endpoint.script("/v22.0/1", redirect_to(location.format(port=port, token=TOKEN)))
    other.script("/v22.0/1", json_reply({"id": "1"}))
    with made:
        assert rest.request_with_retry("get", "https://graph.facebook.com/v22.0/1", made,
                                       params={"fields": "id", "access_token": TOKEN}) == {}
    assert other.requests == [] and endpoint.requests[0][1]["access_token"] == [TOKEN]
    line = capsys.readouterr().out
    assert line.startswith("redirect refused: ") and TOKEN not in line
