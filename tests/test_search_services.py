"""The names' profiles found through either search service, Google's Custom Search or
Brave Search: which one a run uses, the links a result gives, a refused key, Brave's rate
limit, Custom Search's end. The jobs run in this process (`cli.main(..., standin=...)`)
against the tests' own stand-in, whose replies the tests steer; one runs the command."""

import collections
import datetime
import json
import re
import subprocess

import pytest
from helpers import collect_command, records, url_forms
from standin_faults import EXTENSION, set_faults

from trelvo import cli, job
from trelvo.standin import StandIn
from trelvo.standin.service import BRAVE_PATH, SEARCH_PATH

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-search-one-5e0f1a", "EAAB-search-two-c3d9b2"]
KEY = "AIza-search-google-key-81be"
CX = "standin-engine"
BRAVE_KEY = "BSA-search-brave-key-40fd"
WRONG_KEY = "BSA-search-wrong-key-9a17"
SECRETS = (*TOKENS, KEY, BRAVE_KEY, WRONG_KEY)
LEFT = "the names are not searched; --search brave or --accounts FILE continue the job"


@pytest.fixture(scope="module")
def standin():
    with StandIn(TOKENS, KEY, CX, extension=EXTENSION, brave_key=BRAVE_KEY) as service:
        yield service


@pytest.fixture
def service(standin):
    standin.reset()
    return standin


def collect(service, capsys, tmp_path, *arguments, key=KEY, brave_key=BRAVE_KEY):
    """The command run here against `service`: its exit status, summary, standard error
    lines and --log lines, none of which holds a credential in any form."""
    log = tmp_path / "failures.log"
    options = [f"--token={token}" for token in TOKENS] + [f"--key={key}", f"--brave-key={brave_key}"]
    status = cli.main(["collect", "--offline", *options, "--log", str(log), *arguments], standin=service)
    out, err = capsys.readouterr()
    logged = log.read_text() if log.exists() else ""
    assert not [form for secret in SECRETS for form in url_forms(secret) if form in out + err + logged]
    return status, out.splitlines(), err.splitlines(), logged.splitlines()


def searches(service, path):
    return [key for logged_path, key, _ in service.stats()["log"] if logged_path == path]


# --- Which service searches -----------------------------------------------------------------

GOOGLE_ENV = {"GOOGLE_API_KEY": "AIza-env", "GOOGLE_CSE_ID": "engine-env"}
BRAVE_ENV = {"BRAVE_SEARCH_API_KEY": "BSA-env"}
CLOSED = datetime.date(2027, 1, 1)
NONE_COMPLETE = "a search service's credentials: Google's --key and --cx"


