"""Paging through an account's media: `--media all` and `--media N` past the first page,
`--since DATE`, each page written as it comes, and a run stopped or killed mid-paging that a
later run goes on from its last page, each item once (a stale cursor starting the account's
media again). The jobs run in this process against the stand-in, whose accounts acct_010 ...
acct_017 hold 0, 1, 49, 50, 51, 100, 275 and 600 items."""

import datetime
import json
import os
import signal

import pytest
from helpers import collect_command, collected, finish, of_type, records, standin_fixture, start_command, wait_until
from standin_faults import EXTENSION, set_faults

from trelvo.collect import command as cli, output
from trelvo.collect.checks import checked
from trelvo.collect.report import UsageError
from trelvo.collect.job import Job
from trelvo.standin.data import media_count, media_item

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-paging-one-41c9e2", "EAAB-paging-two-9d03aa"]
KEY = "AIza-paging-key-77b1"
CX = "standin-engine"

standin = standin_fixture(TOKENS, KEY, CX, extension=EXTENSION)


def run(service, capsys, tmp_path, accounts, *options, out=None):
    names = tmp_path / "accounts.txt"
    names.write_text("".join(f"{name}\n" for name in accounts))
    out = out or tmp_path / "out.jsonl"
    status = cli.main(["collect", "--offline", *(f"--token={t}" for t in TOKENS), f"--key={KEY}",
                       "--accounts", str(names), "--out", str(out), *options], standin=service)
    printed, errors = capsys.readouterr()
    assert not [secret for secret in (*TOKENS, KEY) if secret in printed + errors]
    return status, printed, errors, out


CREDENTIALS = {"key": "K", "cx": "C", "user_id": "1", "tokens": ["EAAB-paging-plan"], "accounts": None}


@pytest.mark.parametrize("given, media, since", [
    ({}, 4, None),
    ({"media": "all"}, None, None),
    ({"media": " ALL "}, None, None),
    ({"media": "600"}, 600, None),
    ({"media": 0}, 0, None),
    ({"since": "2026-06-01"}, None, datetime.date(2026, 6, 1)),       # every item since then
    ({"since": datetime.date(2026, 6, 1), "media": 30}, 30, datetime.date(2026, 6, 1)),
    ({"since": " 2026-06-01 ", "media": "all"}, None, datetime.date(2026, 6, 1)),
])
def test_media_and_since_make_the_plan(given, media, since):
    plan, _ = checked({**CREDENTIALS, "names": "nasa", **given}, {})
    assert (plan.media, plan.since) == (media, since)


@pytest.mark.parametrize("given, error", [
    ({"media": "-1"}, UsageError), ({"media": "some"}, UsageError), ({"media": 2.5}, UsageError),
    ({"since": "2026-6-1"}, UsageError), ({"since": "2026-06-01T00:00"}, UsageError), ({"since": ""}, UsageError),
    ({"since": 20260601}, TypeError), ({"since": datetime.datetime(2026, 6, 1)}, TypeError),
])
def test_a_wrong_media_or_since_is_refused(given, error):
    with pytest.raises(error):
        checked({**CREDENTIALS, "names": "nasa", **given}, {})


def items_of(out, username):
    """The ids of the account's media items in the file, in their order (its newest record's)."""
    ids = []
    for record in records(out):
        if record.get("username") != username:
            continue
        if record["type"] == "account":
            ids = [item["id"] for item in record["account"].get("media", {}).get("data", [])]
        elif record["type"] == "media":
            ids.append(record["media"]["id"])
    return ids


def expected(username, count=None):
    return [media_item(username, i)["id"] for i in range(media_count(username) if count is None
                                                         else min(media_count(username), count))]


def pages_asked(out):
    """The cursors each media_page record was asked from, by account."""
    asked = {}
    for record in of_type(out, "media_page"):
        asked.setdefault(record["username"], []).append(record["after"])
    return asked


@pytest.mark.parametrize("username, pages", [
    ("acct_010", 0),   # no media
    ("acct_011", 0),   # one item
    ("acct_013", 0),   # exactly one page
    ("acct_014", 1),   # one past a page
    ("acct_016", 5),   # several pages
])
def test_media_all_collects_every_item_once_in_order(service, capsys, tmp_path, username, pages):
    status, printed, _, out = run(service, capsys, tmp_path, [username], "--media", "all")
    assert status == 0, printed
    assert items_of(out, username) == expected(username)
    assert len(of_type(out, "media_page")) == pages
    assert sum(page["items"] for page in of_type(out, "media_page")) == len(of_type(out, "media"))
    more = media_count(username) - min(media_count(username), 50)
    assert (f"media: {more} more items in {pages} further page" in printed) == bool(pages), printed
    if pages:
        assert of_type(out, "media_page")[-1]["next"] is None


