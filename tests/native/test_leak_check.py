"""Under scripts/sanitize: LeakSanitizer's check, run as tests/conftest.py runs it, while
threads are alive that hold blocks of dynamic TLS (the thread_local variables of modules
loaded with dlopen: greenlet's, trelvo's own). GCC 12's runtime, when it tracks those blocks
(intercept_tls_get_addr, on unless scripts/sanitize turns it off), takes the 16 bytes before
a block that starts 16 bytes into a page for a header {size, start} of old glibc versions:
under ASan they are the allocator's chunk header, and the check scans from an address made
of a thread number and a stack id and dies ("Tracer caught signal 11"). A new thread's first
small block starts there, so one greenlet switched on each thread is enough. The check must
survive them, still find what only such a block refers to, and still report what is lost.
"""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(os.environ.get("TRELVO_LEAK_CHECK") != "1",
                                reason="LeakSanitizer's check runs under scripts/sanitize only")

PROGRAM = textwrap.dedent("""
    import ctypes
    import threading

    import greenlet
    import trelvo.glimro

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    THREADS = 50
    stop = threading.Event()
    ready = threading.Barrier(THREADS + 1)

    def work():
        greenlet.greenlet(lambda: None).switch()  # greenlet's thread_local: its block
        try:
            trelvo.glimro.profile_search()  # trelvo's: a call checks the thread's stack
        except TypeError:
            pass
        ready.wait()
        stop.wait()

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    ready.wait()
    # A block nothing refers to, made on a thread that has ended.
    lost = threading.Thread(target=libc.malloc, args=(7777,))
    lost.start()
    lost.join()
    print("leaks found:", libc.__lsan_do_recoverable_leak_check(), flush=True)
    stop.set()
    for thread in threads:
        thread.join()
""")


def test_the_leak_check_survives_threads_that_hold_dynamic_tls_and_still_reports_a_leak(tmp_path):
    pytest.importorskip("greenlet", reason="greenlet is in the test extra")
    env = dict(os.environ)
    # The program's reports go to a folder of its own: the leak in it is made on purpose.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":log_path={tmp_path}/asan"
    run = subprocess.run([sys.executable, "-P", "-c", PROGRAM], env=env, capture_output=True, text=True, timeout=120)
    reports = "".join(path.read_text() for path in sorted(tmp_path.glob("asan*")))
    assert "Tracer caught" not in reports and "fatal error" not in reports, reports
    assert (run.returncode, run.stdout, run.stderr) == (0, "leaks found: 1\n", "")
    # The lost block and nothing else: what only a thread's dynamic TLS refers to is found.
    assert "Direct leak of 7777 byte(s) in 1 object(s)" in reports, reports
    assert "SUMMARY: AddressSanitizer: 7777 byte(s) leaked in 1 allocation(s)." in reports, reports
