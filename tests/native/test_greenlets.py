"""Calls that interleave on one thread (greenlets, gevent) neither hang, crash, leak nor show
a credential.

A greenlet can leave a trelvo call half done and start another on the same thread, then go
back to the first: calls no longer end in the reverse order of their start. Each program
switches at a chosen point inside the calls (a session's request, a glimro argument's
__format__, the writing of a printed failure, urllib3 on a gevent socket), then lets the
calls end first in, first out, and afterwards runs more calls on the same thread. It runs in
a process of its own, since what goes wrong can be a crash or a loop that never ends.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from local_server import Reply, json_reply

pytest.importorskip("greenlet", reason="greenlet is in the test extra")

pytestmark = [
    pytest.mark.timeout(120),  # each program has a time-out of its own; this bounds the test around it
    pytest.mark.skipif(
        os.environ.get("TRELVO_SANITIZE") == "1",
        reason="AddressSanitizer cannot follow greenlet's stack switching: greenlet copies a suspended "
               "greenlet's stack to the heap with memcpy, redzones and all (ASan reports a stack-buffer-underflow "
               "in greenlet::StackState::copy_stack_to_heap_up_to at the first switch), and does not tell ASan "
               "which stack it runs on"),
]

# A walk that never ends makes ever more copies of credentials: it stops at 1 GiB of address
# space, not when the machine is full.
MEMORY_LIMIT = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""

# Each program: imports, a round-robin scheduler of greenlets, and the objects the tests share.
PRELUDE = MEMORY_LIMIT + """
import gc, sys
import greenlet
import requests
import trelvo.glimro as glimro
import trelvo.media as media
import trelvo.rest as rest

main = greenlet.getcurrent()

def pause():
    # Lets the other tasks run; the scheduler comes back here on its next round.
    main.switch()

def run(*bodies):
    # Runs the bodies as greenlets of this thread, each resumed in turn until all are done.
    tasks = [greenlet.greenlet(body) for body in bodies]
    while not all(task.dead for task in tasks):
        for task in tasks:
            if not task.dead:
                task.switch()

class Refusing:
    # A session whose request fails with the call's own token in its text, after `pauses` switches.
    def __init__(self, pauses=0):
        self.pauses = pauses
    def request(self, method, url, params, **kwargs):
        for _ in range(self.pauses):
            pause()
        raise requests.ConnectionError(f"{url} refused {params['access_token']}")

made = released = 0
class Tracked:
    # Counts its instances and their releases.
    def __init__(self):
        global made
        made += 1
    def __del__(self):
        global released
        released += 1

def refuse(*args, **kwargs):
    raise LookupError("refused")

def failing_discoveries(count):
    # business_discovery calls whose request raises: the parameters that hold each call's
    # token are released while the error unwinds the call.
    for _ in range(count):
        try:
            glimro.business_discovery("nasa", 1, Tracked())
        except LookupError:
            pass

def afterwards():
    # More calls on this thread once the interleaved ones are done: a failing request (its
    # line hides its token) and failing glimro calls (everything they held is released).
    sys.stdout = sys.__stdout__
    rest.request_with_retry("get", "https://after.test", Refusing(), params={"access_token": "EAAB-after-secret"})
    glimro.request_with_retry = refuse
    failing_discoveries(200)
    gc.collect()
    print(f"released {released} of {made}")
"""

AFTERWARDS = ["https://after.test refused ***", "released 200 of 200"]


def run_code(code, timeout=60):
    try:
        return subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", code], capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout.decode() if isinstance(expired.stdout, bytes) else expired.stdout
        pytest.fail(f"the program had not finished after {timeout} s; its output so far: {output!r}")


def run_program(*parts, timeout=60):
    """Runs PRELUDE and then `parts` (each indented as it likes) as one program."""
    return run_code("".join(textwrap.dedent(part) for part in (PRELUDE, *parts)), timeout=timeout)


@pytest.mark.parametrize("calls", [1, 2], ids=["one call each", "two calls each"])
@pytest.mark.parametrize("tasks", [2, 3], ids=["two tasks", "three tasks"])
def test_requests_that_fail_first_in_first_out_each_hide_their_own_token(tasks, calls):
    # Each task's session request lets the others run once, then fails: the first task
    # started is the first to fail, while the later ones still wait in their requests.
    result = run_program(f"""
        results = []
        def task(i):
            def body():
                for call in range({calls}):
                    results.append(rest.request_with_retry(
                        "get", f"https://t{{i}}.test/{{call}}", Refusing(pauses=1),
                        params={{"access_token": f"EAAB-task{{i}}-secret"}}))
            return body
        run(*[task(i) for i in range({tasks})])
        print(results)
        afterwards()
    """)
    lines = [f"https://t{i}.test/{call} refused ***" for call in range(calls) for i in range(tasks)]
    expected = lines + [str([{}] * (tasks * calls))] + AFTERWARDS
    assert (result.returncode, result.stderr, result.stdout.splitlines()) == (0, "", expected)


# A user id whose formatting goes `depth` business_discovery calls deep before it lets the
# other tasks run, and gives a counted text; every call fails, so each level is unwound by
# an error that its caller catches.
WAITING = """
class Text(str):
    def __init__(self, value):
        Tracked.__init__(self)
    __del__ = Tracked.__del__

