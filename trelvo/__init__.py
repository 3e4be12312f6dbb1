"""trelvo: collect public Instagram data.

``trelvo.rest`` is the HTTP layer: pooled, self-retrying sessions, one shared session, a
request call that returns decoded JSON (or an empty dict when the request fails) and a
fan-out of a function over many batches on a thread pool.

``trelvo.glimro`` is the data client: profile search through Google's Custom Search JSON
API and the Instagram Graph API's business discovery, hashtag id and hashtag media.
"""
