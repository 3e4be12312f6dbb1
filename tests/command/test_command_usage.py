"""The trelvo command's usage errors, in processes of its own: refused before anything is made."""

import json
import os
import re
import signal
import subprocess
import sys

import pytest

from helpers import collect_command, collected, command, finish, run_bounded, wait_for_lines
from helpers import run_command as run
from helpers import start_command as start
from trelvo.collect import command as cli

pytestmark = pytest.mark.timeout(240)


def test_a_log_that_is_the_file_of_standard_output_is_a_usage_error(tmp_path, accounts):
    shared = tmp_path / "shared.txt"
    with open(shared, "w") as stdout:
        done = run_bounded(collect_command("--accounts", str(accounts(1)), "--out", str(tmp_path / "out.jsonl"),
                                           "--log", str(shared), tokens=["EAAB-one-file-3f2a"]),
                           timeout=120, stdout=stdout, capture_output=False, stderr=subprocess.PIPE)
    assert done.returncode == 2, done.stderr
    assert done.stderr == f"trelvo: --log {shared} is the file of standard output: give it a file of its own\n"
    assert not (tmp_path / "out.jsonl").exists()


@pytest.mark.parametrize("arguments, message", [
    ([], "missing --names, --names-file or --accounts"),
    (["--names", "nasa", "--offline-limits", "{}"], "--offline-limits needs --offline"),
    (["--names", "nasa", "--max-wait", "-1"], "--max-wait: not a number of seconds, 0 or more, not '-1'"),
    (["--names", "nasa", "--max-wait", "nan"], "--max-wait: not a number of seconds"),
    (["--accounts", "{names}", "--media", "-1"],
     "--media: media items per account are a number, 0 or more, or \"all\", not '-1'"),
    (["--accounts", "{names}", "--batch-size", "0"], "--batch-size: accounts per batch are 1 to 10000"),
    (["--accounts", "{names}", "--workers", "1e9"], "--workers: parallel workers are 1 to 1000"),
    (["--names", "nasa", "--results", "11"], "--results: search results per name are 1 to 10"),
    (["--names", "nasa", "--key", "K", "--cx", "C", "--out", "/"], "cannot use --out /: not a regular file"),
    (["--accounts", "{names}", "--out", "/dev/full"], "cannot use --out /dev/full: not a regular file"),
    (["--accounts", "{names}", "--out", "/dev/zero"], "cannot use --out /dev/zero: not a regular file"),
    (["--accounts", "{names}", "--out", "{names}"], "cannot use --out {names}: its first line is not a trelvo record"),
    (["--names", "nasa", "--key", "K", "--cx", "C", "--scheduler", "local:two"],
     "local:N needs a number of worker processes from 1 to"),
    (["--accounts", "{names}", "--scheduler", "local:99999999999999999999"],
     "local:N needs a number of worker processes from 1 to"),
    (["--accounts", "{missing}"], "cannot read --accounts {missing}: No such file or directory"),
    (["--accounts", "{folder}"], "cannot read --accounts {folder}: Is a directory"),
    (["--accounts", "{latin1}"], "--accounts {latin1} is not UTF-8 text: line 2 has the byte 0xe9"),
    (["--names", ",, ,", "--key", "K", "--cx", "C"], "--names: no name to search for in ',, ,'"),
    (["--accounts", "{names}", "--hashtag", "#"], "--hashtag: no hashtag in '#'"),
    (["--accounts", "{names}", "--log", "{out}"], "--log {out} is the file of --out: give it a file of its own"),
    (["--accounts", "{names}", "--log", "{link}"], "--log {link} is the file of --out"),
    (["--accounts", ""], "--accounts: an empty path names no file"),
    (["--accounts", "{names}", "--workers", "\u0664"], "--workers: parallel workers are 1 to 1000, not '\u0664'"),
    (["--accounts", "{names}", "--batch-size", "1_0"], "--batch-size: accounts per batch are 1 to 10000, not '1_0'"),
    (["--accounts", "{names}", "--max-wait", "\uff11"], "--max-wait: not a number of seconds, 0 or more"),
    (["--accounts", "{names}", "--out", "a\0b"], "--out: a path cannot hold a NUL byte"),
    (["--offline", "--accounts", "{names}", "--offline-limits", "[" * 100_000 + "]" * 100_000],
     "--offline-limits: not JSON that trelvo reads: nested too deep"),
])
def test_usage_errors_come_before_anything_is_made(tmp_path, monkeypatch, capsys, arguments, message):
    names = tmp_path / "names.txt"
    names.write_bytes(b"nasa\nnatgeo")  # an editor's last line, without its newline
    (tmp_path / "latin1.txt").write_bytes(b"nasa\ncaf\xe9\n")
    (tmp_path / "link.log").symlink_to(tmp_path / "out.jsonl")  # the output file to be, under another name
    paths = {"names": str(names), "missing": str(tmp_path / "none.txt"), "folder": str(tmp_path),
             "latin1": str(tmp_path / "latin1.txt"), "out": str(tmp_path / "out.jsonl"),
             "link": str(tmp_path / "link.log")}
    def filled(text):
        return re.sub(r"\{(\w+)\}", lambda name: paths[name.group(1)], text)

    arguments = [filled(argument) for argument in arguments]
    if "--out" not in arguments:
        arguments += ["--out", str(tmp_path / "out.jsonl")]
    if "--log" not in arguments:
        arguments += ["--log", str(tmp_path / "job.log")]
    for name in os.environ:
        if name.startswith(("GOOGLE_", "BRAVE_", "INSTAGRAM_")):
            monkeypatch.delenv(name)
    status = cli.main(["collect", "--user-id", "1", "--token", "T", *arguments])
    said = capsys.readouterr().err
    # One line, without the usage; nothing made, not even an empty file.
    assert status == 2 and said.startswith("trelvo: ") and filled(message) in said and said.count("\n") == 1, said
    assert not (tmp_path / "out.jsonl").exists() and not (tmp_path / "job.log").exists()
    assert names.read_bytes() == b"nasa\nnatgeo"


