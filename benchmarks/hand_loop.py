"""The throttled job as users write it by hand, run in a process of its own.

    INSTAGRAM_TOKENS=T1,T2 python benchmarks/hand_loop.py ACCOUNTS_FILE OUT LIMITS_JSON

requests, a concurrent.futures pool of 44 threads and tenacity, which sends a throttled
request again after the wait the reply advises (the business use case header's
estimated_time_to_regain_access, else Retry-After, else a backoff from 1 s), for up to an
hour. It starts the same stand-in that `trelvo collect --offline` starts, with the same
limits, asks business discovery for each account (tokens taken in turn by batches of 5, as
trelvo hands them out), appends the accounts as trelvo's JSON Lines do, and prints the
stand-in's figures last, in the command's words.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import pathlib
import sys
import threading

import requests
import tenacity

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import clients  # noqa: E402
from trelvo.standin import StandIn  # noqa: E402

WORKERS, BATCH = 44, 5
THROTTLING_CODES = {4, 17, 32, 613, *range(80001, 80010)}


def is_throttled(response: requests.Response) -> bool:
    if response.status_code == 429:
        return True
    if response.status_code not in (400, 403):
        return False
    try:
        return response.json()["error"]["code"] in THROTTLING_CODES
    except (ValueError, KeyError, TypeError):
        return False


def advised_wait(state: tenacity.RetryCallState) -> float:
    response = state.outcome.result()
    try:
        usage = json.loads(response.headers.get("X-Business-Use-Case-Usage", "{}"))
        minutes = max((entry.get("estimated_time_to_regain_access", 0) for entries in usage.values()
                       for entry in entries), default=0)
        if minutes:
            return minutes * 60
        return float(response.headers["Retry-After"])
    except (ValueError, KeyError, TypeError, AttributeError):
        return min(2.0 ** (state.attempt_number - 1), 60.0)


def main() -> None:
    accounts_file, out, limits = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    tokens = os.environ["INSTAGRAM_TOKENS"].split(",")
    names = pathlib.Path(accounts_file).read_text().split()
    with StandIn(tokens, "AIza-hand-loop", "hand-loop-cx", limits) as standin:
        session = requests.Session()
        session.trust_env = False
        adapter = requests.adapters.HTTPAdapter(pool_connections=WORKERS, pool_maxsize=WORKERS)
        session.mount("http://", adapter)
        url = f"{standin.base_url}/v22.0/{clients.USER_ID}"

        @tenacity.retry(retry=tenacity.retry_if_result(is_throttled), wait=advised_wait,
                        stop=tenacity.stop_after_delay(3600), retry_error_callback=lambda state: state.outcome.result())
        def get(params: dict) -> requests.Response:
            return session.get(url, params=params, timeout=clients.TIMEOUT)

        lock = threading.Lock()
        with open(out, "a", encoding="utf-8") as file:
            def fetch(name: str, token: str) -> None:
                response = get({"fields": clients.expression(name), "access_token": token})
                if response.status_code != 200:
                    return
                account = response.json().get("business_discovery")
                if account:
                    line = json.dumps({"type": "account", "username": name, "account": account}) + "\n"
                    with lock:
                        file.write(line)

            with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
                futures = [pool.submit(fetch, name, tokens[i // BATCH % len(tokens)]) for i, name in enumerate(names)]
                for future in concurrent.futures.as_completed(futures):
                    future.result()
        stats = standin.stats()
        throttled = sum(usage["throttled"] for usage in stats.get("tokens", {}).values())
        print(f"stand-in: {stats['requests']} requests over {stats['connections']} connections, {throttled} throttled")


if __name__ == "__main__":
    main()
