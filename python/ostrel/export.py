"""`ostrel convert`: recordings to PLY, PCD, LAS, CSV, Parquet and MCAP.

Every format keeps each point's Doppler, SNR, reflectance, drop reason,
combine method, user data and time within the frame next to its position.
PLY, PCD and LAS hold one point cloud per file, so a recording becomes a
directory with one file per frame (the frame's index and timestamp in the
file's header where the format has room); CSV, Parquet and MCAP hold the
whole recording in one file, with the frame's columns on every row (CSV,
Parquet) or one message per frame (MCAP).

Outputs are written under a temporary name and renamed when complete, so an
interrupted or failed conversion leaves no half-written file behind.
"""

from __future__ import annotations

import os
import queue
import shutil
import tempfile
import threading
from pathlib import Path
from typing import Callable, Iterable

import numpy as np

import ostrel_api

from ostrel.errors import UserError, require
from ostrel.recordings import (FRAME_COLUMNS, POINT_DTYPE, frame_timestamp_ns, iter_frames, open_playback,
                               point_table, recording_name)

FORMATS = ("ply", "pcd", "las", "csv", "parquet", "mcap")
PER_FRAME_FORMATS = ("ply", "pcd", "las")

POINTS_TOPIC = "/ostrel/points"
SENSOR_STATE_TOPIC = "/ostrel/sensor_state"
POINT_CLOUD_FRAME_ID = "ostrel"


def output_path(recording: Path, fmt: str, out_dir: Path) -> Path:
    """Where a recording's conversion goes: a file, or a directory of per-frame files."""
    name = recording_name(recording)
    return out_dir / f"{name}_{fmt}" if fmt in PER_FRAME_FORMATS else out_dir / f"{name}.{fmt}"


def frame_file_name(name: str, ordinal: int, fmt: str) -> str:
    return f"{name}_{ordinal:06d}.{fmt}"


ProgressFn = Callable[[int], None]


def convert_recording(recording: str | os.PathLike, fmt: str, out_dir: str | os.PathLike, *,
                      overwrite: bool = False, keep_invalid: bool = True,
                      progress: ProgressFn | None = None) -> dict:
    """Converts one recording; returns {"recording", "output", "frames", "points"}.

    Runs on Dask workers as it stands, so it takes and returns plain values."""
    recording = Path(recording)
    out_dir = Path(out_dir)
    if fmt not in FORMATS:
        raise UserError(f"unknown output format '{fmt}' (one of {', '.join(FORMATS)})")
    target = output_path(recording, fmt, out_dir)
    if target.exists() and not overwrite:
        raise UserError(f"{target} already exists (use --overwrite to replace it)")
    writer = _WRITERS[fmt]
    playback = open_playback(recording, keep_invalid_points=keep_invalid)
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UserError(f"cannot create the output directory {out_dir}: {error.strerror}") from None
    name = recording_name(recording)
    counts = {"frames": 0, "points": 0}

    def frames() -> Iterable[ostrel_api.OstrelFrame]:
        for frame in iter_frames(playback, recording):
            yield frame
            counts["frames"] += 1
            counts["points"] += frame.n_points
            if progress is not None:
                progress(1)

    with playback:
        context = {"name": name, "software_version": playback.api_version or ""}
        try:
            _write_atomically(target, fmt in PER_FRAME_FORMATS,
                              lambda temp: writer(temp, frames(), context))
        except OSError as error:
            raise UserError(f"writing {target}: {error.strerror or error}") from None
    return {"recording": str(recording), "output": str(target), **counts}


def _write_atomically(target: Path, is_directory: bool, write: Callable[[Path], None]) -> None:
    """Runs write(temp) on a temporary sibling of `target`, then puts it in place."""
    parent = target.parent
    if is_directory:
        temp = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".part", dir=parent))
    else:
        handle, name = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part", dir=parent)
        os.close(handle)
        temp = Path(name)
    try:
        write(temp)
        os.chmod(temp, (0o755 if is_directory else 0o644) & ~_umask())
        if is_directory:
            if target.exists():
                old = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".old", dir=parent))
                os.replace(target, old / target.name)
                os.replace(temp, target)
                shutil.rmtree(old)
            else:
                os.replace(temp, target)
        else:
            os.replace(temp, target)
    except BaseException:
        if is_directory:
            shutil.rmtree(temp, ignore_errors=True)
        else:
            temp.unlink(missing_ok=True)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


# ---------------------------------------------------------------- PLY and PCD

_PLY_TYPES = {"<f4": "float", "<u4": "uint", "<u2": "ushort", "|u1": "uchar"}
_PCD_TYPES = {"<f4": ("F", 4), "<u4": ("U", 4), "<u2": ("U", 2), "|u1": ("U", 1)}


