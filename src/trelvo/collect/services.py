"""The search services and the links they give: which service searches, its words for an
end of service, and the instagram.com profile a result link names."""

from __future__ import annotations

import re
import urllib.parse
from typing import Any

from trelvo import search

USER_NAME = re.compile(r"^[A-Za-z0-9._]{1,30}$")
PROFILE_HOSTS = frozenset({"instagram.com", "www.instagram.com"})
# First path segments of instagram.com that are its own pages, never a user's profile.
NOT_PROFILES = frozenset({
    "p", "reel", "reels", "tv", "explore", "stories", "accounts", "direct", "about", "developer", "legal",
    "web", "api", "graphql", "oauth", "challenge", "emails", "session", "privacy", "terms", "help", "press",
    "static", "lite", "download", "directory", "topics", "ar", "threads", "shop", "your_activity",
})



def profile_name(link: Any) -> str | None:
    """The user name of an instagram.com profile link (https, a path of one segment that is
    a user name and not one of Instagram's own pages, whatever its query or fragment), or
    None for any other link."""
    if not isinstance(link, str):
        return None
    try:
        parts = urllib.parse.urlsplit(link)
        host, port = parts.hostname, parts.port  # a port that does not read raises: no profile either
    except ValueError:
        return None
    segments = parts.path.split("/")
    if parts.scheme != "https" or host not in PROFILE_HOSTS or port is not None or parts.username is not None:
        return None
    if not (2 <= len(segments) <= 3 and segments[0] == "" and (len(segments) == 2 or segments[2] == "")):
        return None  # "/name" or "/name/", nothing deeper
    name = segments[1]
    if not USER_NAME.match(name) or name.lower() in NOT_PROFILES or not name.strip("."):
        return None  # dots alone ("/../") are a path's dot segments, not a name
    return name


# --- The search services ------------------------------------------------------------------

GOOGLE, BRAVE = "google", "brave"
SERVICES = (GOOGLE, BRAVE)
SERVICE_NAMES = {GOOGLE: "Google Custom Search", BRAVE: "Brave Search"}
KEY_OPTIONS = {GOOGLE: "--key / GOOGLE_API_KEY", BRAVE: "--brave-key / BRAVE_SEARCH_API_KEY"}
LINK_FIELDS = {GOOGLE: "link", BRAVE: "url"}  # where a result of each service gives its page
LEFT = "the names are not searched; --search brave or --accounts FILE continue the job"
DAY_LEFT = ("the names left are not searched; a run after midnight Pacific time, when the quota starts again, "
            "searches them, as --search brave does now")
# Custom Search's own words for an API that it no longer serves to the project (a 403 says
# nothing more for a quota or a key: those stay what they are).
CLOSED = re.compile(r"no longer (?:available|supported|offered|served)|discontinued|(?:has been|was|is) "
                    r"(?:shut|turned) down|not available (?:for|to) (?:this|your|the) project|"
                    r"does not have (?:the )?access to (?:the )?Custom Search", re.IGNORECASE)
# Custom Search's words for its daily quota ("limit 'Queries per day'"), whatever the status.
PER_DAY = re.compile(r"\bper day\b", re.IGNORECASE)
# A Brave key refused once may be one the service does not know yet: asked again once, after this pause.
KEY_RECHECK_PAUSE = 0.5


def brave_search(name: Any, key: str, count: int = 10) -> list[str]:
    """Brave's web search for "instagram NAME" (trelvo.search), looked up at each call."""
    return search.brave_search(name, key, count)
