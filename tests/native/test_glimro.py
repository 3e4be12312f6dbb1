"""trelvo.glimro with a stand-in request_with_retry: what each query sends and how it shapes replies."""

import inspect
import json
import sys
import urllib.parse

import pytest

import trelvo.glimro as glimro
import trelvo.rest

GRAPH = "https://graph.facebook.com/v22.0/"
SEARCH = "https://www.googleapis.com/customsearch/v1"
ACCOUNT_FIELDS = ("){biography,followers_count,follows_count,has_profile_pic,id,is_published,"
                  "legacy_instagram_user_id,media_count,name,profile_picture_url,username,website,media.limit(")
MEDIA_FIELDS = ("){caption,comments_count,id,legacy_instagram_media_id,like_count,media_product_type,media_type,"
                "media_url,permalink,thumbnail_url,timestamp,view_count}}")
HASHTAG_FIELDS = "caption,comments_count,id,like_count,media_product_type,media_type,permalink,timestamp"


class Transport:
    """Stands in for request_with_retry: records each call and answers with `reply`."""

    def __init__(self):
        self.calls = []
        self.reply = {}

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.reply

    @property
    def url(self):
        return self.calls[-1][0][1]

    @property
    def params(self):
        return self.calls[-1][1]["params"]


@pytest.fixture
def transport(monkeypatch):
    stub = Transport()
    monkeypatch.setattr(glimro, "request_with_retry", stub)
    return stub


def test_namespace_and_defaults():
    assert [name for name in vars(glimro) if not name.startswith("__")] == [
        "json", "request_with_retry", "profile_search", "business_discovery", "hashtag_search", "hashtag"]
    assert glimro.json is json and glimro.request_with_retry is trelvo.rest.request_with_retry
    assert sys.modules["trelvo.rest"] is trelvo.rest
    assert glimro.profile_search.__defaults__ == (4,) and glimro.business_discovery.__defaults__ == (4,)
    assert glimro.hashtag_search.__defaults__ is None and glimro.hashtag.__defaults__ is None
    signatures = {f.__name__: str(inspect.signature(f)) for f in
                  (glimro.profile_search, glimro.business_discovery, glimro.hashtag_search, glimro.hashtag)}
    assert signatures == {
        "profile_search": "(name, key, cx, limit=4)",
        "business_discovery": "(username, user_id, token, limit=4)",
        "hashtag_search": "(hashtag, user_id, token)",
        "hashtag": "(hashtag_id, edge, user_id, token)",
    }
    assert all(f.__module__ == "trelvo.glimro" and f.__doc__ is None for f in
               (glimro.profile_search, glimro.business_discovery, glimro.hashtag_search, glimro.hashtag))


@pytest.mark.parametrize(
    "call, url, params",
    [
        (lambda: glimro.profile_search("nasa", "KEY", "CX"), SEARCH,
         {"key": "KEY", "cx": "CX", "q": "instagram nasa", "num": 4}),
        (lambda: glimro.business_discovery("nasa", 17841400000, "TOKEN"), GRAPH + "17841400000",
         {"fields": "business_discovery.username(nasa" + ACCOUNT_FIELDS + "4" + MEDIA_FIELDS,
          "access_token": "TOKEN"}),
        (lambda: glimro.hashtag_search("coke", "17841400000", "TOKEN"), GRAPH + "ig_hashtag_search",
         {"user_id": "17841400000", "q": "coke", "access_token": "TOKEN"}),
        (lambda: glimro.hashtag(17843853986012965, "top_media", "17841400000", "TOKEN"),
         GRAPH + "17843853986012965/top_media",
         {"user_id": "17841400000", "fields": HASHTAG_FIELDS, "access_token": "TOKEN"}),
    ],
    ids=["profile_search", "business_discovery", "hashtag_search", "hashtag"],
)
def test_one_call_of_the_right_shape(transport, call, url, params):
    assert call() == []
    (args, kwargs), = transport.calls
    assert args == ("get", url) and list(kwargs) == ["params"]
    assert list(transport.params.items()) == list(params.items())  # keys in this order


def test_values_go_into_the_query_as_the_objects_passed(transport):
    key, cx, limit, token, user_id, tag = object(), object(), "10", object(), object(), object()
    glimro.profile_search("x", key, cx, limit)
    assert transport.params["key"] is key and transport.params["cx"] is cx and transport.params["num"] is limit
    glimro.hashtag_search(tag, user_id, token)
    assert [transport.params[k] for k in ("user_id", "q", "access_token")] == [user_id, tag, token]
    assert all(a is b for a, b in zip(transport.params.values(), (user_id, tag, token)))
    glimro.hashtag(1, "recent_media", user_id, token)
    assert transport.params["user_id"] is user_id and transport.params["access_token"] is token
    glimro.business_discovery("nasa", 1, token)
    assert transport.params["access_token"] is token


@pytest.mark.parametrize("name, query", [("nasa", "instagram nasa"), (-42, "instagram -42"), ("", "instagram ")])
def test_search_term_is_the_text_of_name(transport, name, query):
    glimro.profile_search(name, "k", "c")
    assert transport.params["q"] == query


