"""What urllib3 and requests log for requests through trelvo carries no credential.

Each program runs in a process of its own with logging configured as a user would (or not
at all), against a local server that breaks connections and redirects, through the real
shared session, requests and urllib3.
"""

import textwrap
import urllib.parse

import pytest

from helpers import run_python, url_forms
from local_server import Reply, json_reply

TOKEN = "EAAB|log-secret+token/0042"
FORMS = url_forms(TOKEN)


def run_program(server, setup):
    code = textwrap.dedent(f"""
        import logging
        import trelvo.rest as rest
        {setup}
        for path in ("/reset", "/moved"):
            rest.request_with_retry("get", {server.base_url!r} + path, params={{"access_token": {TOKEN!r}}})
    """)
    return run_python(code)


@pytest.fixture
def faults(server):
    # A connection broken once, then an answer; a redirect whose URL carries the original.
    server.script("/reset", Reply(reset=True), json_reply({"ok": 1}))
    original = server.url("/moved") + "?" + urllib.parse.urlencode({"access_token": TOKEN})
    server.script("/moved", Reply(status=302, headers={"Location": "/wall?return=" + urllib.parse.quote(original)}))
    server.script("/wall", json_reply({"ok": 2}))
    return server


@pytest.mark.parametrize("level", ["WARNING", "DEBUG"])
def test_log_records_appear_with_credentials_hidden(faults, level):
    result = run_program(faults, f"logging.basicConfig(level=logging.{level})")
    assert result.returncode == 0, result.stderr
    assert not [form for form in FORMS if form in result.stdout + result.stderr]
    logged = result.stderr.splitlines()
    retrying = [line for line in logged if line.startswith("WARNING:urllib3.connectionpool:Retrying (")]
    assert len(retrying) == 1 and retrying[0].endswith("after connection broken by 'ConnectionResetError(104, "
                                                       "'Connection reset by peer')': /reset?access_token=***")
    requests_logged = [line.split('"')[1] for line in logged if '" 200 ' in line or '" 302 ' in line]
    if level == "DEBUG":
        assert requests_logged == ["GET /reset?access_token=*** HTTP/1.1", "GET /moved?access_token=*** HTTP/1.1",
                                   f"GET /wall?return=http%3A//{faults.base_url[7:].replace(':', '%3A')}"
                                   "/moved%3Faccess_token%3D*** HTTP/1.1"]
    else:
        assert logged == retrying


def test_a_program_that_does_not_use_logging_sees_nothing_and_keeps_its_settings(faults):
    result = run_program(faults, "")
    assert (result.returncode, result.stdout, result.stderr) == (0, "create_session\n", "")
    code = textwrap.dedent("""
        import logging
        import trelvo.rest as rest
        rest.get_session()
        root, urllib3 = logging.getLogger(), logging.getLogger("urllib3")
        print(root.handlers, logging.getLevelName(root.level), urllib3.handlers, urllib3.level, urllib3.propagate)
    """)
    result = run_python(code)
    assert result.stdout.splitlines() == ["create_session", "[] WARNING [<NullHandler (NOTSET)>] 0 True"]


def test_records_that_cannot_be_formatted_leave_hidden_and_a_signal_handlers_error_goes_on():
    code = textwrap.dedent(f"""
        import logging, signal
        import trelvo.rest as rest
        rest.get_session()  # puts the filter on urllib3's loggers
        logging.basicConfig(level=logging.DEBUG)
        log = logging.getLogger("urllib3.connectionpool")
        log.warning("%s answered %d %s", "/x?access_token={TOKEN}", 200)
        log.warning("%d", "/x?access_token={TOKEN}")

        class JobTimeout(Exception):
            pass

        def on_alarm(signum, frame):
            raise JobTimeout("the job ran out of time")

        class Late:
            def __repr__(self):
                signal.raise_signal(signal.SIGALRM)  # the handler runs while the record is formatted
                return "late"

        signal.signal(signal.SIGALRM, on_alarm)
        try:
            log.warning("Incremented Retry for (url='%s'): %r", "/x?access_token={TOKEN}", Late())
        except JobTimeout as error:
            print("raised:", error)
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert not [form for form in FORMS if form in result.stdout + result.stderr]
    assert result.stdout == "create_session\nraised: the job ran out of time\n"
    assert result.stderr.splitlines() == [
        "WARNING:urllib3.connectionpool:%s answered %d %s (arguments that do not fit the message: "
        "('/x?access_token=***', 200))",
        "WARNING:urllib3.connectionpool:%d (arguments that do not fit the message: ('/x?access_token=***',))",
    ]
