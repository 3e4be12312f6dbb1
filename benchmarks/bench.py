"""trelvo's benchmarks: every figure beside its baseline, measured in the same run.

    benchmarks/run [--quick] [--markdown FILE]

Times are medians of repeated runs, with trelvo and its baseline taking turns, so that the
ratios hold on a shared, noisy machine even where the absolute figures drift.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import gc
import io
import json
import math
import operator
import os
import pathlib
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import timeit
import types
import urllib.parse
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent

import requests  # noqa: E402
import urllib3  # noqa: E402

import baselines  # noqa: E402
import clients  # noqa: E402
import trelvo.glimro as glimro  # noqa: E402
import trelvo.rest as rest  # noqa: E402
from trelvo.standin import data as standin_data, services as standin_services  # noqa: E402

ROWS: list[tuple[str, str, str, str, str, str]] = []
USER_ID = "17841400000000001"


def row(section, case, ours, theirs, ratio="", goal=""):
    ROWS.append((section, case, ours, theirs, ratio, goal))
    print(f"  {case:<44} {ours:>14} {theirs:>14} {ratio:>8}  {goal}", flush=True)


def alternate(ours, theirs, number, repeat):
    """Median seconds per call of each, the two taking turns."""
    a, b = [], []
    for _ in range(repeat):
        a.append(timeit.timeit(ours, number=number) / number)
        b.append(timeit.timeit(theirs, number=number) / number)
    return statistics.median(a), statistics.median(b)


def us(seconds):
    return f"{seconds * 1e6:.2f} µs"


def verdict(ok):
    return "met" if ok else "MISSED"


# --- 1. Glue cost per call ---------------------------------------------------------------

def one_kb_object(i):
    url = "https://scontent.example/" + "y" * 120 + ".jpg"
    item = {"id": str(17900000000000000 + i), "caption": "x" * 700, "media_type": "IMAGE", "like_count": i,
            "permalink": f"https://www.instagram.com/p/{i:x}/", "timestamp": "2026-01-01T00:00:00+0000",
            "media_url": url}
    if i % 3 == 1:  # a reel without media_url, as Graph sends some: its caption keeps it at 1 KB
        item.update(media_type="VIDEO", caption="x" * (700 + len(url)))
        del item["media_url"]
    return item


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

    stub_params = {"q": 1}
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

def bare_pool(func, batches, max_workers=44):
    with concurrent.futures.ThreadPoolExecutor(max_workers=max_workers) as executor:
        futures = [executor.submit(func, batch) for batch in batches]
        results = []
        for future in concurrent.futures.as_completed(futures):
            result = future.result()
            if result:
                results.extend(result)
    return results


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


# --- 2c. A throttled job: rate limits waited out, or lost ---------------------------------

HAND_LOOP = HERE / "hand_loop.py"
# The command with the pacer's spacing off (install(..., slow_down_at=100)).
UNSPACED = ("import functools, sys, trelvo.pace as pace; "
            "pace.install = functools.partial(pace.install, slow_down_at=100.0); "
            "from trelvo.collect.command import main; sys.exit(main(sys.argv[1:]))")


def throttled_run(contender, names, folder, tokens, limits, *extra):
    """One throttled job in a process of its own: (accounts collected, seconds, throttled
    replies, the cluster's start). `contender`: "trelvo" (the command, offline, its tokens
    given as options), "unspaced" (the same with slow_down_at=100), "local:4" (the same on a
    local cluster) or "loop" (benchmarks/hand_loop.py, its tokens in INSTAGRAM_TOKENS)."""
    out = pathlib.Path(folder, f"{contender}-{len(os.listdir(folder))}.jsonl")
    if contender in ("trelvo", "unspaced", "local:4"):
        start = ["-c", UNSPACED] if contender == "unspaced" else ["-m", "trelvo"]
        if contender == "local:4":
            extra = ("--scheduler", "local:4", *extra)
        command = [sys.executable, "-P", *start, "collect", "--offline", "--accounts", str(names),
                   "--out", str(out), "--offline-limits", json.dumps(limits), *extra,
                   *[f"--token={token}" for token in tokens]]
    else:
        command = [sys.executable, str(HAND_LOOP), str(names), str(out), json.dumps(limits)]
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, check=False,
                          env=dict(os.environ, INSTAGRAM_TOKENS=",".join(tokens)))
    seconds = time.monotonic() - started
    if not out.exists():
        raise RuntimeError(f"{contender} wrote nothing: {done.stderr[-2000:]}")
    got = sum(1 for line in out.read_text().splitlines() if json.loads(line)["type"] == "account")
    stand_in = next((line for line in done.stdout.splitlines() if line.startswith("stand-in: ")), "")
    throttled = int(stand_in.split(", ")[-1].split()[0]) if stand_in else -1
    ready = re.search(r"ready in ([0-9.]+) s", done.stdout)  # a cluster's start, which the summary tells
    return got, seconds, throttled, float(ready.group(1)) if ready else 0.0


def throttled(options):
    print("2c. a job against per-token budgets: the trelvo command (offline, one process) beside the loop users "
          "write by hand (requests, a thread pool, tenacity)", flush=True)
    cases = [(150, 3, 25, 5.0), (400, 8, 10, 5.0)] if options.quick else [(600, 3, 100, 20.0), (2000, 8, 50, 10.0)]
    runs = 1 if options.quick else 3
    with tempfile.TemporaryDirectory() as folder:
        for accounts, tokens, calls, window in cases:
            names = pathlib.Path(folder, f"accounts-{accounts}.txt")
            names.write_text("".join(f"acct_{i:04d}\n" for i in range(accounts)))
            token_list = [f"EAAB-bench-{i}" for i in range(tokens)]
            limits = {"graph": {"calls": calls, "window": window}}
            # The budget's lower bound: each token's calls, a window's worth at a time.
            ideal = (math.ceil(accounts / tokens / calls) - 1) * window
            results = {"trelvo": [], "loop": [], "unspaced": []}
            if tokens >= 8 and not options.quick and _has_dask():
                results["local:4"] = []
            for _ in range(runs):  # taking turns, so that both meet the same load
                for contender in results:
                    results[contender].append(throttled_run(contender, names, folder, token_list, limits))
            lost_got, lost_seconds, *_ = throttled_run("trelvo", names, folder, token_list, limits, "--max-wait", "0")
            ours, loop = results["trelvo"], results["loop"]
            case = f"{accounts} accounts, {tokens} tokens, {calls} calls/token/{window:.0f} s"
            got, loop_got = min(r[0] for r in ours), min(r[0] for r in loop)
            row("throttled", case + ": collected", f"{got} of {accounts}", f"{loop_got} of {accounts}", "",
                f"every account: {verdict(got == accounts)} (not paced, --max-wait 0: {lost_got} of {accounts} "
                f"in {lost_seconds:.1f} s)")
            ratios, loop_ratios = [r[1] / ideal for r in ours], [r[1] / ideal for r in loop]
            row("throttled", case + ": time / the budget's own", spread(ratios, lambda v: f"{v:.3f}×"),
                spread(loop_ratios, lambda v: f"{v:.3f}×"), "",
                f"within 1.05× of the {ideal:.0f} s bound: {verdict(statistics.median(ratios) <= 1.05)}")
            replies, loop_replies = [r[2] for r in ours], [r[2] for r in loop]
            row("throttled", case + ": throttled replies", spread(replies, str), spread(loop_replies, str), "",
                f"fewer than the loop: {verdict(max(replies) < min(loop_replies))}")
            unspaced = results["unspaced"]
            row("throttled", case + ": spacing above 90% / none", spread(ratios, lambda v: f"{v:.3f}×"),
                spread([r[1] / ideal for r in unspaced], lambda v: f"{v:.3f}×"), "",
                f"throttled replies {spread(replies, str)} / {spread([r[2] for r in unspaced], str)} "
                "(slow_down_at=90, the default / 100)")
            if "local:4" in results:
                on_cluster = results["local:4"]
                row("throttled", case + ": --scheduler local:4, time / the budget's own",
                    spread([r[1] / ideal for r in on_cluster], lambda v: f"{v:.3f}×"),
                    spread(loop_ratios, lambda v: f"{v:.3f}×"), "",
                    f"after the cluster's start ({spread([r[3] for r in on_cluster], lambda v: f'{v:.1f} s')}, told "
                    f"in the summary): {spread([(r[1] - r[3]) / ideal for r in on_cluster], lambda v: f'{v:.3f}×')}, "
                    f"within 1.05×: {verdict(statistics.median([(r[1] - r[3]) / ideal for r in on_cluster]) <= 1.05)}; "
                    f"throttled replies {spread([r[2] for r in on_cluster], str)}, fewer than the loop: "
                    f"{verdict(max(r[2] for r in on_cluster) < min(loop_replies))}")
        # A token throttled for ever (Graph code 4, no time given): the job reports every
        # account missing within a few max_waits, however many accounts there are.
        accounts, max_wait, workers = 40, 4, 4
        names = pathlib.Path(folder, "for-ever.txt")
        names.write_text("".join(f"acct_{i:04d}\n" for i in range(accounts)))
        for_ever = [throttled_run("trelvo", names, folder, ["EAAB-bench-0"],
                                  {"graph": {"calls": 0, "window": 60.0, "code": 4}},
                                  "--max-wait", str(max_wait), "--workers", str(workers)) for _ in range(runs)]
        seconds = [r[1] for r in for_ever]
        row("throttled", f"throttled for ever, {accounts} accounts, --max-wait {max_wait}, --workers {workers}",
            spread(seconds, lambda v: f"{v:.1f} s"), f"{max_wait} s max_wait",
            f"{statistics.median(seconds) / max_wait:.2f}×",
            f"within a few max_waits, not accounts ÷ workers × max_wait ({accounts // workers * max_wait} s): "
            f"{verdict(max(seconds) <= 3 * max_wait)}")


# --- 2e. Profile search, paced: names searched per second through each service -----------

def search_run(standin, service, names, key, cx, brave_key):
    """One paced search of `names` from 4 threads on a fresh session: (seconds, names that
    came back without an exception, 200s and throttled replies the stand-in counted)."""
    from trelvo import pace, search
    from trelvo.standin import redirect

    standin.reset()
    session = pace.install(rest.create_session())
    redirect(session, standin.base_url)
    rest._session = session
    call = (lambda name: glimro.profile_search(name, key, cx)) if service == "google" else (
        lambda name: search.brave_search(name, brave_key))
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(4) as pool, contextlib.redirect_stdout(io.StringIO()):
        done = [f for f in [pool.submit(call, name) for name in names] if f.exception() is None]
    seconds = time.monotonic() - started
    rest._session = None
    path = standin_services.SEARCH_PATH if service == "google" else standin_services.BRAVE_PATH
    statuses = [status for logged, _, status in standin.stats()["log"] if logged == path]
    return seconds, len(done), statuses.count(200), statuses.count(429)


def searching(options):
    print("2e. profile search through each service's stand-in shape, paced (trelvo.pace on the session, "
          "4 threads); a window's calls go at once, so a short run beats calls ÷ window", flush=True)
    from trelvo.standin import StandIn

    count, calls, window = (30, 10, 1.0) if options.quick else (60, 20, 2.0)
    runs = 1 if options.quick else 3
    key, cx, brave_key = "AIza-bench-search", "bench-engine", "BSA-bench-search"
    names = [f"topic_{i:03d}" for i in range(count)]
    bound = (math.ceil(count / calls) - 1) * window  # the first window's calls at once, then a window each
    with StandIn(["EAAB-bench-search"], key, cx, brave_key=brave_key,
                 limits={"search": {"calls": calls, "window": window}}) as standin:
        for service in ("google", "brave"):
            results = [search_run(standin, service, names, key, cx, brave_key) for _ in range(runs)]
            rates = [count / r[0] for r in results]
            every = all(r[1] == r[2] == count for r in results)
            row("search", f"{service}, {count} names, {calls} calls/{window:.0f} s: names/s",
                spread(rates, lambda v: f"{v:.2f}/s"), f"{calls / window:.2f}/s budget",
                f"{statistics.median(rates) / (calls / window):.2f}×",
                f"every name searched: {verdict(every)}; throttled replies {spread([r[3] for r in results], str)}; "
                f"time / the {bound:.0f} s bound {spread([r[0] / bound for r in results], lambda v: f'{v:.3f}×')}")


# --- 2f. Paging through accounts' media, paced: items per second --------------------------------

def paging(options):
    print("2f. paging through accounts' media (trelvo collect --media all, in process, offline), paced: "
          "media items written per second beside the budget's pages of 50", flush=True)
    from trelvo.collect import command as collect_command

    accounts, calls, window = ((["acct_017"], 6, 1.0) if options.quick
                               else (["acct_015", "acct_016", "acct_017"], 10, 2.0))
    runs = 1 if options.quick else 3
    items = sum(standin_data.media_count(name) for name in accounts)
    with tempfile.TemporaryDirectory() as folder:
        names = pathlib.Path(folder, "accounts.txt")
        names.write_text("".join(f"{name}\n" for name in accounts))
        results = []
        for run in range(runs):
            out = pathlib.Path(folder, f"out-{run}.jsonl")
            started = time.monotonic()
            with contextlib.redirect_stderr(io.StringIO()):
                report = collect_command.collect(str(out), accounts=str(names), tokens=["EAAB-bench-paging"],
                                                 offline=True, media="all",
                                                 offline_limits={"graph": {"calls": calls, "window": window}})
            seconds = time.monotonic() - started
            written = sum(1 for line in out.read_text().splitlines() if '"type": "media"' in line[:20]) + sum(
                len(json.loads(line)["account"]["media"]["data"]) for line in out.read_text().splitlines()
                if line.startswith('{"type": "account"'))
            results.append((items / seconds, written == items and report.status == 0))
    rates = [rate for rate, _ in results]
    budget = calls / window * 50  # a page of 50 items for each call the budget allows
    row("paging", f"{len(accounts)} account(s), {items} items, {calls} calls/{window:.0f} s: items/s",
        spread(rates, lambda v: f"{v:.0f}/s"), f"{budget:.0f}/s budget", f"{statistics.median(rates) / budget:.2f}×",
        f"every item written once: {verdict(all(ok for _, ok in results))}")


def _has_dask():
    try:
        import distributed  # noqa: F401
    except ImportError:
        return False
    return True


# --- 2d. The throttled job on a Dask cluster ---------------------------------------------

def on_a_cluster(options):
    print("2d. the same throttled job on one process and on a local Dask cluster of 4 worker processes",
          flush=True)
    if not _has_dask():
        print("  (skipped: Dask is not installed; pip install \".[dask]\")")
        return
    accounts, calls, window = (240, 25, 5.0) if options.quick else (800, 50, 10.0)
    tokens = [f"EAAB-bench-cluster-{i}" for i in range(8)]
    ideal = (math.ceil(accounts / len(tokens) / calls) - 1) * window
    limits = {"graph": {"calls": calls, "window": window}}
    with tempfile.TemporaryDirectory() as folder:
        names = pathlib.Path(folder, "accounts.txt")
        names.write_text("".join(f"acct_{i:04d}\n" for i in range(accounts)))
        got, seconds, throttled, _ = throttled_run("trelvo", names, folder, tokens, limits)
        c_got, c_seconds, c_throttled, ready = throttled_run("local:4", names, folder, tokens, limits)
    case = f"{accounts} accounts, {len(tokens)} tokens, {calls} calls/token/{window:.0f} s"
    row("cluster", case + ": collected", f"{c_got} of {accounts}", f"{got} of {accounts}", "",
        f"every account on the cluster: {verdict(c_got == accounts)} (baseline: one process)")
    row("cluster", case + ": wall time", f"{c_seconds:.1f} s", f"{seconds:.1f} s", f"{c_seconds / seconds:.2f}×",
        f"the budgets' own time is {ideal:.0f} s: a cluster cannot beat it (its start: {ready:.1f} s)")
    row("cluster", case + ": throttled replies", f"{c_throttled}", f"{throttled}", "",
        "each waited out by the one process that paces the token")
    unthrottled(options)


# The command with --offline against a server already running (its address the first argument).
AT_SERVER = ("import sys; from trelvo.collect.command import main; from trelvo.standin import StandIn; "
             "sys.exit(main(sys.argv[2:], standin=StandIn.at(sys.argv[1])))")


def unthrottled_run(base, names, folder, tokens, *extra):
    """One job against `base` in a process of its own: (accounts collected, seconds)."""
    out = pathlib.Path(folder, f"unthrottled-{len(os.listdir(folder))}.jsonl")
    command = [sys.executable, "-P", "-c", AT_SERVER, base, "collect", "--offline", "--accounts", str(names),
               "--out", str(out), *extra, *[f"--token={token}" for token in tokens]]
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, check=False,
                          preexec_fn=on_cores(core_split()[1]))
    seconds = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError(f"the job failed: {done.stderr[-2000:]}")
    return sum(1 for line in out.read_text().splitlines() if json.loads(line)["type"] == "account"), seconds


def unthrottled(options):
    """The job that the cluster is for: more accounts than one process asks quickly, against a
    server that answers at once (nginx), so that the figure is the client's own work."""
    if not (shutil.which("nginx")):
        row("cluster", "unthrottled (skipped: nginx missing)", "", "")
        return
    from trelvo.collect.plan import batch_size

    accounts, runs = (4_000, 1) if options.quick else (20_000, 3)
    tokens = [f"EAAB-bench-unthrottled-{i}" for i in range(8)]
    chosen = batch_size(accounts, 44)
    results = {"one": [], "local:4": [], "local:4, batches of 5": []}
    extras = {"one": (), "local:4": ("--scheduler", "local:4"),
              "local:4, batches of 5": ("--scheduler", "local:4", "--batch-size", "5")}
    with tempfile.TemporaryDirectory() as folder, nginx_answering_accounts() as base:
        names = pathlib.Path(folder, "accounts.txt")
        names.write_text("".join(f"acct_{i:05d}\n" for i in range(accounts)))
        for _ in range(runs):  # taking turns, so that each meets the same load
            for contender, extra in extras.items():
                results[contender].append(unthrottled_run(base, names, folder, tokens, *extra))
    case = f"unthrottled, {accounts} accounts, {len(tokens)} tokens"
    rates = {contender: [got / seconds for got, seconds in runs_of] for contender, runs_of in results.items()}
    complete = all(got == accounts for runs_of in results.values() for got, _ in runs_of)
    one, cluster = statistics.median(rates["one"]), statistics.median(rates["local:4"])
    row("cluster", case + ": accounts/s, local:4 / one process", spread(rates["local:4"], lambda v: f"{v:,.0f}"),
        spread(rates["one"], lambda v: f"{v:,.0f}"), f"{cluster / one:.2f}×",
        f"≥ 3×: {verdict(cluster / one >= 3)}; every account each time: {verdict(complete)} (whole runs, the "
        f"cluster's start included; batches of {chosen}, chosen by the run)")
    small = statistics.median(rates["local:4, batches of 5"])
    row("cluster", case + ": local:4, batches of 5 (the one-machine size)",
        spread(rates["local:4, batches of 5"], lambda v: f"{v:,.0f}"), spread(rates["one"], lambda v: f"{v:,.0f}"),
        f"{small / one:.2f}×", "a task per 5 accounts keeps the client as busy as the workers")


