"""trelvo export: a collection file's records as the four tables in SQLite, CSV and Parquet,
read back and compared with the records; the database taking only new rows; lines that hold
no record skipped and counted; the file never changed; usage errors as one line."""

import csv
import importlib.util
import json
import os
import sqlite3
import sys

import pytest

from trelvo.cli import collect
from trelvo.collect import command as cli
from trelvo.collect.report import UsageError
from trelvo.export import export

pytestmark = pytest.mark.timeout(120)
HAS_PYARROW = importlib.util.find_spec("pyarrow") is not None

COLUMNS = {
    "accounts": ["username", "collected_at", "id", "name", "biography", "website", "followers_count",
                 "follows_count", "media_count", "profile_picture_url", "has_profile_pic", "is_published",
                 "legacy_instagram_user_id"],
    "media": ["username", "collected_at", "id", "timestamp", "media_type", "media_product_type", "caption",
              "like_count", "comments_count", "view_count", "permalink", "media_url", "thumbnail_url",
              "legacy_instagram_media_id"],
    "hashtag_media": ["hashtag", "hashtag_id", "edge", "collected_at", "id", "timestamp", "media_type",
                      "media_product_type", "caption", "like_count", "comments_count", "view_count", "permalink",
                      "media_url", "thumbnail_url", "legacy_instagram_media_id"],
    "searches": ["name", "username", "collected_at"],
}
T = ["2027-01-04T10:20:31Z", "2027-01-04T10:20:32Z", "2027-01-04T10:21:00Z", "2027-01-04T10:22:00Z"]
REEL = {"id": "17900000000000002", "timestamp": "2026-03-01T08:00:00+0000", "media_type": "VIDEO",
        "media_product_type": "REELS", "caption": "No download #standin", "like_count": 12, "comments_count": 0,
        "view_count": 9001, "permalink": "https://www.instagram.com/p/S2/",
        "thumbnail_url": "https://scontent.standin.test/2_thumb.jpg", "legacy_instagram_media_id": "3000000000000000002"}
PHOTO = {"id": "17900000000000001", "timestamp": "2026-02-01T08:00:00+0000", "media_type": "IMAGE",
         "media_product_type": "FEED", "caption": "Caf\ud83d, \"quoted\",\nsecond line", "like_count": 40,
         "comments_count": 3, "view_count": 0, "permalink": "https://www.instagram.com/p/S1/",
         "media_url": "https://scontent.standin.test/1.jpg", "legacy_instagram_media_id": "3000000000000000001"}
LATER = {"id": "17900000000000003", "media_type": "CAROUSEL_ALBUM", "caption": "Page two ✓", "like_count": 7}
ACCOUNT = {"biography": "Beans and more.", "followers_count": 1200, "follows_count": 80, "has_profile_pic": True,
           "id": "17841400000000001", "is_published": False, "legacy_instagram_user_id": "1000000001",
           "media_count": 3, "name": "Acct One", "profile_picture_url": "https://scontent.standin.test/p.jpg",
           "username": "acct_1", "website": "https://acct-1.standin.test/",
           "media": {"data": [PHOTO, REEL], "paging": {"cursors": {"after": "QVFI"}, "next": "https://x"}}}
OLDER = {"id": "17841400000000002", "name": "Older", "followers_count": 5, "media_count": 0, "username": "acct_2"}
TAG_MEDIA = {"id": "17900000000000009", "caption": "#coffee", "comments_count": 1, "like_count": 2,
             "media_product_type": "FEED", "media_type": "IMAGE", "permalink": "https://www.instagram.com/p/S9/",
             "timestamp": "2026-04-01T08:00:00+0000"}