@pytest.mark.parametrize("given, environ, on, expected", [
    ({}, GOOGLE_ENV, None, "google"),
    ({}, BRAVE_ENV, None, "brave"),
    ({}, {**GOOGLE_ENV, **BRAVE_ENV}, None, "google"),                  # Google first while both are complete
    ({}, {**GOOGLE_ENV, **BRAVE_ENV}, CLOSED, "brave"),                 # ... and it is open
    ({}, {"GOOGLE_API_KEY": "AIza-env", **BRAVE_ENV}, None, "brave"),   # Google's credentials are not complete
    ({"brave_key": "BSA-given"}, GOOGLE_ENV, None, "google"),
    ({"key": "K", "cx": "C"}, {}, None, "google"),
    ({"brave_key": "BSA-given"}, {}, None, "brave"),
    ({"search": "brave"}, {**GOOGLE_ENV, **BRAVE_ENV}, None, "brave"),
    ({"search": "Google"}, {**GOOGLE_ENV, **BRAVE_ENV}, CLOSED, "google"),  # chosen: its end is the job's to tell
    ({"search": "google"}, BRAVE_ENV, None, "missing --key, --cx"),
    ({"search": "brave"}, {**GOOGLE_ENV, "GOOGLE_CSE_ID": ""}, None, "missing --brave-key"),
    ({}, {"GOOGLE_API_KEY": "AIza-env"}, None, NONE_COMPLETE),
    ({}, {}, None, NONE_COMPLETE),
    ({"search": "bing"}, GOOGLE_ENV, None, "--search: the search service is google or brave, not 'bing'"),
    ({"names": None, "accounts": "{accounts}"}, {}, None, None),          # nothing to search: no service needed
    ({"offline": True}, {"BRAVE_SEARCH_API_KEY": "BSA-real"}, None, "google"),  # made-up credentials for both
    ({"offline": True, "search": "brave"}, {"BRAVE_SEARCH_API_KEY": "BSA-real"}, None, "brave"),
])
def test_the_service_is_the_one_chosen_else_the_one_whose_credentials_are_complete(
        tmp_path, monkeypatch, given, environ, on, expected):
    if on is not None:
        monkeypatch.setattr(job, "today", lambda: on)
    (tmp_path / "accounts.txt").write_text("nasa\n")
    options = {"names": "nasa", "user_id": "1", "tokens": ["T"], "out": str(tmp_path / "out.jsonl"), **given}
    options = {name: value.replace("{accounts}", str(tmp_path / "accounts.txt")) if isinstance(value, str) else value
               for name, value in options.items()}
    if expected is not None and expected not in ("google", "brave"):
        with pytest.raises(cli.UsageError) as refused:
            cli.checked(options, environ)
        assert expected in str(refused.value)
        if expected == NONE_COMPLETE:
            assert "Brave's --brave-key [BRAVE_SEARCH_API_KEY]" in str(refused.value)
            assert "--accounts FILE" in str(refused.value)
        return
    plan, _ = cli.checked(options, environ)
    assert plan.search == expected
    if given.get("offline"):
        assert plan.brave_key and plan.brave_key != "BSA-real"  # never the environment's, offline


@pytest.mark.parametrize("brave_key, kind", [(123, "int"), (b"BSA-bytes", "bytes"), (["BSA-a"], "list")])
def test_a_brave_key_that_is_not_a_str_is_refused_before_the_job(tmp_path, brave_key, kind):
    options = {"names": "nasa", "user_id": "1", "tokens": ["T"], "out": str(tmp_path / "out.jsonl"),
               "brave_key": brave_key}
    with pytest.raises(TypeError, match=f"^brave_key must be a str, not {kind}$"):
        cli.checked(options, {})
    assert not (tmp_path / "out.jsonl").exists()


# --- Profile links ------------------------------------------------------------------------------

LINKS = [
    ("https://www.instagram.com/plain.name/", "plain.name"),
    ("https://instagram.com/no_slash", "no_slash"),
    ("https://www.instagram.com/with.lang/?hl=en", "with.lang"),
    ("https://www.instagram.com/with_fragment/#posts", "with_fragment"),
    ("https://www.instagram.com/both/?igsh=abc123&utm_source=qr#top", "both"),
    ("https://WWW.Instagram.COM/Upper.Case/", "Upper.Case"),
    ("https://www.instagram.com/p/C0abcDEF123/", None),
    ("https://www.instagram.com/reel/C0abcDEF123/?hl=en", None),
    ("https://www.instagram.com/explore/tags/coffee/", None),
    ("https://www.instagram.com/explore/", None),
    ("https://www.instagram.com/stories/someone/3141592653/", None),
    ("https://www.instagram.com/accounts/login/?next=/someone/", None),
    ("https://www.instagram.com/reels/", None),
    ("https://www.instagram.com/tv/", None),
    ("https://www.instagram.com/direct/inbox/", None),
    ("https://www.instagram.com/about/", None),
    ("https://www.instagram.com/developer/", None),
    ("https://www.instagram.com/legal/?hl=en", None),
    ("https://www.instagram.com/someone/reels/", None),                  # a page of a profile, not the profile
    ("https://www.instagram.com/", None),
    ("https://www.instagram.com/not-a-name/", None),
    ("https://www.instagram.com/" + "x" * 31 + "/", None),
    ("http://www.instagram.com/insecure/", None),
    ("https://www.instagram.com.example.net/lookalike/", None),
    ("https://user@www.instagram.com/with_user/", None),
    ("https://www.instagram.com:8443/with_port/", None),
    ("https://www.instagram.com:https/named_port/", None),               # a port that does not read
    ("https://www.instagram.com:99999/far_port/", None),
    ("https://www.instagram.com/../", None),                             # dot segments: the site's root
    ("https://www.instagram.com/./", None),
    ("https://www.instagram.com/.../", None),
    ("https://www.facebook.com/someone/", None),
]


