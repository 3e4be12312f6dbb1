"""One contender of the end-to-end benchmark, run in a process of its own.

    python benchmarks/clients.py CONTENDER BASE_URL ACCOUNTS WARM_UP

Every contender does the collection job that a user runs: for each account it builds the
business-discovery URL and field expression, makes one GET, checks the status, decodes the
JSON reply and writes the account as JSON text, on 44 workers with the tokens taken in turn.
It first runs WARM_UP accounts on the same client object (connections made, code loaded),
then ACCOUNTS accounts, and prints one JSON line: the measured run's seconds, the CPU
seconds (user and system, all threads) of this process and its context switches.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import io
import json
import pathlib
import resource
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent

import baselines  # noqa: E402

WORKERS = 44
USER_ID = "17841400000000001"
TOKENS = ["EAAB-bench-1", "EAAB-bench-2", "EAAB-bench-3"]
TIMEOUT = (10, 60)


def expression(username: str) -> str:
    """The field expression trelvo builds, checked the same way."""
    if not baselines.USERNAME.fullmatch(username):
        raise ValueError(f"bad username {username!r}")
    return "business_discovery.username(" + username + baselines.ACCOUNT + "4" + baselines.MEDIA


def account_text(reply: dict) -> list[str]:
    account = reply.get("business_discovery")
    return [json.dumps(account)] if account else []


def threaded(fetch):
    """A job on a 44-thread pool, the results gathered as they complete."""
    def run(names):
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            futures = [pool.submit(fetch, name, TOKENS[i % len(TOKENS)]) for i, name in enumerate(names)]
            out = []
            for future in concurrent.futures.as_completed(futures):
                out.extend(future.result())
        return out
    return run


def sequential(fetch):
    """A job on this one thread, for counting the instructions of one request."""
    return lambda names: [text for i, name in enumerate(names) for text in fetch(name, TOKENS[i % len(TOKENS)])]


def trelvo_fetch(base):
    import trelvo.glimro as glimro
    import trelvo.rest as rest
    from trelvo.standin import redirect

    with contextlib.redirect_stdout(io.StringIO()):
        redirect(rest.get_session(), base)  # the Graph API's host name, sent on to loopback

    def fetch(name, token):
        return glimro.business_discovery(name, USER_ID, token)

    return fetch


def trelvo_job(base):
    import trelvo.rest as rest

    fetch = trelvo_fetch(base)
    return lambda names: rest.parallel_fetch(fetch, names, tokens=TOKENS)


def requests_fetch(base, same_road):
    import requests
    from trelvo.standin import redirect

    session = baselines.create_session()  # trelvo's adapter settings
    if same_road:
        redirect(session, base)
        root = baselines.GRAPH
    else:
        root = base + "/v22.0/"

    def fetch(name, token):
        try:
            response = session.get(root + USER_ID, params={"fields": expression(name), "access_token": token},
                                   timeout=TIMEOUT)
            response.raise_for_status()
            return account_text(response.json())
        except requests.RequestException as error:
            print(baselines.REDACT.sub(r"\1***", str(error)))
            return []

    return fetch


def urllib3_job(base):
    import urllib3

    retry = urllib3.Retry(total=4, allowed_methods=["GET", "POST", "PUT", "DELETE"],
                          status_forcelist=(429, 500, 502, 503, 504), backoff_factor=4)
    manager = urllib3.PoolManager(maxsize=WORKERS, block=True, retries=retry,
                                  timeout=urllib3.Timeout(connect=TIMEOUT[0], read=TIMEOUT[1]))
    url = base + "/v22.0/" + USER_ID

    def fetch(name, token):
        response = manager.request("GET", url, fields={"fields": expression(name), "access_token": token})
        if response.status >= 400:
            raise RuntimeError(f"status {response.status}")
        return account_text(response.json())

    return threaded(fetch)


def httpx_options():
    """The pool and timeouts of both httpx contenders, as trelvo's adapter has them."""
    import httpx

    return {"limits": httpx.Limits(max_connections=WORKERS, max_keepalive_connections=WORKERS),
            "timeout": httpx.Timeout(TIMEOUT[1], connect=TIMEOUT[0])}


def httpx_threaded_job(base):
    import httpx

    client = httpx.Client(**httpx_options())
    url = base + "/v22.0/" + USER_ID

    def fetch(name, token):
        response = client.get(url, params={"fields": expression(name), "access_token": token})
        response.raise_for_status()
        return account_text(response.json())

    return threaded(fetch)


def on_one_loop(make_client, fetch):
    """A job on one event loop: 44 workers take the accounts in turn from one iterator."""
    runner = asyncio.Runner()
    client = runner.run(make_client())

    async def job(names):
        accounts = iter(enumerate(names))
        out: list[str] = []

        async def worker():
            for i, name in accounts:
                out.extend(await fetch(client, name, TOKENS[i % len(TOKENS)]))

        await asyncio.gather(*(worker() for _ in range(WORKERS)))
        return out

    return lambda names: runner.run(job(names))


def aiohttp_job(base):
    import aiohttp

    url = base + "/v22.0/" + USER_ID
    timeout = aiohttp.ClientTimeout(connect=TIMEOUT[0], sock_read=TIMEOUT[1])

    async def make_client():
        return aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=WORKERS), timeout=timeout)

    async def fetch(session, name, token):
        async with session.get(url, params={"fields": expression(name), "access_token": token}) as response:
            response.raise_for_status()
            return account_text(await response.json())

    return on_one_loop(make_client, fetch)


def httpx_async_job(base):
    import httpx

    url = base + "/v22.0/" + USER_ID

    async def make_client():
        return httpx.AsyncClient(**httpx_options())

    async def fetch(client, name, token):
        response = await client.get(url, params={"fields": expression(name), "access_token": token})
        response.raise_for_status()
        return account_text(response.json())

    return on_one_loop(make_client, fetch)


CONTENDERS = {
    "trelvo": trelvo_job,
    "requests": lambda base: threaded(requests_fetch(base, same_road=True)),
    "requests-direct": lambda base: threaded(requests_fetch(base, same_road=False)),
    "urllib3": urllib3_job,
    "httpx": httpx_threaded_job,
    "aiohttp": aiohttp_job,
    "httpx-async": httpx_async_job,
    # One request after another on one thread: what a request costs, without the pool.
    "trelvo-sequential": lambda base: sequential(trelvo_fetch(base)),
    "requests-sequential": lambda base: sequential(requests_fetch(base, same_road=True)),
}


def usage() -> tuple[float, float, int, int]:
    """User and system CPU seconds, voluntary and involuntary context switches, all threads."""
    now = resource.getrusage(resource.RUSAGE_SELF)
    return now.ru_utime, now.ru_stime, now.ru_nvcsw, now.ru_nivcsw


def main() -> None:
    contender, base, accounts, warm_up = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    run = CONTENDERS[contender](base)
    names = [f"acct_{i}" for i in range(accounts)]
    if len(run(names[:warm_up])) != warm_up:
        sys.exit(f"{contender}: the warm-up lost accounts")
    before, started = usage(), time.perf_counter()
    out = run(names)
    seconds = time.perf_counter() - started
    user, system, voluntary, involuntary = (b - a for a, b in zip(before, usage()))
    if len(out) != accounts:
        sys.exit(f"{contender}: {accounts - len(out)} of {accounts} accounts lost")
    print(json.dumps({"seconds": seconds, "cpu": user + system, "user": user, "system": system,
                      "switches": voluntary + involuntary}), flush=True)


if __name__ == "__main__":
    main()
