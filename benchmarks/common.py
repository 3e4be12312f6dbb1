"""What every benchmark section shares: the table's rows, timing, verdicts, cores and ports."""

from __future__ import annotations

import concurrent.futures
import os
import pathlib
import socket
import statistics
import timeit

HERE = pathlib.Path(__file__).resolve().parent


ROWS: list[tuple[str, str, str, str, str, str]] = []
USER_ID = "17841400000000001"

E2E_ROWS: list[tuple[str, ...]] = []
E2E_HEADINGS = ("req/s", "CPU s per 1,000", "peak connections", "pinned req/s", "pinned CPU s per 1,000", "gain",
                "note")
MEASURED: dict[str, float] = {}  # figures that a later row relates: glue and CPU per request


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


def one_kb_object(i):
    url = "https://scontent.example/" + "y" * 120 + ".jpg"
    item = {"id": str(17900000000000000 + i), "caption": "x" * 700, "media_type": "IMAGE", "like_count": i,
            "permalink": f"https://www.instagram.com/p/{i:x}/", "timestamp": "2026-01-01T00:00:00+0000",
            "media_url": url}
    if i % 3 == 1:  # a reel without media_url, as Graph sends some: its caption keeps it at 1 KB
        item.update(media_type="VIDEO", caption="x" * (700 + len(url)))
        del item["media_url"]
    return item


def bare_pool(func, batches, max_workers=44):
    with concurrent.futures.ThreadPoolExecutor(max_workers=max_workers) as executor:
        futures = [executor.submit(func, batch) for batch in batches]
        results = []
        for future in concurrent.futures.as_completed(futures):
            result = future.result()
            if result:
                results.extend(result)
    return results


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def core_split():
    """(server cores, client cores): on four cores or more the servers get two of their own, so
    that a client's figures are its own work, as with a server on another machine."""
    cores = sorted(os.sched_getaffinity(0))
    return (cores[:2], cores[2:]) if len(cores) >= 4 else (cores, cores)


def on_cores(cores):
    return lambda: os.sched_setaffinity(0, cores)


def spread(values, form):
    return f"{form(statistics.median(values))} ({form(min(values))}–{form(max(values))})"


def overlap(a, b):
    return min(a) <= max(b) and min(b) <= max(a)
