"""The README's commands and imports, run from the repository's root as a newcomer runs them:
the installed package answers, never the source tree beside it."""

import pathlib
import sys

import pytest
from helpers import run_bounded

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("arguments", [
    ["-m", "trelvo", "collect", "--help"],
    ["-c", "from trelvo import glimro, pace, rest, search; from trelvo.cli import Interrupted, collect, main; "
           "from trelvo.cluster import worker_figures; print(pace.__file__)"],
])
def test_the_readme_s_commands_work_from_the_repository_root(arguments):
    run = run_bounded([sys.executable, *arguments], timeout=120, cwd=ROOT)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stderr == ""