RECORDS = [
    {"type": "search_result", "name": "coffee", "result": {"link": "https://www.instagram.com/acct_1/"},
     "collected_at": T[0]},
    {"type": "search", "name": "coffee", "usernames": ["acct_1", "acct_2"], "collected_at": T[0]},
    {"type": "search", "name": "tea", "usernames": ["acct_2"]},  # an older file's: no time
    {"type": "account", "username": "acct_1", "account": ACCOUNT, "collected_at": T[0]},
    {"type": "media", "username": "acct_1", "media": LATER, "collected_at": T[1]},
    {"type": "media_page", "username": "acct_1", "after": "QVFI", "next": None, "items": 1, "collected_at": T[1]},
    {"type": "account", "username": "acct_2", "account": OLDER},
    {"type": "media", "username": "acct_2", "media": {"id": "17900000000000004", "like_count": 1}},
    {"type": "refused", "username": "personal_1", "reason": "not a business or creator account", "collected_at": T[2]},
    {"type": "hashtag_media", "hashtag": "coffee", "hashtag_id": "17843000000000001", "edge": "top_media",
     "media": TAG_MEDIA, "collected_at": T[3]},
    {"type": "hashtag", "hashtag": "coffee", "media": {"top_media": 1}, "collected_at": T[3]},
]
BAD_LINES = [b"not json at all\n", b"[1, 2, 3]\n", b'{"type": "account", "username": 7, "account": {}}\n',
             b'{"type": "a type of another program"}\n', b'{"type": "media", "username": "acct_1"}\n']
ESCAPED = "Caf\\ud83d, \"quoted\",\nsecond line"  # the lone surrogate as its JSON escape


def line(record):
    return json.dumps(record).encode() + b"\n"  # ASCII: the surrogate as an escape, as trelvo writes it


def expected(records):
    """The rows that the records make, each a dict of every column (a lacking field None)."""
    rows = {table: [] for table in COLUMNS}

    def add(table, **values):
        rows[table].append({column: values.get(column) for column in COLUMNS[table]})

    for record in records:
        at = record.get("collected_at")
        if record["type"] == "account":
            scalar = {k: v for k, v in record["account"].items() if k not in ("media", "username")}
            add("accounts", username=record["username"], collected_at=at, **scalar)
            for item in record["account"].get("media", {}).get("data", []):
                add("media", username=record["username"], collected_at=at, **item)
        elif record["type"] == "media":
            add("media", username=record["username"], collected_at=at, **record["media"])
        elif record["type"] == "hashtag_media":
            add("hashtag_media", hashtag=record["hashtag"], hashtag_id=record["hashtag_id"], edge=record["edge"],
                collected_at=at, **record["media"])
        elif record["type"] == "search":
            for username in record["usernames"]:
                add("searches", name=record["name"], username=username, collected_at=at)
    for table_rows in rows.values():
        for row in table_rows:
            if row.get("caption") == PHOTO["caption"]:
                row["caption"] = ESCAPED
    return rows


def collection(tmp_path, records=RECORDS, bad=BAD_LINES):
    path = tmp_path / "collect.jsonl"
    lines = [line(record) for record in records]
    for place, bad_line in zip((1, 4, 6, 9, 10), bad):
        lines.insert(place, bad_line)
    path.write_bytes(b"".join(lines))
    return path


# --- Reading each format back, and the expected rows in each format's terms ----------------------

def sqlite_rows(db):
    with sqlite3.connect(db) as connection:
        tables = {}
        for table in COLUMNS:
            cursor = connection.execute(f"SELECT * FROM {table} ORDER BY rowid")
            assert [d[0] for d in cursor.description] == COLUMNS[table]
            tables[table] = [dict(zip(COLUMNS[table], row)) for row in cursor]
    return tables


def csv_rows(folder):
    tables = {}
    for table in COLUMNS:
        with open(folder / f"{table}.csv", encoding="utf-8", newline="") as file:
            reader = csv.reader(file)
            assert next(reader) == COLUMNS[table]
            tables[table] = [dict(zip(COLUMNS[table], row)) for row in reader]
    return tables


def parquet_rows(folder):
    parquet = pytest.importorskip("pyarrow.parquet")
    tables = {}
    for table in COLUMNS:
        read = parquet.read_table(folder / f"{table}.parquet")
        assert read.column_names == COLUMNS[table]
        tables[table] = read.to_pylist()
    return tables


def as_stored(value, form):
    if form == "sqlite":
        return int(value) if isinstance(value, bool) else value
    if form == "csv":
        return "" if value is None else {True: "true", False: "false"}.get(value, value) if isinstance(
            value, bool) else str(value)
    return value


