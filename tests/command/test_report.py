"""The Report's exit rule, and that only the Report writes its own fields."""

from __future__ import annotations

import ast
import pathlib
import signal
from collections.abc import Callable

import pytest

import trelvo
from trelvo.collect.report import ExitStatus, Reason, Report, shown

Told = Callable[[Report], None]


def collected(total: int, *missing: Reason) -> Told:
    """`total` accounts planned: all collected but those missing for `missing`."""
    def tell(report: Report) -> None:
        report.planned(total, 0)
        for i in range(total - len(missing)):
            report.count(f"acct_{i}", None)
        for i, reason in enumerate(missing):
            report.count(f"gone_{i}", reason)
    return tell


def both(*steps: Told) -> Told:
    def tell(report: Report) -> None:
        for step in steps:
            step(report)
    return tell


EXIT_RULE = [
    ("nothing to ask", lambda r: None, ExitStatus.DONE),
    ("all collected", collected(3), ExitStatus.DONE),
    ("all collected, some done before", both(collected(2), lambda r: r.planned(2, 5)), ExitStatus.DONE),
    ("refused as not business", collected(3, Reason.NOT_BUSINESS), ExitStatus.DONE),
    *[(f"missing: {reason.name}", collected(3, reason), ExitStatus.MISSING) for reason in Reason
      if reason is not Reason.NOT_BUSINESS],
    ("not asked", both(collected(3), lambda r: r.planned(4, 0)), ExitStatus.MISSING),
    ("not asked, left", both(collected(3), lambda r: r.planned(4, 0), lambda r: r.leave("lost")), ExitStatus.MISSING),
    ("left, all collected after all", both(collected(3), lambda r: r.leave("lost")), ExitStatus.DONE),
    ("search failed", both(collected(1), lambda r: r.search_failed("nasa")), ExitStatus.MISSING),
    ("not searched", both(collected(1), lambda r: r.not_searched(["nasa"])), ExitStatus.MISSING),
    ("hashtag listed", lambda r: r.hashtag_listed("coffee", {"top_media": 3}, [], stopping=False), ExitStatus.DONE),
    ("hashtag edge failed", lambda r: r.hashtag_listed("coffee", {"top_media": 3}, ["recent_media"], stopping=False),
     ExitStatus.MISSING),
    ("hashtag edge not listed", lambda r: r.hashtag_listed("coffee", {}, ["top_media"], stopping=True),
     ExitStatus.MISSING),
    ("stopped", both(collected(3), lambda r: r.stopped("out.jsonl could not be written")), ExitStatus.MISSING),
    ("notes and lines skipped", both(collected(3), lambda r: r.note("stand-in: 3 calls"), lambda r: r.resumed(2)),
     ExitStatus.DONE),
    *[(f"interrupted by {signum.name}", both(collected(3), lambda r, s=signum: r.interrupted(s)),
       ExitStatus(128 + signum)) for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)],
    ("interrupted, something missing", both(collected(3, Reason.THROTTLED), lambda r: r.stopped("interrupted"),
                                            lambda r: r.interrupted(signal.SIGINT)), ExitStatus.INTERRUPTED),
]


@pytest.mark.parametrize(("tell", "status"), [case[1:] for case in EXIT_RULE], ids=[case[0] for case in EXIT_RULE])
def test_exit_rule(tell: Told, status: ExitStatus) -> None:
    report = Report("out.jsonl")
    tell(report)
    assert report.status is status, report.lines


def test_names_not_searched_are_told_once() -> None:
    report = Report("out.jsonl")
    report.search_failed("nasa")
    report.not_searched(["nasa", "natgeo"])
    report.not_searched(["natgeo"])
    assert report.lines == ["collected 0 of 0 accounts",
                            "not searched (the search failed; a later run tries again): nasa",
                            "not searched (the job stopped; a later run searches them): natgeo"]


def test_names_are_shown_whole_on_one_line_sorted_and_cut_when_long() -> None:
    report = Report("out.jsonl")
    report.planned(8, 0)
    for name in ["zed", "Amy", "bob", "x" * 500, "a\nb\x1b[31m", "carl", "dan", "eve"]:
        report.count(name, Reason.NOT_BUSINESS)
    report.hashtag_listed("cof\nfee", {}, ["top_media"], stopping=False)
    assert report.lines[1] == ("  8 not a business account (or no such account): 'a\\nb\\x1b[31m', Amy, bob, carl, "
                               "dan, ...")
    assert report.lines[2] == ("#'cof\\nfee': no media listed; top not listed (the request failed; a later run "
                               "lists it)")
    assert all("\n" not in line for line in report.lines)
    assert shown("x" * 500) == "x" * 60 + "... (500 characters)"


def _is_report(node: ast.expr) -> bool:
    return (isinstance(node, ast.Name) and node.id == "report") or (isinstance(node, ast.Attribute)
                                                                     and node.attr == "report")


def _report_field(node: ast.expr) -> bool:
    """`report.X` or `report.X[...]`, the report's own fields."""
    while isinstance(node, ast.Subscript):
        node = node.value
    return isinstance(node, ast.Attribute) and _is_report(node.value)


def _writes(tree: ast.AST) -> list[int]:
    """The lines that write a field of a report."""
    lines = set()
    for node in ast.walk(tree):
        targets: list[ast.expr] = []
        if isinstance(node, ast.Assign):
            targets = node.targets
        elif isinstance(node, (ast.AugAssign, ast.AnnAssign, ast.Delete)):
            targets = node.targets if isinstance(node, ast.Delete) else [node.target]
        for target in targets:
            for part in ast.walk(target):
                if isinstance(part, ast.expr) and _report_field(part) and isinstance(part.ctx, (ast.Store, ast.Del)):
                    lines.add(node.lineno)
        # report.X.append(...), report.X[r].extend(...): a field changed from outside
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and _report_field(node.func.value)
                and not (isinstance(node.func.value, ast.Attribute) and node.func.value.attr == "lock")):
            lines.add(node.lineno)
        if isinstance(node, ast.Attribute) and node.attr.startswith("_") and _is_report(node.value):
            lines.add(node.lineno)
    return sorted(lines)


def test_only_the_report_writes_its_fields() -> None:
    package = pathlib.Path(trelvo.__file__).parent
    found = {str(path.relative_to(package)): lines for path in sorted(package.rglob("*.py"))
             if path.name != "report.py" and (lines := _writes(ast.parse(path.read_text(), str(path))))}
    assert found == {}


def test_the_scan_finds_a_field_written_from_outside() -> None:
    tree = ast.parse("self.report.total = 3\nreport.notes.append('x')\nreport._signal = 2\n"
                     "self.report.missing[r] += ['a']\nwith self.report.lock:\n    report.count('a', None)\n")
    assert _writes(tree) == [1, 2, 3, 4]
