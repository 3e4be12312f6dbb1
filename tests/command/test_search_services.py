"""The names' profiles found through either search service, Google's Custom Search or
Brave Search: which one a run uses, the links a result gives, a refused key, Brave's rate
limit, Custom Search's end. The jobs run in this process (`cli.main(..., standin=...)`)
against the tests' own stand-in, whose replies the tests steer; one runs the command."""

import json
import re

import pytest
from helpers import collect_command, of_type, records, run_bounded, standin_fixture, type_counts, url_forms
from standin_faults import EXTENSION, set_faults

from trelvo import rest
from trelvo.collect import command as cli
from trelvo.collect import services as job
from trelvo.standin.services import BRAVE_PATH, SEARCH_PATH

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-search-one-5e0f1a", "EAAB-search-two-c3d9b2"]
KEY = "AIza-search-google-key-81be"
CX = "standin-engine"
BRAVE_KEY = "BSA-search-brave-key-40fd"
WRONG_KEY = "BSA-search-wrong-key-9a17"
SECRETS = (*TOKENS, KEY, BRAVE_KEY, WRONG_KEY)
LEFT = "the names are not searched; --search brave or --accounts FILE continue the job"


standin = standin_fixture(TOKENS, KEY, CX, extension=EXTENSION, brave_key=BRAVE_KEY)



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


@pytest.fixture(autouse=True)
def no_recheck_pause(monkeypatch):
    """A refused Brave key is asked again at once (the pause is the service's, not the test's)."""
    monkeypatch.setattr(job, "KEY_RECHECK_PAUSE", 0.0)


@pytest.fixture
def no_backoff(monkeypatch):
    """The job's sessions retry at once (their retries' backoff would take a minute here)."""
    create_session = rest.create_session
    monkeypatch.setattr(rest, "create_session", lambda: create_session(backoff_factor=0))


def searched(err):
    """The lines of standard error about the searches, after checking that every other one
    tells of an account refused (the personal accounts that the searches found)."""
    others = [line for line in err if not line.startswith("trelvo: search for ")]
    assert all(re.fullmatch(r"trelvo: \w+_personal: not a business account \(or no such account\)", line)
               for line in others), err
    return [line for line in err if line.startswith("trelvo: search for ")]


def searches(service, path):
    return [key for logged_path, key, _ in service.stats()["log"] if logged_path == path]


# --- Which service searches -----------------------------------------------------------------

GOOGLE_ENV = {"GOOGLE_API_KEY": "AIza-env", "GOOGLE_CSE_ID": "engine-env"}
BRAVE_ENV = {"BRAVE_SEARCH_API_KEY": "BSA-env"}
NONE_COMPLETE = "a search service's credentials: Brave's --brave-key [BRAVE_SEARCH_API_KEY], or, for projects that"


