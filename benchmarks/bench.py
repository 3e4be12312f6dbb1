"""trelvo's benchmarks: every figure beside its baseline, measured in the same run.

    benchmarks/run [--quick] [--markdown FILE]

Times are medians of repeated runs, with trelvo and its baseline taking turns, so that the
ratios hold on a shared, noisy machine even where the absolute figures drift.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import platform
import sys
import time

import requests
import urllib3

# The sections' modules sit beside this file, which python -P leaves off the path.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import E2E_HEADINGS, E2E_ROWS, HERE, MEASURED, ROWS, core_split, row, us
from end_to_end import end_to_end, instructions
from footprint import import_cost, memory
from glue import fan_out, glue, hiding
from jobs import exporting, on_a_cluster, paging, resume, searching, throttled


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