READ_BACK = {"sqlite": (lambda tmp: tmp / "out.db", sqlite_rows), "csv": (lambda tmp: tmp / "csv", csv_rows),
             "parquet": (lambda tmp: tmp / "parquet", parquet_rows)}


def needs(form):
    if form == "parquet":
        pytest.importorskip("pyarrow", reason="pyarrow is not installed here (the test extra leaves it out on "
                                              "armv7l, which has no wheel)")


@pytest.mark.parametrize("form", ["sqlite", "csv", "parquet"])
def test_every_record_type_exports_and_reads_back_as_the_records(tmp_path, monkeypatch, form):
    needs(form)
    monkeypatch.setattr("trelvo.export.run.BATCH", 2)  # several batches of each table
    path = collection(tmp_path)
    where, read = READ_BACK[form]
    summary = export(str(path), **{form: str(where(tmp_path))})
    want = expected(RECORDS)
    assert (summary.accounts, summary.media, summary.hashtag_media, summary.searches) == (2, 4, 1, 3)
    assert summary.skipped == len(BAD_LINES)
    got = read(where(tmp_path))
    assert got == {table: [{column: as_stored(value, form) for column, value in row.items()} for row in rows]
                   for table, rows in want.items()}
    media = got["media"]
    assert media[1]["media_url"] in (None, "") and media[1]["id"] == REEL["id"]  # an item without media_url
    assert media[2]["collected_at"] == T[1] and media[3]["collected_at"] in (None, "")
    if form == "parquet":
        import pyarrow.parquet

        assert pyarrow.parquet.ParquetFile(where(tmp_path) / "media.parquet").num_row_groups == 2  # streamed


def test_the_command_exports_to_the_three_formats_in_one_run_and_leaves_the_file_as_it_was(tmp_path, capsys):
    path = collection(tmp_path)
    os.utime(path, (1_700_000_000, 1_700_000_000))
    before = path.read_bytes(), os.stat(path).st_mtime_ns
    parquet = ["--parquet", str(tmp_path / "parquet")] if HAS_PYARROW else []  # not on armv7l: no pyarrow there
    status = cli.main(["export", str(path), "--sqlite", str(tmp_path / "out.db"), "--csv", str(tmp_path / "csv"),
                       *parquet])
    out, err = capsys.readouterr()
    assert status == 0, err
    assert out == (f"exported 2 accounts, 4 media, 1 hashtag media, 3 searches; {len(BAD_LINES)} lines skipped; "
                   "10 new rows in the database\n")
    assert (path.read_bytes(), os.stat(path).st_mtime_ns) == before
    assert sqlite_rows(tmp_path / "out.db") == {table: [{c: as_stored(v, "sqlite") for c, v in row.items()}
                                                        for row in rows] for table, rows in expected(RECORDS).items()}
    assert csv_rows(tmp_path / "csv")["media"][0]["caption"] == ESCAPED
    if HAS_PYARROW:
        assert parquet_rows(tmp_path / "parquet")["accounts"][0]["has_profile_pic"] is True
    assert sorted(os.listdir(tmp_path / "csv")) == sorted(f"{table}.csv" for table in COLUMNS)  # no leftovers


def test_a_second_sqlite_export_adds_only_the_rows_not_there_yet(tmp_path):
    path, db = collection(tmp_path), str(tmp_path / "out.db")
    first = export(str(path), sqlite=db)
    assert first.added == 10
    again = export(str(path), sqlite=db)
    assert again.added == 0
    assert {t: len(r) for t, r in sqlite_rows(db).items()} == {
        "accounts": 2, "media": 4, "hashtag_media": 1, "searches": 3}
    refreshed = {**ACCOUNT, "followers_count": 1300, "media": {"data": [PHOTO], "paging": {}}}
    more = [{"type": "account", "username": "acct_1", "account": refreshed, "collected_at": T[3]},
            {"type": "search", "name": "coffee", "usernames": ["acct_1", "acct_3"], "collected_at": T[3]},
            {"type": "account", "username": "acct_2", "account": OLDER}]  # the same snapshot, no time: no row
    with open(path, "ab") as file:
        file.write(b"".join(line(record) for record in more))
    longer = export(str(path), sqlite=db)
    assert longer.added == 3  # acct_1's new snapshot, its photo of that snapshot, acct_3 found
    rows = sqlite_rows(db)
    assert [(r["username"], r["collected_at"], r["followers_count"]) for r in rows["accounts"]] == [
        ("acct_1", T[0], 1200), ("acct_2", None, 5), ("acct_1", T[3], 1300)]
    assert [(r["name"], r["username"]) for r in rows["searches"]] == [
        ("coffee", "acct_1"), ("coffee", "acct_2"), ("tea", "acct_2"), ("coffee", "acct_3")]
    assert len(rows["media"]) == 5


