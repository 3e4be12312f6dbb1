"""The namespace of trelvo.rest, its constants, and its functions as Python sees them."""

import inspect
import pickle
import pydoc
import subprocess
import sys

import pytest
import requests
import requests.adapters
import urllib3.util.retry
import concurrent.futures

import trelvo.rest as rest

FUNCTIONS = [rest.create_session, rest.get_session, rest.request_with_retry, rest.parallel_fetch]
create_session, get_session, request_with_retry, parallel_fetch = FUNCTIONS


def test_namespace_in_binding_order():
    names = [name for name in vars(rest) if not name.startswith("__")]
    assert names == [
        "requests", "HTTPAdapter", "Retry", "ThreadPoolExecutor", "as_completed",
        "RETRY_TOTAL", "ALLOWED_METHODS", "FORCE_LIST", "BACKOFF_FACTOR", "MAX_WORKERS", "TIMEOUT",
        "_session", "create_session", "get_session", "request_with_retry", "parallel_fetch",
    ]
    assert rest.requests is requests
    assert rest.HTTPAdapter is requests.adapters.HTTPAdapter
    assert rest.Retry is urllib3.util.retry.Retry
    assert rest.ThreadPoolExecutor is concurrent.futures.ThreadPoolExecutor
    assert rest.as_completed is concurrent.futures.as_completed
    assert rest.__doc__ is None


def test_constants_have_their_types_and_values():
    assert type(rest.RETRY_TOTAL) is int and rest.RETRY_TOTAL == 4
    assert type(rest.BACKOFF_FACTOR) is int and rest.BACKOFF_FACTOR == 4
    assert type(rest.MAX_WORKERS) is int and rest.MAX_WORKERS == 44
    assert type(rest.FORCE_LIST) is tuple and rest.FORCE_LIST == (429, 500, 502, 503, 504)
    assert type(rest.ALLOWED_METHODS) is list and rest.ALLOWED_METHODS == ["GET", "POST", "PUT", "DELETE"]
    assert rest.TIMEOUT == (10, 60)


def test_defaults_are_the_objects_captured_at_import():
    assert rest.create_session.__defaults__ == (4, ["GET", "POST", "PUT", "DELETE"], (429, 500, 502, 503, 504), 4)
    assert rest.create_session.__defaults__[1] is rest.ALLOWED_METHODS
    assert rest.create_session.__defaults__[2] is rest.FORCE_LIST
    assert rest.create_session.__kwdefaults__ is None
    assert rest.get_session.__defaults__ is None and rest.get_session.__kwdefaults__ is None
    assert rest.request_with_retry.__defaults__ == (None,)
    assert rest.request_with_retry.__kwdefaults__ is None
    assert rest.parallel_fetch.__defaults__ is None
    assert rest.parallel_fetch.__kwdefaults__ == {"max_workers": 44, "tokens": None}
    assert rest.parallel_fetch.__kwdefaults__["max_workers"] is rest.MAX_WORKERS


@pytest.mark.parametrize(
    "function, signature",
    [
        (rest.create_session,
         "(total=4, allowed_methods=['GET', 'POST', 'PUT', 'DELETE'], "
         "status_forcelist=(429, 500, 502, 503, 504), backoff_factor=4)"),
        (rest.get_session, "()"),
        (rest.request_with_retry, "(method, url, session=None, **kwargs)"),
        (rest.parallel_fetch, "(func, batches, *args, max_workers=44, tokens=None, **kwargs)"),
    ],
)
def test_signature_help_and_identity(function, signature):
    sig = inspect.signature(function)
    assert str(sig) == signature
    defaults = [p.default for p in sig.parameters.values() if p.default is not inspect.Parameter.empty]
    captured = list(function.__defaults__ or ()) + list((function.__kwdefaults__ or {}).values())
    assert len(defaults) == len(captured) and all(a is b for a, b in zip(defaults, captured))
    assert function.__module__ == "trelvo.rest"
    assert function.__name__ == function.__qualname__
    assert function.__doc__ is None
    assert inspect.isroutine(function)
    assert repr(function).startswith(f"<function {function.__name__} at 0x")
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert " ".join(text.split()).replace("( ", "(").replace(" )", ")").endswith(
        function.__name__ + " ".join(signature.split()))


def test_parameter_kinds():
    kind = inspect.Parameter
    kinds = {name: p.kind for name, p in inspect.signature(rest.parallel_fetch).parameters.items()}
    assert kinds == {
        "func": kind.POSITIONAL_OR_KEYWORD, "batches": kind.POSITIONAL_OR_KEYWORD, "args": kind.VAR_POSITIONAL,
        "max_workers": kind.KEYWORD_ONLY, "tokens": kind.KEYWORD_ONLY, "kwargs": kind.VAR_KEYWORD,
    }


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
def test_pickled_by_reference(function):
    assert pickle.loads(pickle.dumps(function)) is function
    # A fresh process finds the same function by its module and name.
    loaded = subprocess.run(
        [sys.executable, "-P", "-c", "import pickle, sys; f = pickle.load(sys.stdin.buffer); print(f.__module__, f.__name__)"],
        input=pickle.dumps(function), capture_output=True, check=True,
    )
    assert loaded.stdout.decode().split() == ["trelvo.rest", function.__name__]


