"""The collect command's options, in process: one default for each (the table's), the names
to search from a file, the offline example's hashtag, and what the command line says when a
value or the command line itself is wrong."""

import dataclasses
import importlib.metadata
import inspect
import sys

import pytest
from helpers import run_bounded

from trelvo import cli as face
from trelvo.collect import command as cli
from trelvo.collect.checks import checked
from trelvo.collect.plan import Plan
from trelvo.collect.options import OPTIONS, parser

pytestmark = pytest.mark.timeout(120)

CREDENTIALS = {"key": "K", "cx": "C", "user_id": "1", "tokens": ["EAAB-options-token"]}


def test_each_default_is_the_option_table_s_in_the_help_collect_and_the_plan():
    table = {option.name: option.default for option in OPTIONS}
    signature = {name: parameter.default for name, parameter in inspect.signature(cli.collect).parameters.items()}
    assert signature == table
    plan = {field.name: field.default for field in dataclasses.fields(Plan)
            if field.name in table and field.default is not dataclasses.MISSING and not isinstance(field.default, tuple)}
    assert {"max_wait", "results", "media", "batch_size", "workers", "hashtag"} <= set(plan)
    assert plan == {name: table[name] for name in plan}
    shown = " ".join(parser()._subparsers._group_actions[0].choices["collect"].format_help().split())
    for name in ("out", "results", "media", "workers"):
        assert f"(default: {table[name]})" in shown
    assert f"(default: {table['max_wait']:g})" in shown


def test_names_are_read_from_a_file_one_a_line(tmp_path):
    path = tmp_path / "topics.txt"
    path.write_bytes(b"\xef\xbb\xbfcoffee\r\n# a comment\n\n  tea shops  \ncoffee\n#nasa\nnatgeo")
    plan, _ = checked({"names_file": str(path), **CREDENTIALS}, {})
    assert plan.names == ("coffee", "tea shops", "natgeo") and plan.search == "google"


def test_the_names_of_a_file_are_searched_and_their_accounts_collected(tmp_path, capsys):
    names, out = tmp_path / "topics.txt", tmp_path / "out.jsonl"
    names.write_text("# the example's topics\ncoffee\n\ntea\n")
    assert cli.main(["collect", "--offline", "--names-file", str(names), "--out", str(out)]) == 0
    summary = capsys.readouterr().out
    assert "collected 18 of 20 accounts" in summary, summary
    assert '"type": "hashtag' not in out.read_text()  # no hashtag without --hashtag


@pytest.mark.parametrize("given, hashtag", [
    ({}, "coffee"),                              # the example: its topics and its hashtag
    ({"hashtag": "tea"}, "tea"),
    ({"names": "nasa"}, None),
    ({"names_file": "{names}"}, None),
    ({"accounts": "{names}"}, None),
    ({"names": "nasa", "hashtag": "#space"}, "space"),
])
def test_offline_the_example_s_hashtag_is_listed_only_when_nothing_is_named(tmp_path, given, hashtag):
    (tmp_path / "names.txt").write_text("nasa\n")
    given = {name: value.replace("{names}", str(tmp_path / "names.txt")) for name, value in given.items()}
    plan, _ = checked({"offline": True, **given})
    assert plan.hashtag == hashtag


@pytest.mark.parametrize("arguments, line", [
    (["--names", "names.txt"], "trelvo: --names: 'names.txt' is a file; --names-file names.txt reads names from it"),
    (["--names-file", "none.txt"], "trelvo: cannot read --names-file none.txt: No such file or directory"),
    (["--names-file", "empty.txt"], "trelvo: --names-file empty.txt: no name to search for in it"),
    (["--names-file", "names.txt", "--log", "names.txt"],
     "trelvo: --log names.txt is the file of --names-file: give it a file of its own"),
    (["--accounts", "names.txt", "--out", "/"], "trelvo: cannot use --out /: not a regular file"),
    (["--accounts", "names.txt", "--media", "x"],
     "trelvo: --media: media items per account are a number, 0 or more, or \"all\", not 'x'"),
    (["--accounts", "names.txt", "--since", "2026-13-01"], "trelvo: --since: a date like 2026-06-01, not '2026-13-01'"),
    (["--accounts", "names.txt", "--since", "June"], "trelvo: --since: a date like 2026-06-01, not 'June'"),
])
def test_an_error_of_a_value_is_one_line_that_names_its_option(tmp_path, monkeypatch, capsys, arguments, line):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "names.txt").write_text("nasa\n")
    (tmp_path / "empty.txt").write_text("# nothing\n\n")
    command = ["collect", "--key", "K", "--cx", "C", "--user-id", "1", "--token", "T", *arguments]
    if "--out" not in arguments:
        command += ["--out", "out.jsonl"]
    status = cli.main(command)
    assert (status, capsys.readouterr().err) == (2, line + "\n")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["empty.txt", "names.txt"]


def test_a_cluster_without_dask_is_a_usage_error_that_makes_no_file(tmp_path, monkeypatch, capsys, accounts):
    monkeypatch.setitem(sys.modules, "distributed", None)  # as where Dask is not installed
    out, log = tmp_path / "out.jsonl", tmp_path / "job.log"
    status = cli.main(["collect", "--offline", "--accounts", str(accounts(2)), "--scheduler", "local:1",
                       "--out", str(out), "--log", str(log)])
    assert (status, capsys.readouterr().err) == (2, 'trelvo: running on a cluster needs Dask: pip install '
                                                    '"trelvo[dask]"\n')
    assert not out.exists() and not log.exists()


def test_two_sources_from_python_do_not_go_together(tmp_path):
    (tmp_path / "names.txt").write_text("nasa\n")
    with pytest.raises(cli.UsageError, match="^--names and --names-file do not go together$"):
        cli.collect(tmp_path / "out.jsonl", names="nasa", names_file=str(tmp_path / "names.txt"), **CREDENTIALS)
    assert not (tmp_path / "out.jsonl").exists()


@pytest.mark.parametrize("typed, meant", [
    (["--nmes", "x"], "--names"),
    (["--acounts=names.txt"], "--accounts"),
    (["--names", "nasa", "--tokne", "T"], "--token"),
    (["--names", "nasa", "extra"], None),
])
def test_a_mistyped_option_gets_the_collect_usage_and_the_option_meant(capsys, typed, meant):
    with pytest.raises(SystemExit) as exited:
        cli.main(["collect", *typed])
    said = capsys.readouterr().err
    unknown = [argument for argument in typed if argument not in ("--names", "nasa")]
    hint = f", maybe you meant '{meant}'?" if meant else ""
    assert exited.value.code == 2 and said.startswith("usage: trelvo collect "), said
    assert said.endswith(f"trelvo collect: error: unrecognized arguments: {' '.join(unknown)}{hint}\n"), said


def test_the_version_is_the_package_s(capsys):
    with pytest.raises(SystemExit) as exited:
        cli.main(["--version"])
    assert exited.value.code == 0
    assert capsys.readouterr().out == f"trelvo {importlib.metadata.version('trelvo')}\n"


def test_the_public_faces_and_python_m_trelvo():
    assert (face.collect, face.main, face.Interrupted) == (cli.collect, cli.main, cli.Interrupted)
    done = run_bounded([sys.executable, "-P", "-m", "trelvo", "collect", "--help"], timeout=60)
    assert done.returncode == 0 and "--names-file FILE" in done.stdout, done.stdout + done.stderr