@pytest.mark.parametrize("given, environ, expected", [
    ({}, GOOGLE_ENV, "google"),
    ({}, BRAVE_ENV, "brave"),
    ({}, {**GOOGLE_ENV, **BRAVE_ENV}, "brave"),                  # Brave when both are complete
    ({}, {"GOOGLE_API_KEY": "AIza-env", **BRAVE_ENV}, "brave"),   # Google's credentials are not complete
    ({"brave_key": "BSA-given"}, GOOGLE_ENV, "brave"),
    ({"key": "K", "cx": "C"}, {}, "google"),
    ({"key": "K", "cx": "C"}, BRAVE_ENV, "brave"),
    ({"brave_key": "BSA-given"}, {}, "brave"),
    ({"search": "brave"}, {**GOOGLE_ENV, **BRAVE_ENV}, "brave"),
    ({"search": "Google"}, {**GOOGLE_ENV, **BRAVE_ENV}, "google"),  # chosen: a project that still has access
    ({"search": "google"}, BRAVE_ENV, "missing --key, --cx"),
    ({"search": "brave"}, {**GOOGLE_ENV, "GOOGLE_CSE_ID": ""}, "missing --brave-key"),
    ({}, {"GOOGLE_API_KEY": "AIza-env"}, NONE_COMPLETE),
    ({}, {}, NONE_COMPLETE),
    ({"search": "bing"}, GOOGLE_ENV, "--search: the search service is google or brave, not 'bing'"),
    ({"names": None, "accounts": "{accounts}"}, {}, None),          # nothing to search: no service needed
    ({"offline": True}, {"BRAVE_SEARCH_API_KEY": "BSA-real"}, "brave"),  # made-up credentials for both
    ({"offline": True, "search": "google"}, {"BRAVE_SEARCH_API_KEY": "BSA-real"}, "google"),
])
def test_the_service_is_the_one_chosen_else_the_one_whose_credentials_are_complete(
        tmp_path, given, environ, expected):
    (tmp_path / "accounts.txt").write_text("nasa\n")
    options = {"names": "nasa", "user_id": "1", "tokens": ["T"], "out": str(tmp_path / "out.jsonl"), **given}
    options = {name: value.replace("{accounts}", str(tmp_path / "accounts.txt")) if isinstance(value, str) else value
               for name, value in options.items()}
    if expected is not None and expected not in ("google", "brave"):
        with pytest.raises(cli.UsageError) as refused:
            cli.checked(options, environ)
        assert expected in str(refused.value)
        if expected == NONE_COMPLETE:
            assert "Google's --key and --cx [GOOGLE_API_KEY, GOOGLE_CSE_ID]" in str(refused.value)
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
    found = [{k: v for k, v in r.items() if k != "collected_at"} for r in of_type(out, "search")]
    assert found == [{"type": "search", "name": "links", "usernames": [name for _, name in LINKS if name]}]
    given = reply(links)
    results = given["items"] if search == "google" else given["web"]["results"]
    assert [r["result"] for r in of_type(out, "search_result")] == results  # as the service gave them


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
    written = [r["username"] for r in of_type(out, "account")]
    if source == "resume":
        assert asked == [] and written == ["nasa"]
        assert summary[0] == f"collected 0 of 0 accounts (1 done in {out} before)"
        return
    assert asked == ["NASA"] and written == ["NASA"]  # the first spelling, as the service gave it
    assert summary[0] == "collected 1 of 1 accounts"
    if source == "links":
        assert [r["usernames"] for r in of_type(out, "search")] == [["NASA"]]


def test_brave_finds_the_profiles_of_the_example_and_a_run_with_google_resumes_it(service, capsys, tmp_path):
    out = tmp_path / "out.jsonl"
    done = run_bounded(collect_command("--search", "brave", f"--brave-key={BRAVE_KEY}", "--out", str(out),
                                       tokens=TOKENS, key=KEY), timeout=200)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not [secret for secret in SECRETS if secret in done.stdout + done.stderr]
    kinds = type_counts(out)
    assert kinds == {"search_result": 100, "search": 10, "account": 90, "refused": 10, "hashtag_media": 50,
                     "hashtag": 1}
    result = next(r["result"] for r in of_type(out, "search_result"))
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
    assert [{k: v for k, v in r.items() if k != "collected_at"} for r in of_type(out, "search")
            if r["name"] == "coffee"] == [{"type": "search", "name": "coffee", "usernames": []}]
    assert summary[0] == "collected 9 of 10 accounts; 1 missing:"


@pytest.mark.parametrize("plan", [{}, {"monthly": 15000}], ids=["no monthly quota", "a monthly quota"])
def test_brave_s_rate_limit_is_waited_out_by_its_reset(service, capsys, tmp_path, plan):
    service.limits({"search": {"calls": 1, "window": 2.0, **plan}})  # the second search comes within the window
    out = tmp_path / "out.jsonl"
    status, summary, err, logged = collect(service, capsys, tmp_path, "--search", "brave", "--names", "coffee,tea",
                                           "--out", str(out))
    assert status == 0, summary + err + logged
    assert [r["name"] for r in of_type(out, "search")] == ["coffee", "tea"]
    assert service.stats()["tokens"]["brave:" + service.hidden(BRAVE_KEY)]["throttled"] == 1
    assert not [line for line in logged if re.search(r"\b429\b", line)]  # waited out, not a failure


