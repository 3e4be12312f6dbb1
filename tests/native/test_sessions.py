"""create_session builds pooled, retrying sessions; get_session keeps the shared one."""

import io
import sys
import threading
import time

import pytest
import requests
import urllib3.util.retry

from helpers import run_python
from interrupt import interrupt_when_ready


class Recorder:
    """A stand-in class that records how it is called and returns a marker per call."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __call__(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        return f"{self.name} #{len(self.log)}"


class RecordingSession:
    def __init__(self, log):
        self.log = log

    def mount(self, prefix, adapter):
        self.log.append(("mount", (prefix, adapter), {}))


def test_real_session_is_pooled_and_retrying(rest):
    session = rest.create_session()
    assert isinstance(session, requests.Session)
    adapter = session.adapters["https://"]
    assert session.adapters["http://"] is adapter
    assert (adapter._pool_connections, adapter._pool_maxsize, adapter._pool_block) == (44, 44, True)
    retry = adapter.max_retries
    assert isinstance(retry, urllib3.util.retry.Retry)
    assert (retry.total, retry.backoff_factor) == (4, 4)
    assert retry.allowed_methods is rest.ALLOWED_METHODS
    assert retry.status_forcelist is rest.FORCE_LIST

    other = rest.create_session(total=0)
    assert other is not session and other.adapters["https://"] is not adapter
    assert other.adapters["https://"].max_retries.total == 0


def test_create_session_calls_in_order_with_exact_keywords(rest, monkeypatch):
    log = []
    monkeypatch.setattr(rest, "requests", type("stub", (), {"Session": lambda: RecordingSession(log)}))
    monkeypatch.setattr(rest, "Retry", Recorder(log, "Retry"))
    monkeypatch.setattr(rest, "HTTPAdapter", Recorder(log, "HTTPAdapter"))
    monkeypatch.setattr(rest, "MAX_WORKERS", 8)
    methods = ["GET"]
    session = rest.create_session(0, methods, (503,), 0.5)
    assert isinstance(session, RecordingSession)
    assert log == [
        ("Retry", (), {"total": 0, "allowed_methods": methods, "status_forcelist": (503,), "backoff_factor": 0.5}),
        ("HTTPAdapter", (), {"max_retries": "Retry #1", "pool_connections": 8, "pool_maxsize": 8, "pool_block": True}),
        ("mount", ("http://", "HTTPAdapter #2"), {}),
        ("mount", ("https://", "HTTPAdapter #2"), {}),
    ]
    assert log[0][2]["allowed_methods"] is methods


def test_constants_after_import(rest, monkeypatch):
    # Rebinding a constant leaves the captured default; changing the list in place shows.
    monkeypatch.setattr(rest, "RETRY_TOTAL", 10)
    monkeypatch.setattr(rest, "MAX_WORKERS", 10)
    rest.ALLOWED_METHODS.append("PATCH")
    try:
        adapter = rest.create_session().adapters["https://"]
        assert adapter.max_retries.total == 4
        assert adapter.max_retries.allowed_methods == ["GET", "POST", "PUT", "DELETE", "PATCH"]
        assert (adapter._pool_connections, adapter._pool_maxsize) == (10, 10)
    finally:
        rest.ALLOWED_METHODS.remove("PATCH")


def test_shared_session_created_once_and_printed(rest, capsys):
    first = rest.get_session()
    assert isinstance(first, requests.Session)
    assert rest._session is first
    assert rest.get_session() is first
    assert capsys.readouterr().out == "create_session\n"

    rest._session = None
    second = rest.get_session()
    assert second is not first
    assert capsys.readouterr().out == "create_session\n"


@pytest.mark.parametrize("value", ["", 0, False, [], object()])
def test_any_value_but_none_is_the_shared_session(rest, monkeypatch, capsys, value):
    monkeypatch.setattr(rest, "create_session", lambda: pytest.fail("created a session"))
    rest._session = value
    assert rest.get_session() is value
    assert capsys.readouterr().out == ""


def test_create_session_is_looked_up_at_each_call(rest, monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(rest, "create_session", lambda *args: calls.append(args))  # returns None
    assert rest.get_session() is None
    assert rest.get_session() is None
    assert calls == [(), ()]
    assert capsys.readouterr().out == "create_session\ncreate_session\n"


def test_failed_creation_leaves_no_session(rest, monkeypatch, capsys):
    def broken():
        raise RuntimeError("no session today")

    monkeypatch.setattr(rest, "create_session", broken)
    with pytest.raises(RuntimeError, match="no session today"):
        rest.get_session()
    assert rest._session is None
    assert capsys.readouterr().out == ""


def test_failed_print_keeps_the_new_session(rest, monkeypatch):
    class ClosedOutput(io.StringIO):
        def write(self, text):
            raise OSError("standard output is gone")

    marker = object()
    monkeypatch.setattr(rest, "create_session", lambda: marker)
    monkeypatch.setattr(sys, "stdout", ClosedOutput())
    with pytest.raises(OSError, match="standard output is gone"):
        rest.get_session()
    assert rest._session is marker
    assert rest.get_session() is marker  # no second line, so no second failure


def test_concurrent_first_calls_bind_one_session_and_print_one_line(rest, monkeypatch, capsys):
    def slow_create():
        time.sleep(0.1)  # lets the other threads reach get_session while _session is None
        return object()

    monkeypatch.setattr(rest, "create_session", slow_create)
    start = threading.Barrier(32)
    got = []

    def first_call():
        start.wait()
        got.append(rest.get_session())

    threads = [threading.Thread(target=first_call) for _ in range(32)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=10)
    assert len(got) == 32 and all(session is got[0] for session in got)
    assert rest._session is got[0]
    assert capsys.readouterr().out == "create_session\n"


def test_create_session_may_wait_for_another_thread_that_needs_the_session():
    # A warm-up: the first creation waits for a parallel_fetch whose workers ask for the
    # shared session themselves. In a process of its own, since a deadlock would leave
    # pool threads that never end.
    code = """
