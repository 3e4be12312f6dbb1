"""Deep re-entry ends in RecursionError, as it does for a def, never in a stack overflow."""

import textwrap

import pytest

from helpers import run_python

REENTRY = {
    "business_discovery from a user name's __format__": """
        class Name:
            def __format__(self, spec):
                glimro.business_discovery(self, 1, "token")
        start = lambda: format(Name())
    """,
    "hashtag from a hashtag id's __format__": """
        class Id:
            def __format__(self, spec):
                glimro.hashtag(self, "top_media", 1, "token")
        start = lambda: format(Id())
    """,
    "request_with_retry from a session's request": """
        class Session:
            def request(self, *args, **kwargs):
                return rest.request_with_retry("get", "u", self)
        start = lambda: rest.request_with_retry("get", "u", Session())
    """,
}


# Where the re-entry runs: the main thread, then threads started with these stack sizes. A
# native call uses more stack than the unit of the interpreter's count stands for, so on a
# small stack only a guard on the stack pointer stops it in time.
THREAD_STACKS_MIB = (1, 2, 4, 8)


@pytest.mark.parametrize("case", REENTRY)
def test_deep_reentry_raises_recursion_error(case):
    code = textwrap.dedent("""
        import os, resource, sys, threading
        if os.environ.get("TRELVO_SANITIZE") == "1":
            # AddressSanitizer's redzones make each native frame several times larger; the
            # normal build gets the default stack.
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            wanted = 64 << 20 if hard == resource.RLIM_INFINITY else min(64 << 20, hard)
            resource.setrlimit(resource.RLIMIT_STACK, (wanted, hard))
        import trelvo.glimro as glimro
        import trelvo.rest as rest
        sys.setrecursionlimit(10**6)  # the interpreter's own C stack limit still holds
        glimro.request_with_retry = lambda *args, **kwargs: {}
    """) + textwrap.dedent(REENTRY[case]) + textwrap.dedent(f"""
        def run(where):
            try:
                start()
            except RecursionError as error:
                levels, tb = 0, error.__traceback__  # the Python frames it unwound
                while tb is not None:
                    levels, tb = levels + 1, tb.tb_next
                print(where, levels, error, flush=True)
        run("main")
        for mib in {THREAD_STACKS_MIB!r}:
            threading.stack_size(mib << 20)
            thread = threading.Thread(target=run, args=(f"{{mib}}MiB",))
            thread.start()
            thread.join()
    """)
    result = run_python(code)
    assert (result.returncode, result.stderr) == (0, "")
    runs = [line.split(" ", 2) for line in result.stdout.splitlines()]
    assert [where for where, _, _ in runs] == ["main"] + [f"{mib}MiB" for mib in THREAD_STACKS_MIB]
    for where, levels, message in runs:
        # The stack guard (which stops 1 MiB on any build) says what Py_EnterRecursiveCall
        # says; where the interpreter's count runs out first, the text depends on the step
        # of CPython's it stopped in, which differs between threads.
        assert message.startswith("maximum recursion depth exceeded"), where
        if where in ("main", "1MiB"):
            assert message == "maximum recursion depth exceeded while calling a Python object", where
        # Stopped by the stack left, not at the first call: even 1 MiB holds hundreds of levels.
        assert int(levels) > 100, where
