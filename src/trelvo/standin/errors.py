"""The error bodies of Graph, Custom Search and Brave, as each service writes them."""

from __future__ import annotations

import datetime
import time
import zoneinfo

from trelvo.standin.data import stable

GRAPH_ERRORS = {
    190: "Invalid OAuth access token - Cannot parse access token",
    4: "Application request limit reached",
    17: "User request limit reached",
    32: "Page request limit reached",
    613: "Calls to this api have exceeded the rate limit.",
    80002: "There have been too many calls to this Instagram account. Wait a bit and try again. "
           "For more info, please refer to https://developers.facebook.com/docs/graph-api/overview/rate-limiting.",
    110: "Invalid user id",
    100: "Unsupported get request. Object does not exist, cannot be loaded due to missing permissions, "
         "or does not support this operation.",
}
THROTTLING_CODES = (4, 17, 32, 613, 80002)  # the Graph errors of a call past its budget
SEARCH_ERRORS = {
    400: ("Request contains an invalid argument.", "badRequest", "INVALID_ARGUMENT"),
    403: ("Custom Search JSON API has not been used in this project before or it is disabled.",
          "accessNotConfigured", "PERMISSION_DENIED"),
    429: ("Quota exceeded for quota metric 'Queries' and limit 'Queries per day' of service "
          "'customsearch.googleapis.com'.", "rateLimitExceeded", "RESOURCE_EXHAUSTED"),
}
SEARCH_PER_WINDOW = ("Quota exceeded for quota metric 'Queries' and limit 'Queries per minute' of service "
                     "'customsearch.googleapis.com'.")
SEARCH_PER_DAY = SEARCH_ERRORS[429][0]

try:
    LOS_ANGELES: zoneinfo.ZoneInfo | None = zoneinfo.ZoneInfo("America/Los_Angeles")  # where Graph's clock says it is
except zoneinfo.ZoneInfoNotFoundError:  # no time zone data: the times are given in UTC then
    LOS_ANGELES = None


def graph_error(code: int, subcode: int | None = None, message: str | None = None,
                kind: str | None = None) -> tuple[int, dict]:
    """Graph's error body, its keys in the order Graph writes them (`kind`: its type, when
    not the code's usual one)."""
    text = message or (GRAPH_ERRORS[code] if code == 190 else f"(#{code}) {GRAPH_ERRORS[code]}")
    error: dict = {"message": text, "type": kind or ("GraphMethodException" if code == 100 else "OAuthException")}
    if code in THROTTLING_CODES:
        error["is_transient"] = True
    error["code"] = code
    if subcode is not None:
        error["error_subcode"] = subcode
    error["fbtrace_id"] = f"A{stable(str(code)):08X}standin"
    return 400, {"error": error}


def bad_parameter(message: str) -> tuple[int, dict]:
    """Graph's 100 for a parameter it refuses, such as a limit above 100. Not recorded from the
    service: the form of its "(#100) Param ..." errors."""
    return graph_error(100, message=f"(#100) {message}", kind="OAuthException")


def syntax_error(reason: str) -> tuple[int, dict]:
    """Graph's 2500 for a field expression it cannot read."""
    return graph_error(2500, message=f'Syntax error "{reason}"')


def invalid_cursor() -> tuple[int, dict]:
    """Graph's answer to a paging cursor it no longer knows (or never gave). Not recorded
    from the service: the body of its "Invalid parameter" errors, whose user title and
    message say what was wrong; a client asks the first page again."""
    status, body = graph_error(100, 2108006, "Invalid parameter", kind="OAuthException")
    error = body["error"]
    trace = error.pop("fbtrace_id")
    error |= {"is_transient": False, "error_user_title": "Invalid cursor",
              "error_user_msg": "The cursor of this page is no longer valid. Ask for the first page again.",
              "fbtrace_id": trace}
    return status, body


def graph_clock(seconds: float) -> str:
    """A moment as Graph's token errors write it: "Tuesday, 05-Mar-24 10:00:00 PST"."""
    if LOS_ANGELES is None:
        return time.strftime("%A, %d-%b-%y %H:%M:%S UTC", time.gmtime(seconds))
    return datetime.datetime.fromtimestamp(seconds, LOS_ANGELES).strftime("%A, %d-%b-%y %H:%M:%S %Z")


def session_expired(expired_at: float, now: float) -> tuple[int, dict]:
    """Graph's 190/463 for a token whose session ended at `expired_at`."""
    return graph_error(190, 463, f"Error validating access token: Session has expired on {graph_clock(expired_at)}. "
                                 f"The current time is {graph_clock(now)}.")


def search_error(status: int, message: str | None = None, reason: str | None = None,
                 domain: str = "global") -> tuple[int, dict]:
    """Custom Search's error body for `status` (400, 403 or 429)."""
    text, default_reason, state = SEARCH_ERRORS[status]
    text = message or text
    return status, {"error": {"code": status, "message": text,
                              "errors": [{"message": text, "domain": domain, "reason": reason or default_reason}],
                              "status": state}}


def brave_error(status: int, code: str, detail: str, meta: dict | None = None) -> tuple[int, dict]:
    """Brave's error body."""
    return status, {"type": "ErrorResponse",
                    "error": {"id": f"{stable(code + detail):08x}-standin", "status": status, "code": code,
                              "detail": detail, "meta": meta or {}},
                    "time": int(time.time())}
