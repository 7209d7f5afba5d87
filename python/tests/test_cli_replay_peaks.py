"""`ostrel replay-peaks` / `ostrel_peaks_playback`: a diagnostic capture taken
from the simulator replays to the frames the live client produced, and user
mistakes end in one line."""

import json
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest

import ostrel_api as o
from cli_support import record, run, varied_frames
from test_peak_replay import write_capture

ROOT = pathlib.Path(__file__).resolve().parents[2]


def frames_in(path):
    with o.OstrelPlayback(keep_invalid_points=True) as playback:
        playback.open(str(path))
        return list(playback)


def run_console_script(*args, timeout=120):
    """Runs the `ostrel_peaks_playback` entry point that pyproject.toml names,
    as the installed script would."""
    tomllib = pytest.importorskip("tomllib")  # Python 3.11 and later
    target = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]["ostrel_peaks_playback"]
    module, function = target.split(":")
    code = f"import sys; sys.argv[0] = 'ostrel_peaks_playback'; from {module} import {function}; {function}()"
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.skipif(not hasattr(o, "KestinClient"), reason="ostrel_api has no client")
def test_a_simulator_capture_replays_to_the_live_frames(tmp_path):
    from test_client import Simulator, client_config

    capture = tmp_path / "capture.ostl"
    sim = Simulator()
    try:
        with o.KestinClient(client_config(sim, diagnostic=True)) as client:
            client.start()
            client.wait_for_heartbeat()
            client.start_diagnostic_capture(str(capture))
            live = []
            for frame in client.frames(timeout=20.0):
                live.append(frame)
                if len(live) == 6:
                    break
            client.stop_diagnostic_capture()
            deadline = time.monotonic() + 30
            while client.is_diagnostic_capturing() and time.monotonic() < deadline:
                time.sleep(0.05)
            assert not client.is_diagnostic_capturing()
            assert client.diagnostic_capture_error() is None
            # The frame the capture ended on may come out live a little later.
            for count, frame in enumerate(client.frames(timeout=20.0), start=1):
                live.append(frame)
                if count == 3:
                    break
    finally:
        sim.close()

    config = tmp_path / "client.json"
    config.write_text(json.dumps({"frame_assembler": {"diagnostic_mode": True}}))
    out = tmp_path / "replayed.ostl"
    result = run("replay-peaks", capture, "--config", config, "-o", out, "--no-timestamp-filename")
    assert result.returncode == 0, result.stderr
    replayed = frames_in(out)
    # Frames queued before the capture started are not in it; every frame it
    # holds came out live.
    by_index = {f.frame_index: f for f in live}
    assert len(replayed) >= 2 and {f.frame_index for f in replayed} <= set(by_index)
    assert f"replayed {len(replayed)} frames" in result.stdout
    assert sum(line.startswith("frame ") for line in result.stdout.splitlines()) == len(replayed)
    for frame in replayed:
        original = by_index[frame.frame_index]
        assert frame.n_points == original.n_points > frame.n_valid_points  # diagnostic: dropped points kept
        assert np.array_equal(frame.points(), original.points())
        assert np.array_equal(frame.xyz(), original.xyz())
        assert frame.state_payload() == original.state_payload()
        assert (frame.timestamp_seconds, frame.timestamp_nanoseconds) == \
            (original.timestamp_seconds, original.timestamp_nanoseconds)
        assert frame.host_state().dropped_ramps == original.host_state().dropped_ramps
        assert not frame.host_state().sync_valid  # a replay has no time sync

    # Another configuration reprocesses the same peaks: without diagnostic
    # mode only the valid points remain, the same ones.
    quiet = run_console_script(capture, "--config", config, "--no-diagnostic", "-q", "-o", out,
                               "--no-timestamp-filename", "--overwrite")
    assert quiet.returncode == 0, quiet.stderr
    assert not any(line.startswith("frame ") for line in quiet.stdout.splitlines())
    valid_only = frames_in(out)
    assert [f.frame_index for f in valid_only] == [f.frame_index for f in replayed]
    for frame, full in zip(valid_only, replayed):
        assert np.array_equal(frame.points(), full.points()[full.valid_mask()])


def test_user_mistakes_are_one_line(tmp_path):
    frames_log = record(tmp_path / "frames.ostl", varied_frames(2))
    capture = write_capture(tmp_path / "capture.ostl", [7, 8])
    not_json = tmp_path / "not.json"
    not_json.write_text("{nope")
    unknown = tmp_path / "unknown.json"
    unknown.write_text(json.dumps({"max_range": 5}))
    out_of_range = tmp_path / "range.json"
    out_of_range.write_text(json.dumps({"dsp": {"elevation_fov_deg": 200}}))
    existing = tmp_path / "existing.ostl"
    existing.write_bytes(b"keep me")
    cases = [
        ([tmp_path / "missing.ostl"], "missing.ostl: no such file"),
        ([tmp_path], "is a directory, not a peak capture"),
        ([frames_log], "frames.ostl: a frame recording, not a peak capture"),
        ([not_json], "not a .ostl log"),
        ([capture, "--config", not_json], "configuration: Failed to parse config file"),
        ([capture, "--config", unknown], "unknown field `max_range`"),
        ([capture, "--config", tmp_path / "missing.json"], "configuration: Failed to read config file"),
        ([capture, "--config", out_of_range], "configuration: Invalid elevation_fov_deg 200"),
        ([capture, "-o", tmp_path / "out.txt"], "Only '.ostl' is supported"),
        ([capture, "-o", existing, "--no-timestamp-filename"], "already exists"),
        ([capture, "-o", capture, "--no-timestamp-filename", "--overwrite"], "is the capture being replayed"),
    ]
    for args, message in cases:
        result = run("replay-peaks", *args)
        assert result.returncode == 1 and "Traceback" not in result.stderr, (args, result.stderr)
        lines = result.stderr.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith("ostrel: error: ") and message in lines[0], (args, lines)
    assert existing.read_bytes() == b"keep me"
    assert [f.frame_index for f in o.PeakReplay(capture)] == [7, 8]  # not overwritten by its own replay
    assert not (tmp_path / "out.txt").exists()

    alone = run_console_script(tmp_path / "missing.ostl")
    assert alone.returncode == 1 and "Traceback" not in alone.stderr
    assert alone.stderr.strip() == f"ostrel_peaks_playback: error: {tmp_path / 'missing.ostl'}: no such file"
    usage = run_console_script("--help")
    assert usage.returncode == 0 and "Usage: ostrel_peaks_playback [OPTIONS] CAPTURE" in usage.stdout


def test_a_damaged_capture_keeps_the_frames_before_the_damage(tmp_path):
    capture = write_capture(tmp_path / "capture.ostl", [7, 8, 9])
    data = capture.read_bytes()
    cut = tmp_path / "cut.ostl"
    cut.write_bytes(data[: len(data) - 1000])
    out = tmp_path / "out.ostl"
    result = run("replay-peaks", cut, "-o", out, "--no-timestamp-filename", "-q")
    assert result.returncode == 1 and "Traceback" not in result.stderr
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ostrel: error: ") and "damaged capture after 2 frames" in last
    assert [f.frame_index for f in frames_in(out)] == [7, 8]

    # Damage before the first frame leaves no empty recording behind.
    cut.write_bytes(data[:200])
    result = run("replay-peaks", cut, "-o", tmp_path / "none.ostl", "--no-timestamp-filename", "-q")
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert not (tmp_path / "none.ostl").exists()
