"""Import in a fresh process: silent, once per process, one interpreter only."""

import subprocess
import sys
import textwrap


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_import_is_silent_and_creates_nothing():
    result = run_python("""
        import threading
        import trelvo.rest
        assert trelvo.rest._session is None
        assert threading.active_count() == 1
    """)
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("", "")


def test_a_later_import_gives_the_same_module_as_it_is_now():
    result = run_python("""
        import sys
        import trelvo.rest as first
        first.MAX_WORKERS = 8
        first.added = "kept"
        get_session = first.get_session
        del sys.modules["trelvo.rest"]
        import trelvo.rest as second
        assert second is first and sys.modules["trelvo.rest"] is first
        assert (second.MAX_WORKERS, second.added) == (8, "kept")
        assert second.get_session is get_session
        import importlib
        assert importlib.reload(first) is first and first.MAX_WORKERS == 8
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


def test_a_second_interpreter_is_refused():
    result = run_python("""
        import _interpreters
        import trelvo.rest
        for config in ("legacy", "isolated"):
            interpreter = _interpreters.create(config)
            try:
                failure = _interpreters.exec(interpreter, "import trelvo.rest")
                print(config, failure.type.__name__, failure.msg)
            finally:
                _interpreters.destroy(interpreter)
    """)
    assert result.returncode == 0, result.stderr
    message = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert result.stdout.splitlines() == [f"legacy ImportError {message}", f"isolated ImportError {message}"]
