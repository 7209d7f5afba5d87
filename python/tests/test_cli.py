"""The `ostrel` tool: info, play, and how it answers a user's mistakes."""

import json
import time

import numpy as np
import pytest

import ostrel_api as o
from cli_support import T0, invoke, record, run, varied_frames


def sdl(state, fps, hfov, center=0.0, bandwidth=6.0):
    command = o.SdlCommand()
    command.configure(state, fps, hfov, center, bandwidth)
    return command


@pytest.fixture
def timeline_recording(tmp_path):
    """Six frames: two at 10 fps / 45 deg in PointCloud, then a field-of-view
    change, then two frames missing from the counter, then a stateless frame."""
    base = varied_frames(5)
    frames = [base[0].with_sdl(sdl(o.SdlState.PointCloud, 10.0, 45.0)),
              base[1].with_sdl(sdl(o.SdlState.PointCloud, 10.0, 45.0)),
              base[2].with_sdl(sdl(o.SdlState.PointCloud, 20.0, 30.0, bandwidth=4.0)),
              base[3].with_sdl(sdl(o.SdlState.Idle, 20.0, 30.0, bandwidth=4.0))]
    gap = o.create_test_frame(timestamp_seconds=T0 + 1, frame_index=106, elevations=6, azimuths=10)
    frames.append(gap.with_sdl(sdl(o.SdlState.Idle, 20.0, 30.0, bandwidth=4.0)))
    frames.append(o.OstrelFrame.stateless(base[4].points(), source=o.ProductId.Kestin70, serial_number=9,
                                          timestamp_seconds=T0 + 2, frame_index=107))
    return record(tmp_path / "timeline.ostl", frames), frames


def test_info_json_reports_frames_device_timeline_and_gaps(timeline_recording):
    path, frames = timeline_recording
    result = invoke("info", path, "--json")
    assert result.exit_code == 0, result.output
    [info] = json.loads(result.output)
    assert info["frames"] == 6 and info["stateless_frames"] == 1
    assert info["software_version"] == o.api_version()
    assert info["duration_s"] == pytest.approx(2.0)
    assert info["device"]["device_id"] == "SIM-SW" and info["device"]["product"] == "SoftwareSimulator"
    assert info["frame_index"] == {"first": 100, "last": 107, "missing": 2}
    assert info["points_per_frame"]["total"] == sum(f.n_points for f in frames)
    assert info["valid_points_per_frame"]["min"] == min(f.n_valid_points for f in frames)
    assert info["time_sync"]["frames_by_quality"]["Unsynced"] == 6
    assert info["dropped_ramps"] == {"total": 0, "frames_with_drops": 0}
    changes = [(c["frame_index"], c["sdl_state"], c["frame_rate_fps"], c["hfov_deg"], c["ramp_bandwidth_ghz"])
               for c in info["sensor_state_timeline"]]
    assert changes == [(100, "PointCloud", 10.0, 45.0, 6.0), (102, "PointCloud", 20.0, 30.0, 4.0),
                       (103, "Idle", 20.0, 30.0, 4.0)]


def test_info_text_names_every_section_and_takes_several_files(timeline_recording, tmp_path):
    path, _ = timeline_recording
    other = record(tmp_path / "other.ostl", varied_frames(2))
    result = invoke("info", path, other)
    assert result.exit_code == 0
    for text in ("timeline.ostl", "other.ostl", "frames                6 (1 without sensor state)",
                 "SIM-SW (SoftwareSimulator", "100 .. 107, 2 missing", "sensor state timeline:",
                 "PointCloud   20 fps, HFOV 30 deg", "time sync             Unsynced 6"):
        assert text in result.output
    assert json.loads(invoke("info", "--json", tmp_path).output)[0]["file"].endswith("other.ostl")


