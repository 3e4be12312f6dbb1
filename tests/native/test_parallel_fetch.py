"""parallel_fetch: a caller's function over many batches on a bounded pool, tokens in turn."""

import concurrent.futures
import threading
import time
import types

import pytest

from interrupt import interrupt_when_ready
from local_server import json_reply


def echo(batch, *args, **kwargs):
    return [(batch, args, kwargs)]


def test_tokens_are_handed_out_in_turn(rest):
    assert sorted(rest.parallel_fetch(echo, [0, 1, 2], tokens=["t0", "t1"])) == [
        (0, ("t0",), {}), (1, ("t1",), {}), (2, ("t0",), {})]
    assert sorted(rest.parallel_fetch(echo, [0, 1], tokens=("a", "b", "c"))) == [(0, ("a",), {}), (1, ("b",), {})]


@pytest.mark.parametrize("tokens", [None, [], ()])
def test_no_tokens_means_no_token_argument(rest, tokens):
    assert rest.parallel_fetch(echo, ["b"], "extra", tokens=tokens) == [("b", ("extra",), {})]


def test_extra_arguments_reach_every_call_after_the_token(rest):
    out = rest.parallel_fetch(echo, [0, 1], 8, "x", tokens=["t"], limit=4)
    assert sorted(out) == [(0, ("t", 8, "x"), {"limit": 4}), (1, ("t", 8, "x"), {"limit": 4})]


def test_each_call_gets_its_own_keyword_dict(rest):
    def mutate(batch, **kwargs):
        kwargs["seen"] = batch
        return [kwargs]

    # In order of completion: batches that finished before collection began come in any order.
    assert sorted(rest.parallel_fetch(mutate, [1, 2, 3], flag=True, max_workers=1), key=lambda d: d["seen"]) == [
        {"flag": True, "seen": 1}, {"flag": True, "seen": 2}, {"flag": True, "seen": 3}]


class RecordingPool(concurrent.futures.ThreadPoolExecutor):
    sizes = []

    def __init__(self, **kwargs):
        RecordingPool.sizes.append(kwargs)
        super().__init__(**kwargs)


@pytest.mark.parametrize(
    "batches, max_workers, size",
    [(3, 10, 3), (10, 10, 10), (50, 10, 10), (100, None, 44)],
)
def test_pool_size_is_bounded_by_batches_and_max_workers(rest, monkeypatch, batches, max_workers, size):
    monkeypatch.setattr(rest, "ThreadPoolExecutor", RecordingPool)
    RecordingPool.sizes = []
    options = {} if max_workers is None else {"max_workers": max_workers}
    assert len(rest.parallel_fetch(lambda b: [b], list(range(batches)), **options)) == batches
    assert RecordingPool.sizes == [{"max_workers": size}]


def test_positional_extra_never_sets_max_workers(rest, monkeypatch):
    monkeypatch.setattr(rest, "ThreadPoolExecutor", RecordingPool)
    monkeypatch.setattr(rest, "MAX_WORKERS", 3)  # the default was captured at import
    RecordingPool.sizes = []
    assert len(rest.parallel_fetch(echo, list(range(60)), 8)) == 60
    assert RecordingPool.sizes == [{"max_workers": 44}]


def test_at_most_max_workers_calls_at_once(rest):
    running, peak, lock = 0, 0, threading.Lock()

    def slow(batch):
        nonlocal running, peak
        with lock:
            running += 1
            peak = max(peak, running)
        time.sleep(0.01)
        with lock:
            running -= 1
        return [batch]

    assert sorted(rest.parallel_fetch(slow, list(range(20)), max_workers=2)) == list(range(20))
    assert peak == 2


def test_empty_batches_need_no_pool(rest, monkeypatch):
    monkeypatch.setattr(rest, "ThreadPoolExecutor", lambda **kw: pytest.fail("made a pool"))
    first, second = rest.parallel_fetch(echo, []), rest.parallel_fetch(echo, ())
    assert first == [] and second == [] and first is not second


@pytest.mark.parametrize(
    "batches, options, error, message, refused_by_pool",
    [
        ([1], {"max_workers": None}, TypeError, None, False),
        ([1], {"max_workers": 0}, ValueError, None, True),
        ([1], {"max_workers": -1}, ValueError, None, True),
        (iter([1]), {}, TypeError, None, False),  # no length
        # The pool would take nan and never start a thread: the job would wait for ever.
        ([1, 2], {"max_workers": float("nan")}, ValueError,
         r"^parallel_fetch\(\): max_workers must be a number greater than 0, not nan$", False),
    ],
)
def test_bad_job_raises_before_anything_runs(rest, monkeypatch, batches, options, error, message, refused_by_pool):
    monkeypatch.setattr(rest, "ThreadPoolExecutor", RecordingPool)
    RecordingPool.sizes = []
    called = []
    with pytest.raises(error, match=message):
        rest.parallel_fetch(called.append, batches, **options)
    assert called == []
    # Only a size of 0 or less reaches the pool, whose constructor refuses it.
    assert RecordingPool.sizes == ([options] if refused_by_pool else [])


