"""trelvo.rest offline: a JSON reply, a retried server error and an absorbed failure,
against a small server on 127.0.0.1 that this program starts and stops itself.

    scripts/example
"""

import http.server
import json
import os
import threading

os.environ["NO_PROXY"] = "127.0.0.1"  # never send loopback traffic through a proxy

from trelvo.rest import request_with_retry  # noqa: E402


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    failed_once = False

    def do_GET(self):  # noqa: N802
        path = self.path.split("?")[0]
        if path == "/flaky" and not Service.failed_once:
            Service.failed_once = True
            self.answer(503, {"error": "busy"})
        elif path in ("/profile", "/flaky"):
            self.answer(200, {"username": "trelvo_demo", "followers_count": 1234})
        else:
            self.answer(404, {"error": {"message": "Unsupported get request", "code": 100}})

    def answer(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    token = {"access_token": "demo-token-not-a-secret-but-never-printed"}
    try:
        print("profile:", request_with_retry("get", base + "/profile", params=token))
        print("after a 503, retried by the session:", request_with_retry("get", base + "/flaky", params=token))
        print("a 404 is printed above, token hidden, and gives:", request_with_retry("get", base + "/nope", params=token))
    finally:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
