"""The type stubs match the runtime, and typed code checks against them."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="the type checker is installed natively only (not on armv7l): the stubs "
                                   "are the same on every platform")

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.timeout(300)
def test_stubs_match_the_runtime(tmp_path):
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "trelvo.rest", "trelvo.glimro", "trelvo.media",
                          "trelvo.search", "trelvo.pace"],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.timeout(300)
def test_the_python_modules_type_check(tmp_path):
    modules = ["cli", "cluster", "collect", "export", "standin"]
    run = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
                          *[argument for module in modules for argument in ("-p", f"trelvo.{module}")]],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.timeout(300)
def test_typed_program_checks_strictly(tmp_path):
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                          str(EXAMPLES / "typed_usage.py")], capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
