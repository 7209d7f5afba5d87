"""PeakReplay: a diagnostic peak capture replayed through the pipeline's
stages, with the configuration it is given, and refused or cut off with an
OSError where the file is no capture or is damaged."""

import struct

import numpy as np
import pytest

import ostrel_api as o

RAMPS_PER_FRAME = 2720  # at 20 fps
PEAKS_FORMAT, STATE_FORMAT = 0x0401, 0x0501


def heartbeat(frame):
    """The 156-byte state payload of a 20 fps PointCloud heartbeat for `frame`."""
    sdl = o.SdlCommand()
    sdl.configure(o.SdlState.PointCloud, 20.0, 45.0, 0.0, 6.0)
    generated = o.OstrelFrame.synthetic(np.zeros((0, 12)), source=o.ProductId.SoftwareSimulator,
                                        timestamp_seconds=1_700_000_000 + frame, frame_index=frame)
    return generated.with_sdl(sdl).state_payload()


def ramps(first, count):
    """Raw 147-byte peaks messages for ramps first..first+count-1, no peak on any channel."""
    return b"".join(bytes(12) + struct.pack("<HBhBB", r, r % 2, 0, 0, 0) + bytes(128)
                    for r in range(first, first + count))


def write_capture(path, frames, profile=4):
    """A finalised capture as the peak-dump writer lays it out: per frame its
    heartbeat, the heartbeat's embedded ramp, then the frame's other ramps."""
    entries = []
    for frame in frames:
        entries += [(STATE_FORMAT, heartbeat(frame)), (PEAKS_FORMAT, ramps(0, 1)),
                    (PEAKS_FORMAT, ramps(1, RAMPS_PER_FRAME - 1))]
    out = bytearray(b"OSTL" + struct.pack("<I", 32))
    out += struct.pack("<HBBQIIIQ", 1, profile, 0, 1_700_000_000, 0, 0x010001, 24, len(entries))
    for index, (fmt, payload) in enumerate(entries):
        payload += bytes(-len(payload) % 4)
        out += struct.pack("<QIIIHH", 1_700_000_000, 0, index, len(payload), fmt, 0) + payload
    path.write_bytes(bytes(out))
    return path


def test_replay_follows_the_configuration_it_is_given(tmp_path):
    capture = write_capture(tmp_path / "capture.ostl", [7, 8, 9])

    # Defaults keep only valid points: a capture without a single peak gives
    # three empty frames, each carrying its heartbeat.
    with o.PeakReplay(capture) as replay:
        frames = list(replay)
        assert (replay.frames_replayed, replay.heartbeats, replay.peaks_messages) == (3, 3, 3 * RAMPS_PER_FRAME)
    assert not replay.is_open and list(replay) == []
    assert [f.frame_index for f in frames] == [7, 8, 9]
    assert [f.n_points for f in frames] == [0, 0, 0]
    assert [f.state_payload() for f in frames] == [heartbeat(7), heartbeat(8), heartbeat(9)]

    # Diagnostic mode keeps every point, with the reason it was dropped.
    config = o.KestinConfig()
    config.set_diagnostic_mode(True)
    diagnostic = list(o.PeakReplay(str(capture), config=config))
    assert [f.frame_index for f in diagnostic] == [7, 8, 9]
    for frame in diagnostic:
        assert frame.n_points == RAMPS_PER_FRAME // 2 * 8 and frame.n_valid_points == 0
        assert not frame.valid_mask().any()


def test_what_is_no_capture_or_is_damaged_raises(tmp_path):
    with pytest.raises(OSError, match="Failed to open"):
        o.PeakReplay(tmp_path / "missing.ostl")
    frames_log = write_capture(tmp_path / "frames.ostl", [1], profile=1)
    with pytest.raises(OSError, match="is a Frames log, not a peak capture"):
        o.PeakReplay(frames_log)
    capture = write_capture(tmp_path / "capture.ostl", [7, 8, 9])
    config = o.KestinConfig()
    config.set_elevation_fov_deg(200.0)
    with pytest.raises(ValueError, match="elevation_fov_deg"):
        o.PeakReplay(capture, config=config)

    # Cut inside the last frame's ramps: the frames before the cut, then the damage.
    data = capture.read_bytes()
    cut = tmp_path / "cut.ostl"
    cut.write_bytes(data[: len(data) - 1000])
    replay = o.PeakReplay(cut)
    assert [next(replay).frame_index, next(replay).frame_index] == [7, 8]
    with pytest.raises(OSError, match="cut short"):
        next(replay)