# --- 2e. Resuming a large output file -------------------------------------------------

# The peak of this process's own memory (VmHWM): getrusage's ru_maxrss keeps, across exec,
# the peak of the process it was forked from (this benchmark, large after its other sections).
PEAK_KIB = "int(next(line.split()[1] for line in open('/proc/self/status') if line.startswith('VmHWM:')))"
RESUMED_BEFORE = """
import json, sys, time
started = time.monotonic()
with open(sys.argv[1], "rb") as file:
    data = file.read()
earlier = [json.loads(line) for line in data.splitlines()]
done = {r.get("username") for r in earlier if r.get("type") in ("account", "refused")}
print(""" + PEAK_KIB + """, time.monotonic() - started)
"""
RESUMED_NOW = """
import sys, time
from trelvo.collect import command as cli
started = time.monotonic()
status = cli.main(sys.argv[1:])
print(""" + PEAK_KIB + """, time.monotonic() - started, status)
"""


def resume(options):
    print("2e. resuming a large output file with nothing left to do (trelvo collect)", flush=True)
    sizes = (20_000, 50_000) if options.quick else (20_000, 200_000)
    account = {**standin_data.account("acct_000000"), "media": {
        "data": [standin_data.media_item("acct_000000", i) for i in range(4)], "paging": {"cursors": {"after": "a"}}}}
    template = json.dumps({"type": "account", "username": "acct_000000", "account": account}, ensure_ascii=False)
    with tempfile.TemporaryDirectory() as folder:
        for count in sizes:
            names, out = pathlib.Path(folder, "names.txt"), pathlib.Path(folder, "out.jsonl")
            names.write_text("".join(f"acct_{i:06d}\n" for i in range(count)))
            with out.open("w") as file:
                for i in range(count):
                    file.write(template.replace("acct_000000", f"acct_{i:06d}") + "\n")
            megabytes = out.stat().st_size / 1e6
            started = time.monotonic()
            now = subprocess.run([sys.executable, "-P", "-c", RESUMED_NOW, "collect", "--accounts", str(names),
                                  "--out", str(out), "--user-id", "1", "--token", "EAAB-bench-resume"],
                                 capture_output=True, text=True, check=True)
            seconds = time.monotonic() - started
            kib, _, status = now.stdout.split()[-3:]
            if status != "0" or f"collected 0 of 0 accounts ({count} done" not in now.stdout:
                raise RuntimeError(f"the resume did not find every account done: {now.stdout[-500:]}")
            before = subprocess.run([sys.executable, "-c", RESUMED_BEFORE, str(out)], capture_output=True, text=True,
                                    check=True)
            before_kib, before_seconds = before.stdout.split()
            case = f"{count:,} accounts ({megabytes:.0f} MB), nothing to do"
            row("resume", case + ": peak memory", f"{int(kib) / 1024:.0f} MB", f"{int(before_kib) / 1024:.0f} MB",
                f"{int(before_kib) / int(kib):.1f}×", "under 300 MB for 200,000: "
                f"{verdict(count < 200_000 or int(kib) < 300 * 1024)} (baseline: the file read whole and kept, "
                "as the earlier resume did)")
            row("resume", case + ": wall time", f"{seconds:.1f} s", f"{float(before_seconds):.1f} s (its read alone)",
                "",
                f"under 5 s for 200,000, the command's start included: {verdict(count < 200_000 or seconds < 5)}")


