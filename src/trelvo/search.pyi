# Type stub of trelvo.search, the native module built from native/modules/search.cpp.
import json as json

from .rest import request_with_retry as request_with_retry

def brave_search(name: object, key: str, count: int = 10) -> list[str]: ...