import trelvo.rest as rest
made = []
def create_with_warm_up():
    made.append(1)
    if len(made) == 1:
        assert len(rest.parallel_fetch(lambda batch: [rest.get_session()], [1, 2, 3], max_workers=3)) == 3
        return "outer session"
    return "warm-up session"
rest.create_session = create_with_warm_up
print(rest.get_session(), rest._session, len(made))
"""
    result = run_python(code, timeout=30)
    # A warm-up worker bound its session first; the outer creation dropped its own.
    lines = result.stdout.splitlines()
    assert (result.returncode, result.stderr) == (0, "")
    assert lines[0] == "create_session" and lines[1].startswith("warm-up session warm-up session ")
    assert len(lines) == 2


@pytest.mark.timing
def test_ctrl_c_reaches_a_thread_in_a_slow_first_creation():
    # Another thread is creating the shared session; the main thread's own first call must
    # stay interruptible, not wait for it.
    out, seconds = interrupt_when_ready("""
import threading, time, trelvo.rest as rest
def slow_create():
    time.sleep(30)
    return object()
rest.create_session = slow_create
threading.Thread(target=rest.get_session, daemon=True).start()
time.sleep(0.2)
print("ready", flush=True)
try:
    rest.get_session()
except KeyboardInterrupt:
    print("interrupted", flush=True)
""", after=0.2, timeout=25)
    assert out == "interrupted\n"
    assert seconds < 10  # not the 30 s of the other thread's creation


def test_create_session_that_calls_get_session_does_not_deadlock(rest, monkeypatch, capsys):
    made = []

    def create_calling_back():
        number = len(made)
        made.append(number)
        if number == 0:
            rest.get_session()  # on the same thread, while the first creation is under way
        return f"session {number}"

    monkeypatch.setattr(rest, "create_session", create_calling_back)
    result = []
    worker = threading.Thread(target=lambda: result.append(rest.get_session()), daemon=True)
    worker.start()
    worker.join(timeout=10)
    assert not worker.is_alive(), "get_session deadlocked"
    # As without a lock: the inner call creates and binds a session, then the outer one does.
    assert made == [0, 1]
    assert result == ["session 0"] and rest._session == "session 0"
    assert capsys.readouterr().out == "create_session\ncreate_session\n"