@pytest.mark.parametrize("bad", [*BAD_LINES, b"\n", b"\xff\xfe not UTF-8\n", b"x" * (3 << 20) + b"\n",
                                 b'{"type": "search", "name": "n", "usernames": "acct_1"}\n',
                                 b'{"type": "hashtag_media", "hashtag": "c", "edge": "top_media", "media": []}\n',
                                 b'{"type": "account", "username": "acct_1", "account": {"id": "1"\n'])  # cut short
def test_a_line_that_holds_no_record_is_skipped_and_counted(tmp_path, bad):
    path = tmp_path / "collect.jsonl"
    path.write_bytes(line(RECORDS[1]) + bad + line(RECORDS[6]))
    summary = export(str(path), csv=str(tmp_path / "csv"))
    assert (summary.skipped, summary.searches, summary.accounts) == (1, 2, 1)
    assert [row["username"] for row in csv_rows(tmp_path / "csv")["accounts"]] == ["acct_2"]


@pytest.mark.parametrize("arguments, says", [
    (["missing.jsonl", "--csv", "out"], "trelvo: cannot export missing.jsonl: No such file or directory"),
    (["collect.jsonl"], "trelvo: nothing to export to: give --sqlite DB, --csv DIR or --parquet DIR"),
    (["collect.jsonl", "--sqlite", "."], "trelvo: cannot use --sqlite .: unable to open database file"),
    (["collect.jsonl", "--sqlite", "collect.jsonl"], "trelvo: cannot use --sqlite collect.jsonl: it is the file "
                                                     "to export"),
    (["collect.jsonl", "--sqlite", "out.db", "--csv", "collect.jsonl"],
     "trelvo: cannot use --csv collect.jsonl: File exists"),
])
def test_a_usage_error_is_one_line_and_writes_nothing(tmp_path, monkeypatch, capsys, arguments, says):
    collection(tmp_path)
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(tmp_path))
    assert cli.main(["export", *arguments]) == 2
    out, err = capsys.readouterr()
    assert (out, err) == ("", says + "\n")
    assert sorted(os.listdir(tmp_path)) == before


def test_without_pyarrow_parquet_is_a_usage_error_naming_the_extra(tmp_path, monkeypatch, capsys):
    path = collection(tmp_path)
    for name in ("pyarrow", "pyarrow.parquet"):
        monkeypatch.setitem(sys.modules, name, None)  # import pyarrow raises ImportError
    status = cli.main(["export", str(path), "--sqlite", str(tmp_path / "out.db"), "--csv", str(tmp_path / "csv"),
                       "--parquet", str(tmp_path / "parquet")])
    out, err = capsys.readouterr()
    assert (status, out, err) == (2, "", 'trelvo: --parquet needs pyarrow: pip install "trelvo[parquet]"\n')
    assert sorted(os.listdir(tmp_path)) == ["collect.jsonl"]
    with pytest.raises(UsageError, match=r"needs pyarrow"):
        export(str(path), parquet=str(tmp_path / "parquet"))


def test_the_offline_jobs_file_exports_whole(tmp_path):
    out = tmp_path / "collect.jsonl"
    collect(str(out), names="coffee,tea", offline=True, tokens=["EAAB-export-one-41d2"])
    written = [json.loads(text) for text in out.read_text().splitlines()]
    db = tmp_path / "out.db"
    summary = export(str(out), sqlite=str(db))
    want = {table: len(rows) for table, rows in expected(written).items()}
    assert summary.skipped == 0 and summary.rows == want and want["accounts"] and want["media"]
    assert {table: len(rows) for table, rows in sqlite_rows(db).items()} == want
