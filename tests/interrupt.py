"""Ctrl-C for a program in a process of its own, at the moment it says it is ready."""

import signal
import subprocess
import sys
import time


def interrupt_when_ready(code: str, after: float, timeout: float) -> tuple[str, float]:
    """Runs `code`, which prints "ready" first, sends it SIGINT `after` seconds later, and
    returns what it printed after "ready" and how many seconds it took to end after the signal."""
    # A runner started in the background by a shell leaves SIGINT ignored in its children,
    # and Python then installs no handler: the program asks for the usual one itself.
    code = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n" + code
    process = subprocess.Popen([sys.executable, "-P", "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "ready\n"
        time.sleep(after)
        process.send_signal(signal.SIGINT)
        began = time.monotonic()
        out, _ = process.communicate(timeout=timeout)
        return out, time.monotonic() - began
    finally:
        process.kill()
