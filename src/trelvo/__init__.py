"""trelvo: collect public Instagram data.

``trelvo.rest`` is the HTTP layer: pooled, self-retrying sessions, one shared session, a
request call that returns decoded JSON (or an empty dict when the request fails) and a
fan-out of a function over many batches on a thread pool.

``trelvo.glimro`` is the data client: profile search through Google's Custom Search JSON
API and the Instagram Graph API's business discovery, hashtag id and hashtag media.

``trelvo.pace`` puts a pacer in front of a requests session: rate limits waited out per
credential.

``trelvo collect`` (``trelvo.collect.command``, with ``trelvo.collect.job``, ``trelvo.collect.output``,
``trelvo.collect.report``, ``trelvo.collect.console`` and ``trelvo.collect.cluster`` for Dask) runs the whole
collection job, resumable, with progress and a summary of what is missing and why.
"""