def test_a_failing_print_propagates_through_the_pool(rest, monkeypatch):
    monkeypatch.setattr(rest, "ThreadPoolExecutor", Manager)

    class Closed:
        def write(self, text):
            raise OSError("closed")

    monkeypatch.setattr("sys.stdout", Closed())
    with pytest.raises(OSError, match="closed") as raised:
        rest.parallel_fetch(lambda b: 1 / 0, [1])
    assert isinstance(raised.value.__context__, ZeroDivisionError)
    assert Manager.last.exits[0][0] is OSError


@pytest.mark.timing
def test_results_kept_per_batch_in_completion_order(rest):
    def pair(batch):
        time.sleep(0.05 * (3 - batch))  # batch 2 finishes first, batch 0 last
        return [f"{batch}a", f"{batch}b"]

    assert rest.parallel_fetch(pair, [0, 1, 2]) == ["2a", "2b", "1a", "1b", "0a", "0b"]


@pytest.mark.parametrize(
    "result, contributes",
    [(None, []), ([], []), ({}, []), ((), []), ({"k1": 1, "k2": 2}, ["k1", "k2"]), ("ab", ["a", "b"])],
)
def test_results_are_merged_by_list_extension(rest, result, contributes, capsys):
    assert rest.parallel_fetch(lambda b: result, [1]) == contributes
    assert capsys.readouterr().out == ""


def test_a_failing_batch_is_printed_once_and_skipped(rest, capsys):
    def sometimes(batch):
        if batch == 3:
            raise LookupError(f"batch {batch} failed for https://graph.test/x?access_token=SECRET")
        if batch == 4:
            return 42  # true but not iterable
        return [batch]

    assert sorted(rest.parallel_fetch(sometimes, list(range(6)))) == [0, 1, 2, 5]
    assert sorted(capsys.readouterr().out.splitlines()) == [
        "'int' object is not iterable", "batch 3 failed for https://graph.test/x?access_token=***"]


def test_the_jobs_tokens_are_hidden_in_its_failure_lines(rest, capsys):
    def refused(batch, token):
        raise PermissionError(f"token {token} refused, quoted: {token.replace('|', '%7C')}")

    tokens = ["EAAB-first", "1234|second"]
    assert rest.parallel_fetch(refused, [0, 1], tokens=tokens) == []
    assert sorted(capsys.readouterr().out.splitlines()) == ["token *** refused, quoted: ***"] * 2


def test_tokens_are_hidden_as_they_were_handed_out(rest, capsys):
    """A job that drops an expired token from its list before failing still has it hidden."""
    tokens = ["EAAGgoodtoken1", "EAAGexpiredtok2"]

    def expire(batch, token):
        if token == "EAAGexpiredtok2":
            tokens.remove(token)
            raise PermissionError(f"token {token} expired (code 190)")
        return [batch]

    assert sorted(rest.parallel_fetch(expire, [0, 1, 2], tokens=tokens, max_workers=1)) == [0, 2]
    assert capsys.readouterr().out == "token *** expired (code 190)\n"


def test_many_tokens_each_hidden_whole(rest, capsys):
    tokens = [f"EAAB{i:04d}" + "x" * (i % 7) for i in range(500)]

    def refused(batch, token):
        raise PermissionError(f"{token} refused, not {token[:-1]}")

    assert rest.parallel_fetch(refused, list(range(500)), tokens=tokens, max_workers=4) == []
    assert sorted(capsys.readouterr().out.splitlines()) == sorted(f"*** refused, not {t[:-1]}" for t in tokens)


@pytest.mark.parametrize(
    "token, text, printed",
    [(b"\xa9tok", "caf\u00e9tok refused", "caf*** refused"),
     (b"\xc3", "caf\u00e9 refused", "caf*** refused"),
     ("tok\u00e9", "tok\u00e9\u00e9 refused", "***\u00e9 refused")],
    ids=["bytes ending a character", "half a character", "text token"],
)
def test_hiding_never_splits_a_character(rest, capsys, token, text, printed):
    def refused(batch, token):
        if batch == 0:
            raise PermissionError(text)
        return [batch]

    assert rest.parallel_fetch(refused, [0, 1], tokens=[token]) == [1]
    assert capsys.readouterr().out == printed + "\n"


