"""Figures of the workers of a Dask cluster that runs collection jobs: run
``client.run(trelvo.cluster.worker_figures)`` on the cluster's client."""

from trelvo.collect.cluster import worker_figures

__all__ = ["worker_figures"]