def test_a_brave_month_used_up_leaves_the_name_for_a_later_run_at_once(service, capsys, tmp_path):
    service.limits({"search": {"calls": 10, "window": 60.0, "monthly": 1}})  # the month's one call: coffee's
    out = tmp_path / "out.jsonl"
    status, summary, err, logged = collect(service, capsys, tmp_path, "--search", "brave", "--names", "coffee,tea",
                                           "--out", str(out))
    assert status == 1 and [r["name"] for r in of_type(out, "search")] == ["coffee"], summary + err
    assert "not searched (the search failed; a later run tries again): tea" in summary
    assert [line for line in logged if line.startswith("429 Client Error")]
    tokens = service.stats()["tokens"]["brave:" + service.hidden(BRAVE_KEY)]
    assert (tokens["calls"], tokens["throttled"]) == (2, 1)  # given up at once: tea asked once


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
    # Brave's refusal is asked again once before it counts: a new key can be refused at first.
    assert searches(service, BRAVE_PATH if search == "brave" else SEARCH_PATH) == ["instagram coffee"] * (
        2 if search == "brave" else 1)
    assert [r for r in records(out) if r["type"].startswith("search")] == []


def test_a_brave_key_refused_once_is_asked_again_and_the_searches_go_on(service, capsys, tmp_path):
    refusal = json.dumps({"type": "ErrorResponse", "error": {
        "id": "standin", "status": 422, "code": "SUBSCRIPTION_TOKEN_INVALID",
        "detail": "The provided subscription token is invalid.", "meta": {"component": "authentication"}}})
    set_faults(service, [{"path": BRAVE_PATH, "key": "coffee", "fault": "body", "status": 422, "body": refusal,
                          "attempts": 1}])
    out = tmp_path / "out.jsonl"
    status, summary, err, logged = collect(service, capsys, tmp_path, "--search", "brave", "--names", "coffee,tea",
                                           "--out", str(out))
    assert status == 0 and not [line for line in err + logged if re.search(r"\b422\b", line) or "Brave" in line], summary + err
    assert searches(service, BRAVE_PATH) == ["instagram coffee", "instagram coffee", "instagram tea"]
    assert [r["name"] for r in of_type(out, "search")] == ["coffee", "tea"]


# --- Custom Search's end ----------------------------------------------------------------------------

def google_reply(status, message, reason, state):
    return json.dumps({"error": {"code": status, "message": message,
                                 "errors": [{"message": message, "domain": "global", "reason": reason}],
                                 "status": state}})


NO_ACCESS = "This project does not have the access to Custom Search JSON API."
PER_DAY = "Quota exceeded for quota metric 'Queries' and limit 'Queries per day' of service 'customsearch.googleapis.com'"
PER_MINUTE = PER_DAY.replace("per day", "per minute")
ENDED = f"trelvo: Google Custom Search answers that it is no longer available to this project (HTTP {{}}): {LEFT}"
DAY_ENDED = ("trelvo: Google Custom Search's daily quota is used up (HTTP {}): the names left are not searched; a run "
             "after midnight Pacific time, when the quota starts again, searches them, as --search brave does now")


