"""Recordings and command runners shared by the `ostrel` tool's tests."""

import os
import subprocess
import sys

import numpy as np
from click.testing import CliRunner

import ostrel_api as o
from ostrel.cli import cli

T0 = 1_700_000_000


def varied_frames(n, elevations=6, azimuths=10, seed=7, step_ns=100_000_000):
    """n state-carrying frames whose every field varies: Doppler of both
    signs, SNR, reflectance, point times, combine methods, user data and some
    dropped points (the centre of the grid)."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n):
        t = T0 * 10**9 + i * step_ns
        frame = o.create_test_frame(timestamp_seconds=t // 10**9, timestamp_nanoseconds=t % 10**9,
                                    frame_index=100 + i, elevations=elevations, azimuths=azimuths,
                                    drop_center=True)
        m = frame.points()
        k = len(m)
        m[:, 0] = rng.uniform(1.0, 80.0, k).astype(np.float32)
        m[:, 3] = rng.uniform(-30.0, 30.0, k).astype(np.float32)
        m[:, 4] = rng.uniform(0.0, 1e4, k).astype(np.float32)
        m[:, 5] = rng.uniform(-40.0, 10.0, k).astype(np.float32)
        m[:, 6] = rng.integers(0, 100_000_000, k)
        m[:, 10] = rng.choice([0, 10, 11, 12, 13, 14], k)
        m[:, 11] = rng.integers(0, 65536, k)
        out.append(frame.with_points(m))
    return out


def record(path, frames):
    with o.OstrelRecorder(str(path), timestamp_filename=False) as recorder:
        for frame in frames:
            recorder.record_frame(frame)
    return path


def invoke(*args):
    """Runs the tool in this process; returns click's Result."""
    return CliRunner().invoke(cli, [str(a) for a in args], catch_exceptions=False)


def run(*args, timeout=120, **kwargs):
    """Runs `python -m ostrel` as a user would; returns the CompletedProcess."""
    return subprocess.run([sys.executable, "-m", "ostrel", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "COLUMNS": "100"}, **kwargs)