# --- 2f. Exporting a large collection file -----------------------------------------------

EXPORTED = """
import sys, time
from trelvo.export import export
started = time.monotonic()
summary = export(sys.argv[1], **{sys.argv[2]: sys.argv[3]})
print(""" + PEAK_KIB + """, time.monotonic() - started, summary.accounts, summary.media)
"""


def exporting(options):
    print("2f. exporting a large collection file (trelvo export), each format in a process of its own", flush=True)
    count = 20_000 if options.quick else 200_000
    account = {**standin_data.account("acct_000000"), "media": {
        "data": [standin_data.media_item("acct_000000", i) for i in range(4)], "paging": {"cursors": {"after": "a"}}}}
    template = json.dumps({"type": "account", "username": "acct_000000", "account": account,
                           "collected_at": "2027-01-04T10:20:31Z"}, ensure_ascii=False)
    formats = ["sqlite", "csv"]
    try:
        import pyarrow  # noqa: F401
        formats.append("parquet")
    except ImportError:
        print("    parquet: skipped (pyarrow is not installed)", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder, "collect.jsonl")
        with path.open("w") as file:
            for i in range(count):
                file.write(template.replace("acct_000000", f"acct_{i:06d}") + "\n")
        megabytes = path.stat().st_size / 1e6
        for form in formats:
            target = str(pathlib.Path(folder, "out.db" if form == "sqlite" else form))
            done = subprocess.run([sys.executable, "-P", "-c", EXPORTED, str(path), form, target],
                                  capture_output=True, text=True, check=True)
            kib, seconds, accounts, media = done.stdout.split()[-4:]
            if int(accounts) != count or int(media) != 4 * count:
                raise RuntimeError(f"the export did not read every record: {done.stdout[-500:]}")
            case = f"{count:,} accounts ({megabytes:.0f} MB) to {form}"
            row("export", case + ": records/s", f"{count / float(seconds):,.0f}/s",
                f"{(count * 5) / float(seconds):,.0f} rows/s", "", f"{float(seconds):.1f} s")
            row("export", case + ": peak memory", f"{int(kib) / 1024:.0f} MB", "", "",
                f"under 200 MB for 200,000: {verdict(count < 200_000 or int(kib) < 200 * 1024)}")


