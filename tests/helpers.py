"""What many tests share: processes run with a bound, waits, the stand-in's fixture, the job's JSON Lines output.

Also the forms in which a URL can carry a secret, and a session's hosts sent to local servers;
and what the files of the command's, the pacer's and the cluster's tests share.
"""

import collections
import json
import logging
import re
import signal
import subprocess
import sys
import textwrap
import time
import urllib.parse

import pytest
from local_server import Reply

from trelvo.standin import StandIn


def run_python(code: str, timeout: float = 120, *options: str) -> subprocess.CompletedProcess:
    """Runs `code` (dedented) with this interpreter in a new process, importing the installed
    package, never the source folder (-P); its output is captured as text."""
    return run_bounded([sys.executable, "-P", *options, "-c", textwrap.dedent(code)], timeout=timeout)


def run_bounded(arguments: list[str], timeout: float = 200, **kwargs) -> subprocess.CompletedProcess:
    """`subprocess.run` of `arguments`, its output captured as text; a run that outlasts
    `timeout` is ended and fails the test with what it had written."""
    kwargs.setdefault("capture_output", True)
    try:
        return subprocess.run(arguments, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as late:
        pytest.fail(f"{arguments[:4]}... did not end within {timeout} s; it had written:\n"
                    f"{_text(late.stdout)}\n{_text(late.stderr)}")


def finish(job: subprocess.Popen, timeout: float) -> tuple[str, str]:
    """The output of a command started in the background once it ends; one that outlasts
    `timeout` is killed and fails the test with what it had written."""
    try:
        return job.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        job.kill()
        stdout, stderr = job.communicate()
        pytest.fail(f"the command did not end within {timeout} s; it had written:\n{stdout}\n{stderr}")


def _text(output: "str | bytes | None") -> str:
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


def route(session, hosts: dict) -> None:
    """Sends the requests of a requests session for each host name of `hosts` to its base URL
    (a local server's): only the scheme, host and port change on the way, on the session's
    own adapters, and the reply names the URL asked for, as the host itself would have
    answered it (so a redirect it gives is resolved against that URL). Other hosts are
    reached as they are; no request goes through a proxy."""
    for adapter in {id(adapter): adapter for adapter in session.adapters.values()}.values():
        def send(request, *args, _send=adapter.send, **kwargs):
            asked = request.url
            parts = urllib.parse.urlsplit(asked)
            if parts.hostname in hosts:
                to = urllib.parse.urlsplit(hosts[parts.hostname])
                request.url = urllib.parse.urlunsplit((to.scheme, to.netloc, parts.path, parts.query, parts.fragment))
            kwargs["proxies"] = {}
            response = _send(request, *args, **kwargs)
            request.url = response.url = asked
            return response

        adapter.send = send


def url_forms(secret: str, levels: int = 2) -> set[str]:
    """The secret raw, and percent-encoded up to `levels` times (`quote_plus`, `quote` with
    and without "/" kept), with hex digits in either case."""
    forms = {secret}
    for _ in range(levels):
        forms |= {encoded for form in forms for encoded in
                  (urllib.parse.quote_plus(form), urllib.parse.quote(form, safe=""), urllib.parse.quote(form))}
    return forms | {re.sub("%[0-9A-F]{2}", lambda digits: digits.group().lower(), form) for form in forms}


def records(path) -> list[dict]:
    """The records of a JSON Lines output file."""
    return [json.loads(line) for line in path.read_text().splitlines()]


def of_type(path, kind: str) -> list[dict]:
    """The records of one type ("account", "search", "hashtag_media", ...) in the output file, in order."""
    return [record for record in records(path) if record["type"] == kind]


def type_counts(path) -> collections.Counter:
    """How many records of each type the output file holds."""
    return collections.Counter(record["type"] for record in records(path))


def collected(path) -> collections.Counter:
    """How many times each user name's account record is in the output file."""
    return collections.Counter(record["username"] for record in of_type(path, "account"))


# --- Waits ----------------------------------------------------------------------------------

def wait_until(condition, what: str, job: "subprocess.Popen | None" = None, timeout: float = 200,
               pause: float = 0.02):
    """Polls `condition` until it gives a true value, and returns that value. The test fails,
    naming `what`, if `job` (a command in the background) ends first, with what it wrote, or
    after `timeout` seconds: a bound on a hang, never a measure of speed."""
    deadline = time.monotonic() + timeout
    while not (value := condition()):
        if job is not None and job.poll() is not None:
            stdout, stderr = job.communicate()
            pytest.fail(f"the command ended ({job.returncode}) before {what}; it had written:\n{stdout}\n{stderr}")
        if time.monotonic() > deadline:
            pytest.fail(f"not within {timeout} s: {what}")
        time.sleep(pause)
    return value


def wait_for_lines(path, count: int, job: "subprocess.Popen | None" = None, pause: float = 0.02) -> None:
    """Waits until the file at `path` holds `count` whole lines (see `wait_until`)."""
    wait_until(lambda: path.exists() and path.read_text().count("\n") >= count, f"{count} lines in {path.name}",
               job=job, pause=pause)


def throttled(standin, token: str) -> int:
    """The throttled replies the stand-in gave `token` since its start or reset."""
    return standin.stats()["tokens"].get(standin.hidden(token), {}).get("throttled", 0)


# --- The stand-in ---------------------------------------------------------------------------

def standin_fixture(tokens, key: str, cx: str, **options):
    """The module's `standin` fixture: StandIn(tokens, key, cx, **options), started once for
    the module. The `service` fixture (conftest.py) gives it reset, for each test."""
    @pytest.fixture(scope="module", name="standin")
    def standin():
        with StandIn(list(tokens), key, cx, **options) as started:
            yield started

    return standin


def collect_command(*arguments: str, tokens: "list[str] | tuple[str, ...]", key: str | None = None,
                    standin=None, before: str = "") -> list[str]:
    """The command line of `trelvo collect --offline ...` in a process of its own (the
    installed package, never the source folder), its credentials given as options (offline,
    the environment's are never used), against `standin` (a stand-in the test started and
    steers) when one is given; `before`: Python run first, for a setting the test changes."""
    credentials = [f"--token={token}" for token in tokens] + ([f"--key={key}"] if key else [])
    if standin is None and not before:
        return [sys.executable, "-P", "-m", "trelvo", "collect", "--offline", *credentials, *arguments]
    target = f"StandIn.at({standin.base_url!r})" if standin is not None else "None"
    program = (f"{before}; " if before else "") + (
        "import sys; from trelvo.collect import command as cli; from trelvo.standin import "
        f"StandIn; sys.exit(cli.main(sys.argv[1:], standin={target}))")
    return [sys.executable, "-P", "-c", program, "collect", "--offline", *credentials, *arguments]


def start_command(arguments: list[str], **kwargs) -> subprocess.Popen:
    """The command in the background, with the usual handling of SIGINT (a shell's background
    job would ignore it), its output captured as text."""
    return subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL), **kwargs)


