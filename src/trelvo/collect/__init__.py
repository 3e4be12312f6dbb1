"""The ``trelvo collect`` command: a resumable collection job over the native modules.

`command` reads the command line, `job` runs the searches and the accounts, `output` owns
the JSON Lines file, `report` what happened and the exit status, `console` the lines and the
progress bar, `cluster` the same job on a Dask cluster."""
