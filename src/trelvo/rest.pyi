# Type stub of trelvo.rest, the native module built from native/modules/rest.cpp.
from collections.abc import Callable, Collection, Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor as ThreadPoolExecutor
from concurrent.futures import as_completed as as_completed
from typing import Any, TypeVar

import requests as requests
from requests.adapters import HTTPAdapter as HTTPAdapter
from urllib3.util.retry import Retry as Retry

RETRY_TOTAL: int
ALLOWED_METHODS: list[str]
FORCE_LIST: tuple[int, ...]
BACKOFF_FACTOR: int
MAX_WORKERS: int
TIMEOUT: float | tuple[float, float] | tuple[float, None] | None
_session: requests.Session | None

_T = TypeVar("_T")

def create_session(
    total: int = 4,
    allowed_methods: Collection[str] = ...,
    status_forcelist: Collection[int] = ...,
    backoff_factor: float = 4,
) -> requests.Session: ...
def get_session() -> requests.Session: ...
def request_with_retry(method: str, url: str, session: requests.Session | None = None, **kwargs: Any) -> Any: ...
def parallel_fetch(
    func: Callable[..., Iterable[_T] | None],
    batches: Collection[Any],
    *args: Any,
    max_workers: int = 44,
    tokens: Sequence[Any] | None = None,
    **kwargs: Any,
) -> list[_T]: ...
