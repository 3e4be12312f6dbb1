"""What trelvo costs to import and what memory it keeps over many calls."""

from __future__ import annotations

import contextlib
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import types

import requests

import trelvo.glimro as glimro
import trelvo.rest as rest

from common import bare_pool, one_kb_object, row, verdict


# --- 4. Import cost ------------------------------------------------------------------------

def import_cost(options):
    print("4. import cost in a fresh process", flush=True)
    code = ("import time; t0 = time.perf_counter(); import requests; t1 = time.perf_counter(); "
            "import trelvo.glimro; t2 = time.perf_counter(); print(t1 - t0, t2 - t1)")
    runs = [subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True,
                           cwd=tempfile.gettempdir()).stdout.split() for _ in range(5 if options.quick else 21)]
    requests_ms = statistics.median(float(r[0]) for r in runs) * 1e3
    extra_ms = statistics.median(float(r[1]) for r in runs) * 1e3
    row("import", "import trelvo.glimro after import requests", f"+{extra_ms:.2f} ms", f"{requests_ms:.2f} ms",
        "", f"≤ 5 ms more: {verdict(extra_ms <= 5)}")


# --- 5. Memory -----------------------------------------------------------------------------

def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def memory(options):
    print("5. memory over many calls (allocated blocks and resident size)", flush=True)
    scale = 10 if options.quick else 1
    items = [one_kb_object(i) for i in range(3)]
    full = {"items": items, "data": items, "business_discovery": items[0]}
    response = types.SimpleNamespace(raise_for_status=tuple, json=dict)
    good = types.SimpleNamespace(request=lambda *a, **k: response)
    cases = memory_cases(good)
    rest._session = good
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        for name, calls, call in cases:
            glimro.request_with_retry = lambda *a, **k: full
            grown(name, max(calls // scale, 100), call)
    glimro.request_with_retry = rest.request_with_retry
    rest._session = None


def memory_cases(good):
    """(name, calls, call) of every case: each function's success and each of its failures."""
    failing = types.SimpleNamespace(request=lambda *a, **k: (_ for _ in ()).throw(
        requests.ConnectionError("url: /x?access_token=EAAB-secret")))
    raising = types.SimpleNamespace(request=lambda *a, **k: (_ for _ in ()).throw(ValueError("not absorbed")))

    def expect(error, call):
        def run():
            try:
                call()
            except error:
                pass
        return run

    def without(module, name, call):
        def run():
            saved = getattr(module, name)
            delattr(module, name)
            try:
                call()
            finally:
                setattr(module, name, saved)
        return run

    cases = [
        ("request_with_retry, success", 200_000, lambda: rest.request_with_retry("get", "u", good, params={})),
        ("request_with_retry, RequestException", 200_000, lambda: rest.request_with_retry("get", "u", failing)),
        ("request_with_retry, other exception", 200_000, expect(ValueError, lambda: rest.request_with_retry(
            "get", "u", raising))),
        ("request_with_retry, argument error", 200_000, expect(TypeError, lambda: rest.request_with_retry("get"))),
        ("request_with_retry, NameError", 200_000, expect(NameError, without(
            rest, "get_session", lambda: rest.request_with_retry("get", "u")))),
        ("get_session, success", 200_000, rest.get_session),
        ("get_session, argument error", 200_000, expect(TypeError, lambda: rest.get_session(1))),
        ("create_session, success", 20_000, rest.create_session),
        ("create_session, NameError", 200_000, expect(NameError, without(rest, "Retry", rest.create_session))),
        ("parallel_fetch, items and a failing batch", 4_000,
         lambda: rest.parallel_fetch(lambda b: [b] if b else 1 / 0, [0, 1, 2, 3], max_workers=2)),
        ("the same job on a bare pool (baseline)", 4_000,
         expect(ZeroDivisionError, lambda: bare_pool(lambda b: [b] if b else 1 / 0, [1, 2, 3, 0], max_workers=2))),
        ("parallel_fetch, argument error", 200_000, expect(TypeError, lambda: rest.parallel_fetch(print))),
        ("profile_search, items", 200_000, lambda: glimro.profile_search("x", "k", "c")),
        ("business_discovery, item", 200_000, lambda: glimro.business_discovery("nasa", 1, "t")),
        ("business_discovery, ValueError", 200_000, expect(ValueError, lambda: glimro.business_discovery(
            "a)b", 1, "t"))),
        ("hashtag_search, items", 200_000, lambda: glimro.hashtag_search("x", 1, "t")),
        ("hashtag_search, argument error", 200_000, expect(TypeError, lambda: glimro.hashtag_search("x"))),
        ("hashtag, items", 200_000, lambda: glimro.hashtag(1, "top_media", 1, "t")),
        ("hashtag, ValueError", 200_000, expect(ValueError, lambda: glimro.hashtag(1, "..", 1, "t"))),
        ("hashtag, AttributeError (array reply)", 200_000, expect(AttributeError, lambda: glimro.hashtag(
            1, "top_media", 1, "t", ) if not setattr(glimro, "request_with_retry", lambda *a, **k: []) else None)),
        ("hashtag, NameError", 200_000, expect(NameError, without(glimro, "json", lambda: glimro.hashtag(
            1, "top_media", 1, "t")))),
    ]
    return cases


def grown(name, calls, call):
    """Runs `call` `calls` times after a warm-up and rows what the interpreter kept."""
    for _ in range(min(calls, 5_000)):
        call()  # warm: caches and free lists filled
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), resident_kib()
    for _ in range(calls):
        call()
    gc.collect()
    grown_blocks, grown_rss = sys.getallocatedblocks() - blocks, resident_kib() - rss
    print(f"    {name:<44} {calls:>8,} calls: blocks {grown_blocks:+d}, resident {grown_rss:+d} KiB",
          file=sys.__stdout__, flush=True)
    # A pool's threads leave a little state behind that the interpreter frees lazily;
    # below one block per 20 calls is that, not a leak (which costs at least one a call).
    row("memory", f"{name} ({calls:,} calls)", f"{grown_blocks:+d} blocks", f"{grown_rss:+d} KiB", "",
        f"no growth: {verdict(grown_blocks <= max(16, calls // 20) and grown_rss <= 256)}")
