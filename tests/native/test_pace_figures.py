"""trelvo.pace's figures and logs by hidden credential, its hidden forms and its masking of credentials."""

import hashlib
import logging
import re
import subprocess
import sys

import pytest

import trelvo.pace as pace
from helpers import PACE_TOKEN as TOKEN
from helpers import business_usage, graph_error
from helpers import throttling_reply as throttled
from local_server import json_reply


def test_waits_are_logged_by_hidden_form_never_printed(server, paced, caplog, capsys):
    server.script("/x", throttled(graph_error(80002), headers=business_usage(0.005)), json_reply({}))
    with caplog.at_level(logging.INFO, logger="trelvo.pace"):
        paced.get(server.url("/x"), params={"access_token": TOKEN})
    (record,) = caplog.records
    assert record.name == "trelvo.pace" and record.levelno == logging.INFO
    hidden = pace.hidden(TOKEN)
    assert record.getMessage() == f"{hidden} throttled (code 80002): waiting 0.3 s"
    assert list(pace.figures(paced)) == [hidden] and hidden.startswith("token#") and len(hidden) == 14
    assert TOKEN not in repr(paced.send) + repr(vars(paced)) + str(capsys.readouterr())


def test_hidden_forms_are_keyed_per_process():
    hidden = pace.hidden("a")
    assert re.fullmatch(r"token#[0-9a-f]{8}", hidden) and pace.hidden("a") == hidden != pace.hidden("b")
    assert hidden != "token#" + hashlib.sha256(b"a").hexdigest()[:8]
    code = "import trelvo.pace as pace; print(pace.hidden('a'))"
    others = {subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True).stdout.strip()
              for _ in range(2)}
    assert len(others) == 2 and hidden not in others and all(re.fullmatch(r"token#[0-9a-f]{8}", h) for h in others)


@pytest.mark.parametrize("text, credentials, shown", [
    ("failed: EAAB-one+two", ["EAAB-one+two"], "failed: ***"),
    ("https://x.test/?return=%3Faccess_token%3DEAAB-one%252Btwo", ["EAAB-one+two"], "https://x.test/?return=%3Faccess_token%3D***"),
    ("GET /v22.0/1?fields=id&access_token=EAAB-unknown", [], "GET /v22.0/1?fields=id&access_token=***"),  # by name
    ("caf\u00e9tok refused", [b"\xa9tok"], "caf*** refused"),  # never half a character
    ("nothing to mask", ["EAAB-one"], "nothing to mask"),
])
def test_masked_masks_as_trelvo_masks_what_it_prints(text, credentials, shown):
    assert pace.masked(text, credentials) == shown


@pytest.mark.parametrize("text, credentials, message", [
    (b"bytes", [], "text must be str, not bytes"),
    ("text", "EAAB-one", "credentials must be an iterable of str or bytes, not str"),
    ("text", [1], "a credential must be str or bytes, not int"),
])
def test_masked_refuses_what_it_cannot_read(text, credentials, message):
    with pytest.raises(TypeError, match=message):
        pace.masked(text, credentials)