@pytest.mark.timing
def test_interrupt_stops_the_job_without_running_the_rest(rest, capsys):
    started = []

    def job(batch):
        started.append(batch)
        if batch == 0:
            raise KeyboardInterrupt
        time.sleep(0.01)
        return [batch]

    with pytest.raises(KeyboardInterrupt):
        rest.parallel_fetch(job, list(range(1000)), max_workers=2)
    # Only what started while the rest was still being submitted ran (a few, or a few
    # dozen on a slow build), not the 1,000 batches of the job.
    assert len(started) < 100
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("failure, cancelled", [(KeyboardInterrupt, True), (LookupError, False)])
def test_a_failure_while_submitting(rest, monkeypatch, failure, cancelled):
    # Batches come from an iterator that fails half way: an interrupt stops the job, an
    # ordinary exception lets the batches already submitted finish.
    release, ran = threading.Event(), []

    class Batches:
        def __len__(self):
            return 100

        def __iter__(self):
            yield 0
            for i in range(1, 50):
                yield i
            release.set()
            raise failure

    def job(batch):
        if batch == 0:
            release.wait(10)  # holds the one worker until submission fails
        ran.append(batch)
        return [batch]

    with pytest.raises(failure):
        rest.parallel_fetch(job, Batches(), max_workers=1)
    assert ran == ([0] if cancelled else list(range(50)))


def interrupted_inside_a_lock():
    """What Ctrl-C that lands in threading's Condition.wait just before it takes its lock back
    comes out as: the `with` block around the wait releases a lock it does not hold, and
    raises RuntimeError while the KeyboardInterrupt is handled."""
    try:
        raise KeyboardInterrupt
    finally:
        raise RuntimeError("release unlocked lock")


@pytest.mark.parametrize("where", ["submitting", "waiting for results"])
def test_an_interrupt_inside_the_pool_s_locking_stops_the_job(rest, monkeypatch, where):
    release, ran = threading.Event(), []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        submitted = 0

        def submit(self, *args, **kwargs):
            Pool.submitted += 1
            if where == "submitting" and Pool.submitted == 50:  # in the semaphore of the pool's thread count
                interrupted_inside_a_lock()
            return super().submit(*args, **kwargs)

        def shutdown(self, *args, **kwargs):
            release.set()  # the first batch ends once the job leaves the pool
            super().shutdown(*args, **kwargs)

    def in_the_wait_for_a_result(futures):  # the event as_completed waits on
        interrupted_inside_a_lock()
        yield

    def job(batch):
        if batch == 0:
            release.wait(10)  # holds the one worker
        ran.append(batch)
        return [batch]

    monkeypatch.setattr(rest, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(rest, "as_completed", in_the_wait_for_a_result)
    with pytest.raises(RuntimeError, match="release unlocked lock") as raised:
        rest.parallel_fetch(job, list(range(100)), max_workers=1)
    assert isinstance(raised.value.__context__, KeyboardInterrupt)  # as it came
    assert ran == [0]


class Manager:
    """A pool stand-in recording the with-protocol; __exit__ returns `swallow`."""

    swallow = False

    def __init__(self, **kwargs):
        self.pool = concurrent.futures.ThreadPoolExecutor(**kwargs)
        self.exits = []
        Manager.last = self

    def __enter__(self):
        return self.pool

    def __exit__(self, *exc_info):
        self.exits.append(exc_info)
        self.pool.shutdown()
        return self.swallow


def test_with_protocol_in_full(rest, monkeypatch):
    monkeypatch.setattr(rest, "ThreadPoolExecutor", Manager)
    assert rest.parallel_fetch(lambda b: [b], [1]) == [1]
    assert Manager.last.exits == [(None, None, None)]

    def interrupted(batch):
        raise SystemExit(3)

    with pytest.raises(SystemExit):
        rest.parallel_fetch(interrupted, [1])
    (kind, value, traceback), = Manager.last.exits
    assert kind is SystemExit and isinstance(value, SystemExit) and isinstance(traceback, types.TracebackType)

    # A true __exit__ swallows the escaping exception: the items gathered so far come back.
    monkeypatch.setattr(Manager, "swallow", True)

    def last_one_interrupts(batch):
        if batch == "stop":
            time.sleep(0.05)
            raise SystemExit
        return [batch]

    assert rest.parallel_fetch(last_one_interrupts, ["kept", "stop"], max_workers=1) == ["kept"]


class Callable:
    """A callable object without __get__: the with statement calls it as it is."""

    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, *args):
        self.calls.append(args)
        return self.result(*args) if callable(self.result) else self.result


