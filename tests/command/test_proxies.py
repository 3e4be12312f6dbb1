"""requests' own proxy settings (HTTP_PROXY, HTTPS_PROXY, NO_PROXY) reach the job's requests
to the services: a job run here (`cli.collect`) goes through a forward proxy on 127.0.0.1
that hands each request on to the stand-in, and the proxy sees no credential but those the
request carries. The stand-in itself, on loopback, is never reached through a proxy."""

import base64
import http.client
import http.server
import re
import threading
import urllib.parse

import pytest
import requests
from helpers import standin_fixture

from trelvo.collect import command as cli
from trelvo.collect import session as job

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-proxy-one-90d1c3", "EAAB-proxy-two-4a7e6b"]
KEY = "AIza-proxy-key-5c28"
CX = "standin-engine"
USER_ID = "17841400000000001"
PROXY_USER, PROXY_PASSWORD = "trelvo", "proxy-password-e51f0a"
SECRETS = (*TOKENS, KEY, PROXY_PASSWORD)
HOP_BY_HOP = {"connection", "keep-alive", "proxy-authorization", "proxy-connection", "te", "trailer",
              "transfer-encoding", "upgrade", "host"}


class ForwardProxy:
    """An HTTP forward proxy: each absolute-URI GET goes on to `upstream` (the stand-in),
    whatever host it names, once it carries the proxy's credentials. It keeps a log line a
    request, as a proxy logs, and each request's URL and headers."""

    def __init__(self, upstream: str) -> None:
        target = urllib.parse.urlsplit(upstream)
        self.upstream = (target.hostname, target.port)
        self.lock = threading.Lock()
        self.log: list[str] = []
        self.forwarded: list[tuple[str, dict[str, str]]] = []
        self.refused = 0
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.handler())
        self.server.daemon_threads = True
        self.url = f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{self.server.server_address[1]}"

    def handler(self):
        proxy = self
        expected = "Basic " + base64.b64encode(f"{PROXY_USER}:{PROXY_PASSWORD}".encode()).decode()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format, *args):
                with proxy.lock:
                    proxy.log.append(f"{self.address_string()} {format % args}")

            def do_GET(self):
                if self.headers.get("Proxy-Authorization") != expected:
                    with proxy.lock:
                        proxy.refused += 1
                    self.send_response(407)
                    self.send_header("Proxy-Authenticate", 'Basic realm="test"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                url = urllib.parse.urlsplit(self.path)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
                with proxy.lock:
                    proxy.forwarded.append((self.path, dict(self.headers.items())))
                upstream = http.client.HTTPConnection(*proxy.upstream, timeout=60)
                try:
                    upstream.request("GET", url.path + (f"?{url.query}" if url.query else ""), headers=headers)
                    reply = upstream.getresponse()
                    body = reply.read()
                finally:
                    upstream.close()
                self.send_response(reply.status)
                for name, value in reply.getheaders():
                    if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        return Handler

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        return self

    def __exit__(self, *exc_info):
        self.server.shutdown()
        self.server.server_close()


standin = standin_fixture(TOKENS, KEY, CX)


@pytest.fixture
def proxy(standin, monkeypatch):
    """The proxy, named by HTTP_PROXY alone; NO_PROXY (set for every test) cleared."""
    standin.reset()
    for name in ("HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "")
    with ForwardProxy(standin.base_url) as forward:
        monkeypatch.setenv("HTTP_PROXY", forward.url)
        yield forward


def over_plain_http(session):
    """The job's session as it is for the real services, its requests sent as http:// to the
    same hosts (a proxy reads them without a TLS tunnel), and only through a proxy: one
    that the proxies requests chose does not cover fails, and nothing leaves this machine."""
    for adapter in {id(a): a for a in session.adapters.values()}.values():
        def send(request, *args, _send=adapter.send, **kwargs):
            request.url = "http://" + request.url.removeprefix("https://")
            if requests.utils.select_proxy(request.url, kwargs.get("proxies") or {}) is None:
                raise requests.ConnectionError(f"not sent through a proxy: {request.url.split('?')[0]}")
            return _send(request, *args, **kwargs)

        adapter.send = send


def test_the_job_s_requests_to_the_services_go_through_the_environment_s_proxy(proxy, standin, monkeypatch,
                                                                               tmp_path, capfd):
    def session_over_plain_http(*args, **kwargs):
        session, replies = job.paced_session(*args, **kwargs)
        over_plain_http(session)
        return session, replies

    monkeypatch.setattr(cli, "paced_session", session_over_plain_http)
    names = tmp_path / "names.txt"
    names.write_text("".join(f"acct_{i:03d}\n" for i in range(12)) + "acct_personal\n")
    out = tmp_path / "out.jsonl"
    report = cli.collect(out, accounts=str(names), tokens=TOKENS, user_id=USER_ID, hashtag="coffee", workers=3)
    assert report.status == 0 and report.collected == 12, report.lines
    assert "#coffee: 25 top, 25 recent media" in report.lines, report.lines
    written = out.read_text()
    assert written.count('"type": "account"') == 12 and written.count('"type": "refused"') == 1
    assert written.count('"type": "hashtag_media"') == 50

    # Every request the stand-in answered came through the proxy, naming the real service.
    stats = standin.stats()
    assert proxy.refused == 0
    assert len(proxy.forwarded) == stats["requests"] == 13 + 1 + 2  # the accounts, the hashtag's id, its edges
    assert {urllib.parse.urlsplit(url).netloc for url, _ in proxy.forwarded} == {"graph.facebook.com"}
    assert len(proxy.log) == len(proxy.forwarded)

    # What the proxy sees of the credentials is what each request carries: its own token,
    # as its access_token, and the proxy's credentials in Proxy-Authorization; nothing else.
    def beyond_its_own_token(url, seen):
        (token,) = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["access_token"]
        assert token in TOKENS
        return [secret for secret in SECRETS if secret in seen.replace(f"access_token={token}", "")]

    for line in proxy.log:
        (url,) = re.findall(r'"GET (\S+) HTTP/1\.1"', line)
        assert not beyond_its_own_token(url, line), line
    for url, headers in proxy.forwarded:
        assert not beyond_its_own_token(url, repr(headers)), headers
        assert headers["Proxy-Authorization"].startswith("Basic ")
    out_text, err_text = capfd.readouterr()
    assert not [secret for secret in SECRETS if secret in out_text + err_text + written]


def test_the_stand_in_on_loopback_is_never_reached_through_a_proxy(proxy, tmp_path, capfd):
    names = tmp_path / "names.txt"
    names.write_text("".join(f"acct_{i:03d}\n" for i in range(6)))
    report = cli.collect(tmp_path / "out.jsonl", accounts=str(names), tokens=TOKENS, hashtag="coffee", offline=True)
    assert report.status == 0 and report.collected == 6, report.lines
    assert proxy.forwarded == [] and proxy.log == []
    out_text, err_text = capfd.readouterr()
    assert not [secret for secret in SECRETS if secret in out_text + err_text]