def test_media_without_media_url_on_further_pages_are_ordinary_items(service, capsys, tmp_path):
    status, printed, _, out = run(service, capsys, tmp_path, ["acct_016"], "--media", "all")
    assert status == 0 and "missing" not in printed
    media = [record["media"] for record in of_type(out, "media")]
    assert any("media_url" not in item for item in media) and any("media_url" in item for item in media)


@pytest.mark.parametrize("count", [0, 4, 50, 51, 120, 275, 1000])
def test_media_n_across_pages_keeps_the_newest_n(service, capsys, tmp_path, count):
    status, printed, _, out = run(service, capsys, tmp_path, ["acct_016", "acct_001"], "--media", str(count))
    assert status == 0, printed
    assert items_of(out, "acct_016") == expected("acct_016", count)
    assert items_of(out, "acct_001") == expected("acct_001", count)
    assert ("further page" in printed) == (count > 100), printed  # today's summary, without paging


@pytest.mark.parametrize("index, media", [(0, None), (7, None), (120, None), (274, None), (120, "10"), (3, "80")])
def test_since_stops_at_the_first_item_older_than_the_date(service, capsys, tmp_path, index, media):
    day = media_item("acct_016", index)["timestamp"][:10]
    options = ["--since", day] + (["--media", media] if media else [])
    status, printed, _, out = run(service, capsys, tmp_path, ["acct_016"], *options)
    assert status == 0, printed
    kept = [item for i in range(media_count("acct_016")) if (item := media_item("acct_016", i))["timestamp"][:10] >= day]
    assert items_of(out, "acct_016") == [item["id"] for item in kept][:int(media or 10**9)]
    assert kept[-1]["timestamp"][:10] == day
    # Nothing older is asked again by a later run: the account is done.
    status, printed, _, _ = run(service, capsys, tmp_path, ["acct_016"], *options)
    assert "collected 0 of 0 accounts (1 done in" in printed and "further page" not in printed, printed


def stop_after(monkeypatch, pages):
    """The job stops itself once it has written `pages` further pages."""
    written = []
    write_page = Job.write_page

    def counted(self, lines):
        done = write_page(self, lines)
        written.append(lines)
        if len(written) >= pages:
            self.stop.set("stopped by the test")
        return done

    monkeypatch.setattr(Job, "write_page", counted)
    return written


@pytest.mark.parametrize("media, stale", [("all", False), ("all", True), ("260", False), ("260", True)])
def test_a_run_stopped_mid_paging_goes_on_from_its_last_page(service, capsys, tmp_path, monkeypatch, media, stale):
    accounts = ["acct_017", "acct_016", "acct_002"]
    count = None if media == "all" else int(media)
    stop_after(monkeypatch, 3)
    status, printed, _, out = run(service, capsys, tmp_path, accounts, "--media", media, "--workers", "1")
    assert status != 0, printed
    first = pages_asked(out)
    assert sum(map(len, first.values())) == 3
    monkeypatch.undo()
    if stale:
        service.expire_cursors()  # the cursor the file ends with is no longer taken
    status, printed, errors, out = run(service, capsys, tmp_path, accounts, "--media", media)
    assert status == 0, printed + errors
    for username in accounts:
        assert items_of(out, username) == expected(username, count)
    assert set(collected(out).values()) == {1}  # no account record asked again
    asked, restarted = pages_asked(out), 0
    for username, cursors in asked.items():
        again = cursors[len(first.get(username, [])):]
        if stale and username in first and again:
            assert again[0] is None  # from the first page again
            restarted += 1
        else:
            assert len(set(cursors)) == len(cursors)  # no page asked twice
            assert None not in again
    assert restarted == stale


@pytest.mark.parametrize("days, anew", [(3, False), (1, True)])  # records 2 days old
def test_refresh_goes_on_with_a_fresh_account_s_pages_and_asks_a_stale_one_anew(service, capsys, tmp_path,
                                                                               monkeypatch, days, anew):
    now = datetime.datetime(2027, 1, 4, 10, 0, tzinfo=datetime.UTC)
    monkeypatch.setattr(output, "clock", lambda: now)
    stop_after(monkeypatch, 2)
    run(service, capsys, tmp_path, ["acct_017"], "--media", "all")
    monkeypatch.undo()
    now += datetime.timedelta(days=2)
    monkeypatch.setattr(output, "clock", lambda: now)
    status, printed, errors, out = run(service, capsys, tmp_path, ["acct_017"], "--media", "all",
                                       "--refresh", f"{days}d")
    assert status == 0, printed + errors
    assert items_of(out, "acct_017") == expected("acct_017")  # the newest snapshot's, each once
    assert collected(out)["acct_017"] == 1 + anew
    cursors = pages_asked(out)["acct_017"]
    assert len(cursors) == (2 + 11 if anew else 11)


