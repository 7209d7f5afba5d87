"""`ostrel convert`: every export read back by an independent library and
compared with the recording point by point."""

import csv
import importlib.util

import numpy as np
import pytest

import ostrel_api as o
from cli_support import invoke, record, varied_frames

COLUMNS = o.OstrelFrame.points_columns()
FLOAT_FIELDS = ["range_m", "azimuth_rad", "elevation_rad", "doppler_mps", "snr", "calibrated_reflectance"]
INT_FIELDS = ["timestamp_nanosecs", "azimuth_idx", "elevation_idx", "drop_reason", "combine_method", "user_data"]


def needs(module):
    """Skips when the reader library itself is missing from this machine."""
    return pytest.mark.skipif(importlib.util.find_spec(module) is None, reason=f"{module} is not installed")


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    frames = varied_frames(3)
    path = record(tmp_path_factory.mktemp("rec") / "drive.ostl", frames)
    return path, frames


def expected(frame):
    """The frame's fields as the recording holds them: {name: array}."""
    m = frame.points()
    xyz = frame.xyz()
    fields = {name: m[:, COLUMNS.index(name)].astype(np.float32) for name in FLOAT_FIELDS}
    fields.update({name: m[:, COLUMNS.index(name)].astype(np.int64) for name in INT_FIELDS})
    fields.update(x=xyz[:, 0], y=xyz[:, 1], z=xyz[:, 2])
    return fields


def assert_fields_equal(got, frame, rename=None, xyz_tolerance=0.0):
    want = expected(frame)
    rename = rename or {}
    for name, values in want.items():
        column = np.asarray(got[rename.get(name, name)])
        assert len(column) == frame.n_points, name
        if name in ("x", "y", "z") and xyz_tolerance:
            np.testing.assert_allclose(column, values, rtol=0, atol=xyz_tolerance, err_msg=name)
        elif values.dtype == np.float32:
            np.testing.assert_array_equal(column.astype(np.float32), values, err_msg=name)
        else:
            np.testing.assert_array_equal(column.astype(np.int64), values, err_msg=name)


def convert(path, fmt, out, *extra):
    result = invoke("convert", path, "--to", fmt, "-o", out, "-q", *extra)
    assert result.exit_code == 0, result.output
    return result


@needs("plyfile")
def test_ply_one_file_per_frame(recording, tmp_path):
    import plyfile

    path, frames = recording
    convert(path, "ply", tmp_path)
    files = sorted((tmp_path / "drive_ply").iterdir())
    assert [f.name for f in files] == ["drive_000000.ply", "drive_000001.ply", "drive_000002.ply"]
    for file, frame in zip(files, frames):
        ply = plyfile.PlyData.read(str(file))
        assert f"frame_index {frame.frame_index}" in ply.comments
        assert_fields_equal(ply["vertex"].data, frame)


@needs("pypcd4")
def test_pcd_one_file_per_frame(recording, tmp_path):
    from pypcd4 import PointCloud

    path, frames = recording
    convert(path, "pcd", tmp_path)
    for ordinal, frame in enumerate(frames):
        pc = PointCloud.from_path(tmp_path / "drive_pcd" / f"drive_{ordinal:06d}.pcd")
        data = pc.numpy()
        assert_fields_equal({name: data[:, i] for i, name in enumerate(pc.fields)}, frame)


@needs("laspy")
def test_las_keeps_exact_fields_as_extra_dimensions(recording, tmp_path):
    import laspy

    path, frames = recording
    convert(path, "las", tmp_path)
    for ordinal, frame in enumerate(frames):
        las = laspy.read(tmp_path / "drive_las" / f"drive_{ordinal:06d}.las")
        got = {name: las[name] for name in ["x", "y", "z"] + FLOAT_FIELDS + INT_FIELDS[:-1]}
        got["user_data"] = las["ostrel_user_data"]
        # Positions are scaled integers of 0.1 mm.
        assert_fields_equal(got, frame, xyz_tolerance=0.5e-4 + 1e-6)
        np.testing.assert_array_equal(np.asarray(las.withheld, dtype=bool), ~frame.valid_mask())
        point_ns = frame.timestamp_seconds * 10**9 + frame.timestamp_nanoseconds + expected(frame)[
            "timestamp_nanosecs"]
        np.testing.assert_allclose(las.gps_time, point_ns / 1e9, rtol=0, atol=1e-6)


