"""Records that carry the time their reply came ("collected_at"), and --refresh AGE, which asks
again what earlier runs wrote longer ago. The jobs run in this process against the stand-in
(`cli.main(..., standin=...)`), with the clock of the records put in by the test, so that no
test depends on today's date."""

import datetime
import json

import pytest
from helpers import of_type, records, standin_fixture, type_counts
from standin_faults import EXTENSION, set_faults

from trelvo.collect import cluster, command as cli, output
from trelvo.collect.asking import Asking

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-refresh-one-7c1e42", "EAAB-refresh-two-d09a6b"]
KEY = "AIza-refresh-key-52f1"
BRAVE_KEY = "BSA-refresh-key-90c3"
CX = "standin-engine"
UTC = datetime.UTC
NOW = datetime.datetime(2027, 1, 4, 10, 20, 31, tzinfo=UTC)
STAMP = "2027-01-04T10:20:31Z"
TYPES = {"search_result", "search", "account", "refused", "hashtag_media", "hashtag"}

standin = standin_fixture(TOKENS, KEY, CX, brave_key=BRAVE_KEY, extension=EXTENSION)


@pytest.fixture
def clock(monkeypatch):
    """The records' clock, which the test sets (`clock.now`)."""
    class Clock:
        now = NOW

    monkeypatch.setattr(output, "clock", lambda: Clock.now)
    return Clock


def stamp(at):
    return at.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def run(service, capsys, out, *arguments):
    """The collect command in this process against the stand-in: its status, summary and errors."""
    credentials = [f"--token={token}" for token in TOKENS] + [f"--key={KEY}", f"--brave-key={BRAVE_KEY}"]
    status = cli.main(["collect", "--offline", *credentials, "--out", str(out), *arguments], standin=service)
    printed, errors = capsys.readouterr()
    return status, printed.splitlines(), errors.splitlines()


def names_file(tmp_path, names):
    path = tmp_path / "names.txt"
    path.write_text("".join(f"{name}\n" for name in names))
    return path


def line(record):
    """A record as trelvo writes it (the time last)."""
    return json.dumps(record, ensure_ascii=False) + "\n"


def retimed(out, when):
    """Rewrites the file, each record's time set by `when(record)` (None: no time)."""
    lines = []
    for record in records(out):
        at = when(record)
        record.pop("collected_at", None)
        lines.append(line(record if at is None else {**record, "collected_at": stamp(at)}))
    out.write_text("".join(lines))


@pytest.mark.parametrize("now", [
    NOW,
    NOW.astimezone(datetime.timezone(datetime.timedelta(hours=2))),    # the same moment, elsewhere: in UTC
    NOW.replace(microsecond=999_999),                                   # to the second
])
def test_every_record_carries_the_utc_time_of_its_reply_last(service, capsys, tmp_path, clock, now):
    clock.now = now
    out = tmp_path / "out.jsonl"
    status, summary, _ = run(service, capsys, out, "--names", "coffee", "--hashtag", "coffee")
    assert status == 0, summary
    written = records(out)
    assert {record["type"] for record in written} == TYPES
    assert [record["collected_at"] for record in written] == [STAMP] * len(written)
    assert all(list(record)[-1] == "collected_at" for record in written)


def test_the_records_of_a_cluster_s_worker_are_stamped_there(service, clock):
    settings = cluster.RunSettings("refresh-worker", 60.0, service.base_url, Asking("17841400000000001", 2))
    try:
        batch = cluster.discover_batch(["acct_000", "acct_personal"], cluster.Secret(TOKENS[0]), settings)
        listed = cluster.hashtag_task("coffee", ["top_media", "recent_media"], cluster.Secret(TOKENS[0]), settings)
    finally:
        cluster.end_run(settings.run)
    lines = [json.loads(line) for outcome in batch.outcomes for line in outcome.lines]
    assert [(r["type"], r["collected_at"]) for r in lines] == [("account", STAMP), ("refused", STAMP)]
    assert listed.listing.at == {"top_media": STAMP, "recent_media": STAMP}


def test_a_file_without_times_resumes_as_before_and_without_refresh_nothing_is_asked_again(
        service, capsys, tmp_path, clock):
    out = tmp_path / "out.jsonl"
    names = names_file(tmp_path, ["acct_000", "acct_001", "coffee_personal"])
    status, summary, _ = run(service, capsys, out, "--accounts", str(names), "--hashtag", "coffee")
    assert status == 0, summary
    retimed(out, lambda record: None)  # as a trelvo without times wrote it
    before = out.read_text()
    for later in (datetime.timedelta(0), datetime.timedelta(days=400)):
        clock.now = NOW + later
        status, summary, _ = run(service, capsys, out, "--accounts", str(names), "--hashtag", "coffee")
        assert status == 0 and out.read_text() == before, summary
        assert summary[:-1] == [f"collected 0 of 0 accounts (3 done in {out} before)"]  # and the stand-in's


ACCOUNT = {"type": "account", "username": "Acct_9", "account": {"id": "1"}}
REFUSED = {"type": "refused", "username": "acct_9", "reason": "not a business account"}
LATER = NOW + datetime.timedelta(days=1)