# --- 3. End to end: the collection job against the clients a user would pick -----------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


CLIENTS = HERE / "clients.py"
THREADED = ("trelvo", "requests", "requests-direct", "urllib3", "httpx")
ON_ONE_LOOP = ("aiohttp", "httpx-async")
LABELS = {
    "trelvo": "trelvo: parallel_fetch over business_discovery",
    "requests": "requests.Session, same adapter and road",
    "requests-direct": "requests.Session, straight to 127.0.0.1",
    "urllib3": "urllib3.PoolManager, 44 threads",
    "httpx": "httpx.Client, 44 threads",
    "aiohttp": "aiohttp, 44 at once on one loop",
    "httpx-async": "httpx.AsyncClient, 44 at once on one loop",
}
E2E_ROWS: list[tuple[str, ...]] = []
E2E_HEADINGS = ("req/s", "CPU s per 1,000", "peak connections", "pinned req/s", "pinned CPU s per 1,000", "gain",
                "note")
MEASURED: dict[str, float] = {}  # figures that a later row relates: glue and CPU per request


def active_connections(base):
    """The server's open connections, less the one that asks."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(base + "/__status", timeout=10) as reply:
        return int(reply.read().decode().split()[2]) - 1


def wait_until_serving(base):
    for _ in range(200):
        try:
            return active_connections(base)
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"no server at {base}")


@contextlib.contextmanager
def reply_file():
    """A file holding the stand-in's business-discovery reply (an account and 4 media)."""
    _, reply = standin_services.business_discovery({"fields": clients.expression("nasa"), "__user_id": USER_ID})
    with tempfile.NamedTemporaryFile(suffix=".json") as body_file:
        body_file.write(json.dumps(reply).encode())
        body_file.flush()
        yield body_file.name