def test_field_expression_takes_the_text_of_limit_and_user_id(transport):
    glimro.business_discovery("nasa", "178", "t", "12")
    by_str = (transport.url, transport.params["fields"])
    glimro.business_discovery("nasa", 178, "t", 12)
    assert (transport.url, transport.params["fields"]) == by_str
    assert "media.limit(12){" in by_str[1]
    assert len(by_str[1]) == 344 + len("nasa") + len("12")


def test_hashtag_id_as_int_or_str_gives_the_same_url(transport):
    transport.reply = {"data": [{"id": "m1"}]}
    as_int = glimro.hashtag(1784, "recent_media", 1, "t")
    url = transport.url
    glimro.hashtag("1784", "recent_media", 1, "t")
    assert transport.url == url
    assert as_int[0][0] == 1784 and type(as_int[0][0]) is int


def test_replies_are_shaped_into_new_lists(transport):
    media = [{"id": "1", "caption": "first"}, {"id": "2", "media_type": "IMAGE"}]
    transport.reply = {"items": media, "data": media, "business_discovery": {"id": "9", "media": {"data": media}}}

    assert glimro.profile_search("x", "k", "c") == [json.dumps(m) for m in media]
    (text,) = glimro.business_discovery("nasa", 1, "t")
    assert json.loads(text) == transport.reply["business_discovery"]
    assert glimro.hashtag_search("tag", 1, "t") == [["1", "tag"], ["2", "tag"]]
    rows = glimro.hashtag("77", "top_media", 1, "t")
    assert rows == [["77", "top_media", json.dumps(media[0])], ["77", "top_media", json.dumps(media[1])]]
    assert rows[0] is not rows[1]


def test_hashtag_search_keeps_the_hashtag_object_and_missing_ids(transport):
    tag = "Coke"
    transport.reply = {"data": [{"name": "coke"}]}
    (pair,) = glimro.hashtag_search(tag, 1, "t")
    assert pair == [None, tag] and pair[1] is tag and type(pair) is list


@pytest.mark.parametrize("reply", [{}, {"other": 1}, {"items": [], "data": [], "business_discovery": {}}])
def test_empty_replies_give_new_empty_lists(transport, reply):
    transport.reply = reply
    calls = [lambda: glimro.profile_search("x", "k", "c"), lambda: glimro.business_discovery("nasa", 1, "t"),
             lambda: glimro.hashtag_search("x", 1, "t"), lambda: glimro.hashtag(1, "top_media", 1, "t")]
    results = [call() for call in calls] + [call() for call in calls]
    assert results == [[]] * 8
    assert len({id(r) for r in results}) == 8


@pytest.mark.parametrize(
    "reply, error",
    [
        ([1, 2], AttributeError),  # a JSON array has no get
        (None, AttributeError),
        ({"items": None, "data": None}, TypeError),  # null is not iterable
        ({"items": 5, "data": 5}, TypeError),
    ],
)
def test_unexpected_reply_shapes_raise(transport, reply, error):
    transport.reply = reply
    for call in (lambda: glimro.profile_search("x", "k", "c"), lambda: glimro.hashtag_search("x", 1, "t"),
                 lambda: glimro.hashtag(1, "top_media", 1, "t")):
        with pytest.raises(error):
            call()
    if isinstance(reply, list):
        with pytest.raises(AttributeError):
            glimro.business_discovery("nasa", 1, "t")


def test_data_elements_without_get_raise(transport):
    transport.reply = {"data": ["17843853986012965"]}
    with pytest.raises(AttributeError):
        glimro.hashtag_search("x", 1, "t")


def test_json_is_looked_up_for_every_item(transport, monkeypatch):
    dumped = []

    class Counting:
        @staticmethod
        def dumps(item):
            dumped.append(item)
            return f"<{len(dumped)}>"

    monkeypatch.setattr(glimro, "json", Counting)
    transport.reply = {"items": [1, 2], "data": [3]}
    assert glimro.profile_search("x", "k", "c") == ["<1>", "<2>"]
    assert glimro.hashtag(1, "top_media", 1, "t") == [[1, "top_media", "<3>"]]
    monkeypatch.delattr(glimro, "json")
    with pytest.raises(NameError, match="name 'json' is not defined"):
        glimro.profile_search("x", "k", "c")


def test_missing_transport_is_a_name_error(monkeypatch):
    monkeypatch.delattr(glimro, "request_with_retry")
    with pytest.raises(NameError, match="name 'request_with_retry' is not defined"):
        glimro.hashtag_search("x", 1, "t")


