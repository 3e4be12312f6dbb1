"""The ``trelvo collect`` command: a resumable collection job over the native modules.

`options` holds the option table and the parser, `checks` turns the options into a `Plan`,
`command` runs it (and is `collect()` and `main()`); `runner` names what runs a job's steps;
`job` runs the searches (through `services`) and the accounts (`asking`, one at a time, over
the job's `session`); `output` owns the JSON Lines file, `report` what happened and the exit
status, `console` the lines and the progress bar, `patched` the process globals a job
replaces while it runs; `cluster` runs the same batches on a Dask cluster."""
