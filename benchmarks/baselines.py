"""Plain-Python versions of trelvo's functions, doing the same steps, for the benchmarks."""

import json
import re
from urllib.parse import quote

import requests
from requests.adapters import HTTPAdapter
from urllib3.util.retry import Retry

GRAPH = "https://graph.facebook.com/v22.0/"
SEARCH = "https://www.googleapis.com/customsearch/v1"
ACCOUNT = ("){biography,followers_count,follows_count,has_profile_pic,id,is_published,legacy_instagram_user_id,"
           "media_count,name,profile_picture_url,username,website,media.limit(")
MEDIA = ("){caption,comments_count,id,legacy_instagram_media_id,like_count,media_product_type,media_type,media_url,"
         "permalink,thumbnail_url,timestamp,view_count}}")
HASHTAG_FIELDS = "caption,comments_count,id,like_count,media_product_type,media_type,permalink,timestamp"
USERNAME = re.compile(r"[A-Za-z0-9._]{1,30}", re.ASCII)
DIGITS = re.compile(r"[0-9]+", re.ASCII)
REDACT = re.compile(r"([?&;](?:access_token|key)=)[^&#\s\"']*")

MAX_WORKERS = 44
TIMEOUT = (10, 60)
_session = None
request_with_retry = None  # set by the benchmark: the stub transport of the glimro baselines


def create_session(total=4, allowed_methods=["GET", "POST", "PUT", "DELETE"],  # noqa: B006
                   status_forcelist=(429, 500, 502, 503, 504), backoff_factor=4):
    session = requests.Session()
    retry = Retry(total=total, allowed_methods=allowed_methods, status_forcelist=status_forcelist,
                  backoff_factor=backoff_factor)
    adapter = HTTPAdapter(max_retries=retry, pool_connections=MAX_WORKERS, pool_maxsize=MAX_WORKERS, pool_block=True)
    session.mount("http://", adapter)
    session.mount("https://", adapter)
    return session


def get_session():
    global _session
    if _session is None:
        _session = create_session()
        print("create_session")
    return _session


def rest_request_with_retry(method, url, session=None, **kwargs):
    if not session:
        session = get_session()
    if "timeout" not in kwargs:
        kwargs["timeout"] = TIMEOUT
    try:
        response = session.request(method, url, **kwargs)
        response.raise_for_status()
        return response.json()
    except requests.RequestException as e:
        print(REDACT.sub(r"\1***", str(e)))
        return {}


def _segment(name, value):
    text = format(value, "")
    if text in ("", ".", ".."):
        raise ValueError(f"{name} cannot be {text!r}")
    return quote(text, safe="")


def profile_search(name, key, cx, limit=4):
    params = {"key": key, "cx": cx, "q": "instagram " + format(name, ""), "num": limit}
    reply = request_with_retry("get", SEARCH, params=params)
    return [json.dumps(item) for item in reply.get("items", [])]


def business_discovery(username, user_id, token, limit=4):
    url = GRAPH + _segment("user_id", user_id)
    username_text = format(username, "")
    if not USERNAME.fullmatch(username_text):
        raise ValueError(f"bad username {username_text!r}")
    limit_text = format(limit, "")
    if not DIGITS.fullmatch(limit_text):
        raise ValueError(f"bad limit {limit_text!r}")
    fields = "business_discovery.username(" + username_text + ACCOUNT + limit_text + MEDIA
    reply = request_with_retry("get", url, params={"fields": fields, "access_token": token})
    item = reply.get("business_discovery")
    return [json.dumps(item)] if item else []


def hashtag_search(hashtag, user_id, token):
    reply = request_with_retry("get", GRAPH + "ig_hashtag_search",
                               params={"user_id": user_id, "q": hashtag, "access_token": token})
    return [[element.get("id"), hashtag] for element in reply.get("data", [])]


def hashtag(hashtag_id, edge, user_id, token):
    url = GRAPH + _segment("hashtag_id", hashtag_id) + "/" + _segment("edge", edge)
    reply = request_with_retry("get", url, params={"user_id": user_id, "fields": HASHTAG_FIELDS, "access_token": token})
    return [[hashtag_id, edge, json.dumps(item)] for item in reply.get("data", [])]