def test_a_throttled_page_is_waited_out(service, capsys, tmp_path):
    service.limits({"graph": {"calls": 3, "window": 0.5}})
    status, printed, errors, out = run(service, capsys, tmp_path, ["acct_015", "acct_016"], "--media", "all",
                                       "--workers", "1")
    assert status == 0, printed + errors
    assert items_of(out, "acct_016") == expected("acct_016") and items_of(out, "acct_015") == expected("acct_015")
    assert service.stats()["tokens"]  # counted by the stand-in


def test_a_page_throttled_past_max_wait_keeps_what_is_written_and_a_later_run_goes_on(service, capsys, tmp_path):
    service.limits({"graph": {"calls": 3, "window": 30}})
    status, printed, errors, out = run(service, capsys, tmp_path, ["acct_016"], "--media", "all", "--max-wait", "0")
    assert status == 1 and "1 throttled" in printed, printed + errors
    written = items_of(out, "acct_016")
    assert len(written) > 50 and written == expected("acct_016")[:len(written)]
    service.limits({})
    status, printed, errors, out = run(service, capsys, tmp_path, ["acct_016"], "--media", "all")
    assert status == 0, printed + errors
    assert items_of(out, "acct_016") == expected("acct_016")


def test_a_token_refused_mid_paging_leaves_the_rotation_and_the_next_one_pages_on(service, capsys, tmp_path):
    service.limits({"expire": {TOKENS[0]: 3}})  # batch 0 is token 0's: its record and two pages
    status, printed, errors, out = run(service, capsys, tmp_path, ["acct_017"], "--media", "all", "--workers", "1")
    assert status == 0, printed + errors
    assert items_of(out, "acct_017") == expected("acct_017")
    assert errors.count("refused as invalid or expired (code 190)") == 1, errors
    cursors = pages_asked(out)["acct_017"]
    assert len(set(cursors)) == len(cursors) == 11 and None not in cursors


def test_a_killed_command_goes_on_from_its_last_page(service, capsys, tmp_path):
    names = tmp_path / "accounts.txt"
    names.write_text("acct_017\n")
    out = tmp_path / "out.jsonl"
    set_faults(service, [{"path": r"^/v22\.0/\d+$", "fault": "delay", "delay": 0.2}])
    job = start_command(collect_command("--accounts", str(names), "--out", str(out), "--media", "all",
                                        tokens=TOKENS, key=KEY, standin=service))
    try:
        wait_until(lambda: out.exists() and out.read_text().count('"type": "media_page"') >= 2, "two pages", job=job)
    finally:
        os.kill(job.pid, signal.SIGKILL)
        finish(job, 30)
    assert 2 <= len(of_type(out, "media_page")) < 11
    set_faults(service, [])
    status, printed, errors, out = run(service, capsys, tmp_path, ["acct_017"], "--media", "all")
    assert status == 0, printed + errors
    assert items_of(out, "acct_017") == expected("acct_017")
    cursors = pages_asked(out)["acct_017"]
    assert len(set(cursors)) == len(cursors) == 11
    assert json.loads(out.read_text().splitlines()[-1])["next"] is None


def test_a_cluster_pages_on_its_workers_and_goes_on_from_a_run_stopped_mid_paging(service, capsys, tmp_path,
                                                                                 monkeypatch):
    pytest.importorskip("distributed", reason="Dask is not installed here")
    if os.environ.get("TRELVO_SANITIZE"):
        pytest.skip("clusters of instrumented worker processes are too slow under the sanitizers")
    accounts = ["acct_017", "acct_016", "acct_010", "acct_014"]
    stop_after(monkeypatch, 2)
    run(service, capsys, tmp_path, accounts, "--media", "all", "--workers", "1")
    monkeypatch.undo()
    first = pages_asked(tmp_path / "out.jsonl")
    status, printed, errors, out = run(service, capsys, tmp_path, accounts, "--media", "all",
                                       "--scheduler", "local:1")
    assert status == 0, printed + errors
    for username in accounts:
        assert items_of(out, username) == expected(username)
    for username, cursors in pages_asked(out).items():
        assert len(set(cursors)) == len(cursors) and cursors[:len(first.get(username, []))] == first.get(username, [])
    assert "media: " in printed and "cluster: " in printed
