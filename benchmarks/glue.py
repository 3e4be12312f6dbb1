"""What trelvo's native glue costs per call, per parallel_fetch batch and in hiding tokens."""

from __future__ import annotations

import concurrent.futures
import contextlib
import io
import operator
import os
import re
import statistics
import timeit
import types

import requests

import baselines
import trelvo.glimro as glimro
import trelvo.rest as rest

from common import MEASURED, USER_ID, alternate, bare_pool, one_kb_object, row, us, verdict


# --- 1. Glue cost per call ---------------------------------------------------------------

def glue(options):
    print("1. glue cost per call (transport stubbed)", flush=True)
    number, repeat = (2_000, 5) if options.quick else (20_000, 9)
    empty = {}
    items = [one_kb_object(i) for i in range(10)]
    full = {"items": items, "data": items, "business_discovery": {**one_kb_object(0), "media": {"data": items[:4]}}}

    def stub_empty(method, url, params):
        return empty

    def stub_full(method, url, params):
        return full

    calls = {
        "profile_search": (lambda m: m.profile_search("nasa", "KEY", "CX")),
        "business_discovery": (lambda m: m.business_discovery("nasa", 17841400000, "TOKEN")),
        "hashtag_search": (lambda m: m.hashtag_search("space", USER_ID, "TOKEN")),
        "hashtag": (lambda m: m.hashtag(17843853986012965, "top_media", USER_ID, "TOKEN")),
    }
    # Calling the stub costs each side something else: Python calls a Python function
    # inline, native code has to enter the interpreter again (operator.call does just that).
    def stub_from_python():
        return stub_empty("get", "u", params={"user_id": 1, "q": 2, "access_token": 3})

    def stub_from_native():
        return operator.call(stub_empty, "get", "u", params={"user_id": 1, "q": 2, "access_token": 3})

    from_native, from_python = alternate(stub_from_native, stub_from_python, number, repeat)
    row("glue", "floor: build a 3-key dict, call the stub", us(from_native), us(from_python),
        f"{from_python / from_native:.2f}×", "native code calls it through the C API, Python inline")
    for reply_name, stub in (("empty reply", stub_empty), ("10 items of 1 KB", stub_full)):
        glimro.request_with_retry = stub
        baselines.request_with_retry = stub
        for name, call in calls.items():
            ours, theirs = alternate(lambda call=call: call(glimro), lambda call=call: call(baselines), number, repeat)
            if reply_name == "empty reply":
                beyond = ours - from_native
                goal = (f"≥ 2×: {verdict(theirs >= 2 * ours)}; beyond the floor {us(beyond)} vs "
                        f"{us(theirs - from_python)}" + (", at the floor" if beyond <= 0.02e-6 else ""))
            else:
                goal = f"no slower: {verdict(ours <= theirs * 1.02)}"
            row("glue", f"{name}, {reply_name}", us(ours), us(theirs), f"{theirs / ours:.2f}×", goal)
            if name == "business_discovery" and reply_name == "empty reply":
                MEASURED["business_discovery glue"] = ours
    glimro.request_with_retry = rest.request_with_retry
    session_glue(number, repeat)


