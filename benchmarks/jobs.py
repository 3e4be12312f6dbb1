"""Whole jobs: throttled, searching, paging, on a cluster, unthrottled, resuming, exporting."""

from __future__ import annotations

import concurrent.futures
import contextlib
import io
import json
import math
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import trelvo.glimro as glimro
import trelvo.rest as rest
from trelvo.standin import data as standin_data, services as standin_services

from common import HERE, core_split, on_cores, row, spread, verdict
from servers import nginx_answering_accounts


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
        throttled_for_ever(folder, runs)


def throttled_for_ever(folder, runs):
    """A token throttled for ever (Graph code 4, no time given): the job reports every
    account missing within a few max_waits, however many accounts there are."""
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