@pytest.mark.parametrize("stream, name", [("stdout", "standard output"), ("stderr", "standard error")])
def test_an_output_file_that_is_also_standard_output_or_error_is_refused(tmp_path, accounts, stream, name):
    out = tmp_path / "out.jsonl"
    with out.open("a") as file:  # as `trelvo collect --out out.jsonl >> out.jsonl` gives it
        done = subprocess.run(command("--accounts", str(accounts(2)), "--out", str(out)), text=True,
                              timeout=200, **{"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, stream: file})
    said = out.read_text() + (done.stderr or "")
    assert done.returncode == 2 and f"--out {out} is the file of {name}: give it a file of its own" in said, said
    assert '"type"' not in said


@pytest.mark.parametrize("case", ["a huge file of no record", "no room left for the last line's newline"])
def test_an_output_file_that_cannot_be_read_back_or_completed_is_refused_and_left_as_it_was(tmp_path, case):
    out = tmp_path / "out.jsonl"
    limit = "None"
    if case == "a huge file of no record":  # a sparse file, as a disk image or a crash can leave
        with out.open("wb") as file:
            file.truncate(2 << 30)
        message = "its first line is not a trelvo record"
    else:
        out.write_text('{"type": "refused", "username": "acct_000", "reason": "not a business account"}')
        limit, message = str(out.stat().st_size), "File too large"
    before = out.stat().st_size
    names = tmp_path / "names.txt"
    names.write_text("acct_000\nacct_001\n")
    # The command in a process of its own, under a file size limit; its peak memory measured.
    program = f"""if True:
        import resource, subprocess, sys
        def limited():
            if {limit} is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        done = subprocess.run(sys.argv[1:], capture_output=True, text=True, preexec_fn=limited)
        sys.stderr.write(done.stderr)
        print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
        """
    done = run_bounded([sys.executable, "-c", program, sys.executable, "-P", "-m", "trelvo", "collect",
                        "--accounts", str(names), "--out", str(out), "--user-id", "1", "--token", "T"],
                       timeout=120)
    status, peak_kib = map(int, done.stdout.split())
    assert status == 2 and f"cannot use --out {out}: {message}" in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert peak_kib < 512 * 1024  # the file is never read whole into memory
    assert out.stat().st_size == before


def test_a_second_run_on_a_file_being_written_is_refused(tmp_path, accounts):
    out = tmp_path / "out.jsonl"
    names = accounts(60)
    # The first run waits out its budget for ten minutes after its first calls: it is still
    # writing the file when the second starts, however slow the machine is to start it.
    limits = json.dumps({"graph": {"calls": 2, "window": 600.0}})
    first = start(command("--accounts", str(names), "--out", str(out), "--offline-limits", limits))
    wait_for_lines(out, 1, first)
    second = run(command("--accounts", str(names), "--out", str(out), "--offline-limits", limits))
    assert second.returncode == 2, second.stdout + second.stderr
    assert f"cannot use --out {out}: another trelvo run is writing it" in second.stderr
    first.send_signal(signal.SIGINT)
    stdout, stderr = finish(first, 200)
    assert first.returncode == 130, stdout + stderr
    written = collected(out)
    assert written and set(written.values()) == {1}, written