@contextlib.contextmanager
def nginx_serving(body_file):
    """Debian's nginx on 127.0.0.1, answering every GET with one static file."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="trelvo-nginx-"))
    folder.chmod(0o755)  # nginx's workers run as another user
    shutil.copyfile(body_file, folder / "reply.json")
    (folder / "reply.json").chmod(0o644)
    with nginx(folder, f"location / {{ default_type application/json; root {folder}; try_files /reply.json =404; }}",
               ) as base:
        yield base


@contextlib.contextmanager
def nginx_answering_accounts():
    """Debian's nginx on 127.0.0.1, answering each business-discovery request with the
    stand-in's reply for the account asked (its name taken from the request), and the
    stand-in's statistics with nothing counted: the command's --offline runs against it."""
    _, reply = standin_services.business_discovery({"fields": clients.expression("nasa"), "__user_id": USER_ID})
    template = json.dumps(reply).replace("nasa", "$account")
    if set(template) & set("'\\"):
        raise RuntimeError("the reply does not fit in an nginx string")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="trelvo-nginx-"))
    folder.chmod(0o755)
    stats = json.dumps({"requests": 0, "connections": 0, "tokens": {}})
    with nginx(folder, f"""
        location = /__standin__/stats {{ default_type application/json; return 200 '{stats}'; }}
        location / {{ default_type application/json; return 200 '{template}'; }}""",
               'map $arg_fields $account { "~username(\\(|%28)(?<name>[A-Za-z0-9._]+)(\\)|%29)" $name; default ""; }'
               ) as base:
        yield base


@contextlib.contextmanager
def nginx(folder, locations, http=""):
    """nginx serving `locations` from `folder` (removed afterwards), on the servers' cores."""
    port = free_port()
    (folder / "nginx.conf").write_text(f"""
daemon off;
worker_processes 2;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    keepalive_requests 10000000;
    keepalive_timeout 300s;
    {http}
    server {{
        listen 127.0.0.1:{port};
        location = /__status {{ stub_status; }}
        {locations}
    }}
}}
""")
    process = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(folder / "nginx.conf")],
                               preexec_fn=on_cores(core_split()[0]))
    base = f"http://127.0.0.1:{port}"
    try:
        wait_until_serving(base)
        yield base
    finally:
        process.send_signal(signal.SIGQUIT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def slow_serving(body_file, delay):
    """benchmarks/slow_server.py in a process of its own: every reply after `delay` seconds."""
    process = subprocess.Popen([sys.executable, str(HERE / "slow_server.py"), str(body_file), str(delay)],
                               stdout=subprocess.PIPE, text=True, preexec_fn=on_cores(core_split()[0]))
    try:
        line = process.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError(f"the slow server did not start: {line!r}")
        base = line.split()[-1]
        wait_until_serving(base)
        yield base
    finally:
        process.terminate()
        process.wait()


class PeakConnections:
    """Samples the server's open connections while a client runs."""

    def __init__(self, base):
        self.base, self.peak, self.stop = base, 0, False
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def watch(self):
        while not self.stop:
            with contextlib.suppress(OSError, ValueError, IndexError):
                self.peak = max(self.peak, active_connections(self.base))
            time.sleep(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.stop = True
        self.thread.join()


def core_split():
    """(server cores, client cores): on four cores or more the servers get two of their own, so
    that a client's figures are its own work, as with a server on another machine."""
    cores = sorted(os.sched_getaffinity(0))
    return (cores[:2], cores[2:]) if len(cores) >= 4 else (cores, cores)


def on_cores(cores):
    return lambda: os.sched_setaffinity(0, cores)


def run_client(contender, base, accounts, warm_up, pinned):
    """Requests per second, CPU seconds per 1,000 requests, peak connections, system CPU
    seconds per 1,000 requests and context switches per request, of one run."""
    client_cores = core_split()[1]
    with PeakConnections(base) as peak:
        done = subprocess.run(
            [sys.executable, str(CLIENTS), contender, base, str(accounts), str(warm_up)],
            capture_output=True, text=True, cwd=tempfile.gettempdir(),
            preexec_fn=on_cores(client_cores[-1:] if pinned else client_cores))
    if done.returncode != 0:
        raise RuntimeError(f"{contender} failed: {done.stderr.strip()[-2000:]}")
    figures = json.loads(done.stdout.splitlines()[-1])
    return (accounts / figures["seconds"], figures["cpu"] * 1000 / accounts, peak.peak,
            figures["system"] * 1000 / accounts, figures["switches"] / accounts)


def spread(values, form):
    return f"{form(statistics.median(values))} ({form(min(values))}–{form(max(values))})"


def overlap(a, b):
    return min(a) <= max(b) and min(b) <= max(a)


def end_to_end(options, server):
    """The collection job against `server` ("nginx" or "slow"), every contender in turn."""
    cpu_bound = server == "nginx"
    if cpu_bound:
        print("3a. end to end against nginx serving a static reply (CPU-bound: the client's core)", flush=True)
        if not (shutil.which("nginx") and shutil.which("wrk")):
            row("end to end", "nginx (skipped: nginx or wrk missing)", "", "")
            return
    else:
        print("3b. end to end against a server answering after 100 ms (latency-bound)", flush=True)
    if options.quick:
        accounts, warm_up, rounds = (2_000, 200, 2) if cpu_bound else (880, 88, 2)
    else:
        accounts, warm_up, rounds = (20_000, 1_000, 5) if cpu_bound else (4_400, 440, 5)
    own_cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, core_split()[0])  # this process only waits and counts connections
    with reply_file() as body_file, contextlib.ExitStack() as restore:
        restore.callback(os.sched_setaffinity, 0, own_cores)
        serving = nginx_serving(body_file) if cpu_bound else slow_serving(body_file, 0.1)
        with serving as base:
            # trelvo and plain requests run back to back, first one and then the other first, so
            # that each pair sees the same machine; the blocks take turns at the front.
            blocks = [[("trelvo", False), ("requests", False)], [("trelvo", True), ("requests", True)]]
            blocks += [[(name, False)] for name in THREADED[2:] + ON_ONE_LOOP]
            blocks += [[(name, True)] for name in THREADED[2:]]
            measured = {variant: [] for block in blocks for variant in block}
            for turn in range(rounds):
                order = blocks[turn % len(blocks):] + blocks[:turn % len(blocks)]
                for variant in (v for block in order for v in (block if turn % 2 == 0 else block[::-1])):
                    figures = run_client(variant[0], base, accounts, warm_up, variant[1])
                    measured[variant].append(figures)
                    print(f"    round {turn + 1}: {variant[0]:<16} {'pinned' if variant[1] else '':<7}"
                          f"{figures[0]:>9,.0f} req/s {figures[1]:>7.3f} CPU s per 1,000, {figures[2]} connections",
                          flush=True)
            ceiling = ""
            if cpu_bound:
                wrk = subprocess.run(["wrk", "-t2", "-c44", "-d3s", f"{base}/v22.0/{USER_ID}?access_token=x"],
                                     capture_output=True, text=True, preexec_fn=on_cores(core_split()[1]))
                ceiling = next(line.split()[1] for line in wrk.stdout.splitlines() if line.startswith("Requests/sec"))

    label = "nginx, static reply" if cpu_bound else "100 ms replies"
    ideal = clients.WORKERS / 0.1

    def column(variant, index):
        return [figures[index] for figures in measured.get(variant, [])]

    for name in THREADED + ON_ONE_LOOP:
        rates, cpus = column((name, False), 0), column((name, False), 1)
        cells = [label, LABELS[name], spread(rates, lambda v: f"{v:,.0f}"), spread(cpus, lambda v: f"{v:.2f}"),
                 str(max(column((name, False), 2)))]
        if name in THREADED:
            pinned_rates, pinned_cpus = column((name, True), 0), column((name, True), 1)
            cells += [spread(pinned_rates, lambda v: f"{v:,.0f}"), spread(pinned_cpus, lambda v: f"{v:.2f}"),
                      f"{statistics.median(pinned_rates) / statistics.median(rates):.2f}×"]
        else:
            cells += ["(one thread)", "", ""]
        cells.append("" if cpu_bound else f"{statistics.median(rates) / ideal:.2f} of the ideal {ideal:,.0f}")
        E2E_ROWS.append(tuple(cells))
    if ceiling:
        E2E_ROWS.append((label, "wrk, 2 threads, 44 connections (the server's ceiling)",
                         f"{float(ceiling):,.0f}", "", "44", "", "", "", ""))

    for pinned in (False, True):
        how = ", pinned to one core" if pinned else ""
        t_cpu, p_cpu = column(("trelvo", pinned), 1), column(("requests", pinned), 1)
        ratio = statistics.median(p_cpu) / statistics.median(t_cpu)
        paired = statistics.median(p / t for t, p in zip(t_cpu, p_cpu))
        row("end to end", f"{label}{how}: CPU s per 1,000, vs plain requests", f"{statistics.median(t_cpu):.3f}",
            f"{statistics.median(p_cpu):.3f}", f"{ratio:.2f}×",
            f"≥ 1.00: {verdict(ratio >= 1.0)}; spread {min(t_cpu):.3f}–{max(t_cpu):.3f} vs "
            f"{min(p_cpu):.3f}–{max(p_cpu):.3f}; back-to-back pairs {paired:.2f}×")
        t_rate, p_rate = column(("trelvo", pinned), 0), column(("requests", pinned), 0)
        level = overlap(t_rate, p_rate) or statistics.median(t_rate) >= statistics.median(p_rate)
        row("end to end", f"{label}{how}: req/s, vs plain requests", f"{statistics.median(t_rate):,.0f}",
            f"{statistics.median(p_rate):,.0f}", f"{statistics.median(t_rate) / statistics.median(p_rate):.2f}×",
            f"level within the spread: {verdict(level)}; spread {min(t_rate):,.0f}–{max(t_rate):,.0f} vs "
            f"{min(p_rate):,.0f}–{max(p_rate):,.0f}")
    road, direct = column(("requests", False), 1), column(("requests-direct", False), 1)
    row("end to end", f"{label}: the road to loopback (plain requests, CPU per request)",
        f"{statistics.median(road) * 1e3:.0f} µs", f"{statistics.median(direct) * 1e3:.0f} µs", "",
        f"host-name URL sent on to 127.0.0.1 costs {(statistics.median(road) - statistics.median(direct)) * 1e3:+.0f} "
        "µs a request")
    if cpu_bound:
        MEASURED["trelvo CPU per request"] = statistics.median(column(("trelvo", False), 1)) / 1000
        road_pieces(options)


def road_pieces(options):
    """What the road to loopback costs a request, piece by piece, in this process."""
    number, repeat = (2_000, 5) if options.quick else (10_000, 9)
    session = baselines.create_session()
    public, loopback = f"{baselines.GRAPH}{USER_ID}?fields=x", f"http://127.0.0.1:8080/v22.0/{USER_ID}?fields=x"
    ours, theirs = alternate(lambda: session.merge_environment_settings(public, {}, None, None, None),
                             lambda: session.merge_environment_settings(loopback, {}, None, None, None), number, repeat)
    row("end to end", "road: requests' proxy-environment merge, per request", us(ours), us(theirs), "",
        f"for graph.facebook.com vs 127.0.0.1, with {len(os.environ)} environment variables")
    target = urllib.parse.urlsplit("http://127.0.0.1:8080")

    def rewrite():
        parts = urllib.parse.urlsplit(public)
        return urllib.parse.urlunsplit((target.scheme, target.netloc, parts.path, parts.query, parts.fragment))

    cost = statistics.median(timeit.repeat(rewrite, number=number, repeat=repeat)) / number
    row("end to end", "road: the redirect's rewrite of the URL, per request", us(cost), "", "",
        "paid by trelvo and the plain requests contender alike")


def instructions(options):
    """Instructions per request on one thread, counted by callgrind: the same for the same
    binaries and inputs, whatever else the machine does."""
    print("3c. instructions per request, one request after another (callgrind)", flush=True)
    if not shutil.which("valgrind"):
        row("end to end", "instructions (skipped: valgrind missing)", "", "")
        return
    few, many = (20, 120) if options.quick else (50, 450)
    environment = {**os.environ, "PYTHONHASHSEED": "0"}  # the same dict layouts in every run

    def count(contender, accounts):
        done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
                               str(CLIENTS), contender, base, str(accounts), "20"],
                              capture_output=True, text=True, cwd=tempfile.gettempdir(), env=environment,
                              preexec_fn=on_cores(core_split()[1]))
        collected = [line for line in done.stderr.splitlines() if "Collected :" in line]
        if done.returncode != 0 or not collected:
            raise RuntimeError(f"callgrind of {contender} failed: {done.stderr.strip()[-2000:]}")
        return int(collected[0].split()[-1])

    with reply_file() as body_file:
        with slow_serving(body_file, 0) as base, concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = {(name, n): pool.submit(count, f"{name}-sequential", n)
                    for name in ("trelvo", "requests") for n in (few, many)}
            per_request = {name: (runs[name, many].result() - runs[name, few].result()) / (many - few)
                           for name in ("trelvo", "requests")}
    ours, theirs = per_request["trelvo"], per_request["requests"]
    row("end to end", "instructions per request, vs plain requests", f"{ours:,.0f}", f"{theirs:,.0f}",
        f"{theirs / ours:.4f}×", f"{ours - theirs:+,.0f} instructions a request ({(ours - theirs) / theirs:+.2%}); "
        f"{many - few} requests on one thread, same road")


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
    rest._session = good
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        for name, calls, call in cases:
            glimro.request_with_retry = lambda *a, **k: full
            calls = max(calls // scale, 100)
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
    glimro.request_with_retry = rest.request_with_retry
    rest._session = None


def cores_text(cores):
    return f"{cores[0]}" if len(cores) == 1 else f"{cores[0]}–{cores[-1]}"


def machine():
    cpuinfo = pathlib.Path("/proc/cpuinfo").read_text().splitlines()
    model = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")),
                 platform.processor())
    return (f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.release()} {platform.machine()}; "
            f"Python {platform.python_version()}, requests {requests.__version__}, urllib3 {urllib3.__version__}")