def test_play_paces_loops_and_summarises(tmp_path):
    path = record(tmp_path / "five.ostl", varied_frames(5, step_ns=100_000_000))
    started = time.monotonic()
    result = invoke("play", path, "--rate", "2", "-q")
    elapsed = time.monotonic() - started
    assert result.exit_code == 0
    # Four 100 ms gaps at twice real time: at least 200 ms.
    assert elapsed >= 0.19
    assert "played 5 frames at 2x" in result.output and "recording time covered 0.40 s" in result.output

    looped = invoke("play", path, "--rate", "0", "--loop", "--max-frames", "12", "-q")
    assert "played 12 frames unpaced" in looped.output and "3 passes" in looped.output
    valid = sum(f.n_valid_points for f in varied_frames(5))
    assert f"{valid} of {valid} valid" in invoke("play", path, "--rate", "0").output


# Each mistake a user can make: exit status 1 or 2, one line on standard
# error, no traceback.
MISTAKES = [
    ("missing file", ["info", "{tmp}/nope.ostl"], "nope.ostl: no such file"),
    ("wrong extension", ["info", "{tmp}/notes.txt"], "notes.txt: not a recording (expected a .ostl file)"),
    ("a directory to play", ["play", "{tmp}"], "is a directory, not a recording"),
    ("garbage with the right name", ["play", "{tmp}/garbage.ostl"], "is not a .ostl log (bad signature)"),
    ("empty file", ["info", "{tmp}/empty.ostl"], "is not a .ostl log (short prefix)"),
    ("corrupt file header", ["convert", "{tmp}/corrupt.ostl", "--to", "csv", "-o", "{tmp}/out"],
     "is truncated inside its file header"),
    ("unknown format", ["convert", "{tmp}/good.ostl", "--to", "xyz"], "Invalid value for '--to'"),
    ("output exists", ["convert", "{tmp}/good.ostl", "--to", "csv", "-o", "{tmp}"], "already exists"),
    ("bad rate", ["play", "{tmp}/good.ostl", "--rate", "-1"], "Invalid value for '--rate'"),
    ("directory without recordings", ["convert", "{tmp}/out", "--to", "csv"], "no .ostl recordings"),
]


@pytest.fixture
def mistakes_dir(tmp_path):
    (tmp_path / "notes.txt").write_text("hello\n")
    (tmp_path / "garbage.ostl").write_bytes(b"\x00" * 64)
    (tmp_path / "empty.ostl").write_bytes(b"")
    (tmp_path / "out").mkdir()
    good = record(tmp_path / "good.ostl", varied_frames(2))
    (tmp_path / "good.csv").write_text("")
    (tmp_path / "corrupt.ostl").write_bytes(good.read_bytes()[:20])
    return tmp_path


@pytest.mark.parametrize("label,args,expected", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_user_mistakes_give_one_line_and_a_failing_exit(mistakes_dir, label, args, expected):
    result = run(*[a.format(tmp=mistakes_dir) for a in args])
    assert result.returncode in (1, 2), result
    assert "Traceback" not in result.stderr
    assert expected in result.stderr
    lines = result.stderr.strip().splitlines()
    if result.returncode == 1:
        assert len(lines) == 1 and lines[0].startswith("ostrel: error: "), result.stderr


@pytest.mark.parametrize("command", ["", "info", "play", "convert", "viz", "sim", "record", "replay-peaks"])
def test_every_subcommand_has_help_with_examples(command):
    result = invoke(*([command] if command else []), "--help")
    assert result.exit_code == 0
    assert "Usage: " in result.output and "Examples:" in result.output


def test_a_recording_cut_mid_entry_converts_its_complete_frames_with_a_warning(tmp_path):
    good = record(tmp_path / "good.ostl", varied_frames(3))
    (tmp_path / "cut.ostl").write_bytes(good.read_bytes()[:-10])
    result = run("convert", tmp_path / "cut.ostl", "--to", "csv", "-o", tmp_path / "out")
    assert result.returncode == 0 and "(2 frames," in result.stdout
    assert "Recording ends mid-entry" in result.stderr and "Traceback" not in result.stderr
    assert not [p for p in (tmp_path / "out").iterdir() if p.name.endswith(".part")]