def test_special_methods_are_bound_as_the_with_statement_binds_them(rest, monkeypatch):
    made = []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        @classmethod
        def __enter__(cls):
            made.append(cls)
            return made[0].executor

        @staticmethod
        def __exit__(kind, value, traceback):
            made.append((kind, value, traceback))
            made[0].executor.shutdown()

    Pool.executor = concurrent.futures.ThreadPoolExecutor(2)
    monkeypatch.setattr(rest, "ThreadPoolExecutor", Pool)
    assert sorted(rest.parallel_fetch(lambda b: [b], [1, 2])) == [1, 2]
    assert made == [Pool, (None, None, None)]

    executor = concurrent.futures.ThreadPoolExecutor(1)
    enter, exit = Callable(executor), Callable(lambda *exc_info: executor.shutdown())

    class Objects:
        __enter__, __exit__ = enter, exit

        def __init__(self, **kwargs):
            pass

    monkeypatch.setattr(rest, "ThreadPoolExecutor", Objects)
    assert rest.parallel_fetch(lambda b: [b], [7]) == [7]
    assert enter.calls == [()] and exit.calls == [(None, None, None)]


def test_special_methods_are_looked_up_on_the_type(rest, monkeypatch):
    class InstanceOnly:
        def __init__(self, **kwargs):
            self.__enter__ = self.__exit__ = lambda *a: None

    monkeypatch.setattr(rest, "ThreadPoolExecutor", InstanceOnly)
    with pytest.raises(TypeError, match="does not support the context manager protocol"):
        rest.parallel_fetch(echo, [1])


def test_requests_through_the_shared_session(rest, server, capsys):
    server.script("/item", json_reply({"id": "1"}))
    url = server.url("/item")

    def fetch(batch, token):
        return [rest.request_with_retry("get", url, params={"batch": batch, "access_token": token})]

    out = rest.parallel_fetch(fetch, list(range(2000)), tokens=["tok-a", "tok-b", "tok-c"])
    assert out == [{"id": "1"}] * 2000
    assert server.connections <= rest.MAX_WORKERS
    tokens_sent = {query["access_token"][0] for _, query in server.requests}
    assert tokens_sent == {"tok-a", "tok-b", "tok-c"} and len(server.requests) == 2000
    assert capsys.readouterr().out == "create_session\n"


@pytest.mark.timing
def test_ctrl_c_stops_a_long_job_promptly():
    # A real SIGINT to a process waiting for the results of 10,000 batches on 4 workers. It is
    # sent while the job is blocked in that wait, and the running batches end only once it
    # came: a signal that lands inside the pool's own Python locking (threading's Condition
    # entered or left half-way) can leave a lock held and the pool's shut-down waiting on it
    # for ever, a hang of the standard library's making that this test would only meet by chance.
    out, seconds = interrupt_when_ready("""
import itertools, linecache, sys, threading, time, trelvo.rest
started, ready, seen_blocked = itertools.count(), itertools.count(), threading.Event()
job = threading.main_thread().ident
def blocked_waiting_for_results():
    frame = sys._current_frames().get(job)
    if frame is None or frame.f_back is None or frame.f_back.f_back is None:
        return False
    line = lambda offset: linecache.getline(frame.f_code.co_filename, frame.f_lineno + offset).strip()
    # Condition.wait, called by the Event that as_completed waits on, in its blocking acquire.
    return (frame.f_back.f_back.f_code.co_name == "as_completed"
            and line(0) == "waiter.acquire()" and line(-1) == "if timeout is None:")
def work(batch):
    next(started)
    while not seen_blocked.is_set():  # the first batches, one on each worker, hold the job
        if blocked_waiting_for_results() and next(ready) == 0:
            seen_blocked.set()
            print("ready", flush=True)
        time.sleep(0.01)
    while blocked_waiting_for_results():  # until the signal takes it out of the wait
        time.sleep(0.01)
    time.sleep(0.01)
    return [batch]
try:
    trelvo.rest.parallel_fetch(work, range(10_000), max_workers=4)
except KeyboardInterrupt:
    print("interrupted after", next(started), "batches", flush=True)
""", after=0, timeout=30)
    assert seconds < 20  # the whole job would take 25 s
    words = out.split()
    assert words[:2] == ["interrupted", "after"] and int(words[2]) < 2_000