@pytest.mark.parametrize("link, expected", LINKS)
def test_a_profile_link_gives_its_user_name_whatever_its_query_or_fragment(link, expected):
    assert job.profile_name(link) == expected


@pytest.mark.parametrize("search, reply", [
    ("google", lambda links: {"kind": "customsearch#search", "items": [{"link": link} for link in links]}),
    ("brave", lambda links: {"type": "search",
                             "web": {"type": "search", "results": [{"url": link} for link in links]}}),
])
def test_the_job_takes_the_user_names_of_the_links_each_service_gives(service, capsys, tmp_path, search, reply):
    links = [link for link, _ in LINKS] + ["https://www.instagram.com/plain.name/?hl=de"]  # the same one again
    path = SEARCH_PATH if search == "google" else BRAVE_PATH
    set_faults(service, [{"path": path, "fault": "body", "status": 200, "body": json.dumps(reply(links))}])
    out = tmp_path / "out.jsonl"
    status, _, err, _ = collect(service, capsys, tmp_path, "--search", search, "--names", "links", "--out", str(out))
    assert status == 0, err
    found = [r for r in records(out) if r["type"] == "search"]
    assert found == [{"type": "search", "name": "links", "usernames": [name for _, name in LINKS if name]}]
    given = reply(links)
    results = given["items"] if search == "google" else given["web"]["results"]
    assert [r["result"] for r in records(out) if r["type"] == "search_result"] == results  # as the service gave them


# --- Brave Search ---------------------------------------------------------------------------------

@pytest.mark.parametrize("source", ["links", "accounts file", "resume"])
def test_a_user_name_in_other_cases_is_one_account_asked_once(service, capsys, tmp_path, source):
    out = tmp_path / "out.jsonl"
    if source == "links":
        links = [f"https://www.instagram.com/{name}/" for name in ("NASA", "nasa", "Nasa")]
        reply = {"type": "search", "web": {"type": "search", "results": [{"url": link} for link in links]}}
        set_faults(service, [{"path": BRAVE_PATH, "fault": "body", "status": 200, "body": json.dumps(reply)}])
        options = ["--search", "brave", "--names", "space"]
    else:
        accounts = tmp_path / "accounts.txt"
        accounts.write_text("NASA\nnasa\n@Nasa\n")
        options = ["--accounts", str(accounts)]
    if source == "resume":  # an earlier run collected it as the service spelt it then
        out.write_text(json.dumps({"type": "account", "username": "nasa", "account": {"id": "1"}}) + "\n")
    status, summary, err, _ = collect(service, capsys, tmp_path, *options, "--out", str(out))
    assert status == 0, summary + err
    asked = [key for path, key, _ in service.stats()["log"] if re.fullmatch(r"/v[\d.]+/\d+", path)]  # business discovery
    written = [r["username"] for r in records(out) if r["type"] == "account"]
    if source == "resume":
        assert asked == [] and written == ["nasa"]
        assert summary[0] == f"collected 0 of 0 accounts (1 done in {out} before)"
        return
    assert asked == ["NASA"] and written == ["NASA"]  # the first spelling, as the service gave it
    assert summary[0] == "collected 1 of 1 accounts"
    if source == "links":
        assert [r["usernames"] for r in records(out) if r["type"] == "search"] == [["NASA"]]


