"""trelvo: collect public Instagram data.

``trelvo.rest`` is the HTTP layer: pooled, self-retrying sessions, one shared session and
a request call that returns decoded JSON (or an empty dict when the request fails).
"""
