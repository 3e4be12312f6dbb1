"""Argument binding, fuzzed against Python itself.

Each function is called with random mixes of positional and keyword arguments (missing,
extra, repeated and unknown names). A Python `def` of the same signature decides whether
the call is valid and what each parameter gets; the function must bind the same values.
For a bad call, CPython's own TypeError tells which argument error it is and what it is
about; the function must raise TypeError with the binder's message for that error, as
worded in MESSAGES. One order differs from a def's: like a C function that parses its
arguments, the binder counts the positional arguments before it looks at any keyword.
"""

import re
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import trelvo.glimro as glimro
import trelvo.media as media
import trelvo.rest as rest

COUNT = "{name}() takes {word} {bound} positional argument{s} ({given} given)"
MESSAGES = {  # the binder's argument errors, word for word
    "too many positional": COUNT,
    "too few positional": COUNT,
    "unexpected keyword": "{name}() got an unexpected keyword argument '{key}'",
    "multiple values": "{name}() got multiple values for keyword argument '{key}'",
    "no arguments": "{name}() takes no arguments ({given} given)",
    "no keyword arguments": "{name}() takes no keyword arguments",
}
CPYTHON = {  # how CPython words the same errors for a def, after "name() "
    "too many positional": re.compile(r"takes (?:\d+|from \d+ to \d+) positional arguments? but (?P<given>\d+) "),
    "too few positional": re.compile(r"missing \d+ required positional arguments?: '(?P<first>\w+)'"),
    "unexpected keyword": re.compile(r"got an unexpected keyword argument '(?P<key>\w+)'"),
    "multiple values": re.compile(r"got multiple values for argument '(?P<key>\w+)'"),
}
WORDS = {"too many positional": "at most", "too few positional": "at least"}  # else "exactly": no defaults, no *args


class Bound(Exception):
    """Raised by the stand-ins below, carrying what the body was given."""


class Value(str):
    """An argument: a digit string (valid wherever glimro puts text) that can act as a session."""

    def request(self, *args, **kwargs):
        raise Bound(("session", self, args, kwargs))


SIGNATURES = {
    # name: (positional parameters, number of defaults, *args, keyword-only, **kwargs)
    "create_session": (["total", "allowed_methods", "status_forcelist", "backoff_factor"], 4, False, [], False),
    "get_session": ([], 0, False, [], False),
    "request_with_retry": (["method", "url", "session"], 1, False, [], True),
    "parallel_fetch": (["func", "batches"], 0, True, ["max_workers", "tokens"], True),
    "profile_search": (["name", "key", "cx", "limit"], 1, False, [], False),
    "business_discovery": (["username", "user_id", "token", "limit"], 1, False, [], False),
    "hashtag_search": (["hashtag", "user_id", "token"], 0, False, [], False),
    "hashtag": (["hashtag_id", "edge", "user_id", "token"], 0, False, [], False),
    "media_page": (["username", "user_id", "token", "after", "limit"], 2, False, [], False),
}
DEFAULTS = {"total": 4, "allowed_methods": rest.ALLOWED_METHODS, "status_forcelist": rest.FORCE_LIST,
            "backoff_factor": 4, "session": None, "limit": 4, "max_workers": 44, "tokens": None}
OWN_DEFAULTS = {"media_page": {**DEFAULTS, "after": None, "limit": media.PAGE_SIZE}}


def python_def(name):
    """A def with the function's signature that returns what it bound."""
    positional, defaults, var_args, keyword_only, var_kw = SIGNATURES[name]
    required = positional[:len(positional) - defaults]
    parts = required + [f"{p}=DEFAULTS[{p!r}]" for p in positional[len(required):]]
    if var_args:
        parts.append("*args")
    elif keyword_only:
        parts.append("*")
    parts += [f"{p}=DEFAULTS[{p!r}]" for p in keyword_only]
    if var_kw:
        parts.append("**kwargs")
    namespace = {"DEFAULTS": OWN_DEFAULTS.get(name, DEFAULTS)}
    exec(f"def {name}({', '.join(parts)}):\n    return dict(locals())", namespace)  # noqa: S102
    return namespace[name]


def expected_message(name, given, python_error):
    """The binder's message for the argument error that CPython raised for the def, called
    with `given` positional arguments."""
    positional, defaults, var_args, keyword_only, var_kw = SIGNATURES[name]
    text = str(python_error)
    assert text.startswith(f"{name}() "), text
    found = {situation: match for situation, pattern in CPYTHON.items()
             if (match := pattern.match(text, len(name) + 3))}
    assert len(found) == 1, f"no single argument error in {text!r}"
    (situation, match), = found.items()
    fill = {"name": name, **match.groupdict()}
    if positional and not var_args and given > len(positional):  # counted before any keyword
        situation, fill = "too many positional", {"name": name, "given": given}
    if not (positional or var_args or keyword_only or var_kw):
        situation = {"too many positional": "no arguments", "unexpected keyword": "no keyword arguments"}[situation]
    elif situation in WORDS:
        required = len(positional) - defaults
        bound = len(positional) if situation == "too many positional" else required
        if situation == "too few positional":  # the required parameters before the first one unset
            fill["given"] = positional.index(fill.pop("first"))
        fill.update(word="exactly" if defaults == 0 and not var_args else WORDS[situation], bound=bound,
                    s="" if bound == 1 else "s")
    return MESSAGES[situation].format(**fill)


