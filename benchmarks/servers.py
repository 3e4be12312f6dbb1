"""The local servers the end-to-end figures run against: nginx and the slow server."""

from __future__ import annotations

import contextlib
import json
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import clients
from trelvo.standin import services as standin_services

from common import HERE, USER_ID, core_split, free_port, on_cores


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
