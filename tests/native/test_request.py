"""request_with_retry through stand-in sessions: what it passes on, returns, prints and lets through."""

import pytest
import requests

from helpers import url_forms


class Response:
    def __init__(self, body=None, error=None):
        self.body, self.error = body, error

    def raise_for_status(self):
        if self.error is not None:
            raise self.error

    def json(self):
        if isinstance(self.body, BaseException):
            raise self.body
        return self.body


class StubSession:
    """Records each request and answers with the next scripted response (or raises it)."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.calls = []

    def request(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        reply = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        if isinstance(reply, BaseException):
            raise reply
        return reply


@pytest.fixture
def shared(rest, monkeypatch):
    """A stub installed as the shared session."""
    session = StubSession(Response({"ok": True}))
    monkeypatch.setattr(rest, "_session", session)
    return session


def test_passes_method_url_and_keywords_with_the_default_timeout(rest, shared):
    params = {"q": "x"}
    assert rest.request_with_retry("get", "https://example.test/a", params=params, headers={"h": "1"}) == {"ok": True}
    (args, kwargs), = shared.calls
    assert args == ("get", "https://example.test/a")
    assert kwargs == {"params": params, "headers": {"h": "1"}, "timeout": rest.TIMEOUT}
    assert kwargs["params"] is params and kwargs["timeout"] is rest.TIMEOUT


@pytest.mark.parametrize("timeout", [None, 3, (1, 2)])
def test_a_callers_timeout_goes_on_unchanged(rest, shared, timeout):
    rest.request_with_retry("get", "u", timeout=timeout)
    assert shared.calls[0][1] == {"timeout": timeout}


def test_timeout_is_looked_up_at_each_call(rest, shared, monkeypatch):
    monkeypatch.setattr(rest, "TIMEOUT", 0.25)
    rest.request_with_retry("get", "u")
    assert shared.calls[0][1] == {"timeout": 0.25}


def test_named_parameters_are_not_passed_on(rest, shared):
    own = StubSession(Response([]))
    assert rest.request_with_retry(url="u", method="post", session=own, data=b"x") == []
    assert own.calls == [(("post", "u"), {"data": b"x", "timeout": rest.TIMEOUT})]
    assert shared.calls == []


def test_callers_mapping_is_not_modified(rest, shared):
    options = {"params": {"a": 1}}
    rest.request_with_retry("get", "u", **options)
    assert options == {"params": {"a": 1}}


@pytest.mark.parametrize("session", [None, "", 0, False])
def test_false_session_means_the_shared_one(rest, shared, session):
    rest.request_with_retry("get", "u", session)
    assert len(shared.calls) == 1


def test_own_session_never_touches_the_shared_one(rest, monkeypatch):
    monkeypatch.setattr(rest, "get_session", lambda: pytest.fail("get_session was called"))
    own = StubSession(Response({"own": 1}))
    assert rest.request_with_retry("get", "u", own) == {"own": 1}
    assert rest._session is None


@pytest.mark.parametrize("body", [None, [1, 2], 7, "text", {}])
def test_decoded_json_is_returned_unchecked(rest, shared, body):
    shared.replies = [Response(body)]
    assert rest.request_with_retry("get", "u") == body


@pytest.mark.parametrize(
    "failure",
    [
        Response(error=requests.HTTPError("404 Client Error")),
        Response(body=requests.JSONDecodeError("Expecting value", "doc", 0)),
        requests.ConnectionError("refused"),
    ],
    ids=["status", "not json", "connection"],
)
def test_request_exceptions_print_one_line_and_give_a_new_empty_dict(rest, shared, capsys, failure):
    shared.replies = [failure]
    first = rest.request_with_retry("get", "u")
    first["written"] = True
    second = rest.request_with_retry("get", "u")
    assert second == {} and second is not first
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and out[0] == out[1] and out[0]


@pytest.mark.parametrize(
    "failure",
    [ValueError("bad value"), KeyboardInterrupt(), Response(error=RuntimeError("odd"))],
    ids=["request", "interrupt", "raise_for_status"],
)
def test_other_exceptions_propagate_unchanged(rest, shared, capsys, failure):
    shared.replies = [failure]
    expected = failure.error if isinstance(failure, Response) else failure
    with pytest.raises(BaseException) as error:
        rest.request_with_retry("get", "u")
    assert error.value is expected
    assert capsys.readouterr().out == ""


def test_session_without_request_method_propagates(rest, capsys):
    with pytest.raises(AttributeError):
        rest.request_with_retry("get", "u", object())
    assert capsys.readouterr().out == ""


def test_get_session_failure_propagates(rest, monkeypatch):
    monkeypatch.setattr(rest, "get_session", lambda: (_ for _ in ()).throw(requests.ConnectionError("no")))
    with pytest.raises(requests.ConnectionError):
        rest.request_with_retry("get", "u")


def test_exception_class_is_looked_up_when_matching(rest, shared, monkeypatch, capsys):
    class Absorbed(Exception):
        pass

    monkeypatch.setattr(rest, "requests", type("stub", (), {"RequestException": Absorbed}))
    shared.replies = [Absorbed("taken")]
    assert rest.request_with_retry("get", "u") == {}
    shared.replies = [requests.ConnectionError("not absorbed now")]
    with pytest.raises(requests.ConnectionError):
        rest.request_with_retry("get", "u")
    assert capsys.readouterr().out == "taken\n"


@pytest.mark.parametrize("bound", [(BaseException, "not a class"), ((requests.RequestException,),), "text"])
def test_request_exception_that_is_no_exception_class_is_refused_as_by_except(rest, shared, monkeypatch, bound,
                                                                             capsys):
    original = KeyboardInterrupt()
    shared.replies = [original]
    monkeypatch.setattr(rest, "requests", type("stub", (), {"RequestException": bound}))
    with pytest.raises(TypeError, match="^catching classes that do not inherit from BaseException is not allowed$") \
            as error:
        rest.request_with_retry("get", "u")
    assert error.value.__context__ is original
    assert capsys.readouterr().out == ""


def test_missing_requests_while_handling_keeps_the_original_as_context(rest, shared, monkeypatch):
    original = requests.ConnectionError("refused")
    shared.replies = [original]
    monkeypatch.delattr(rest, "requests")
    with pytest.raises(NameError, match="name 'requests' is not defined") as error:
        rest.request_with_retry("get", "u")
    assert error.value.__context__ is original


@pytest.mark.parametrize(
    "text, printed",
    [
        ("404 Client Error: Not Found for url: https://graph.test/v22.0/1?fields=a&access_token=SECRET",
         "404 Client Error: Not Found for url: https://graph.test/v22.0/1?fields=a&access_token=***"),
        ("Max retries exceeded with url: /customsearch/v1?key=K3Y&cx=engine&q=x (Caused by ResponseError())",
         "Max retries exceeded with url: /customsearch/v1?key=***&cx=engine&q=x (Caused by ResponseError())"),
        ("url: /a?access_token=T1&b=2&access_token=T2#top", "url: /a?access_token=***&b=2&access_token=***#top"),
        ("in '/p;key=abc' and \"/p?key=def\"", "in '/p;key=***' and \"/p?key=***\""),
        ("?access_token=tab\tend\nnext", "?access_token=***\tend\nnext"),
        ("/x?monkey=1&donkey=2&key=3", "/x?monkey=1&donkey=2&key=***"),
        ("/x?key=", "/x?key=***"),
        ("/x?keys=1&access_token", "/x?keys=1&access_token"),
        ("ünïcode ✓ /x?key=ß€𝄞&y=1", "ünïcode ✓ /x?key=***&y=1"),
        ("no credentials here", "no credentials here"),
        # The original URL quoted inside another (a login wall's return address), once or twice.
        ("url: /wall?return=https%3A%2F%2Fg.test%2Fv22.0%2F1%3Ffields%3Did%26access_token%3DSECRET%26x%3D1 end",
         "url: /wall?return=https%3A%2F%2Fg.test%2Fv22.0%2F1%3Ffields%3Did%26access_token%3D***%26x%3D1 end"),
        ("/wall?r=%253Fkey%253DK3Y%2526cx%253De&y=2", "/wall?r=%253Fkey%253D***%2526cx%253De&y=2"),
        ("/wall?r=%3fkey%3dK3Y%26cx", "/wall?r=%3fkey%3d***%26cx"),
        ("/wall?r=x%3Baccess_token%3DT&z", "/wall?r=x%3Baccess_token%3D***&z"),
        # A value sent percent-encoded ends only where its own level of encoding ends.
        ("/a?access_token=ab%26cd%3D&x=1", "/a?access_token=***&x=1"),
        ("/a?access_token%3DT'", "/a?access_token%3D***'"),
        # The Graph API's token exchange and debugging, and OAuth's other credentials.
        ("/oauth/access_token?grant_type=fb_exchange_token&client_id=1&client_secret=S3&fb_exchange_token=T",
         "/oauth/access_token?grant_type=fb_exchange_token&client_id=1&client_secret=***&fb_exchange_token=***"),
        ("/debug_token?input_token=T&access_token=A", "/debug_token?input_token=***&access_token=***"),
        ("/token?refresh_token=R&code=C&appsecret_proof=P&x=1", "/token?refresh_token=***&code=***&appsecret_proof=***&x=1"),
        # A token in a URL fragment, as an OAuth redirect carries it.
        ("redirected to /callback#access_token=T&expires_in=60", "redirected to /callback#access_token=***&expires_in=60"),
        ("/x?codes=1&barcode=2&keyless=3", "/x?codes=1&barcode=2&keyless=3"),
    ],
)
def test_printed_failures_hide_credentials(rest, shared, capsys, text, printed):
    shared.replies = [requests.RequestException(text)]
    rest.request_with_retry("get", "u")
    assert capsys.readouterr().out == printed + "\n"


SECRET = "123456|aB+c d/é~"


@pytest.mark.parametrize(
    "params",
    [{"access_token": SECRET}, {"key": SECRET, "q": "x"}, [("fields", "id"), ("access_token", SECRET)],
     {b"access_token": SECRET.encode()}, {"access_token": ["other-token", SECRET]}],
    ids=["access_token", "key", "pairs", "bytes", "several values"],
)
def test_credential_values_are_hidden_in_every_form(rest, shared, capsys, params):
    forms = sorted(url_forms(SECRET))
    text = "failed: " + " | ".join(f"<{form}>" for form in forms)
    shared.replies = [requests.RequestException(text)]
    assert rest.request_with_retry("get", "u", params=params) == {}
    out = capsys.readouterr().out
    assert out == "failed: " + " | ".join(["<***>"] * len(forms)) + "\n"


def test_values_of_other_parameters_are_kept(rest, shared, capsys):
    shared.replies = [requests.RequestException("wanted nasa at /v22.0/1?fields=nasa")]
    rest.request_with_retry("get", "u", params={"fields": "nasa", "access_token": "EAAB-token"})
    assert capsys.readouterr().out == "wanted nasa at /v22.0/1?fields=nasa\n"


@pytest.mark.parametrize(
    "params",
    [lambda: {"access_token": SECRET}.items(), lambda: {("q", "x"), ("access_token", SECRET)},
     lambda: frozenset({("access_token", SECRET)}), lambda: {"access_token": {SECRET}}],
    ids=["dict items", "set of pairs", "frozenset", "set of values"],
)
def test_credentials_in_params_that_can_be_read_again_are_hidden_by_value(rest, shared, capsys, params):
    shared.replies = [requests.RequestException(f"token {SECRET} refused")]
    assert rest.request_with_retry("get", "u", params=params()) == {}
    assert capsys.readouterr().out == "token *** refused\n"


@pytest.mark.parametrize(
    "params",
    [lambda t: {"access_token": t}.items(), lambda t: ((k, v) for k, v in [("q", "x"), ("access_token", t)]),
     lambda t: zip(["q", "access_token"], ["x", t]), lambda t: map(tuple, [["access_token", t]]),
     lambda t: {("access_token", t)}, lambda t: {"access_token": (v for v in [t])}],
    ids=["dict items", "generator", "zip", "map", "set", "generator of values"],
)
def test_params_as_any_iterable_of_pairs_fail_as_one_printed_line(rest, server, capsys, params):
    """Through the real session: requests reads a one-shot iterator once, and the printed
    line hides what it sent by name."""
    token = "EAAB-iterable-secret"
    assert rest.request_with_retry("get", server.url("/missing"), params=params(token)) == {}
    (path, query), = server.requests
    assert query["access_token"] == [token]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "create_session" and len(out) == 2
    assert out[1].startswith("404 Client Error") and "access_token=***" in out[1] and token not in out[1]


def test_a_failure_reading_the_credentials_leaves_the_rule_by_name(rest, shared, capsys):
    class Params:
        def items(self):
            raise RuntimeError("not now")

    shared.replies = [requests.RequestException("at /x?access_token=SECRET")]
    assert rest.request_with_retry("get", "u", params=Params()) == {}
    assert capsys.readouterr().out == "at /x?access_token=***\n"


BEARER = "EAAB-bearer-secret"


@pytest.mark.parametrize(
    "options",
    [{"headers": {"Authorization": f"Bearer {BEARER}\n"}}, {"headers": {"proxy-authorization": f"Bearer {BEARER}"}},
     {"headers": {b"AUTHORIZATION": f"Bearer {BEARER}".encode()}}, {"auth": ("user", BEARER)}],
    ids=["authorization", "proxy-authorization", "bytes", "auth pair"],
)
def test_authorization_values_are_hidden(rest, shared, capsys, options):
    shared.replies = [requests.RequestException(f"invalid header value: {BEARER!r}, b'{BEARER}' and {BEARER}")]
    assert rest.request_with_retry("get", "u", **options) == {}
    assert BEARER not in capsys.readouterr().out


def test_the_sessions_own_credentials_are_hidden(rest, shared, capsys):
    shared.headers = requests.structures.CaseInsensitiveDict({"authorization": f"Bearer {BEARER}"})
    shared.params = {"key": "session-key"}
    shared.replies = [requests.RequestException(f"refused {BEARER} with session-key")]
    assert rest.request_with_retry("get", "u") == {}
    assert capsys.readouterr().out == "refused *** with ***\n"


def test_an_invalid_authorization_header_is_printed_hidden(rest, server, capsys):
    """requests refuses a header value read with its newline and echoes it in the error."""
    session = requests.Session()
    session.headers["Proxy-Authorization"] = "Basic c2Vzc2lvbi1zZWNyZXQ="
    assert rest.request_with_retry("get", server.url("/x"), session,
                                   headers={"Authorization": f"Bearer {BEARER}\n"}) == {}
    assert rest.request_with_retry("get", server.url("/x"), session, headers={"X": "1\n"}) == {}
    first, second = capsys.readouterr().out.splitlines()
    assert first.startswith("Invalid leading whitespace") and first.endswith("'***\\n'") and BEARER not in first
    assert second.endswith("'1\\n'")


def test_the_basic_credentials_of_an_auth_pair_are_hidden(rest, shared, capsys):
    shared.replies = [requests.RequestException("sent Authorization: Basic dXNlcjpwYXNzd29yZA==")]
    assert rest.request_with_retry("get", "u", auth=("user", "password")) == {}
    assert capsys.readouterr().out == "sent Authorization: Basic ***\n"
