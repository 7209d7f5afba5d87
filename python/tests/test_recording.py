import time

import numpy as np
import pytest

import ostrel_api as o


def frames(n, step_ns=100_000_000, **kwargs):
    """n generated frames, step_ns apart, starting at 1700000000 s."""
    out = []
    for i in range(n):
        t = 1_700_000_000 * 10**9 + i * step_ns
        out.append(o.create_test_frame(timestamp_seconds=t // 10**9, timestamp_nanoseconds=t % 10**9,
                                       frame_index=i, elevations=4, azimuths=8, **kwargs))
    return out


def record(path, items, **kwargs):
    with o.OstrelRecorder(str(path), timestamp_filename=False, **kwargs) as recorder:
        statuses = [recorder.record_frame(f) for f in items]
    return recorder, statuses


def test_recorder_to_playback_round_trip(tmp_path):
    written = frames(5, drop_center=True)
    recorder, statuses = record(tmp_path / "run.ostl", written)
    assert statuses == [o.RecordStatus.OK] * 5
    assert not recorder.is_active and recorder.frames_recorded == 5 and recorder.split_count == 1
    assert recorder.current_file_path == str(tmp_path / "run.ostl")
    assert repr(recorder) == "OstrelRecorder(active=false)"

    with o.OstrelPlayback(keep_invalid_points=True) as playback:
        playback.open(str(tmp_path / "run.ostl"))
        assert playback.api_version == "1.0.1" and playback.frame_index == 0
        read = list(playback)
        assert playback.frame_index == 4
        assert playback.frame_timestamp == pytest.approx(written[-1].timestamp)
    assert not playback.is_open and playback.api_version is None
    assert [f.frame_index for f in read] == [f.frame_index for f in written]
    for a, b in zip(read, written):
        assert a.points().tobytes() == b.points().tobytes()
        assert a.state_payload() == b.state_payload()

    # Without keep_invalid_points the dropped centre stays out.
    playback = o.OstrelPlayback()
    playback.open(str(tmp_path / "run.ostl"))
    first = next(iter(playback))
    assert first.n_points == first.n_valid_points == written[0].n_valid_points


def test_recorder_refuses_after_finalize_and_splits(tmp_path):
    recorder = o.OstrelRecorder(str(tmp_path / "split.ostl"), timestamp_filename=False, frames_per_file=2,
                                max_total_frames=5)
    assert recorder.is_active and recorder.current_file_path
    assert repr(recorder) == "OstrelRecorder(frames_recorded=0, split_count=1, active=true)"
    statuses = [recorder.record_frame(f) for f in frames(5)]
    assert statuses[2] == o.RecordStatus.SPLIT and statuses[-1] == o.RecordStatus.STOP
    assert recorder.split_count == 3
    recorder.finalize()
    recorder.finalize()
    with pytest.raises(RuntimeError, match="^Recorder has already been finalized$"):
        recorder.record_frame(frames(1)[0])
    assert recorder.frames_recorded == 5


def test_recorder_errors(tmp_path):
    with pytest.raises(ValueError, match="RecorderConfig validation failed"):
        o.OstrelRecorder(str(tmp_path / "bad.txt"))
    record(tmp_path / "once.ostl", frames(1))
    with pytest.raises(OSError, match="already exists"):
        o.OstrelRecorder(str(tmp_path / "once.ostl"), timestamp_filename=False)
    o.OstrelRecorder(str(tmp_path / "once.ostl"), timestamp_filename=False, overwrite=True).finalize()


def test_playback_errors(tmp_path):
    playback = o.OstrelPlayback()
    with pytest.raises(RuntimeError, match="No file is open"):
        playback.reset()
    with pytest.raises(OSError, match="Failed to open"):
        playback.open(str(tmp_path / "missing.ostl"))
    junk = tmp_path / "junk.ostl"
    junk.write_bytes(b"not a recording at all, not at all" * 4)
    with pytest.raises(OSError, match="bad signature"):
        playback.open(str(junk))
    # A failed open leaves the open file alone.
    record(tmp_path / "good.ostl", frames(2))
    playback.open(str(tmp_path / "good.ostl"))
    with pytest.raises(OSError):
        playback.open(str(junk))
    assert playback.is_open and len(list(playback)) == 2


def test_loopback(tmp_path):
    record(tmp_path / "two.ostl", frames(2))
    playback = o.OstrelPlayback(loopback=True)
    playback.open(str(tmp_path / "two.ostl"))
    indexes = [next(playback).frame_index for _ in range(5)]
    assert indexes == [0, 1, 0, 1, 0]
    record(tmp_path / "empty.ostl", [])
    empty = o.OstrelPlayback(loopback=True)
    empty.open(str(tmp_path / "empty.ostl"))
    assert list(empty) == []


def test_unpaced_rates(tmp_path):
    record(tmp_path / "slow.ostl", frames(3, step_ns=10 * 10**9))  # 20 s of recording
    for rate in (None, 0.0, -1.0, float("nan")):
        playback = o.OstrelPlayback(rate=rate)
        playback.open(str(tmp_path / "slow.ostl"))
        start = time.monotonic()
        assert len(list(playback)) == 3
        assert time.monotonic() - start < 5.0


def test_pacing_at_twice_real_time(tmp_path):
    # 10 s of recording at rate 2.0: 5 s. The lower bound is exact, the
    # upper loose for a loaded machine.
    record(tmp_path / "ten.ostl", frames(11, step_ns=10**9))
    playback = o.OstrelPlayback(rate=2.0)
    assert playback.rate == 2.0
    playback.open(str(tmp_path / "ten.ostl"))
    start = time.monotonic()
    assert len(list(playback)) == 11
    elapsed = time.monotonic() - start
    assert 4.99 <= elapsed < 8.0
