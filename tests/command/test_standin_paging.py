"""Business discovery's media, paged by cursors as the Graph API pages them, driven with
plain requests: pages to the end by `next` and by `after`, accounts of 0, 1 and many items,
cursors that go stale, limits above 100, malformed field expressions, and every page a call
on the token's budget."""

import re
import urllib.parse

import pytest
import requests
from helpers import standin_fixture

TOKENS = ["EAAB-paging-first-7c1d", "EAAB-paging-second-92ae"]
KEY = "AIza-paging-key-4b0f"
CX = "paging-engine-05"
USER_ID = "17841400000000002"
ACCOUNT = "id,media_count,username"
MEDIA = "caption,id,media_type,media_url,timestamp"
CURSOR = re.compile(r"^[A-Za-z0-9_=-]+$")
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0000$")


standin = standin_fixture(TOKENS, KEY, CX)


@pytest.fixture
def http():
    with requests.Session() as session:
        session.trust_env = False  # loopback, never a proxy
        yield session


def media_edge(modifiers=".limit(50)", fields=MEDIA):
    return f"media{modifiers}{{{fields}}}"


def ask(http, service, username, edge, token=TOKENS[0]):
    return http.get(f"{service.base_url}/v22.0/{USER_ID}", timeout=30, params={
        "fields": f"business_discovery.username({username}){{{ACCOUNT},{edge}}}", "access_token": token})


def page_of(reply):
    assert reply.status_code == 200, reply.text
    return reply.json()["business_discovery"]["media"]


def walk(http, service, username, limit):
    """The account's pages, the first asked and each next one by its `next` link."""
    pages = [page_of(ask(http, service, username, media_edge(f".limit({limit})")))]
    while "next" in pages[-1].get("paging", {}):
        pages.append(page_of(http.get(pages[-1]["paging"]["next"], params={"access_token": TOKENS[0]}, timeout=30)))
        assert len(pages) <= 700, "no end"
    return pages


