"""trelvo: collect public Instagram data, through native HTTP and data clients and a resumable command.

The native modules (C++, their stubs beside them as ``*.pyi``):

- ``trelvo.rest``: the HTTP layer: pooled, self-retrying sessions, one shared session, a
  request call that returns decoded JSON (or an empty dict when the request fails) and a
  fan-out of a function over many batches on a thread pool.
- ``trelvo.glimro``: the data client: profile search through Google's Custom Search JSON
  API, and the Instagram Graph API's business discovery, hashtag id and hashtag media.
- ``trelvo.media``: an account's media, page by page, through business discovery's cursors.
- ``trelvo.search``: profile search through the Brave Search API's web search.
- ``trelvo.pace``: a pacer in front of a requests session: rate limits waited out per
  credential.

The Python package:

- ``trelvo.collect``: the ``trelvo collect`` command and its job (command, job, services,
  session, asking, output, report, console, and ``cluster`` for Dask), resumable, with
  progress and a summary of what is missing and why.
- ``trelvo.cli`` and ``trelvo.cluster``: the public faces of the command (``collect()``,
  ``main()``) and of a cluster's workers (``worker_figures``).
- ``trelvo.standin``: a local stand-in of the three web services, for ``--offline`` runs
  and the tests.
"""
