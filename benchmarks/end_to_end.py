"""The collection job end to end against the clients a user would pick."""

from __future__ import annotations

import concurrent.futures
import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import timeit
import urllib.parse
import urllib.request

import baselines
import clients

from common import E2E_ROWS, HERE, MEASURED, USER_ID, alternate, core_split, on_cores, overlap, row, spread, us, verdict
from servers import PeakConnections, nginx_serving, reply_file, slow_serving


# --- 3. End to end: the collection job against the clients a user would pick -----------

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
            measured = take_turns(base, accounts, warm_up, rounds)
            ceiling = ""
            if cpu_bound:
                wrk = subprocess.run(["wrk", "-t2", "-c44", "-d3s", f"{base}/v22.0/{USER_ID}?access_token=x"],
                                     capture_output=True, text=True, preexec_fn=on_cores(core_split()[1]))
                ceiling = next(line.split()[1] for line in wrk.stdout.splitlines() if line.startswith("Requests/sec"))

    label = "nginx, static reply" if cpu_bound else "100 ms replies"

    def column(variant, index):
        return [figures[index] for figures in measured.get(variant, [])]

    contenders_table(label, column, ceiling, cpu_bound)
    versus_requests(label, column)
    if cpu_bound:
        MEASURED["trelvo CPU per request"] = statistics.median(column(("trelvo", False), 1)) / 1000
        road_pieces(options)


def take_turns(base, accounts, warm_up, rounds):
    """Every contender's figures of each round, by (contender, pinned)."""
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
    return measured


def contenders_table(label, column, ceiling, cpu_bound):
    """One row of the end-to-end table for each contender, and the server's ceiling."""
    ideal = clients.WORKERS / 0.1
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


def versus_requests(label, column):
    """trelvo beside plain requests, unpinned and pinned, and what the road to loopback costs."""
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