@pytest.mark.parametrize("lines, at", [
    ([line({**ACCOUNT, "collected_at": STAMP})], NOW),
    ([line({**ACCOUNT, "collected_at": STAMP}).replace("\n", "\r\n")], NOW),
    ([line({**ACCOUNT, "collected_at": STAMP}), line({**REFUSED, "collected_at": stamp(LATER)})], LATER),
    ([line({**REFUSED, "collected_at": stamp(LATER)}), line({**ACCOUNT, "collected_at": STAMP})], NOW),
    ([line({**ACCOUNT, "collected_at": STAMP}), line(ACCOUNT)], None),  # the newest has no time
    ([line({**REFUSED, "collected_at": "2027-13-40T99:99:99Z"})], None),
    ([line({**REFUSED, "collected_at": "2027-01-04 10:20:31"})], None),
    ([line({"username": "acct_9", "collected_at": STAMP, "type": "account", "account": {}})], NOW),  # parsed
])
def test_the_resume_keeps_the_time_of_each_account_s_newest_record_for_refresh(tmp_path, lines, at):
    out = tmp_path / "out.jsonl"
    out.write_bytes("".join(lines).encode())
    for times, expected in ((True, {} if at is None else {"acct_9": int(at.timestamp())}), (False, {})):
        opened = output.Output(str(out), times=times)
        opened.close()
        assert opened.earlier.done == {"acct_9"} and opened.earlier.at == expected


DAY = datetime.timedelta(days=1)
SECOND = datetime.timedelta(seconds=1)
# The accounts of the file and when their newest record was collected (None: no time), with
# whether --refresh 7d asks them again.
ACCOUNTS = {
    "acct_000": (NOW - 10 * DAY, True),
    "acct_001": (NOW - DAY / 24, False),
    "acct_002": (None, True),
    "acct_003": (NOW - 7 * DAY, False),          # 7 days old exactly: not older
    "acct_004": (NOW - 7 * DAY - SECOND, True),
    "coffee_personal": (NOW - 30 * DAY, True),   # refused long ago, refused again
}


def test_refresh_asks_again_the_accounts_refusals_and_edges_older_than_the_age(service, capsys, tmp_path, clock):
    out = tmp_path / "out.jsonl"
    names = names_file(tmp_path, [*ACCOUNTS, "acct_005", "acct_006", "acct_007"])
    clock.now = NOW - 10 * DAY
    status, summary, _ = run(service, capsys, out, "--accounts", str(names), "--hashtag", "coffee")
    assert status == 0, summary
    first_media = [r["media"] for r in of_type(out, "hashtag_media") if r["edge"] == "top_media"]
    assert len(first_media) == 25
    times = {**{name: at for name, (at, _) in ACCOUNTS.items()}, "acct_005": NOW - 9 * DAY,
             "acct_006": NOW - DAY, "acct_007": NOW - 9 * DAY}
    retimed(out, lambda r: times[r["username"]] if "username" in r else NOW - 8 * DAY)
    with out.open("a") as file:
        file.write(line({"type": "refused", "username": "acct_005", "reason": "not a business account",
                         "collected_at": stamp(NOW - 9 * DAY)}))  # a business account since
        file.write(line({"type": "refused", "username": "acct_006", "reason": "not a business account",
                         "collected_at": stamp(NOW - DAY)}))
        file.write(line({"type": "refused", "username": "acct_007", "reason": "not a business account",
                         "collected_at": stamp(NOW - DAY)}))  # the newest record of acct_007 is new
        file.write(line({"type": "hashtag", "hashtag": "coffee", "media": {"recent_media": 25},
                         "collected_at": stamp(NOW - DAY)}))  # recent listed again since: top is old
    kept = len(records(out))

    clock.now = NOW
    status, summary, _ = run(service, capsys, out, "--accounts", str(names), "--hashtag", "coffee", "--refresh", "7d")
    asked = sorted([name for name, (_, again) in ACCOUNTS.items() if again] + ["acct_005"])
    assert status == 0, summary
    assert summary[0] == f"collected 4 of 5 accounts (4 done in {out} before); 1 missing:"
    assert "refreshed 5 accounts and 1 edges of #coffee older than 7d" in summary
    added = records(out)[kept:]
    assert {r["collected_at"] for r in added} == {STAMP}
    assert sorted(r["username"] for r in added if r["type"] in ("account", "refused")) == asked
    assert [r["username"] for r in added if r["type"] == "refused"] == ["coffee_personal"]
    # The edge's new snapshot whole, though the same media are in its earlier one.
    assert [r["media"] for r in added if r["type"] == "hashtag_media"] == first_media
    assert [r["media"] for r in added if r["type"] == "hashtag"] == [{"top_media": 25}]

    # Once more, at once: nothing is older than 7 days now.
    before = out.read_text()
    status, summary, _ = run(service, capsys, out, "--accounts", str(names), "--hashtag", "coffee", "--refresh", "7d")
    assert status == 0 and out.read_text() == before
    assert "refreshed 0 accounts and 0 edges of #coffee older than 7d" in summary


