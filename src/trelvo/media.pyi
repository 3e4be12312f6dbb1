import json as json

from .rest import request_with_retry as request_with_retry

PAGE_SIZE: int

def media_page(
    username: object, user_id: int | str, token: str, after: str | None = None, limit: int = 50
) -> tuple[list[str], str | None] | None: ...