FUNCTIONS = {name: getattr(rest, name, None) or getattr(glimro, name, None) or getattr(media, name)
             for name in SIGNATURES}  # before any stand-in
GRAPH = "https://graph.facebook.com/v22.0/"
GLIMRO = {"profile_search", "business_discovery", "hashtag_search", "hashtag", "media_page"}  # and trelvo.media


def observe(name, args, kwargs):
    """Calls the function; its stand-ins report what the body got, as parameters."""
    try:
        result = FUNCTIONS[name](*args, **kwargs)
    except Bound as bound:
        seen = bound.args[0]
    else:
        assert name == "get_session" and result == "the shared session"
        return {}
    kind = seen[0]
    if kind == "retry":
        return seen[1]
    if kind == "session":
        _, session, (method, url), passed = seen
        passed = {k: v for k, v in passed.items() if not (k == "timeout" and v is rest.TIMEOUT)}
        return {"method": method, "url": url, "session": None if session == "shared" else session,
                "kwargs": passed}
    if kind == "submit":
        _, size, func, batch, after_batch, passed = seen
        return {"func": func, "batch": batch, "size": size, "after_batch": after_batch, "kwargs": passed}
    _, url, params = seen  # glimro: what went into the request, as text
    fields = params.get("fields", "")
    text = {
        "profile_search": lambda: {"name": params["q"].removeprefix("instagram "), "key": params["key"],
                                   "cx": params["cx"], "limit": params["num"]},
        "business_discovery": lambda: {"username": fields.split("(", 1)[1].split(")", 1)[0],
                                       "user_id": url.removeprefix(GRAPH), "token": params["access_token"],
                                       "limit": fields.split("media.limit(")[1].split(")")[0]},
        "hashtag_search": lambda: {"hashtag": params["q"], "user_id": params["user_id"],
                                   "token": params["access_token"]},
        "hashtag": lambda: dict(zip(("hashtag_id", "edge"), url.removeprefix(GRAPH).split("/")),
                                user_id=params["user_id"], token=params["access_token"]),
        "media_page": lambda: {"username": fields.split("(", 1)[1].split(")", 1)[0],
                               "user_id": url.removeprefix(GRAPH), "token": params["access_token"],
                               "after": fields.split("media.after(")[1].split(")")[0] if ".after(" in fields else None,
                               "limit": fields.split(".limit(")[1].split(")")[0]},
    }[name]()
    return {key: str(value) for key, value in text.items()}


def from_python(name, bound):
    """What the stand-ins can see of Python's binding."""
    if name in GLIMRO:
        return {key: str(value) for key, value in bound.items()}
    if name == "parallel_fetch":
        tokens = bound["tokens"]
        return {"func": bound["func"], "batch": bound["batches"][0],
                "size": min(len(bound["batches"]), bound["max_workers"]),
                "after_batch": ((tokens[0],) if tokens else ()) + bound["args"], "kwargs": bound["kwargs"]}
    return bound


@pytest.fixture
def stand_ins(monkeypatch):
    def record_retry(**kwargs):
        raise Bound(("retry", kwargs))

    class Pool:
        def __init__(self, *, max_workers):
            self.size = max_workers

        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            return False

        def submit(self, func, batch, *args, **kwargs):
            raise Bound(("submit", self.size, func, batch, args, kwargs))

    def transport(method, url, params):
        raise Bound(("glimro", url, params))

    monkeypatch.setattr(rest, "requests", types.SimpleNamespace(Session=object, RequestException=LookupError))
    monkeypatch.setattr(rest, "Retry", record_retry)
    monkeypatch.setattr(rest, "_session", "the shared session")
    monkeypatch.setattr(rest, "get_session", lambda: Value("shared"))
    monkeypatch.setattr(rest, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(glimro, "request_with_retry", transport)
    monkeypatch.setattr(media, "request_with_retry", transport)


CALLS = st.sampled_from(sorted(SIGNATURES)).flatmap(lambda name: st.tuples(
    st.just(name),
    st.integers(0, len(SIGNATURES[name][0]) + 2),
    st.lists(st.sampled_from(SIGNATURES[name][0] + SIGNATURES[name][3] + ["colour", "timeout"]), unique=True,
             max_size=6),
))


@settings(max_examples=600, derandomize=True, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])  # the stand-ins keep no state
@given(CALLS)
def test_binding_matches_python(stand_ins, call):
    name, given, keywords = call
    values = iter(Value(str(100 + i)) for i in range(20))
    args = [next(values) for _ in range(given)]
    kwargs = {key: (1 if key == "max_workers" else next(values)) for key in keywords}
    if name == "parallel_fetch" and "tokens" in kwargs:
        kwargs["tokens"] = [kwargs["tokens"]]
    if name == "media_page":  # its limit is an int of 1 to 100: 10 to 29 here
        args[4:5] = [int(value) - 90 for value in args[4:5]]
        if "limit" in kwargs:
            kwargs["limit"] = int(kwargs["limit"]) - 90

    try:
        python_bound = python_def(name)(*args, **kwargs)
    except TypeError as python_error:
        message = expected_message(name, given, python_error)
        with pytest.raises(TypeError) as error:
            FUNCTIONS[name](*args, **kwargs)
        assert str(error.value) == message, f"CPython said: {python_error}"
        return
    assert observe(name, args, kwargs) == from_python(name, python_bound)