def _field_types(table: dict) -> list[tuple[str, str]]:
    return [(name, table[POINT_DTYPE.fields[name][0].str]) for name in POINT_DTYPE.names]


def _write_ply(directory: Path, frames: Iterable[ostrel_api.OstrelFrame], context: dict) -> None:
    properties = "".join(f"property {kind} {name}\n" for name, kind in _field_types(_PLY_TYPES))
    for ordinal, frame in enumerate(frames):
        table = point_table(frame)
        header = (
            "ply\nformat binary_little_endian 1.0\n"
            f"comment recording {context['name']}\n"
            f"comment frame {ordinal}\n"
            f"comment frame_index {frame.frame_index}\n"
            f"comment frame_timestamp_ns {frame_timestamp_ns(frame)}\n"
            f"comment device_id {frame.device_id}\n"
            f"element vertex {len(table)}\n{properties}end_header\n"
        )
        with open(directory / frame_file_name(context["name"], ordinal, "ply"), "wb") as out:
            out.write(header.encode("ascii"))
            out.write(table.tobytes())


def _write_pcd(directory: Path, frames: Iterable[ostrel_api.OstrelFrame], context: dict) -> None:
    types = _field_types(_PCD_TYPES)
    fields = " ".join(name for name, _ in types)
    kinds = " ".join(kind for _, (kind, _) in types)
    sizes = " ".join(str(size) for _, (_, size) in types)
    counts = " ".join("1" for _ in types)
    for ordinal, frame in enumerate(frames):
        table = point_table(frame)
        header = (
            "# .PCD v0.7 - Point Cloud Data file format\n"
            f"# recording {context['name']} frame {ordinal} frame_index {frame.frame_index} "
            f"frame_timestamp_ns {frame_timestamp_ns(frame)}\n"
            f"VERSION 0.7\nFIELDS {fields}\nSIZE {sizes}\nTYPE {kinds}\nCOUNT {counts}\n"
            f"WIDTH {len(table)}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {len(table)}\nDATA binary\n"
        )
        with open(directory / frame_file_name(context["name"], ordinal, "pcd"), "wb") as out:
            out.write(header.encode("ascii"))
            out.write(table.tobytes())


# ------------------------------------------------------------------------ LAS

# LAS stores positions as scaled 32-bit integers: a tenth of a millimetre
# covers +-214 km. The exact float positions stay available through range,
# azimuth and elevation, which go to extra-bytes dimensions unchanged.
LAS_SCALE = 1e-4
_LAS_LIMIT_M = 200_000.0
# LAS has a one-byte user_data of its own: ours (two bytes) goes by another name.
LAS_EXTRA_NAMES = {name: ("ostrel_user_data" if name == "user_data" else name)
                   for name in POINT_DTYPE.names if name not in ("x", "y", "z")}


def _write_las(directory: Path, frames: Iterable[ostrel_api.OstrelFrame], context: dict) -> None:
    laspy = require("laspy", "laspy", "LAS output")
    for ordinal, frame in enumerate(frames):
        table = point_table(frame)
        header = laspy.LasHeader(point_format=6, version="1.4")
        header.scales = np.array([LAS_SCALE] * 3)
        header.offsets = np.zeros(3)
        header.system_identifier = "ostrel"
        header.generating_software = f"ostrel {context['software_version']}"[:32]
        header.add_extra_dims([laspy.ExtraBytesParams(name=las_name, type=POINT_DTYPE.fields[name][0])
                               for name, las_name in LAS_EXTRA_NAMES.items()])
        las = laspy.LasData(header)
        xyz = np.stack([table["x"], table["y"], table["z"]], axis=1).astype(np.float64)
        xyz[~np.isfinite(xyz)] = 0.0
        np.clip(xyz, -_LAS_LIMIT_M, _LAS_LIMIT_M, out=xyz)
        las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
        # GPS time holds each point's own Unix time in seconds.
        las.gps_time = (frame_timestamp_ns(frame) + table["timestamp_nanosecs"].astype(np.int64)) / 1e9
        las.withheld = table["drop_reason"] != 1
        for name, las_name in LAS_EXTRA_NAMES.items():
            las[las_name] = table[name]
        las.write(str(directory / frame_file_name(context["name"], ordinal, "las")))


# ------------------------------------------------------------------------ CSV

CSV_COLUMNS = ("recording", "frame", "frame_index", "frame_timestamp_ns") + POINT_DTYPE.names
# '%.9g' prints every float32 so that it reads back to the same value.
_CSV_FORMATS = {"<f4": "%.9g", "<u4": "%d", "<u2": "%d", "|u1": "%d"}


