"""`ostrel record` against the simulator over loopback."""

import json
import signal
import subprocess
import sys
import time

import pytest

import ostrel_api as o
from cli_support import run
from test_cli_sim import needs_simulator

pytestmark = [needs_simulator,
              pytest.mark.skipif(not hasattr(o, "KestinClient"), reason="ostrel_api has no client")]


def frames_in(path):
    with o.OstrelPlayback(keep_invalid_points=True) as playback:
        playback.open(str(path))
        return list(playback)


def test_record_from_the_simulator_splits_and_stops_at_the_limits(tmp_path):
    result = run("record", "--sim", "-o", tmp_path / "sim.ostl", "--no-timestamp-filename", "--frames-per-file", "2",
                 "--max-frames", "5", "-q", timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Recorded 5 frames into 3 files" in result.stdout and "a total limit was reached" in result.stdout
    files = sorted(tmp_path.glob("sim.*.ostl"))
    assert [f.name for f in files] == ["sim.000.ostl", "sim.001.ostl", "sim.002.ostl"]
    frames = [f for file in files for f in frames_in(file)]
    assert len(frames) == 5 and all(f.carries_state and f.device_id == "SIM-SW" for f in frames)
    indices = [f.frame_index for f in frames]
    assert indices == sorted(indices)


def test_ctrl_c_finalises_the_recording(tmp_path):
    out = tmp_path / "live.ostl"
    process = subprocess.Popen([sys.executable, "-m", "ostrel", "record", "--sim", "-o", str(out),
                                "--no-timestamp-filename", "-q"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        deadline = time.monotonic() + 60
        # Wait for a few frames on disk (the recorder flushes every frame).
        while time.monotonic() < deadline and (not out.exists() or out.stat().st_size < 3 * 200_000):
            time.sleep(0.2)
    finally:
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 0, stderr
    assert "Traceback" not in stderr and "Recorded " in stdout
    data = out.read_bytes()
    assert int.from_bytes(data[32:40], "little") == len(frames_in(out)) > 0  # entry count written at finalise


def test_an_unreachable_sensor_is_one_line_and_leaves_no_file(tmp_path):
    result = run("record", "--sensor", "127.0.0.1:9", "--bind", "127.0.0.1:0", "--interface", "127.0.0.1",
                 "--timeout", "1",
                 "-o", tmp_path / "x.ostl", "--no-timestamp-filename", timeout=120)
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert result.stderr.strip().splitlines()[-1].startswith("ostrel: error: no frame from the sensor within 1 s")
    assert not list(tmp_path.iterdir())


def test_a_sensor_configuration_the_host_cannot_use_is_one_line(tmp_path):
    result = run("record", "--sensor", "127.0.0.1:9", "--bind", "127.0.0.1:0", "--interface", "10.255.255.254",
                 "-o", tmp_path / "x.ostl", timeout=60)
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert result.stderr.strip().splitlines()[-1].startswith("ostrel: error: cannot start the client:")


def test_a_configuration_that_does_not_load_is_one_line(tmp_path):
    not_json = tmp_path / "broken.json"
    not_json.write_text("{")
    unknown = tmp_path / "unknown.json"
    unknown.write_text(json.dumps({"bogus": 1}))
    cases = [
        (not_json, "configuration: Failed to parse config file"),
        (unknown, "unknown field `bogus`"),
        (tmp_path / "missing.json", "configuration: Failed to read config file"),
    ]
    for config, message in cases:
        result = run("record", "--config", config, "-o", tmp_path / "x.ostl", "--no-timestamp-filename")
        assert result.returncode == 1 and "Traceback" not in result.stderr, (config, result.stderr)
        lines = result.stderr.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith("ostrel: error: ") and message in lines[0], (config, lines)
    assert not list(p for p in tmp_path.iterdir() if p.suffix == ".ostl")