def session_glue(number, repeat):
    """rest's own functions beside their baselines, on a stub session."""
    stub_params = {"q": 1}
    response = types.SimpleNamespace(raise_for_status=tuple, json=dict)

    class StubSession:
        def request(self, method, url, **kwargs):
            return response

    session = StubSession()
    stub_cost = statistics.median(timeit.repeat(
        lambda: (r := session.request("get", "u", params=stub_params, timeout=1), r.raise_for_status(), r.json()),
        number=number, repeat=repeat)) / number
    ours, theirs = alternate(
        lambda: rest.request_with_retry("get", "https://x/", session, params=stub_params),
        lambda: baselines.rest_request_with_retry("get", "https://x/", session, params=stub_params), number, repeat)
    glue_ratio = (theirs - stub_cost) / max(ours - stub_cost, 1e-9)
    row("glue", "request_with_retry, empty reply", us(ours), us(theirs), f"{theirs / ours:.2f}×",
        f"≥ 2×: {verdict(theirs >= 2 * ours)}; beyond the {us(stub_cost)} stub session {glue_ratio:.1f}×")

    failing = types.SimpleNamespace(request=lambda *a, **k: (_ for _ in ()).throw(
        requests.ConnectionError("Max retries exceeded with url: /v22.0/1?access_token=EAAB-secret")))
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        ours, theirs = alternate(lambda: rest.request_with_retry("get", "https://x/", failing),
                                 lambda: baselines.rest_request_with_retry("get", "https://x/", failing),
                                 number // 4, repeat)
    row("glue", "request_with_retry, printed failure", us(ours), us(theirs), f"{theirs / ours:.2f}×")

    rest._session = baselines._session = session
    ours, theirs = alternate(rest.get_session, baselines.get_session, number * 5, repeat)
    row("glue", "get_session, session exists", us(ours), us(theirs), f"{theirs / ours:.2f}×")
    rest._session = baselines._session = None
    ours, theirs = alternate(rest.create_session, baselines.create_session, max(number // 20, 100), repeat)
    row("glue", "create_session (requests' own work dominates)", us(ours), us(theirs), f"{theirs / ours:.2f}×")


# --- 2. parallel_fetch per batch ---------------------------------------------------------

def fan_out(options):
    print("2. parallel_fetch per batch (trivial func)", flush=True)
    batches = list(range(4_000 if options.quick else 20_000))

    def trivial(batch):
        return (batch,)

    ours, theirs = alternate(lambda: rest.parallel_fetch(trivial, batches), lambda: bare_pool(trivial, batches),
                             1, 3 if options.quick else 7)
    n = len(batches)
    row("parallel_fetch", f"{n:,} batches, 44 workers, per batch", us(ours / n), us(theirs / n),
        f"{theirs / ours:.2f}×", f"within 1.05×: {verdict(ours <= theirs * 1.05)}")


# --- 2b. Hiding credentials in a failure line ---------------------------------------------

def hiding(options):
    print("2b. hiding the job's tokens in one failure line", flush=True)
    repeat = 1 if options.quick else 3

    def failing(text):
        def func(batch, token):
            if batch == 0:
                raise PermissionError(text)
            return None
        return func

    def job_with_one_failure(text, tokens):
        """parallel_fetch over one batch per token, one of which fails with `text`."""
        func = failing(text)
        return lambda: rest.parallel_fetch(func, list(range(len(tokens))), tokens=tokens, max_workers=8)

    def python_job(text, tokens):
        """What a plain-Python job would write: the same pool, and one regular expression of
        every token for its failure lines (raw tokens only, no encoded forms)."""
        func = failing(text)

        def run():
            pattern = re.compile("|".join(re.escape(token) for token in sorted(tokens, key=len, reverse=True)))
            with concurrent.futures.ThreadPoolExecutor(max_workers=8) as executor:
                futures = [executor.submit(func, i, tokens[i % len(tokens)]) for i in range(len(tokens))]
                for future in concurrent.futures.as_completed(futures):
                    try:
                        future.result()
                    except Exception as error:  # noqa: BLE001 (as parallel_fetch does)
                        print(pattern.sub("***", str(error)))
        return run

    cases = [
        ("10 MB line, 1,000 tokens handed out",
         ("x" * 97 + " ") * 100_000 + "EAAB-token-0042", [f"EAAB-token-{i:04d}" + "q" * 180 for i in range(1_000)]),
        ("1 MB of 'a', one 2 KB token 'a…ab'", "a" * 1_000_000, ["a" * 2_047 + "b"]),
    ]
    for case, text, tokens in cases:
        with contextlib.redirect_stdout(io.StringIO()):
            ours, theirs = alternate(job_with_one_failure(text, tokens), python_job(text, tokens), 1, repeat)
        row("hiding", case, f"{ours * 1e3:,.0f} ms", f"{theirs * 1e3:,.0f} ms", f"{theirs / ours:.2f}×",
            "linear in the text (the baseline hides raw tokens only)")