def _write_csv(path: Path, frames: Iterable[ostrel_api.OstrelFrame], context: dict) -> None:
    point_format = ",".join(_CSV_FORMATS[POINT_DTYPE.fields[name][0].str] for name in POINT_DTYPE.names)
    name = context["name"]
    if any(c in name for c in ',"\n\r'):
        name = '"' + name.replace('"', '""') + '"'
    with open(path, "w", newline="", encoding="utf-8") as out:
        out.write(",".join(CSV_COLUMNS) + "\n")
        for ordinal, frame in enumerate(frames):
            table = point_table(frame)
            prefix = f"{name.replace('%', '%%')},{ordinal},{frame.frame_index},{frame_timestamp_ns(frame)},"
            if len(table):
                np.savetxt(out, table, fmt=prefix + point_format, delimiter=",")


# -------------------------------------------------------------------- Parquet

def parquet_schema(pa, context: dict):
    """Every column is declared not null, which it never is: a required column
    stores no definition levels, which makes the file about half as costly
    to write."""
    fields = [pa.field("recording", pa.dictionary(pa.int32(), pa.string()), nullable=False),
              pa.field("frame", pa.uint32(), nullable=False),
              pa.field("frame_index", pa.uint32(), nullable=False),
              pa.field("frame_timestamp_ns", pa.int64(), nullable=False)]
    fields += [pa.field(name, pa.from_numpy_dtype(POINT_DTYPE.fields[name][0]), nullable=False)
               for name in POINT_DTYPE.names]
    metadata = {"ostrel.recording": context["name"], "ostrel.software_version": context["software_version"]}
    return pa.schema(fields, metadata=metadata)


# Frames are gathered into row groups of about this many rows: a row group per
# frame would make small pages and a slower file.
PARQUET_ROW_GROUP_ROWS = 1 << 17
# Dictionary encoding pays only for the recording name, one value per file.
# For the frame columns plain pages that compress to almost nothing are
# cheaper to write, and for measured values it only costs time.
_PARQUET_DICTIONARY_COLUMNS = ["recording"]
# Minimum and maximum let a reader skip row groups by recording, frame or time.
# A row group holds several whole scans, so every point field spans about its
# full range in each one: statistics there would skip nothing and add about a
# fifth to the time the write takes.
_PARQUET_STATISTICS_COLUMNS = list(FRAME_COLUMNS)
# Values the writer encodes at a time (pyarrow's default is 1024): fewer
# rounds per page for the same pages.
_PARQUET_WRITE_BATCH_ROWS = 1 << 16


def parquet_batch(pa, frame: ostrel_api.OstrelFrame, ordinal: int, schema, names):
    """One frame as an Arrow record batch in parquet_schema order. The point
    columns are the frame's own field arrays, taken without a copy.

    Every column lives in memory from Arrow's pool, which keeps what earlier
    row groups let go of: a fresh allocation per frame would come from the
    kernel page by page, and that costs more than filling the columns."""
    n = frame.n_points
    block = pa.allocate_buffer(ostrel_api.OstrelFrame.point_fields_nbytes(n))
    fields = frame.point_fields(out=np.frombuffer(block, dtype=np.uint8))
    columns = [pa.DictionaryArray.from_arrays(_constant_column(pa, 0, np.int32, n), names),
               _constant_column(pa, ordinal, np.uint32, n),
               _constant_column(pa, frame.frame_index, np.uint32, n),
               _constant_column(pa, frame_timestamp_ns(frame), np.int64, n)]
    columns += [pa.array(fields[name]) for name in POINT_DTYPE.names]
    return pa.RecordBatch.from_arrays(columns, schema=schema)


def _constant_column(pa, value: int, dtype, n: int):
    block = pa.allocate_buffer(n * np.dtype(dtype).itemsize)
    np.frombuffer(block, dtype=dtype).fill(value)
    return pa.Array.from_buffers(pa.from_numpy_dtype(dtype), n, [None, block])


class _RowGroupWriter:
    """Writes row groups on a thread of its own while the caller reads and
    builds the next ones: pyarrow encodes and compresses without holding
    the interpreter lock, so reading and writing overlap on two cores. At
    most two row groups wait; an error in the writer comes back to the
    caller at its next row group or at the end."""

    def __init__(self, writer) -> None:
        self._writer = writer
        self._queue: queue.Queue = queue.Queue(maxsize=2)
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="parquet-writer", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while (item := self._queue.get()) is not None:
            table, rows = item
            if self._error is None:
                try:
                    self._writer.write_table(table, row_group_size=rows)
                except BaseException as error:  # noqa: BLE001 - handed to the caller's thread
                    self._error = error

    def write(self, table, rows: int) -> None:
        self._raise_error()
        self._queue.put((table, rows))

    def close(self, *, raise_error: bool = True) -> None:
        self._queue.put(None)
        self._thread.join()
        if raise_error:
            self._raise_error()

    def _raise_error(self) -> None:
        if self._error is not None:
            raise self._error