def test_brave_finds_the_profiles_of_the_example_and_a_run_with_google_resumes_it(service, capsys, tmp_path):
    out = tmp_path / "out.jsonl"
    done = subprocess.run(collect_command("--search", "brave", f"--brave-key={BRAVE_KEY}", "--out", str(out),
                                          tokens=TOKENS, key=KEY), capture_output=True, text=True, timeout=200)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not [secret for secret in SECRETS if secret in done.stdout + done.stderr]
    kinds = collections.Counter(r["type"] for r in records(out))
    assert kinds == {"search_result": 100, "search": 10, "account": 90, "refused": 10, "hashtag_media": 50,
                     "hashtag": 1}
    result = next(r["result"] for r in records(out) if r["type"] == "search_result")
    assert set(result) >= {"title", "url", "description"}
    status, summary, _, _ = collect(service, capsys, tmp_path, "--search", "google", "--out", str(out))
    assert status == 0 and summary[0] == "collected 0 of 0 accounts (100 done in " + str(out) + " before)", summary
    assert searches(service, SEARCH_PATH) == []


def test_a_brave_search_that_finds_nothing_is_a_search_done(service, capsys, tmp_path):
    nothing = {"type": "search", "query": {"original": "instagram zzz", "more_results_available": False}}
    set_faults(service, [{"path": BRAVE_PATH, "key": "coffee", "fault": "body", "status": 200,
                          "body": json.dumps(nothing)}])
    out = tmp_path / "out.jsonl"
    status, summary, err, _ = collect(service, capsys, tmp_path, "--search", "brave", "--names", "coffee,tea",
                                      "--out", str(out))
    assert status == 0, summary + err
    assert [r for r in records(out) if r["type"] == "search" and r["name"] == "coffee"] == [
        {"type": "search", "name": "coffee", "usernames": []}]
    assert summary[0] == "collected 9 of 10 accounts; 1 missing:"


def test_brave_s_rate_limit_is_waited_out_by_its_reset(service, capsys, tmp_path):
    service.limits({"search": {"calls": 1, "window": 2.0}})  # the second search comes within the window
    out = tmp_path / "out.jsonl"
    status, summary, err, logged = collect(service, capsys, tmp_path, "--search", "brave", "--names", "coffee,tea",
                                           "--out", str(out))
    assert status == 0, summary + err + logged
    assert [r["name"] for r in records(out) if r["type"] == "search"] == ["coffee", "tea"]
    assert service.stats()["tokens"]["brave:" + BRAVE_KEY]["throttled"] == 1
    assert not [line for line in logged if "429" in line]  # waited out, not a failure


@pytest.mark.parametrize("search, options, line", [
    ("brave", {"brave_key": WRONG_KEY},
     "trelvo: Brave Search refused the key (--brave-key / BRAVE_SEARCH_API_KEY): the names are not searched"),
    ("google", {"key": "AIza-search-wrong-key-5c2e"},
     "trelvo: Google Custom Search refused the key (--key / GOOGLE_API_KEY): the names are not searched"),
])
def test_a_refused_key_is_one_line_and_leaves_the_names_unsearched(service, capsys, tmp_path, search, options, line):
    out = tmp_path / "out.jsonl"
    status, summary, err, logged = collect(service, capsys, tmp_path, "--search", search, "--names",
                                           "coffee,tea,art", "--out", str(out), **options)
    assert status == 1
    assert err == logged == [line]  # one line, and no failure line per name
    assert "not searched (the search failed; a later run tries again): coffee, tea, art" in summary
    assert len(searches(service, BRAVE_PATH if search == "brave" else SEARCH_PATH)) == 1
    assert [r for r in records(out) if r["type"].startswith("search")] == []


# --- Custom Search's end ----------------------------------------------------------------------------

def google_reply(status, message, reason, state):
    return json.dumps({"error": {"code": status, "message": message,
                                 "errors": [{"message": message, "domain": "global", "reason": reason}],
                                 "status": state}})


