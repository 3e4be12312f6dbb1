# Type stub of trelvo.pace, the native module built from native/modules/pace.cpp.
from collections.abc import Iterable
from typing import TypedDict, TypeVar

import requests

_S = TypeVar("_S", bound=requests.Session)

class _Figures(TypedDict):  # what figures() gives for each credential
    calls: int
    throttled: int
    waited: float
    usage: float | None
    waiting: float

def install(session: _S, *, max_wait: float = 3600.0, first_wait: float = 1.0, slow_down_at: float = 90.0) -> _S: ...
def figures(session: requests.Session) -> dict[str, _Figures]: ...
def wake(session: requests.Session) -> None: ...
def hidden(credential: str) -> str: ...  # "token#" and 8 hex digits, keyed per process
def is_throttling(response: object) -> bool: ...  # never raises, whatever the reply
def masked(text: str, credentials: Iterable[str | bytes]) -> str: ...