def _write_parquet(path: Path, frames: Iterable[ostrel_api.OstrelFrame], context: dict) -> None:
    pa = require("pyarrow", "pyarrow", "Parquet output")
    pq = require("pyarrow.parquet", "pyarrow", "Parquet output")
    schema = parquet_schema(pa, context)
    names = pa.array([context["name"]], type=pa.string())
    pending: list = []
    rows = 0
    with pq.ParquetWriter(str(path), schema, compression="snappy", use_dictionary=_PARQUET_DICTIONARY_COLUMNS,
                          write_statistics=_PARQUET_STATISTICS_COLUMNS,
                          write_batch_size=_PARQUET_WRITE_BATCH_ROWS) as writer:
        background = _RowGroupWriter(writer)
        try:
            for ordinal, frame in enumerate(frames):
                pending.append(parquet_batch(pa, frame, ordinal, schema, names))
                rows += frame.n_points
                if rows >= PARQUET_ROW_GROUP_ROWS:
                    background.write(pa.Table.from_batches(pending, schema=schema), rows)
                    pending, rows = [], 0
            if pending:
                background.write(pa.Table.from_batches(pending, schema=schema), max(rows, 1))
        except BaseException:
            background.close(raise_error=False)  # the caller hears of the first failure
            raise
        background.close()


# ----------------------------------------------------------------------- MCAP

def point_cloud_message(frame: ostrel_api.OstrelFrame, table: np.ndarray | None = None):
    """The frame as a foxglove.PointCloud: every POINT_DTYPE field, packed."""
    foxglove = require("foxglove", "foxglove-sdk", "Foxglove output")
    m = foxglove.messages
    if table is None:
        table = point_table(frame)
    numeric = {"<f4": m.PackedElementFieldNumericType.Float32, "<u4": m.PackedElementFieldNumericType.Uint32,
               "<u2": m.PackedElementFieldNumericType.Uint16, "|u1": m.PackedElementFieldNumericType.Uint8}
    fields = [m.PackedElementField(name=name, offset=POINT_DTYPE.fields[name][1],
                                   type=numeric[POINT_DTYPE.fields[name][0].str])
              for name in POINT_DTYPE.names]
    return m.PointCloud(
        timestamp=m.Timestamp(frame.timestamp_seconds, frame.timestamp_nanoseconds),
        frame_id=POINT_CLOUD_FRAME_ID,
        pose=m.Pose(position=m.Vector3(x=0.0, y=0.0, z=0.0),
                    orientation=m.Quaternion(x=0.0, y=0.0, z=0.0, w=1.0)),
        point_stride=POINT_DTYPE.itemsize,
        fields=fields,
        data=table.tobytes(),
    )


class FoxgloveFrameChannels:
    """The two channels every frame goes out on: the point cloud and, at the
    same log time, the sensor state it was assembled under."""

    def __init__(self, context) -> None:
        foxglove = require("foxglove", "foxglove-sdk", "Foxglove output")
        from ostrel.frames_json import SENSOR_STATE_SCHEMA

        self.points = foxglove.channels.PointCloudChannel(POINTS_TOPIC, context=context)
        self.state = foxglove.Channel(SENSOR_STATE_TOPIC, schema=SENSOR_STATE_SCHEMA, context=context)

    def log(self, frame: ostrel_api.OstrelFrame, log_time_ns: int | None = None) -> None:
        from ostrel.frames_json import sensor_state_message

        t = frame_timestamp_ns(frame) if log_time_ns is None else log_time_ns
        self.points.log(point_cloud_message(frame), log_time=t)
        self.state.log(sensor_state_message(frame), log_time=t)

    def close(self) -> None:
        self.points.close()
        self.state.close()


def _write_mcap(path: Path, frames: Iterable[ostrel_api.OstrelFrame], context: dict) -> None:
    foxglove = require("foxglove", "foxglove-sdk", "MCAP output")
    fox_context = foxglove.Context()
    writer = foxglove.open_mcap(str(path), allow_overwrite=True, context=fox_context)
    try:
        channels = FoxgloveFrameChannels(fox_context)
        for frame in frames:
            channels.log(frame)
        channels.close()
    finally:
        writer.close()


_WRITERS = {"ply": _write_ply, "pcd": _write_pcd, "las": _write_las, "csv": _write_csv,
            "parquet": _write_parquet, "mcap": _write_mcap}