@pytest.mark.parametrize("status, body, ended", [
    (410, google_reply(410, "Custom Search JSON API has been shut down.", "gone", "NOT_FOUND"), True),
    (403, google_reply(403, "Custom Search JSON API is no longer available to this project.", "forbidden",
                       "PERMISSION_DENIED"), True),
    (403, google_reply(403, "The Custom Search JSON API has been discontinued for this project.", "forbidden",
                       "PERMISSION_DENIED"), True),
    (403, google_reply(403, "Custom Search JSON API has not been used in this project before or it is disabled.",
                       "accessNotConfigured", "PERMISSION_DENIED"), False),    # an ordinary 403: per name, as ever
    (403, google_reply(403, "Quota exceeded for quota metric 'Queries' and limit 'Queries per day'.",
                       "dailyLimitExceeded", "RESOURCE_EXHAUSTED"), False),
])
def test_custom_search_no_longer_available_ends_the_searches_with_one_line(service, capsys, tmp_path, status, body,
                                                                           ended):
    set_faults(service, [{"path": SEARCH_PATH, "key": "coffee|tea", "fault": "body", "status": status, "body": body}])
    out = tmp_path / "out.jsonl"
    status_, summary, err, logged = collect(service, capsys, tmp_path, "--search", "google", "--names",
                                            "coffee,tea,art", "--out", str(out), "--max-wait", "0")
    assert status_ == 1, summary + err
    if ended:
        assert err == logged == [f"trelvo: Google Custom Search answers that it is no longer available to this "
                                 f"project (HTTP {status}): {LEFT}"]
        assert searches(service, SEARCH_PATH) == ["instagram coffee"]
        assert "not searched (the search failed; a later run tries again): coffee, tea, art" in summary
    else:
        failed = [line for line in logged if "/customsearch/v1?" in line]
        assert err == [] and len(failed) == 2 and all(line.startswith(f"{status} Client Error") for line in failed)
        assert "not searched (the search failed; a later run tries again): coffee, tea" in summary
        assert [r["name"] for r in records(out) if r["type"] == "search"] == ["art"]


@pytest.mark.parametrize("status, error", [
    (400, {"code": 400, "message": "Request contains an invalid argument.", "errors": 5}),
    (403, {"code": 403, "message": "The caller does not have permission", "details": 7}),
    (400, {"code": 400, "errors": True, "details": 1.5}),
])
def test_an_error_of_an_odd_shape_fails_the_name_s_search_alone(service, capsys, tmp_path, status, error):
    set_faults(service, [{"path": SEARCH_PATH, "key": "coffee", "fault": "body", "status": status,
                          "body": json.dumps({"error": error})}])
    out = tmp_path / "out.jsonl"
    status_, summary, err, logged = collect(service, capsys, tmp_path, "--search", "google", "--names", "coffee,tea",
                                            "--out", str(out), "--max-wait", "0")
    assert status_ == 1, summary + err
    failed = [line for line in logged if "/customsearch/v1?" in line]
    assert err == [] and len(failed) == 1 and failed[0].startswith(f"{status} Client Error"), logged
    assert "not searched (the search failed; a later run tries again): coffee" in summary
    assert [r["name"] for r in records(out) if r["type"] == "search"] == ["tea"]


@pytest.mark.parametrize("answered", [False, True])
def test_from_the_day_custom_search_closes_its_first_failure_ends_the_searches(service, capsys, tmp_path,
                                                                              monkeypatch, answered):
    monkeypatch.setattr(job, "today", lambda: datetime.date(2027, 1, 1))
    if not answered:  # what the closed service gives: any failure, here a 404 of a bare body
        set_faults(service, [{"path": SEARCH_PATH, "key": "coffee|tea", "fault": "body", "status": 404,
                              "body": json.dumps({"error": {"code": 404,
                                                            "message": "Requested entity was not found."}})}])
    out = tmp_path / "out.jsonl"
    status, summary, err, logged = collect(service, capsys, tmp_path, "--search", "google", "--names", "coffee,tea",
                                           "--out", str(out), "--max-wait", "0")
    if answered:  # a host that still answers (the stand-in, a Custom Search host built in) is asked as before
        assert status == 0 and searches(service, SEARCH_PATH) == ["instagram coffee", "instagram tea"], summary + err
        return
    assert status == 1 and searches(service, SEARCH_PATH) == ["instagram coffee"]
    assert err == logged == [f"trelvo: Google's Custom Search JSON API closed on 2027-01-01: {LEFT}"]
    assert "not searched (the search failed; a later run tries again): coffee, tea" in summary
    status, summary, err, _ = collect(service, capsys, tmp_path, "--names", "coffee,tea", "--out", str(out))
    assert status == 0 and searches(service, BRAVE_PATH) == ["instagram coffee", "instagram tea"], summary + err
