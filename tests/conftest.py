"""What every test shares: no proxy for loopback, common fixtures, the hooks of emulated and sanitized runs."""

import os

import pytest

# Requests to the local test server must never be sent through a proxy of the environment.
os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"

import trelvo.rest  # after the proxy settings above

from local_server import LocalServer


@pytest.fixture
def rest(monkeypatch):
    """trelvo.rest with no shared session yet; module attributes rebound through monkeypatch."""
    monkeypatch.setattr(trelvo.rest, "_session", None)
    return trelvo.rest


@pytest.fixture
def accounts(tmp_path):
    """Makes a file of `count` user names, acct_000 and on, one per line."""
    def make(count):
        path = tmp_path / "accounts.txt"
        path.write_text("".join(f"acct_{i:03d}\n" for i in range(count)))
        return path
    return make


@pytest.fixture
def server():
    with LocalServer() as local:
        yield local


@pytest.fixture
def service(standin):
    """The module's stand-in (its `standin` fixture, helpers.standin_fixture), reset: no rule,
    log or count of an earlier test."""
    standin.reset()
    return standin


@pytest.fixture
def paced():
    """A requests session with trelvo.pace installed, its first wait short."""
    import requests

    import trelvo.pace

    with requests.Session() as session:
        yield trelvo.pace.install(session, first_wait=0.2)


@pytest.fixture
def local_cluster():
    """A Dask LocalCluster of three worker processes on loopback, and its client: (cluster, client)."""
    from distributed import Client, LocalCluster

    from helpers import ON_LOOPBACK

    with LocalCluster(n_workers=3, threads_per_worker=4, **ON_LOOPBACK) as made, Client(made) as client:
        yield made, client


EMULATED = os.environ.get("TRELVO_EMULATED")  # set by scripts/armhf: every process runs under qemu


def pytest_collection_modifyitems(config, items):
    """Under emulation, tests that bound how long something takes measure the emulator,
    not trelvo: they are skipped there, saying so, and run natively."""
    if not EMULATED:
        return
    skip = pytest.mark.skip(reason=f"bounds a duration, which under {EMULATED} emulation measures the emulator")
    for item in items:
        if item.get_closest_marker("timing"):
            item.add_marker(skip)


def pytest_sessionfinish(session, exitstatus):
    """Under scripts/sanitize: LeakSanitizer's check while the interpreter is still alive,
    so that only memory nothing refers to any more is reported."""
    if os.environ.get("TRELVO_LEAK_CHECK") != "1":
        return
    import ctypes
    import gc

    gc.collect()
    if ctypes.CDLL(None).__lsan_do_recoverable_leak_check():
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


# Under scripts/armhf: the tests collected, and each test as it starts and ends, written to
# the file that TRELVO_PROGRESS names, so that the script outside the emulator can tell a
# run that froze from a slow one, name the test, show where it stands, and run the rest again.
PROGRESS = os.environ.get("TRELVO_PROGRESS")
if PROGRESS:
    # On SIGUSR1, the stacks of every thread, into a file of their own (standard error is
    # captured during a test): the script asks for them before it ends a frozen run.
    import faulthandler
    import signal

    _stacks = open(PROGRESS + ".stacks", "w", encoding="utf-8")
    faulthandler.register(signal.SIGUSR1, file=_stacks, all_threads=True)


def _progress(line):
    with open(PROGRESS, "a", encoding="utf-8") as file:
        file.write(line + "\n")


def pytest_collection_finish(session):
    if PROGRESS:
        for item in session.items:
            _progress(f"collected {item.nodeid}")


def pytest_runtest_logstart(nodeid, location):
    if PROGRESS:
        _progress(f"start {nodeid}")


def pytest_runtest_logreport(report):
    if PROGRESS and report.failed:
        _progress(f"failed {report.nodeid}")


def pytest_runtest_logfinish(nodeid, location):
    if PROGRESS:
        _progress(f"end {nodeid}")
