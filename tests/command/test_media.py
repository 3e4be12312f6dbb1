"""Media items as the Graph API sends them: a video or a reel without `media_url` (left out
for licensed audio, and where the owner turned off downloads) is an ordinary item, written
as it came, counted, and never written twice by a resumed run. The jobs run in this process
(`cli.main(..., standin=...)`) against the stand-in, whose made-up reels lack it about half
the time, beside replies recorded from the service (tests/command/replies)."""

import collections
import json
import pathlib

import pytest
from helpers import collected, of_type, records, standin_fixture
from standin_faults import EXTENSION, set_faults

from trelvo.collect import command as cli

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-media-one-3f7a20", "EAAB-media-two-b81c55"]
KEY = "AIza-media-key-6e02"
CX = "standin-engine"
REPLIES = pathlib.Path(__file__).with_name("replies")
DISCOVERY = json.loads((REPLIES / "pf-base-discovery_medias_p2.json").read_text())
TOP_MEDIA = json.loads((REPLIES / "pf-hashtag_top_medias_p1.json").read_text())
RECORDED = "recorded_reels"  # the account whose business discovery is the recorded reply
ACCOUNTS = [f"acct_{i:03d}" for i in range(8)] + [RECORDED]


standin = standin_fixture(TOKENS, KEY, CX, extension=EXTENSION)


@pytest.fixture
def service(standin):
    standin.reset()
    set_faults(standin, [
        {"path": r"^/v22\.0/\d+$", "key": f"^{RECORDED}$", "fault": "body", "status": 200,
         "body": json.dumps(DISCOVERY)},
        {"path": "/top_media$", "fault": "body", "status": 200, "body": json.dumps(TOP_MEDIA)},
    ])
    return standin


def collect(service, capsys, out, names):
    options = [f"--token={token}" for token in TOKENS] + [f"--key={KEY}"]
    status = cli.main(["collect", "--offline", *options, "--accounts", str(names), "--hashtag", "coffee",
                       "--out", str(out)], standin=service)
    printed, errors = capsys.readouterr()
    assert not [secret for secret in (*TOKENS, KEY) if secret in printed + errors]
    return status, printed


def without_url(items):
    return [item for item in items if "media_url" not in item]


def test_media_without_media_url_are_written_counted_and_resumed_once(service, capsys, tmp_path):
    names = tmp_path / "names.txt"
    names.write_text("".join(f"{name}\n" for name in ACCOUNTS))
    out = tmp_path / "out.jsonl"
    status, printed = collect(service, capsys, out, names)
    assert status == 0, printed
    assert "collected 9 of 9 accounts" in printed and "#coffee: 25 top, 25 recent media" in printed

    accounts = {r["username"]: r["account"] for r in of_type(out, "account")}
    assert accounts[RECORDED] == DISCOVERY["business_discovery"]  # as the service sent it
    assert len(without_url(DISCOVERY["business_discovery"]["media"]["data"])) == 1
    made_up = [item for name, account in accounts.items() if name != RECORDED for item in account["media"]["data"]]
    assert len(made_up) == 8 * 4
    assert without_url(made_up) and {item["media_type"] for item in without_url(made_up)} == {"VIDEO"}
    assert len(without_url(made_up)) < len(made_up)
    top = [r["media"] for r in of_type(out, "hashtag_media") if r["edge"] == "top_media"]
    assert top == TOP_MEDIA["data"]
    assert [item["media_type"] for item in without_url(top)] == ["CAROUSEL_ALBUM"]

    # A run stopped before the accounts that hold such items, and before the hashtag's
    # record (its media written already): the next one asks them and lists it again.
    lacking = {name for name, account in accounts.items() if without_url(account["media"]["data"])}
    assert RECORDED in lacking and len(lacking) < len(ACCOUNTS)
    kept = [line for line in out.read_text().splitlines(keepends=True)
            if (record := json.loads(line))["type"] != "hashtag"
            and not (record["type"] == "account" and record["username"] in lacking)]
    out.write_text("".join(kept))
    status, printed = collect(service, capsys, out, names)
    assert status == 0, printed
    assert f"collected {len(lacking)} of {len(lacking)} accounts" in printed, printed
    assert collected(out) == {name: 1 for name in ACCOUNTS}
    again = {r["username"]: r["account"] for r in of_type(out, "account")}
    assert again == accounts
    kinds = collections.Counter((r["type"], r.get("edge")) for r in records(out))
    assert kinds == {("account", None): 9, ("hashtag_media", "top_media"): 25,
                     ("hashtag_media", "recent_media"): 25, ("hashtag", None): 1}
    assert [r["media"] for r in of_type(out, "hashtag_media") if r["edge"] == "top_media"] == top