@pytest.mark.parametrize("username, limit, count", [
    ("acct_011", 50, 1),
    ("acct_012", 50, 49),  # fewer than a page
    ("acct_013", 50, 50),  # a page exactly
    ("acct_014", 50, 51),
    ("acct_015", 50, 100),
    ("acct_016", 50, 275),
    ("acct_017", 100, 600),
    ("acct_003", 7, 25),
    ("nasa", 25, 25),
])
def test_pages_by_next_reach_the_end_with_every_item_once_newest_first(service, http, username, limit, count):
    pages = walk(http, service, username, limit)
    assert len(pages) == -(-count // limit)
    items = [item for page in pages for item in page["data"]]
    assert [len(page["data"]) for page in pages[:-1]] == [limit] * (len(pages) - 1)
    assert len(items) == count and len({item["id"] for item in items}) == count
    assert all(list(item) == [f for f in MEDIA.split(",") if f in item] for item in items)
    assert all(TIMESTAMP.match(item["timestamp"]) for item in items)
    times = [item["timestamp"] for item in items]
    assert times == sorted(times, reverse=True) and len(set(times)) == count  # strictly newest first
    first = ask(http, service, username, media_edge(".limit(4)")).json()["business_discovery"]
    assert first["media_count"] == count and first["media"]["data"] == items[:4]

    for page in pages:
        cursors = page["paging"]["cursors"]  # the last page keeps its cursors, as Graph's does
        assert set(cursors) == {"before", "after"} and all(CURSOR.match(c) for c in cursors.values())
    assert "next" not in pages[-1]["paging"]
    for page in pages[:-1]:
        link = urllib.parse.urlsplit(page["paging"]["next"])
        assert f"{link.scheme}://{link.netloc}{link.path}" == f"{service.base_url}/v22.0/{USER_ID}"
        (fields,) = urllib.parse.parse_qs(link.query)["fields"]  # and no access token
        assert list(urllib.parse.parse_qs(link.query)) == ["fields"]
        after = page["paging"]["cursors"]["after"]
        assert fields == f"business_discovery.username({username}){{{ACCOUNT},media.after({after}).limit({limit}){{{MEDIA}}}}}"

    # Asked by hand, in either order of the modifiers; past the last page, nothing.
    after = pages[0]["paging"]["cursors"]["after"]
    for modifiers in (f".after({after}).limit({limit})", f".limit({limit}).after({after})"):
        assert page_of(ask(http, service, username, media_edge(modifiers)))["data"] == items[limit:2 * limit]
    last = pages[-1]["paging"]["cursors"]["after"]
    assert page_of(ask(http, service, username, media_edge(f".after({last}).limit({limit})"))) == {"data": []}


def test_an_account_without_media_has_no_paging(service, http):
    reply = ask(http, service, "acct_010", media_edge()).json()["business_discovery"]
    assert reply["media_count"] == 0 and reply["media"] == {"data": []}


def test_the_media_a_job_asks_keep_their_first_items(service, http):
    # Without a limit, Graph's page of 25; media without fields of their own are their ids.
    default = page_of(ask(http, service, "acct_016", media_edge("")))
    assert len(default["data"]) == 25 and "next" in default["paging"]
    ids = page_of(ask(http, service, "acct_016", "media.limit(3)"))
    assert ids["data"] == [{"id": item["id"]} for item in default["data"][:3]]
    # About half of the reels lack media_url, as Graph leaves it out.
    items = [item for page in walk(http, service, "acct_017", 100) for item in page["data"]]
    reels = [item for item in items if item["media_type"] == "VIDEO"]
    assert 0.3 < sum("media_url" not in item for item in reels) / len(reels) < 0.7
    assert all("media_url" in item for item in items if item["media_type"] != "VIDEO")


def invalid_parameter(reply):
    assert reply.status_code == 400, reply.text
    error = reply.json()["error"]
    assert list(error) == ["message", "type", "code", "error_subcode", "is_transient", "error_user_title",
                           "error_user_msg", "fbtrace_id"]
    assert (error["message"], error["type"], error["code"], error["error_subcode"]) == (
        "Invalid parameter", "OAuthException", 100, 2108006)
    assert error["is_transient"] is False


def test_cursors_of_an_older_generation_are_refused(service, http):
    first = page_of(ask(http, service, "acct_016", media_edge()))
    after = first["paging"]["cursors"]["after"]
    second = page_of(ask(http, service, "acct_016", media_edge(f".after({after}).limit(50)")))
    assert service.expire_cursors() == 1
    invalid_parameter(ask(http, service, "acct_016", media_edge(f".after({after}).limit(50)")))
    invalid_parameter(http.get(first["paging"]["next"], params={"access_token": TOKENS[0]}, timeout=30))

    # The first page again, and its new cursors lead on to the same items.
    again = page_of(ask(http, service, "acct_016", media_edge()))
    assert again["data"] == first["data"] and again["paging"]["cursors"]["after"] != after
    fresh = again["paging"]["cursors"]["after"]
    assert page_of(ask(http, service, "acct_016", media_edge(f".after({fresh}).limit(50)")))["data"] == second["data"]
    assert service.expire_cursors() == 2
    service.reset()  # back to the first generation
    assert page_of(ask(http, service, "acct_016", media_edge(f".after({after}).limit(50)")))["data"] == second["data"]


@pytest.mark.parametrize("cursor", [
    "bm90LWEtY3Vyc29y",  # base64, of no cursor
    "not-base64-at-all",
    "x" * 600,
    "FROM_ACCT_015",  # another account's (replaced below)
])
def test_a_cursor_the_stand_in_did_not_give_for_the_account_is_refused(service, http, cursor):
    if cursor == "FROM_ACCT_015":
        cursor = page_of(ask(http, service, "acct_015", media_edge()))["paging"]["cursors"]["after"]
    invalid_parameter(ask(http, service, "acct_016", media_edge(f".after({cursor}).limit(50)")))


@pytest.mark.parametrize("edge, code, message", [
    ("media.limit(101){id}", 100, "(#100) Param limit must be at most 100"),
    ("media.limit(100000000000000000000){id}", 100, "(#100) Param limit must be at most 100"),
    ("media.limit(-1){id}", 100, "(#100) Param limit must be a whole number"),
    ("media.limit(4).before(QQ==){id}", 100, "(#100) Field media takes no before"),
    ("media.limit(4).limit(5){id}", 2500, None),
    ("media.limit(4){id", 2500, None),  # unbalanced
    ("media.limit(4){id}}{caption}", 2500, None),
    ("media.limit(4){id,,caption}", 2500, None),
    ("media.limit(4){" + "media{" * 20 + "id" + "}" * 21, 2500, None),  # nested too deeply
])
def test_what_graph_refuses_in_the_media_edge(service, http, edge, code, message):
    reply = ask(http, service, "acct_016", edge)
    assert reply.status_code == 400, reply.text
    error = reply.json()["error"]
    assert (error["type"], error["code"]) == ("OAuthException", code)
    assert error["message"] == message if message else error["message"].startswith("Syntax error ")
    assert len(page_of(ask(http, service, "acct_016", "media.limit(100){id}"))["data"]) == 100  # the most


def test_every_page_is_a_call_on_the_token_s_budget(service, http):
    service.limits({"graph": {"calls": 3, "window": 60.0}})
    first = page_of(ask(http, service, "acct_016", media_edge()))
    replies = [http.get(first["paging"]["next"], params={"access_token": TOKENS[0]}, timeout=30)]
    replies.append(http.get(replies[0].json()["business_discovery"]["media"]["paging"]["next"],
                            params={"access_token": TOKENS[0]}, timeout=30))
    replies.append(http.get(replies[1].json()["business_discovery"]["media"]["paging"]["next"],
                            params={"access_token": TOKENS[0]}, timeout=30))
    assert [reply.status_code for reply in replies] == [200, 200, 400]
    assert replies[2].json()["error"]["code"] == 80002
    assert [reply.headers["X-App-Usage"] for reply in replies[:2]] == [
        '{"call_count": 66, "total_cputime": 66, "total_time": 66}',
        '{"call_count": 100, "total_cputime": 100, "total_time": 100}']
    invalid_parameter(ask(http, service, "acct_016", media_edge(".after(bm8=).limit(50)"), token=TOKENS[1]))
    tokens = service.stats()["tokens"]
    assert (tokens[service.hidden(TOKENS[0])]["calls"], tokens[service.hidden(TOKENS[0])]["throttled"]) == (4, 1)
    assert tokens[service.hidden(TOKENS[1])]["calls"] == 1  # a refused page counts too
