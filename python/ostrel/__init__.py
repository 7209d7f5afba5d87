"""The `ostrel` command-line tool: inspect, play, convert, render and serve
Kestin LiDAR recordings, run the simulator, record from a sensor and replay
raw peak captures through the pipeline.

Everything here is pure Python on top of the `ostrel_api` extension module;
the subcommands live in their own modules so that a command pulls in only the
libraries it needs (Parquet, LAS, Dask, Foxglove, ...).
"""

__all__ = ["main", "peaks_playback_main"]


def main() -> None:
    """Entry point of the `ostrel` console script."""
    from ostrel.cli import main as _main

    _main()


def peaks_playback_main() -> None:
    """Entry point of the `ostrel_peaks_playback` console script."""
    from ostrel.cli import peaks_playback_main as _main

    _main()
