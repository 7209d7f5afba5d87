"""Opening recordings and turning frames into flat point tables.

Every exporter, the renderer and the live view work from the same table: one
packed record per point with the Cartesian position, the measured fields and
the bookkeeping fields (drop reason, combine method, user data), so that a
field means the same thing in every output format.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterator

import numpy as np

import ostrel_api

from ostrel.errors import UserError

RECORDING_SUFFIX = ".ostl"

# One point as every exporter writes it: 48 bytes, 4-byte aligned fields first,
# so the record can go to binary formats (PLY, PCD, Foxglove) as it stands.
POINT_DTYPE = np.dtype(
    [
        ("x", "<f4"),
        ("y", "<f4"),
        ("z", "<f4"),
        ("range_m", "<f4"),
        ("azimuth_rad", "<f4"),
        ("elevation_rad", "<f4"),
        ("doppler_mps", "<f4"),
        ("snr", "<f4"),
        ("calibrated_reflectance", "<f4"),
        ("timestamp_nanosecs", "<u4"),
        ("azimuth_idx", "<u2"),
        ("elevation_idx", "<u2"),
        ("drop_reason", "u1"),
        ("combine_method", "u1"),
        ("user_data", "<u2"),
    ]
)
assert POINT_DTYPE.itemsize == 48

# The frame's own columns, in front of the point fields in tabular outputs.
FRAME_COLUMNS = ("recording", "frame", "frame_index", "frame_timestamp_ns")


def point_table(frame: ostrel_api.OstrelFrame) -> np.ndarray:
    """The frame's points as a POINT_DTYPE array, in frame order: the
    recorded values, with x, y, z computed from range and angles."""
    fields = frame.point_fields()
    table = np.empty(frame.n_points, dtype=POINT_DTYPE)
    for name in POINT_DTYPE.names:
        table[name] = fields[name]
    return table


def frame_timestamp_ns(frame: ostrel_api.OstrelFrame) -> int:
    return frame.timestamp_seconds * 1_000_000_000 + frame.timestamp_nanoseconds


def recording_name(path: str | os.PathLike) -> str:
    """The name a recording goes by in tabular outputs: its file name without .ostl."""
    name = Path(path).name
    return name[: -len(RECORDING_SUFFIX)] if name.endswith(RECORDING_SUFFIX) else Path(name).stem


def expand_inputs(paths: list[str]) -> list[Path]:
    """Files as given; a directory stands for the recordings directly inside it."""
    found: list[Path] = []
    for text in paths:
        path = Path(text)
        if path.is_dir():
            inside = sorted(p for p in path.iterdir() if p.name.endswith(RECORDING_SUFFIX) and p.is_file())
            if not inside:
                raise UserError(f"{text}: no {RECORDING_SUFFIX} recordings in this directory")
            found.extend(inside)
        else:
            found.append(path)
    return found


def open_playback(path: str | os.PathLike, *, rate: float | None = None, loop: bool = False,
                  keep_invalid_points: bool = True) -> ostrel_api.OstrelPlayback:
    """An open playback of `path`, or a UserError that says what is wrong with it."""
    text = str(path)
    p = Path(text)
    if not p.exists():
        raise UserError(f"{text}: no such file")
    if p.is_dir():
        raise UserError(f"{text}: is a directory, not a recording")
    playback = ostrel_api.OstrelPlayback(rate=rate, loopback=loop, keep_invalid_points=keep_invalid_points)
    try:
        playback.open(text)
    except (OSError, RuntimeError, ValueError) as error:
        message = str(error)
        if not p.name.endswith(RECORDING_SUFFIX) and ("not a .ostl log" in message):
            raise UserError(f"{text}: not a recording (expected a {RECORDING_SUFFIX} file)") from None
        raise UserError(message) from None
    return playback


def iter_frames(playback: ostrel_api.OstrelPlayback, path: str | os.PathLike) -> Iterator[ostrel_api.OstrelFrame]:
    """The playback's frames; a damaged entry ends in a UserError naming the file."""
    delivered = 0
    while True:
        try:
            frame = next(playback)
        except StopIteration:
            return
        except (OSError, RuntimeError, ValueError) as error:
            raise UserError(f"{path}: corrupt recording after {delivered} frames: {error}") from None
        delivered += 1
        yield frame


def read_frames(path: str | os.PathLike, *, keep_invalid_points: bool = True) -> Iterator[ostrel_api.OstrelFrame]:
    """Every frame of a recording, as fast as it reads."""
    playback = open_playback(path, keep_invalid_points=keep_invalid_points)
    with playback:
        yield from iter_frames(playback, path)
