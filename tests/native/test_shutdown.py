"""A daemon thread inside a trelvo call while the interpreter shuts down.

CPython 3.13 ends such a thread when it tries to take the interpreter back after
finalisation began, by unwinding its stack (pthread_exit). The process must then exit as
it would with pure Python: status 0, nothing on standard error. Each case runs in a few
processes at once, since where the thread is when it is ended depends on timing.
"""

import subprocess
import sys
import textwrap

import pytest

from local_server import Reply

RUNS = 4

# The main thread ends at 0.1 s; the daemon thread wakes up at 0.5 s, inside the call,
# while the main thread is still finalising (a cyclic object whose __del__ sleeps 1 s is
# collected then).
PRELUDE = """
import threading, time, types
import trelvo.glimro as glimro
import trelvo.media as media
import trelvo.rest as rest

class SlowToCollect:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        time.sleep(1)

def sleepy(*args, **kwargs):
    time.sleep(0.5)
    return {"data": [{"id": "1"}]}

class SlowToFree:
    def __del__(self):
        time.sleep(0.5)
"""

EPILOGUE = """
threading.Thread(target=call, daemon=True).start()
SlowToCollect()
time.sleep(0.1)
"""

CASES = {
    "glimro query waiting for its request": """
        glimro.request_with_retry = sleepy
        call = lambda: glimro.hashtag_search("coffee", 1, "token")
    """,
    "media page waiting for its request": """
        media.request_with_retry = sleepy
        call = lambda: media.media_page("nasa", 1, "token", "QVFIU")
    """,
    "request_with_retry inside session.request": """
        session = types.SimpleNamespace(request=sleepy)
        call = lambda: rest.request_with_retry("get", "https://example.test/", session, params={"a": 1})
    """,
    "parallel_fetch while submitting": """
        class Batches:
            def __len__(self):
                return 3
            def __iter__(self):
                yield 1
                time.sleep(0.5)
                yield 2
        call = lambda: rest.parallel_fetch(lambda batch: [batch], Batches(), max_workers=1)
    """,
    "parallel_fetch waiting for its batches": """
        call = lambda: rest.parallel_fetch(sleepy, [1, 2, 3], tokens=["t"])
    """,
    "get_session in a slow create_session": """
        rest.create_session = sleepy
        call = rest.get_session
    """,
    "a reply freed on the way out": """
        class Reply(SlowToFree):
            def get(self, key, default=None):
                return default
        glimro.request_with_retry = lambda *args, **kwargs: Reply()
        call = lambda: glimro.hashtag("1", "top_media", 1, "token")
    """,
    "a reply freed while an error propagates": """
        class Reply(SlowToFree):
            get = staticmethod(lambda key, default=None: {}[key])  # no frame keeps the reply
        glimro.request_with_retry = lambda *args, **kwargs: Reply()
        def call():
            try:
                glimro.profile_search("nasa", "key", "cx")
            except KeyError:
                pass
    """,
    "a real reply that arrives late": """
        call = lambda: rest.request_with_retry("get", URL, params={"access_token": "T"})
    """,
}


def run_at_shutdown(case_code, url):
    code = PRELUDE + f"URL = {url!r}\n" + textwrap.dedent(case_code) + EPILOGUE
    processes = [subprocess.Popen([sys.executable, "-P", "-c", code], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    outcomes = []
    for process in processes:
        out, err = process.communicate(timeout=60)
        outcomes.append((process.returncode, err))
    return outcomes


@pytest.mark.parametrize("case", CASES)
def test_a_daemon_thread_in_a_call_at_shutdown_ends_quietly(server, case):
    server.script("/late", Reply(body=b"{}", delay=0.5, headers={"Content-Type": "application/json"}))
    outcomes = run_at_shutdown(CASES[case], server.url("/late"))
    assert outcomes == [(0, "")] * RUNS