def markdown(path, seconds):
    lines = ["# Benchmarks", "",
             "Written by `benchmarks/run --markdown docs/benchmarks.md`; medians of repeated runs, each ratio "
             "taken in the same run (ratio > 1 means trelvo is faster).", "",
             f"Machine: {machine()}.", f"Run: {time.strftime('%Y-%m-%d')}, {seconds:.0f} s.", "",
             f"End to end: servers on cores {cores_text(core_split()[0])}, clients on cores "
             f"{cores_text(core_split()[1])}, a pinned client on core {core_split()[1][-1]}.", "",
             "| section | case | trelvo | baseline | ratio | goal |", "|---|---|---|---|---|---|"]
    lines += [f"| {' | '.join(cells)} |" for cells in ROWS]
    if E2E_ROWS:
        lines += ["", "## End to end", "",
                  "Each contender runs the collection job in a process of its own; median (min–max) of the "
                  "interleaved runs. CPU is user + system time of the client process. *Pinned*: the client "
                  "process confined to one core; *gain*: pinned req/s ÷ unpinned req/s.", "",
                  "| server | contender | " + " | ".join(E2E_HEADINGS) + " |", "|---|---|" + "---|" * len(E2E_HEADINGS)]
        lines += [f"| {' | '.join(cells)} |" for cells in E2E_ROWS]
    lines += ["", (HERE / "notes.md").read_text().rstrip()]
    pathlib.Path(path).write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats and calls: a short, rougher run")
    parser.add_argument("--markdown", metavar="FILE", help="also write the table, with the machine, to FILE")
    parser.add_argument("--only", help="comma-separated sections: glue,fanout,hiding,throttled,search,paging,cluster,"
                                       "resume,export,cpu,latency,instructions,import,memory")
    options = parser.parse_args()
    os.environ["NO_PROXY"] = "127.0.0.1,localhost"
    print(f"machine: {machine()}")
    print(f"  {'case':<44} {'trelvo':>14} {'baseline':>14} {'ratio':>8}  goal")
    sections = {"glue": glue, "fanout": fan_out, "hiding": hiding, "throttled": throttled,
                "search": searching, "paging": paging,
                "cluster": on_a_cluster, "resume": resume, "export": exporting,
                "cpu": lambda o: end_to_end(o, "nginx"),
                "latency": lambda o: end_to_end(o, "slow"), "instructions": instructions,
                "import": import_cost, "memory": memory}
    chosen = options.only.split(",") if options.only else list(sections)
    started = time.monotonic()
    for name in chosen:
        sections[name](options)
    if "business_discovery glue" in MEASURED and "trelvo CPU per request" in MEASURED:
        glue_seconds, request_seconds = MEASURED["business_discovery glue"], MEASURED["trelvo CPU per request"]
        row("glue", "share of a real request (business_discovery, nginx)", us(glue_seconds),
            f"{request_seconds * 1e6:,.0f} µs", "", f"{glue_seconds / request_seconds:.2%} of the CPU of one request")
    seconds = time.monotonic() - started
    print(f"\n{'section':<15} {'case':<52} {'trelvo':>14} {'baseline':>20} {'ratio':>8}  goal")
    for cells in ROWS:
        print(f"{cells[0]:<15} {cells[1]:<52} {cells[2]:>14} {cells[3]:>20} {cells[4]:>8}  {cells[5]}")
    if E2E_ROWS:
        print(f"\nend to end, median (min–max): {', '.join(E2E_HEADINGS)}")
        for cells in E2E_ROWS:
            print(f"{cells[0]:<20} {cells[1]:<48} " + "  ".join(c for c in cells[2:] if c))
    if options.markdown:
        markdown(options.markdown, seconds)


if __name__ == "__main__":
    main()
