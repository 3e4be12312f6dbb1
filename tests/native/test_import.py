"""Import in a fresh process: silent, once per process, one interpreter only."""

import pytest

from helpers import run_python


MODULES = pytest.mark.parametrize("module", ["trelvo.rest", "trelvo.glimro", "trelvo.media", "trelvo.search"])


@MODULES
def test_import_is_silent_and_creates_nothing(module):
    result = run_python(f"""
        import threading
        import {module}
        import trelvo.rest
        assert trelvo.rest._session is None
        assert threading.active_count() == 1
    """)
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("", "")


@MODULES
def test_a_later_import_gives_the_same_module_as_it_is_now(module):
    result = run_python(f"""
        import importlib, sys
        first = importlib.import_module("{module}")
        first.request_with_retry = "rebound"
        first.added = "kept"
        functions = dict(vars(first))
        del sys.modules["{module}"]
        second = importlib.import_module("{module}")
        assert second is first and sys.modules["{module}"] is first
        assert (second.request_with_retry, second.added) == ("rebound", "kept")
        assert all(vars(second)[name] is value for name, value in functions.items() if name != "__spec__")
        assert importlib.reload(first) is first and first.added == "kept"
        print("same")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "same\n"


def test_a_failed_import_can_be_retried():
    result = run_python("""
        import sys
        sys.modules["urllib3.util.retry"] = None  # makes the import fail
        try:
            import trelvo.rest
        except ImportError as error:
            print("failed:", type(error).__name__)
        del sys.modules["urllib3.util.retry"]
        import trelvo.rest
        print(trelvo.rest.RETRY_TOTAL)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "failed: ModuleNotFoundError\n4\n"


@MODULES
def test_a_second_interpreter_is_refused(module):
    result = run_python(f"""
        import _interpreters
        import {module}
        for config in ("legacy", "isolated"):
            interpreter = _interpreters.create(config)
            try:
                failure = _interpreters.exec(interpreter, "import {module}")
                print(config, failure.type.__name__, failure.msg)
            finally:
                _interpreters.destroy(interpreter)
    """)
    assert result.returncode == 0, result.stderr
    message = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert result.stdout.splitlines() == [f"legacy ImportError {message}", f"isolated ImportError {message}"]


def test_glimro_outside_its_package_fails_to_import():
    result = run_python("""
        import importlib.util, pathlib, trelvo
        path = next(pathlib.Path(trelvo.__file__).parent.glob("glimro.*.so"))
        spec = importlib.util.spec_from_file_location("glimro", path)
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "attempted relative import with no known parent package\n"
