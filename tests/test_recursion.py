"""Deep re-entry ends in RecursionError, as it does for a def, never in a stack overflow."""

import subprocess
import sys
import textwrap

import pytest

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


@pytest.mark.parametrize("case", REENTRY)
def test_deep_reentry_raises_recursion_error(case):
    code = textwrap.dedent("""
        import os, resource, sys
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
    """) + textwrap.dedent(REENTRY[case]) + textwrap.dedent("""
        try:
            start()
        except RecursionError as error:
            print(error)
    """)
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "maximum recursion depth exceeded while calling a Python object\n"