# --- The command's tests (tests/command/test_command*.py) -------------------------------------

COMMAND_TOKENS = ["EAAB-command-one-2b9c41", "EAAB-command-two-77d0e3", "EAAB-command-three-5a11f8"]
COMMAND_KEY = "AIza-command-key-0c3d"
COMMAND_CX = "standin-engine"
ACCOUNT_PATH = r"^/v22\.0/\d+$"


def command(*arguments: str) -> list[str]:
    """The command line of `trelvo collect --offline ...` with the command tests' credentials."""
    return collect_command(*arguments, tokens=COMMAND_TOKENS, key=COMMAND_KEY)


def steered(service, *arguments: str) -> list[str]:
    """The command against the test's own stand-in, whose faults the test sets."""
    return collect_command(*arguments, tokens=COMMAND_TOKENS, key=COMMAND_KEY, standin=service)


def run_command(arguments: list[str], **kwargs) -> subprocess.CompletedProcess:
    """The command run to its end, bounded; none of its credentials in what it printed."""
    done = run_bounded(arguments, timeout=200, **kwargs)
    assert not [secret for secret in (*COMMAND_TOKENS, COMMAND_KEY) if secret in done.stdout + done.stderr]
    return done


# --- The pacer's tests (tests/native/test_pace*.py) -------------------------------------------

PACE_TOKEN = "EAAB-pace-token-5d1e"


def graph_error(code, status=400):
    return {"error": {"message": "Application request limit reached", "type": "OAuthException",
                      "is_transient": True, "code": code, "fbtrace_id": "A1b2C3"}}


def business_usage(minutes, percent=100):
    return {"X-Business-Use-Case-Usage": json.dumps({"17841400000000001": [
        {"type": "instagram", "call_count": percent, "total_cputime": 5, "total_time": 5,
         "estimated_time_to_regain_access": minutes}]})}


def throttling_reply(body, status=400, headers=None):
    """A local server's reply of JSON `body`, as a throttled service gives it."""
    return Reply(status=status, body=body, headers={"Content-Type": "application/json", **(headers or {})})


# --- The cluster's tests (tests/command/test_cluster*.py) -------------------------------------

CLUSTER_TOKENS = ["EAAB-cluster-one-6f01aa", "EAAB-cluster-two-91c2bd", "EAAB-cluster-three-04e7c3",
                  "EAAB-cluster-four-d85b19"]
CLUSTER_KEY = "AIza-cluster-key-3e88"

# Worker processes, as on a real cluster; the scheduler runs in this process, its HTTP server
# on a free port, not Dask's 8787, which another run may hold.
ON_LOOPBACK = dict(processes=True, dashboard_address=None, host="127.0.0.1", silence_logs=logging.WARNING,
                   scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