def test_refresh_redoes_no_search_and_asks_again_the_accounts_the_searches_found(service, capsys, tmp_path, clock):
    out = tmp_path / "out.jsonl"
    clock.now = NOW - 2 * DAY
    status, summary, _ = run(service, capsys, out, "--names", "coffee")
    assert status == 0, summary
    counts = type_counts(out)
    clock.now = NOW
    status, summary, _ = run(service, capsys, out, "--names", "coffee", "--refresh", "12h")
    assert status == 0, summary
    assert summary[0] == "collected 9 of 10 accounts; 1 missing:"
    assert "refreshed 10 accounts older than 12h" in summary
    again = type_counts(out)
    assert again - counts == {"account": 9, "refused": 1}  # no search, no search result


def test_an_account_whose_refresh_fails_keeps_its_snapshot_and_is_told_apart(service, capsys, tmp_path, clock):
    out = tmp_path / "out.jsonl"
    names = names_file(tmp_path, ["acct_000", "acct_001"])
    clock.now = NOW - 10 * DAY
    status, summary, _ = run(service, capsys, out, "--accounts", str(names))
    assert status == 0, summary
    before = out.read_text()
    set_faults(service, [{"path": r"^/v22\.0/\d+$", "key": "^acct_001$", "fault": "status", "status": 400,
                          "error": "graph:100"}])
    clock.now = NOW
    status, summary, errors = run(service, capsys, out, "--accounts", str(names), "--refresh", "7d")
    assert status == 1, summary
    assert summary[:3] == ["collected 1 of 2 accounts; 1 missing:", "  1 other failures: acct_001",
                           "refreshed 1 of 2 accounts older than 7d"]
    assert out.read_text().startswith(before)
    assert [(r["username"], r["collected_at"]) for r in records(out)[2:]] == [("acct_000", STAMP)]


def test_a_refreshed_edge_s_media_are_written_once_within_its_new_snapshot(service, capsys, tmp_path, clock):
    out = tmp_path / "out.jsonl"
    clock.now = NOW - 10 * DAY
    status, summary, _ = run(service, capsys, out, "--hashtag", "coffee", "--accounts",
                             str(names_file(tmp_path, [])))
    assert status == 0, summary
    top = [r for r in of_type(out, "hashtag_media") if r["edge"] == "top_media"]
    with out.open("a") as file:  # a new snapshot of top whose hashtag record was never written
        file.writelines(line({**r, "collected_at": stamp(NOW - 3 * DAY)}) for r in top[:3])
    clock.now = NOW
    status, summary, _ = run(service, capsys, out, "--hashtag", "coffee", "--accounts",
                             str(names_file(tmp_path, [])), "--refresh", "7d")
    assert status == 0, summary
    assert "refreshed 0 accounts and 2 edges of #coffee older than 7d" in summary
    newest = [r for r in records(out) if r.get("collected_at") == STAMP]
    assert [r["media"] for r in newest if r.get("edge") == "top_media"] == [r["media"] for r in top[3:]]
    assert len([r for r in newest if r.get("edge") == "recent_media"]) == 25


@pytest.mark.parametrize("given, age", [
    ("30m", datetime.timedelta(minutes=30)),
    ("12h", datetime.timedelta(hours=12)),
    ("7d", datetime.timedelta(days=7)),
    ("45s", datetime.timedelta(seconds=45)),
    (" 0s ", datetime.timedelta(0)),
    (datetime.timedelta(days=2, hours=3), datetime.timedelta(days=2, hours=3)),
    (None, None),
])
def test_the_age_of_refresh(given, age):
    plan, _ = cli.checked({"accounts": None, "names": "nasa", "key": "K", "cx": "C", "user_id": "1",
                           "tokens": ["T"], "refresh": given}, {})
    assert plan.refresh == age


@pytest.mark.parametrize("given", ["7", "7 days", "1w", "-1d", "1.5h", "", "d", "7D", "1234567890d"])
def test_a_bad_age_is_a_one_line_usage_error_naming_the_option(tmp_path, capsys, given):
    out = tmp_path / "out.jsonl"
    status = cli.main(["collect", "--offline", "--accounts", str(names_file(tmp_path, ["acct_000"])),
                       "--out", str(out), f"--refresh={given}"])
    printed, errors = capsys.readouterr()
    assert status == 2 and not printed and not out.exists()
    assert errors.splitlines() == [f"trelvo: --refresh: an age is a number and s, m, h or d, such as 30m, 12h or 7d, "
                                   f"not {given!r}"]


@pytest.mark.parametrize("given, error", [
    (datetime.timedelta(seconds=-1), cli.UsageError),
    (7, TypeError),
])
def test_an_age_from_python_is_a_timedelta_of_0_or_more(tmp_path, given, error):
    with pytest.raises(error, match="--refresh: an age is 0 or more" if error is cli.UsageError else "refresh must be"):
        cli.collect(tmp_path / "out.jsonl", accounts=str(names_file(tmp_path, ["acct_000"])), user_id="1",
                    tokens=["T"], refresh=given)
    assert not (tmp_path / "out.jsonl").exists()
