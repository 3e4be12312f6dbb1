"""Where the job's lines go when the command's standard streams are closed or fail (the job
goes on, its records written), and what the other threads of a host see of standard
output while a job routes the library's lines."""

import errno
import io
import json
import os
import subprocess
import sys
import threading

import pytest
from helpers import collect_command, collected, run_bounded

from trelvo.collect import command as cli, console

pytestmark = pytest.mark.timeout(240)

TOKENS = ["EAAB-console-one-4c1d2e", "EAAB-console-two-8a0f37"]
REFUSED = "refused as invalid or expired"


class Failing(io.TextIOBase):
    """A stream whose every write fails as a pipe whose reader left does, or a full disk."""

    def __init__(self, code):
        super().__init__()
        self.code = code

    def writable(self):
        return True

    def write(self, text):
        raise OSError(self.code, os.strerror(self.code))


def offline_command(accounts, out, log=None):
    """The command's arguments: the first token refused at its second call, so that a line
    of trelvo's own is told from a batch's thread while the other token finishes the job."""
    return ["collect", "--offline", "--accounts", str(accounts), "--out", str(out), "--batch-size", "2",
            *[f"--token={token}" for token in TOKENS],
            "--offline-limits", json.dumps({"expire": {TOKENS[0]: 1}}), *(["--log", str(log)] if log else [])]


@pytest.mark.parametrize("stdout, stderr", [
    ("closed", "open"), ("open", "closed"), ("closed", "closed"),
    (errno.EPIPE, errno.ENOSPC), (errno.ENOSPC, errno.EPIPE),
])
def test_lines_that_cannot_be_shown_are_dropped_and_the_job_goes_on(tmp_path, accounts, monkeypatch, capsys,
                                                                     stdout, stderr):
    for name, state in (("stdout", stdout), ("stderr", stderr)):
        if state != "open":
            monkeypatch.setattr(sys, name, None if state == "closed" else Failing(state))
    out, log = tmp_path / "out.jsonl", tmp_path / "job.log"
    status = cli.main(offline_command(accounts(12), out, log))
    monkeypatch.undo()
    shown = capsys.readouterr()
    assert status == 0, shown.out + shown.err + log.read_text()
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(12)}
    assert len([line for line in log.read_text().splitlines() if REFUSED in line]) == 1, log.read_text()
    assert (REFUSED in shown.err) == (stderr == "open")
    assert ("collected 12 of 12 accounts" in shown.out) == (stdout == "open")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full, a file whose every write fails")
def test_a_log_that_cannot_take_its_lines_loses_them_and_the_job_ends_with_its_summary(tmp_path, accounts, capsys):
    out = tmp_path / "out.jsonl"
    status = cli.main(offline_command(accounts(12), out, "/dev/full"))
    shown = capsys.readouterr()
    assert status == 0, shown.out + shown.err
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(12)}
    assert "collected 12 of 12 accounts" in shown.out and REFUSED in shown.err


def test_the_command_with_its_standard_streams_closed_writes_its_records_and_exits_0(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    arguments = collect_command(*offline_command(accounts(12), out)[2:], tokens=[])  # as `... >&- 2>&-` runs it
    # Closed by the child itself before it becomes the command: no Python runs between fork and exec.
    closing = "import os, sys; os.close(1); os.close(2); os.execv(sys.executable, [sys.executable, *sys.argv[1:]])"
    done = run_bounded([sys.executable, "-c", closing, *arguments[1:]], stdin=subprocess.DEVNULL, capture_output=False)
    assert done.returncode == 0
    assert collected(out) == {f"acct_{i:03d}": 1 for i in range(12)}


def test_other_threads_of_a_host_see_their_own_standard_output_while_a_job_routes_its_lines(tmp_path, monkeypatch):
    stream = open(tmp_path / "stdout.txt", "w", encoding="utf-8", errors="backslashreplace")
    monkeypatch.setattr(sys, "stdout", stream)
    faces = dict(fileno=stream.fileno(), buffer=stream.buffer, encoding="utf-8", errors="backslashreplace",
                 isatty=False, name=str(tmp_path / "stdout.txt"))
    routed, seen = [], {}

    def host():
        seen.update(fileno=sys.stdout.fileno(), buffer=sys.stdout.buffer, encoding=sys.stdout.encoding,
                    errors=sys.stdout.errors, isatty=sys.stdout.isatty(), name=sys.stdout.name)
        print("the host's line")
        sys.stdout.flush()
        subprocess.run([sys.executable, "-c", "print('a child of the host')"], stdout=sys.stdout, check=True,
                       timeout=60)

    def job():
        with console.printed_by_this_thread_to(routed.append):
            print("the job's", "line")
            sys.stdout.writelines(["a second ", "line\n"])

    with console.job_lines_routed():
        assert sys.stdout is not stream
        for target in (host, job):
            thread = threading.Thread(target=target)
            thread.start()
            thread.join(timeout=90)
            assert not thread.is_alive()
    assert sys.stdout is stream
    stream.close()
    assert seen == faces
    assert (tmp_path / "stdout.txt").read_text().splitlines() == ["the host's line", "a child of the host"]
    assert routed == ["the job's line", "a second line"]


def test_closing_the_router_or_a_with_block_on_it_leaves_the_stream_open(tmp_path, monkeypatch):
    stream = open(tmp_path / "stdout.txt", "w", encoding="utf-8")
    monkeypatch.setattr(sys, "stdout", stream)
    with console.printed_lines_to(console.Console()):
        with sys.stdout:
            pass
        sys.stdout.close()
        assert not sys.stdout.closed
    assert not stream.closed
    print("the summary", flush=True)
    assert (tmp_path / "stdout.txt").read_text() == "the summary\n"


@pytest.mark.parametrize("done, total, elapsed, waiting, left", [
    (10, 20, 10.0, "", 10.0),                                      # a second an account
    (10, 20, 10.0, "token#1a2b3c4d 30 s", 40.0),                   # after the wait told
    (10, 20, 10.0, "token#1a2b3c4d 30 s, token#5e6f7a8b 120 s", 130.0),  # the longest of the waits
    (20, 20, 10.0, "token#1a2b3c4d 30 s", 0.0),                    # nothing left to wait for
    (0, 20, 10.0, "token#1a2b3c4d 30 s", None),                    # no rate yet
])
def test_the_time_left_counts_the_waits_told(done, total, elapsed, waiting, left):
    assert console.time_left(done, total, elapsed, waiting) == left


def test_a_plain_progress_line_tells_the_time_left_with_the_waits():
    assert (console.plain_line(10, 20, 10.0, "token#1a2b3c4d 30 s")
            == "trelvo: 10 of 20 accounts, 1.0/s, about 40 s left; waiting: token#1a2b3c4d 30 s")


@pytest.mark.parametrize("columns, bar", [(0, False), (80, True)])
def test_a_terminal_of_no_columns_gets_plain_lines_not_the_bar(columns, bar):
    import fcntl
    import struct
    import termios

    leader, follower = os.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    terminal = open(follower, "w", encoding="utf-8")
    try:
        with console.Progress(console.Console(stderr=terminal), lambda: (1, 2), lambda: "") as progress:
            assert (progress.console.bar is not None) == bar
    finally:
        terminal.close()
        os.close(leader)
