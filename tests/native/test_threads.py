"""Many threads at once: one shared session, no lost item, no crash."""

import concurrent.futures
import threading
import urllib.parse

import trelvo.media as media
from local_server import json_reply


def test_many_threads_through_every_entry_point(rest, server, capsys, monkeypatch):
    server.script("/item", json_reply({"id": 1}))
    url = server.url("/item")
    page = {"data": [{"id": "m1"}], "paging": {"cursors": {"after": "QVFIU"}, "next": "https://x"}}
    server.script("/v22.0/1", json_reply({"business_discovery": {"media": page}}))
    monkeypatch.setattr(media, "request_with_retry", lambda method, url, **kwargs: rest.request_with_retry(
        method, server.base_url + urllib.parse.urlsplit(url).path, **kwargs))
    threads, rounds = 24, 40
    start = threading.Barrier(threads)
    sessions, replies, fetched, pages, errors = [], [], [], [], []

    def worker(n):
        try:
            start.wait()
            for i in range(rounds):
                sessions.append(rest.get_session())
                replies.append(rest.request_with_retry("get", url, params={"n": n, "i": i}))
                if i % 10 == 0:
                    fetched.append(rest.parallel_fetch(
                        lambda batch, token: [rest.request_with_retry("get", url, params={"b": batch, "t": token})],
                        list(range(5)), tokens=["a", "b"], max_workers=3))
                if i % 10 == 5:
                    pages.append(media.media_page("nasa", 1, f"t{n}", "QVFIU"))
        except BaseException as error:  # noqa: BLE001  (a failure anywhere fails the test)
            errors.append(error)

    pool = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in pool)
    assert errors == []
    assert len(sessions) == threads * rounds and all(s is sessions[0] for s in sessions)
    assert replies == [{"id": 1}] * (threads * rounds)
    assert len(fetched) == threads * 4 and all(f == [{"id": 1}] * 5 for f in fetched)
    assert pages == [(['{"id": "m1"}'], "QVFIU")] * (threads * 4)
    assert len(server.requests) == threads * rounds + threads * 4 * 5 + threads * 4
    assert capsys.readouterr().out == "create_session\n"
    assert server.connections <= rest.MAX_WORKERS


def test_concurrent_jobs_each_get_their_own_pool(rest):
    with concurrent.futures.ThreadPoolExecutor(8) as outer:
        jobs = [outer.submit(rest.parallel_fetch, lambda b, k: [(k, b)], list(range(200)), k, max_workers=4)
                for k in range(16)]
        results = [job.result(timeout=60) for job in jobs]
    for k, result in enumerate(results):
        assert sorted(result) == [(k, b) for b in range(200)]