class Refused:
    def __format__(self, spec):
        raise LookupError("refused")

class Waiting:
    def __init__(self, depth):
        self.depth = depth
    def __format__(self, spec):
        if self.depth > 1:
            discover(Waiting(self.depth - 1))
        else:
            pause()
        return Text("1")

def discover(user_id):
    try:
        glimro.business_discovery("nasa", user_id, Tracked(), LIMIT)
    except LookupError:
        pass

def task(depth):
    return lambda: discover(Waiting(depth))
"""

# How every call fails: what request_with_retry is, and the limit each call passes.
FAILURES = {
    "request raises": ("refuse", "4"),
    "limit's __format__ raises": ("lambda *args, **kwargs: {}", "Refused()"),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("deeper", [0, 1, 2, 3], ids=lambda n: f"{n} frames deeper")
def test_glimro_calls_that_fail_while_another_waits_deeper_release_everything(deeper, failure):
    # In each of 200 rounds, the first task waits in a user id's __format__ one call deep and
    # the second goes `deeper` calls further before it waits. Then the first fails (what
    # it holds is released while the error unwinds it), and then the second, level by level.
    transport, limit = FAILURES[failure]
    result = run_program(WAITING, f"""
        glimro.request_with_retry = {transport}
        LIMIT = {limit}
        for _ in range(200):
            run(task(1), task(1 + {deeper}))
        afterwards()
    """)
    made = 200 * 2 * (2 + deeper) + 200  # a token and a user id's text for each call
    expected = [AFTERWARDS[0], f"released {made} of {made}"]
    assert (result.returncode, result.stderr, result.stdout.splitlines()) == (0, "", expected)


SWITCHING_OUTPUT = """
class SwitchingOutput:
    # Standard output whose every write lets the other tasks run; each task's text is kept apart.
    def __init__(self):
        self.texts = {}
    def write(self, text):
        self.texts.setdefault(greenlet.getcurrent(), []).append(text)
        pause()
        return len(text)
    def flush(self):
        pass