def test_exceptions_are_not_caught(transport, monkeypatch):
    failure = RuntimeError("transport broke")
    monkeypatch.setattr(glimro, "request_with_retry", lambda *a, **k: (_ for _ in ()).throw(failure))
    with pytest.raises(RuntimeError) as error:
        glimro.business_discovery("nasa", 1, "t")
    assert error.value is failure


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: glimro.profile_search("x", "k"), "profile_search() takes at least 3 positional arguments (2 given)"),
        (lambda: glimro.profile_search("x", "k", "c", 4, 5),
         "profile_search() takes at most 4 positional arguments (5 given)"),
        (lambda: glimro.business_discovery("x", token="t"),
         "business_discovery() takes at least 3 positional arguments (1 given)"),
        (lambda: glimro.business_discovery("x", 1, "t", limit=2, size=3),
         "business_discovery() got an unexpected keyword argument 'size'"),
        (lambda: glimro.hashtag_search("x", 1), "hashtag_search() takes exactly 3 positional arguments (2 given)"),
        (lambda: glimro.hashtag_search("x", 1, "t", 4),
         "hashtag_search() takes exactly 3 positional arguments (4 given)"),
        (lambda: glimro.hashtag_search("x", 1, hashtag="y"),
         "hashtag_search() got multiple values for keyword argument 'hashtag'"),
        (lambda: glimro.hashtag(1, "e", token="t"), "hashtag() takes exactly 4 positional arguments (2 given)"),
        (lambda: glimro.hashtag(edge="e", user_id=1, token="t"),
         "hashtag() takes exactly 4 positional arguments (0 given)"),
    ],
)
def test_argument_errors_come_before_any_request(transport, call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message
    assert transport.calls == []


@pytest.mark.parametrize(
    "hashtag_id, edge, path",
    [
        ("../../me", "accounts", "..%2F..%2Fme/accounts"),
        (17843, "../../me/accounts?x=", "17843/..%2F..%2Fme%2Faccounts%3Fx%3D"),
        ("1#frag", "top media", "1%23frag/top%20media"),
        ("ünï", "a~b-c.d_e", "%C3%BCn%C3%AF/a~b-c.d_e"),
    ],
)
def test_path_segments_are_percent_encoded(transport, hashtag_id, edge, path):
    glimro.hashtag(hashtag_id, edge, 1, "t")
    assert transport.url == GRAPH + path
    assert urllib.parse.quote(str(hashtag_id), safe="") + "/" + urllib.parse.quote(edge, safe="") == path


def test_user_id_is_encoded_too(transport):
    glimro.business_discovery("nasa", "me/accounts", "t")
    assert transport.url == GRAPH + "me%2Faccounts"


@pytest.mark.parametrize("value, rule", [("x" * 10**7, "username must be"), ("é" * 10**7, "username must be"),
                                         ("1" * 10**7 + "x", "limit must be")])
def test_a_long_value_is_shown_by_a_short_prefix(transport, value, rule):
    arguments = [value, 1, "t"] if rule.startswith("username") else ["nasa", 1, "t", value]
    with pytest.raises(ValueError, match=rule) as error:
        glimro.business_discovery(*arguments)
    message = str(error.value)
    assert len(message) < 200 and message.endswith(f"... ({len(value)} characters)")
    assert repr(value[:40]) in message


@pytest.mark.skipif(sys.maxsize > 2**32, reason="only where sizes are 32 bits can an encoded segment outgrow them")
def test_a_segment_whose_encoding_outgrows_32_bit_sizes_is_an_overflow_error(transport):
    edge = "/" * 750_000_000  # 2,250,000,000 characters once encoded: more than 2**31 - 1
    with pytest.raises(OverflowError, match=r"^hashtag\(\): edge is too long for a URL$"):
        glimro.hashtag(1, edge, 1, "t")
    assert transport.calls == []


@pytest.mark.parametrize("username", ["nasa", "a", "user.name_01", "A" * 30, 12345])
def test_instagram_usernames_pass(transport, username):
    glimro.business_discovery(username, 1, "t")
    assert transport.params["fields"].startswith(f"business_discovery.username({username}){{")


SEGMENTS = ["", ".", ".."]  # name another path
USERNAMES = ["a)b", "x}{", "nasa,id", "", "a" * 31, "na sa", "ñandú", b"nasa"]
LIMITS = [None, "4)", "-1", "", "1.5", 2.0, "٣"]


@pytest.mark.parametrize(
    "function, arguments, message",
    [*[("hashtag", (segment, "top_media", 1, "t"), r"hashtag\(\): hashtag_id cannot be") for segment in SEGMENTS],
     *[("hashtag", (1, segment, 1, "t"), r"hashtag\(\): edge cannot be") for segment in SEGMENTS],
     *[("business_discovery", ("nasa", segment, "t"), r"business_discovery\(\): user_id cannot be")
       for segment in SEGMENTS],
     *[("business_discovery", (username, 1, "t"), r"business_discovery\(\): username must be")
       for username in USERNAMES],
     *[("business_discovery", ("nasa", 1, "t", limit), r"business_discovery\(\): limit must be") for limit in LIMITS]],
)
def test_values_outside_their_rule_are_refused_before_any_request(transport, function, arguments, message):
    with pytest.raises(ValueError, match=message):
        getattr(glimro, function)(*arguments)
    assert transport.calls == []
