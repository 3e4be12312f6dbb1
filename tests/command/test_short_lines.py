"""Each failure the command tells is one short line of its own on standard error (the account
or name, the reason, the HTTP status where there is one); the library's own line for it,
with the request's details, goes whole to --log alone. The jobs run in this process
(`cli.main(..., standin=...)`) against the tests' own stand-in, whose replies the tests steer."""

import pytest
from helpers import url_forms
from standin_faults import EXTENSION, set_faults

from trelvo import rest
from trelvo.collect import command as cli
from trelvo.standin import StandIn
from trelvo.standin.services import BRAVE_PATH

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-short-one-7d2a90", "EAAB-short-two-1c6e4b"]
KEY = "AIza-short-key-55f0"
CX = "standin-engine"
BRAVE_KEY = "BSA-short-brave-key-0e3c"
SECRETS = (*TOKENS, KEY, BRAVE_KEY)
ACCOUNT_PATH = r"^/v22\.0/\d+$"
PROGRESS = "trelvo: 0 of "  # a plain progress line, every few seconds on a slow machine


@pytest.fixture(scope="module")
def standin():
    with StandIn(TOKENS, KEY, CX, extension=EXTENSION, brave_key=BRAVE_KEY) as service:
        yield service


@pytest.fixture
def service(standin, monkeypatch):
    """The stand-in, reset; the job's sessions retry at once (their backoff would take a minute)."""
    standin.reset()
    create_session = rest.create_session
    monkeypatch.setattr(rest, "create_session", lambda: create_session(backoff_factor=0))
    return standin


def collect(service, capsys, tmp_path, arguments, log):
    """The command run here: its exit status, its standard error lines (the progress left out),
    and its --log lines (None without one); none holds a credential in any form."""
    (tmp_path / "accounts.txt").write_text("coffee_personal\nacct_7\n")
    options = [f"--token={token}" for token in TOKENS] + [f"--key={KEY}", f"--brave-key={BRAVE_KEY}"]
    options += ["--out", str(tmp_path / "out.jsonl"), "--max-wait", "0"]
    if log:
        options += ["--log", str(tmp_path / "job.log")]
    arguments = [argument.replace("{accounts}", str(tmp_path / "accounts.txt")) for argument in arguments]
    status = cli.main(["collect", "--offline", *options, *arguments], standin=service)
    out, err = capsys.readouterr()
    logged = (tmp_path / "job.log").read_text() if log else ""
    assert not [form for secret in SECRETS for form in url_forms(secret) if form in out + err + logged]
    return status, [line for line in err.splitlines() if not line.startswith(PROGRESS)], (
        logged.splitlines() if log else None)


@pytest.mark.parametrize("arguments, faults, status, line, library", [
    pytest.param(["--accounts", "{accounts}"], [], 0,
                 "trelvo: coffee_personal: not a business account (or no such account)",
                 "400 Client Error: Bad Request for url: ", id="refused account"),
    pytest.param(["--accounts", "{accounts}"], [{"path": ACCOUNT_PATH, "key": "^acct_7$", "fault": "status",
                                                 "status": 500}], 1,
                 "trelvo: acct_7: the Graph API failed (HTTP 500)", "too many 500 error responses",
                 id="5xx account"),
    pytest.param(["--accounts", "{accounts}"], [{"path": ACCOUNT_PATH, "key": "^acct_7$", "fault": "reset"}], 1,
                 "trelvo: acct_7: the Graph API gave no reply", "Connection aborted", id="account without a reply"),
    pytest.param(["--accounts", "{accounts}"], [{"path": ACCOUNT_PATH, "key": "^acct_7$", "fault": "status",
                                                 "status": 400, "error": "graph:4"}], 1,
                 "trelvo: acct_7: throttled past --max-wait (HTTP 400)", "400 Client Error", id="throttled account"),
    pytest.param(["--search", "brave", "--names", "coffee"], [{"path": BRAVE_PATH, "key": "coffee",
                                                               "fault": "status", "status": 503}], 1,
                 "trelvo: search for coffee: Brave Search failed (HTTP 503)", "too many 503 error responses",
                 id="failed search"),
    pytest.param(["--accounts", "{accounts}", "--hashtag", "coffee"],
                 [{"path": "/top_media$", "fault": "status", "status": 500}], 1,
                 "trelvo: #coffee: top_media: the Graph API failed (HTTP 500)", "too many 500 error responses",
                 id="failed hashtag edge"),
])
@pytest.mark.parametrize("log", [True, False], ids=["with --log", "without --log"])
def test_a_failure_is_one_short_line_and_the_library_s_line_goes_to_the_log_alone(
        service, capsys, tmp_path, arguments, faults, status, line, library, log):
    set_faults(service, faults)
    status_, err, logged = collect(service, capsys, tmp_path, arguments, log)
    assert status_ == status, err
    refused = "trelvo: coffee_personal: not a business account (or no such account)"
    expected = [line] if "--accounts" not in arguments or line == refused else sorted([refused, line])
    assert sorted(err) == expected, err
    if log:
        assert [told for told in logged if told.startswith("trelvo: ")] == err  # trelvo's own, in the same order
        printed = [told for told in logged if not told.startswith("trelvo: ")]  # the library's: one a failure
        assert len(printed) == len(err) and [told for told in printed if library in told], logged