"""

FAILURE_LINES = {
    "request_with_retry": (
        """rest.request_with_retry("get", f"https://t{i}.test", Refusing(), params={"access_token": token})""",
        "https://t{i}.test refused ***"),
    "parallel_fetch": (
        """rest.parallel_fetch(batch_refused, [i], tokens=[token], max_workers=1)""",
        "batch {i} refused ***"),
    "media_page": (  # through the shared session
        """rest._session = Refusing(); media.media_page("nasa", i, token)""",
        "https://graph.facebook.com/v22.0/{i} refused ***"),
}


@pytest.mark.parametrize("caller", FAILURE_LINES)
def test_failure_lines_whose_writing_switches_tasks_hide_their_tokens(caller):
    # trelvo prints with the print it took at import, which writes to sys.stdout: here an
    # output whose writes switch between three tasks that each print one failure line from
    # inside a glimro call, after a task that waits two glimro calls deep and fails (level by
    # level) while they print.
    call, line = FAILURE_LINES[caller]
    result = run_program(WAITING, SWITCHING_OUTPUT, f"""
        glimro.request_with_retry = refuse
        LIMIT = 4
        def batch_refused(batch, token):
            raise LookupError(f"batch {{batch}} refused {{token}}")
        class Printing:
            # A user id whose formatting prints a failure line: one glimro call deeper.
            def __init__(self, i):
                self.i = i
            def __format__(self, spec):
                i, token = self.i, f"EAAB-task{{self.i}}-secret"
                {call}
                return Text("1")
        sys.stdout = output = SwitchingOutput()
        run(task(2), *[lambda i=i: discover(Printing(i)) for i in range(3)])
        sys.stdout = sys.__stdout__
        for texts in output.texts.values():
            print(repr("".join(texts)))
        afterwards()
    """)
    expected = [repr(line.format(i=i) + "\n") for i in range(3)] + [AFTERWARDS[0], "released 210 of 210"]
    assert (result.returncode, result.stderr, result.stdout.splitlines()) == (0, "", expected)


LOG_TOKEN = "EAAB-log-secret-0042"


def test_log_records_of_interleaved_requests_hide_their_tokens(server):
    # Two requests through the real shared session, requests and urllib3, each with its
    # token in the path as well as in its parameters (urllib3 logs both): the first waits
    # before it is sent, the second starts and waits too, then the first is sent and ends
    # before the second. Only the token's value tells what to hide in the path.
    paths = [f"/{i}/{LOG_TOKEN}{i}" for i in range(2)]
    for path in paths:
        server.script(path, json_reply({"ok": 1}))
    result = run_program(f"""
        import logging
        logging.basicConfig(level=logging.DEBUG, format="%(name)s %(message)s")
        session = rest.get_session()
        send = session.request
        def waiting_request(*args, **kwargs):
            pause()
            return send(*args, **kwargs)
        session.request = waiting_request
        results = []
        def task(i):
            def body():
                url = {server.base_url!r} + f"/{{i}}/{LOG_TOKEN}{{i}}"
                results.append(rest.request_with_retry("get", url, params={{"access_token": f"{LOG_TOKEN}{{i}}"}}))
            return body
        run(task(0), task(1))
        print(results)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["create_session", "[{'ok': 1}, {'ok': 1}]"]
    sent = [line.split('"')[1] for line in result.stderr.splitlines() if line.startswith("urllib3.connectionpool ")
            and '" 200 ' in line]
    assert sent == [f"GET /{i}/***?access_token=*** HTTP/1.1" for i in range(2)]
    assert LOG_TOKEN not in result.stderr


GEVENT_TOKEN = "EAAB-gevent-secret"


def test_a_gevent_pool_of_requests_against_a_failing_server(server):
    pytest.importorskip("gevent", reason="gevent has no wheel for this platform (armv7l) and is not installed")
    # 40 requests on 10 greenlets, through a session that does not retry and a server that
    # answers 500 and 200 in turn: 20 results, 20 printed failure lines with the token hidden.
    path = f"/status/{GEVENT_TOKEN}"
    server.script(path, *[Reply(status=500), json_reply({"ok": 1})] * 20)
    code = MEMORY_LIMIT + textwrap.dedent(f"""
        from gevent import monkey
        monkey.patch_all()
        import gevent.pool
        import trelvo.rest as rest
        session = rest.create_session(total=0, backoff_factor=0)
        url = {server.base_url!r} + {path!r}
        def fetch(i):
            return rest.request_with_retry("get", url, session, params={{"access_token": {GEVENT_TOKEN!r}}})
        results = gevent.pool.Pool(10).map(fetch, range(40))
        print(sorted(map(str, results)))
    """)
    result = run_code(code, timeout=30)
    host, port = server.base_url[len("http://"):].split(":")
    failure = (f"HTTPConnectionPool(host='{host}', port={port}): Max retries exceeded with url: "
               "/status/***?access_token=*** (Caused by ResponseError('too many 500 error responses'))")
    expected = [failure] * 20 + [str(["{'ok': 1}"] * 20 + ["{}"] * 20)]
    assert (result.returncode, result.stderr, result.stdout.splitlines()) == (0, "", expected)


def test_first_calls_of_get_session_that_interleave_bind_one_session():
    # Each task's create_session lets the other task run before it returns its session: the
    # first to finish binds and prints, the other drops its own, as with threads. A
    # create_session that calls get_session in its own flow still binds as it would alone.
    result = run_program("""
        made = []
        def create_session():
            made.append(object())
            session = made[-1]
            pause()
            return session
        rest.create_session = create_session
        got = []
        run(*[lambda: got.append(rest.get_session()) for _ in range(3)])
        print(len(made), all(session is rest._session for session in got), rest._session is made[0])
    """)
    assert (result.returncode, result.stderr, result.stdout.splitlines()) == (0, "", ["create_session", "3 True True"])