@pytest.mark.parametrize("status, body, ended", [
    (410, google_reply(410, "Custom Search JSON API has been shut down.", "gone", "NOT_FOUND"), ENDED),
    (403, google_reply(403, NO_ACCESS, "forbidden", "PERMISSION_DENIED"), ENDED),  # what Google answers today
    (403, google_reply(403, "Custom Search JSON API is no longer available to this project.", "forbidden",
                       "PERMISSION_DENIED"), ENDED),
    (403, google_reply(403, "The Custom Search JSON API has been discontinued for this project.", "forbidden",
                       "PERMISSION_DENIED"), ENDED),
    (403, google_reply(403, PER_DAY, "dailyLimitExceeded", "RESOURCE_EXHAUSTED"), DAY_ENDED),
    (429, google_reply(429, PER_DAY, "rateLimitExceeded", "RESOURCE_EXHAUSTED"), DAY_ENDED),
    (429, google_reply(429, "Quota exceeded.", "dailyLimitExceeded", "RESOURCE_EXHAUSTED"), DAY_ENDED),
    # Not a refusal: that name's failure alone, the others are searched.
    (403, google_reply(403, "Custom Search JSON API has not been used in this project before or it is disabled.",
                       "accessNotConfigured", "PERMISSION_DENIED"), None),
    (429, google_reply(429, PER_MINUTE, "rateLimitExceeded", "RESOURCE_EXHAUSTED"), None),
    (503, google_reply(503, "The service is currently unavailable.", "backendError", "UNAVAILABLE"), None),
    (404, json.dumps({"error": {"code": 404, "message": "Requested entity was not found."}}), None),
])
def test_only_custom_search_s_refusals_end_its_searches_with_one_line(service, capsys, tmp_path, no_backoff, status,
                                                                      body, ended):
    set_faults(service, [{"path": SEARCH_PATH, "key": "coffee|tea", "fault": "body", "status": status, "body": body}])
    out = tmp_path / "out.jsonl"
    status_, summary, err, logged = collect(service, capsys, tmp_path, "--search", "google", "--names",
                                            "coffee,tea,art", "--out", str(out), "--max-wait", "0")
    assert status_ == 1, summary + err
    if ended:
        assert err == logged == [ended.format(status)]
        assert searches(service, SEARCH_PATH) == ["instagram coffee"]
        assert "not searched (the search failed; a later run tries again): coffee, tea, art" in summary
    else:  # one short line for each name it failed, and the host's own answer in the log
        failed = [line for line in logged if "/customsearch/v1?" in line]
        assert searched(err) == [f"trelvo: search for {name}: Google Custom Search failed (HTTP {status})"
                                 for name in ("coffee", "tea")], err
        assert len(failed) == 2 and set(err) <= set(logged), logged
        assert status >= 500 or all(line.startswith(f"{status} Client Error") for line in failed)
        assert "not searched (the search failed; a later run tries again): coffee, tea" in summary
        assert [r["name"] for r in of_type(out, "search")] == ["art"]


def test_a_search_that_gets_no_reply_is_that_name_s_failure_alone(service, capsys, tmp_path, no_backoff):
    set_faults(service, [{"path": SEARCH_PATH, "key": "coffee", "fault": "reset"}])
    out = tmp_path / "out.jsonl"
    status, summary, err, logged = collect(service, capsys, tmp_path, "--search", "google", "--names", "coffee,tea",
                                           "--out", str(out), "--max-wait", "0")
    assert status == 1 and "not searched (the search failed; a later run tries again): coffee" in summary
    assert [r["name"] for r in of_type(out, "search")] == ["tea"], summary + err + logged
    set_faults(service, [])
    status, summary, err, _ = collect(service, capsys, tmp_path, "--search", "google", "--names", "coffee,tea",
                                      "--out", str(out))  # a later run searches it
    assert status == 0 and [r["name"] for r in of_type(out, "search")] == ["tea", "coffee"]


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
    assert searched(err) == [f"trelvo: search for coffee: Google Custom Search failed (HTTP {status})"], err
    assert len(failed) == 1 and failed[0].startswith(f"{status} Client Error"), logged
    assert "not searched (the search failed; a later run tries again): coffee" in summary
    assert [r["name"] for r in of_type(out, "search")] == ["tea"]