def test_functions_bind_like_methods_on_a_class():
    class Client:
        fetch = rest.request_with_retry

    assert Client.fetch is rest.request_with_retry
    bound = Client().fetch
    assert bound.__func__ is rest.request_with_retry


def test_functions_cannot_be_made_or_renamed_from_python():
    with pytest.raises(TypeError):
        type(rest.get_session)()
    with pytest.raises(AttributeError):
        rest.get_session.__module__ = "elsewhere"
    with pytest.raises(AttributeError):
        rest.get_session.__defaults__ = (1,)


# The argument errors, raised before any work (no stub below is ever reached).
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: create_session(1, 2, 3, 4, 5),
         "create_session() takes at most 4 positional arguments (5 given)"),
        (lambda: create_session(colour=1), "create_session() got an unexpected keyword argument 'colour'"),
        (lambda: create_session(1, total=2), "create_session() got multiple values for keyword argument 'total'"),
        (lambda: request_with_retry("GET"), "request_with_retry() takes at least 2 positional arguments (1 given)"),
        (lambda: request_with_retry(), "request_with_retry() takes at least 2 positional arguments (0 given)"),
        (lambda: request_with_retry(url="u"),
         "request_with_retry() takes at least 2 positional arguments (0 given)"),
        (lambda: request_with_retry("GET", session=None),
         "request_with_retry() takes at least 2 positional arguments (1 given)"),
        (lambda: request_with_retry(1, 2, 3, 4),
         "request_with_retry() takes at most 3 positional arguments (4 given)"),
        (lambda: request_with_retry("GET", "u", method="POST"),
         "request_with_retry() got multiple values for keyword argument 'method'"),
        (lambda: request_with_retry("GET", "u", None, session=None),
         "request_with_retry() got multiple values for keyword argument 'session'"),
        (lambda: parallel_fetch(print), "parallel_fetch() takes at least 2 positional arguments (1 given)"),
        (lambda: parallel_fetch(batches=[1]), "parallel_fetch() takes at least 2 positional arguments (0 given)"),
        (lambda: parallel_fetch(print, [1], 8, func=print),
         "parallel_fetch() got multiple values for keyword argument 'func'"),
        (lambda: get_session(None), "get_session() takes no arguments (1 given)"),
        (lambda: get_session(1, 2), "get_session() takes no arguments (2 given)"),
        (lambda: get_session(fresh=True), "get_session() takes no keyword arguments"),
        (lambda: get_session(1, fresh=True), "get_session() takes no keyword arguments"),
    ],
)
def test_argument_errors(monkeypatch, call, message):
    def untouchable(*args, **kwargs):
        raise AssertionError("the body ran")

    for name in ("requests", "Retry", "HTTPAdapter", "create_session", "get_session", "_session",
                 "ThreadPoolExecutor"):
        monkeypatch.setattr(rest, name, untouchable)
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def vectorcall(function, args, kwnames):
    """PyObject_Vectorcall as a C caller makes it: any object can stand as a keyword name."""
    import ctypes

    api = ctypes.pythonapi.PyObject_Vectorcall
    api.restype = ctypes.py_object
    api.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    array = (ctypes.py_object * len(args))(*args)
    return api(function, array, len(args) - len(kwnames), kwnames)


def reference(method, url, session=None, **kwargs):
    pass


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
def test_keyword_names_that_are_not_strings_are_refused_as_by_a_def(function):
    for kwnames in [(1,), ("params", b"timeout")]:
        with pytest.raises(TypeError) as by_def:
            vectorcall(reference, ["get", "u"] + [None] * len(kwnames), kwnames)
        with pytest.raises(TypeError) as error:
            vectorcall(function, ["get", "u"] + [None] * len(kwnames), kwnames)
        assert str(by_def.value) == "reference() keywords must be strings"
        assert str(error.value) == f"{function.__name__}() keywords must be strings"


def test_missing_global_raises_name_error(monkeypatch):
    monkeypatch.delattr(rest, "Retry")
    with pytest.raises(NameError, match=r"^name 'Retry' is not defined$") as error:
        rest.create_session()
    assert error.value.name == "Retry"


def test_globals_fall_back_to_the_builtins(monkeypatch):
    import builtins

    monkeypatch.delattr(rest, "_session")
    monkeypatch.setattr(builtins, "_session", "from the builtins", raising=False)
    assert rest.get_session() == "from the builtins"


def test_print_is_the_one_taken_at_import(rest, monkeypatch, capsys):
    import builtins

    monkeypatch.setattr(builtins, "print", lambda *a, **k: None)
    monkeypatch.setattr(rest, "create_session", object)
    rest.get_session()
    assert capsys.readouterr().out == "create_session\n"
