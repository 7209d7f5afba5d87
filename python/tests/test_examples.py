"""The Python examples run as a user would run them."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import ostrel_api as o

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples" / "python"
BUILD = pathlib.Path(os.environ.get("OSTREL_TEST_BINARY_DIR", ROOT / "build" / "dev"))


def run(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, timeout=120,
                          env=env)


def test_recording_stats(tmp_path):
    with o.OstrelRecorder(str(tmp_path / "r.ostl"), timestamp_filename=False) as recorder:
        for i in range(3):
            recorder.record_frame(o.create_test_frame(frame_index=i, elevations=8, azimuths=16,
                                                      timestamp_seconds=1_700_000_000 + i))
        path = recorder.current_file_path
    done = run(EXAMPLES / "recording_stats.py", path)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith("frame")]
    assert len(lines) == 3
    assert re.search(r"median range +10\.00 m", lines[0])
    assert done.stdout.rstrip().endswith("3 frames, 384 points")


def test_stream_from_simulator():
    program = BUILD / "tools" / "kestin-sim" / "kestin-sim"
    if not program.exists():
        pytest.skip(f"simulator not built at {program}")
    done = run(EXAMPLES / "stream_from_simulator.py", program, 3)
    assert done.returncode == 0, done.stderr
    frames = re.findall(r"^frame \d+: ([1-9]\d*) points", done.stdout, re.MULTILINE)
    assert len(frames) == 3