def test_csv_one_file_with_frame_columns(recording, tmp_path):
    path, frames = recording
    convert(path, "csv", tmp_path)
    with open(tmp_path / "drive.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == sum(f.n_points for f in frames)
    start = 0
    for ordinal, frame in enumerate(frames):
        block = rows[start:start + frame.n_points]
        start += frame.n_points
        assert {r["recording"] for r in block} == {"drive"}
        assert {int(r["frame"]) for r in block} == {ordinal}
        assert {int(r["frame_index"]) for r in block} == {frame.frame_index}
        assert {int(r["frame_timestamp_ns"]) for r in block} == {
            frame.timestamp_seconds * 10**9 + frame.timestamp_nanoseconds}
        got = {name: np.array([float(r[name]) for r in block]) for name in block[0] if name != "recording"}
        assert_fields_equal(got, frame)


@needs("pyarrow")
def test_parquet_one_file_with_frame_columns(recording, tmp_path):
    import pyarrow.parquet as pq

    path, frames = recording
    convert(path, "parquet", tmp_path)
    table = pq.read_table(tmp_path / "drive.parquet")
    assert table.schema.metadata[b"ostrel.recording"] == b"drive"
    assert [(f.name, str(f.type), f.nullable) for f in table.schema] == [
        ("recording", "dictionary<values=string, indices=int32, ordered=0>", False), ("frame", "uint32", False),
        ("frame_index", "uint32", False), ("frame_timestamp_ns", "int64", False)] + [
        (name, kind, False) for name, kind in [("x", "float"), ("y", "float"), ("z", "float")] +
        [(name, "float") for name in FLOAT_FIELDS] + [("timestamp_nanosecs", "uint32"), ("azimuth_idx", "uint16"),
                                                      ("elevation_idx", "uint16"), ("drop_reason", "uint8"),
                                                      ("combine_method", "uint8"), ("user_data", "uint16")]]
    # Readers skip row groups by recording, frame and time on their minimum and maximum.
    group = pq.ParquetFile(tmp_path / "drive.parquet").metadata.row_group(0)
    stats = {group.column(i).path_in_schema: group.column(i).statistics for i in range(group.num_columns)}
    assert (stats["frame"].min, stats["frame"].max) == (0, len(frames) - 1)
    assert (stats["frame_index"].min, stats["frame_index"].max) == (frames[0].frame_index, frames[-1].frame_index)
    assert stats["recording"].has_min_max and stats["frame_timestamp_ns"].has_min_max
    for ordinal, frame in enumerate(frames):
        rows = table.filter(table["frame"].to_numpy() == ordinal)
        assert set(rows["recording"].to_pylist()) == {"drive"}
        assert set(rows["frame_index"].to_pylist()) == {frame.frame_index}
        assert_fields_equal({name: rows[name].to_numpy() for name in rows.column_names}, frame)


@needs("pyarrow")
def test_parquet_write_failure_is_one_line_and_leaves_no_file(recording, tmp_path, monkeypatch):
    """Row groups are written on a thread of their own: its failure must
    still reach the user, and the half-written file must go."""
    import pyarrow.parquet as pq

    import ostrel.export

    path, _ = recording
    monkeypatch.setattr(ostrel.export, "PARQUET_ROW_GROUP_ROWS", 1)  # a row group per frame
    calls = []

    def full_disk(self, table, row_group_size=None):
        calls.append(row_group_size)
        if len(calls) == 2:
            raise OSError(28, "No space left on device")

    monkeypatch.setattr(pq.ParquetWriter, "write_table", full_disk)
    result = invoke("convert", path, "--to", "parquet", "-o", tmp_path, "-q")
    assert result.exit_code == 1
    assert "No space left on device" in result.output
    assert len(calls) == 2  # nothing written after the failure
    assert not list(tmp_path.iterdir())


@needs("mcap")
@needs("google.protobuf")
def test_mcap_point_clouds_with_sensor_state(recording, tmp_path):
    import json

    from mcap.reader import make_reader

    path, frames = recording
    convert(path, "mcap", tmp_path)
    clouds, states = [], []
    with open(tmp_path / "drive.mcap", "rb") as f:
        for schema, channel, message in make_reader(f).iter_messages():
            if channel.topic == "/ostrel/points":
                assert schema.name == "foxglove.PointCloud" and channel.message_encoding == "protobuf"
                clouds.append((message.log_time, decode_protobuf(schema, message.data)))
            elif channel.topic == "/ostrel/sensor_state":
                assert channel.message_encoding == "json"
                states.append((message.log_time, json.loads(message.data)))
    assert len(clouds) == len(states) == len(frames)
    for (t_cloud, cloud), (t_state, state), frame in zip(clouds, states, frames):
        stamp = frame.timestamp_seconds * 10**9 + frame.timestamp_nanoseconds
        assert t_cloud == t_state == stamp
        assert (cloud.timestamp.seconds, cloud.timestamp.nanos) == (frame.timestamp_seconds,
                                                                     frame.timestamp_nanoseconds)
        assert_fields_equal(unpack_cloud(cloud), frame)
        assert state["frame_index"] == frame.frame_index and state["device_id"] == frame.device_id
        assert state["n_valid_points"] == frame.n_valid_points


def decode_protobuf(schema, data):
    """Decodes with the schema the file carries, as any MCAP reader would."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    files = descriptor_pb2.FileDescriptorSet.FromString(schema.data)
    pool = descriptor_pool.DescriptorPool()
    for file in files.file:
        pool.Add(file)
    cls = message_factory.GetMessageClass(pool.FindMessageTypeByName(schema.name))
    return cls.FromString(data)


# foxglove.PackedElementField numeric types
_NUMPY_TYPES = {1: "u1", 2: "u1", 3: "<u2", 4: "<i2", 5: "<u4", 6: "<i4", 7: "<f4", 8: "<f8"}


def unpack_cloud(cloud):
    dtype = np.dtype({"names": [f.name for f in cloud.fields],
                      "formats": [_NUMPY_TYPES[f.type] for f in cloud.fields],
                      "offsets": [f.offset for f in cloud.fields], "itemsize": cloud.point_stride})
    return np.frombuffer(cloud.data, dtype=dtype)


def test_valid_only_and_overwrite(recording, tmp_path):
    path, frames = recording
    convert(path, "csv", tmp_path, "--valid-only")
    with open(tmp_path / "drive.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == sum(f.n_valid_points for f in frames) and {r["drop_reason"] for r in rows} == {"1"}
    assert "already exists" in invoke("convert", path, "--to", "csv", "-o", tmp_path).output
    convert(path, "csv", tmp_path, "--overwrite")
    with open(tmp_path / "drive.csv", newline="") as f:
        assert len(list(csv.DictReader(f))) == sum(f.n_points for f in frames)
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]
