"""The whole library against a local stand-in of both services, through the real shared
session, requests and urllib3, under load and faults. Only the scheme, host and port of
each request change on the way (standin.redirect); no code path of trelvo is replaced.
"""

import collections
import json
import os
import sys
import time

import pytest
from helpers import standin_fixture
from standin_faults import EXTENSION, set_faults

import trelvo.glimro as glimro
import trelvo.rest as rest
from trelvo.standin import redirect

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-first-token-6f1c0d", "EAAB-second-token-93ab77", "EAAB-third-token-0c55e2"]
KEY = "AIza-standin-key-4be81f"
CX = "standin-engine-0042"
USER_ID = "17841400000000001"
SECRETS = TOKENS + [KEY]
BUSINESS_DISCOVERY = r"^/v22\.0/\d+$"


standin = standin_fixture(TOKENS, KEY, CX, extension=EXTENSION)



class Output:
    """Everything the library wrote to standard output and standard error during a test."""

    def __init__(self, capfd):
        self._capfd, self.seen = capfd, []

    def lines(self):
        out, err = self._capfd.readouterr()
        self.seen += [out, err]
        return out.splitlines() + err.splitlines()


@pytest.fixture(autouse=True)
def output(capfd):
    watched = Output(capfd)
    yield watched
    watched.lines()
    leaked = [secret for secret in SECRETS if any(secret in text for text in watched.seen)]
    assert not leaked, "a credential was written to standard output or standard error"


@pytest.fixture
def shared(service, monkeypatch):
    """The shared session, made by trelvo.rest as usual and sent to the stand-in."""
    monkeypatch.setattr(rest, "_session", None)
    redirect(rest.get_session(), service.base_url)
    return rest._session


@pytest.fixture
def quick(service, monkeypatch):
    """A shared session that retries without backoff (trelvo.rest's own create_session)."""
    session = rest.create_session(backoff_factor=0)
    redirect(session, service.base_url)
    monkeypatch.setattr(rest, "_session", session)
    return session


def discover(batch, token):
    return [json.loads(text) for text in glimro.business_discovery(batch, USER_ID, token, 1)]


# Under emulation (scripts/armhf) every process runs many times slower, and so does every
# allocation under the sanitizers (scripts/sanitize unwinds a full stack for each): a fifth
# of the load there.
SLOWED = os.environ.get("TRELVO_EMULATED") or os.environ.get("TRELVO_SANITIZE") == "1"
LOAD = 2_000 if SLOWED else 10_000


def test_a_large_job_with_server_errors_loses_nothing(service, quick, output):
    # The first attempt of a tenth of the accounts answers 503; the adapter retries it.
    set_faults(service, [{"path": BUSINESS_DISCOVERY, "fault": "status", "status": 503, "fraction": 0.1, "attempts": 1}])
    batches = [f"acct_{i:05d}" for i in range(LOAD)]
    started = time.monotonic()
    accounts = rest.parallel_fetch(discover, batches, tokens=TOKENS)
    seconds = time.monotonic() - started

    assert sorted(account["username"] for account in accounts) == batches
    assert all(len(account["media"]["data"]) == 1 for account in accounts)
    stats = service.stats()
    outcomes = collections.defaultdict(list)
    for _path, key, outcome in stats["log"]:
        outcomes[key].append(outcome)
    retried = [key for key, seen in outcomes.items() if seen == [503, 200]]
    assert all(seen in ([200], [503, 200]) for seen in outcomes.values())  # run once, or once more after a 503
    assert 0.08 * LOAD <= len(retried) <= 0.12 * LOAD
    assert stats["requests"] == LOAD + len(retried)
    assert stats["connections"] <= rest.MAX_WORKERS
    assert output.lines() == []
    print(f"\n{LOAD:,} batches, {len(accounts)} accounts, {len(retried)} retried 503s, "
          f"{stats['requests']} requests, {stats['connections']} connections, {seconds:.1f} s", file=sys.__stderr__)


def test_sequential_calls_reuse_one_connection(service, shared, output):
    for i in range(30):
        assert len(glimro.business_discovery(f"seq_{i}", USER_ID, TOKENS[i % 3])) == 1
    assert glimro.hashtag_search("coffee", USER_ID, TOKENS[0])
    assert service.stats()["connections"] == 1
    assert output.lines() == ["create_session"]


FAULTS = [
    {"key": "^reset_me$", "fault": "reset"},
    {"key": "^cut_me$", "fault": "truncate"},
    {"key": "^html_me$", "fault": "not_json"},
    {"key": "^limit_4$", "fault": "status", "status": 400, "error": "graph:4"},
    {"key": "^limit_17$", "fault": "status", "status": 400, "error": "graph:17"},
    {"key": "^limit_32$", "fault": "status", "status": 400, "error": "graph:32"},
    {"key": "^limit_613$", "fault": "status", "status": 400, "error": "graph:613"},
    {"key": "^throttled$", "fault": "status", "status": 429, "retry_after": 0},
    {"key": "^down_500$", "fault": "status", "status": 500},
    {"key": "^down_502$", "fault": "status", "status": 502},
    {"key": "^down_504$", "fault": "status", "status": 504},
]
FAULTY = [rule["key"].strip("^$") for rule in FAULTS] + ["personal_personal"]


