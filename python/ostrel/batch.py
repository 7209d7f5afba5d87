"""Converting many recordings on a Dask cluster: one task per recording.

A local cluster runs worker processes on this machine (loopback only); an
existing cluster is reached by its scheduler address, and its workers need
ostrel installed and the recordings at the same paths. Each task converts one
recording with the same code as a single-file conversion, so the outputs are
the same whichever way they were made.
"""

from __future__ import annotations

import logging
import os
from pathlib import Path

from ostrel.errors import UserError, require
from ostrel.export import convert_recording
from ostrel.progress import frame_progress


def _convert_task(recording: str, fmt: str, out_dir: str, overwrite: bool, keep_invalid: bool) -> dict:
    # A user's problem with one recording comes back as a value: the worker
    # would log a raised one with its traceback.
    try:
        return convert_recording(recording, fmt, out_dir, overwrite=overwrite, keep_invalid=keep_invalid)
    except UserError as error:
        return {"recording": recording, "error": error.format_message()}


def convert_on_dask(recordings: list[Path], fmt: str, out_dirs: list[Path], *, workers: int,
                    scheduler: str | None, overwrite: bool, keep_invalid: bool, quiet: bool) -> list[dict]:
    distributed = require("distributed", "distributed", "converting on a Dask cluster")
    cluster = None
    try:
        if scheduler is None:
            cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address=None,
                                               silence_logs=logging.ERROR,
                                               env=_worker_environment())
            client = distributed.Client(cluster)
        else:
            try:
                client = distributed.Client(scheduler, timeout="10s")
            except (OSError, TimeoutError, ValueError) as error:
                raise UserError(f"cannot reach the Dask scheduler at {scheduler}: {error}") from None
        with client:
            futures = [client.submit(_convert_task, str(r.resolve()), fmt, str(d.resolve()), overwrite,
                                     keep_invalid, key=f"ostrel-convert-{i}-{r.name}", pure=False)
                       for i, (r, d) in enumerate(zip(recordings, out_dirs))]
            results: dict[str, dict] = {}
            failures: list[str] = []
            with frame_progress(disabled=quiet, unit="recordings") as progress:
                advance = progress.task(f"{len(futures)} recordings on Dask", total=len(futures))
                for future in distributed.as_completed(futures):
                    result = future.result()
                    results[future.key] = result
                    if "error" in result:
                        failures.append(result["error"])
                    advance(1)
            if failures:
                more = f" (and {len(failures) - 1} more)" if len(failures) > 1 else ""
                raise UserError(f"{len(failures)} of {len(futures)} recordings failed: {failures[0]}{more}")
            return [results[f.key] for f in futures]
    finally:
        if cluster is not None:
            cluster.close()


def _worker_environment() -> dict:
    """Worker processes import ostrel and ostrel_api from wherever this process did."""
    import ostrel
    import ostrel_api

    # The extension's directory first: a source tree's python/ directory also
    # holds an ostrel_api package, without the compiled module.
    paths = [str(Path(ostrel_api.__file__).resolve().parents[1]), str(Path(ostrel.__file__).resolve().parents[1])]
    existing = os.environ.get("PYTHONPATH")
    if existing:
        paths.append(existing)
    return {"PYTHONPATH": os.pathsep.join(dict.fromkeys(paths)), "OSTREL_LOG": os.environ.get("OSTREL_LOG", "warn")}