def test_faults_print_one_redacted_line_each_and_the_job_goes_on(service, quick, output):
    set_faults(service, FAULTS)
    good = [f"good_{i}" for i in range(40)]
    accounts = rest.parallel_fetch(discover, good + FAULTY, tokens=TOKENS, max_workers=8)
    assert sorted(a["username"] for a in accounts) == sorted(good)
    lines = output.lines()
    assert len(lines) == len(FAULTY)  # one line per failed batch, nothing else
    url_lines = [line for line in lines if "access_token=" in line]
    assert url_lines and all("access_token=***" in line for line in url_lines)
    joined = "\n".join(lines)
    for expected in ("Connection aborted", "IncompleteRead", "Expecting value", "too many 429 error responses",
                     "too many 500 error responses", "too many 502 error responses", "too many 504 error responses",
                     "400 Client Error"):
        assert expected in joined


@pytest.mark.parametrize(
    "rule, call",
    [
        ({"key": "^instagram forbidden$", "fault": "status", "status": 403, "error": "search:403"},
         lambda: glimro.profile_search("forbidden", KEY, CX)),
        ({"key": "^instagram busy$", "fault": "status", "status": 429, "error": "search:429", "retry_after": 1},
         lambda: glimro.profile_search("busy", KEY, CX)),
        ({"path": "top_media$", "fault": "truncate"}, lambda: glimro.hashtag("1784", "top_media", USER_ID, TOKENS[1])),
        ({"key": "^coffee$", "fault": "not_json"}, lambda: glimro.hashtag_search("coffee", USER_ID, TOKENS[2])),
    ],
    ids=["search 403", "search 429 with Retry-After", "media truncated", "hashtag not json"],
)
def test_each_query_absorbs_its_failures(service, quick, output, rule, call):
    set_faults(service, [rule])
    assert call() == []
    (line,) = output.lines()
    assert line and not [secret for secret in (KEY, *TOKENS) if secret in line]


def test_bad_credentials_are_refused_by_the_service(service, shared, output):
    assert glimro.business_discovery("nasa", USER_ID, "EAAB-not-a-token") == []
    assert glimro.profile_search("nasa", "AIza-not-a-key", CX) == []
    first, second = output.lines()[1:]
    assert first.startswith("400 Client Error") and "access_token=***" in first and "EAAB-not-a-token" not in first
    assert second.startswith("400 Client Error") and "key=***" in second and "AIza-not-a-key" not in second


@pytest.mark.timing
def test_a_stalled_reply_is_cut_by_the_timeout(service, quick, output, monkeypatch):
    monkeypatch.setattr(rest, "TIMEOUT", (2, 0.3))
    set_faults(service, [{"key": "^slow_once$", "fault": "stall", "attempts": 1}, {"key": "^stalled$", "fault": "stall"}])
    started = time.monotonic()
    assert len(glimro.business_discovery("slow_once", USER_ID, TOKENS[0])) == 1  # cut, then retried
    assert glimro.business_discovery("stalled", USER_ID, TOKENS[0]) == []  # cut at every attempt
    assert time.monotonic() - started < 15
    (line,) = output.lines()
    assert "Read timed out" in line and "access_token=***" in line


def test_the_whole_flow_end_to_end(service, shared, output):
    results = [json.loads(t) for t in glimro.profile_search("coffee", KEY, CX, 10)]
    usernames = [r["link"].rstrip("/").rsplit("/", 1)[-1] for r in results]
    def discover_all(batch, token):
        return [account for name in batch for account in discover(name, token)]

    accounts = rest.parallel_fetch(discover_all, [usernames[i:i + 3] for i in range(0, 10, 3)], tokens=TOKENS)
    assert sorted(a["username"] for a in accounts) == sorted(u for u in usernames if not u.endswith("_personal"))
    ((hashtag_id, name),) = glimro.hashtag_search("coffee", USER_ID, TOKENS[0])
    top = glimro.hashtag(hashtag_id, "top_media", USER_ID, TOKENS[0])
    recent = glimro.hashtag(hashtag_id, "recent_media", USER_ID, TOKENS[1])
    assert len(top) == len(recent) == 25 and top != recent
    assert {json.loads(row[2])["media_type"] for row in top} <= {"IMAGE", "VIDEO", "CAROUSEL_ALBUM"}
    lines = output.lines()
    assert lines[0] == "create_session" and len(lines) == 2  # and the personal account's 400
    assert "access_token=***" in lines[1]
