"""`ostrel convert DIR --to parquet` on a local Dask cluster, read back as one
dataset with DuckDB."""

import importlib.util

import numpy as np
import pytest

import ostrel_api as o
from cli_support import record, run, varied_frames

pytestmark = [pytest.mark.skipif(importlib.util.find_spec(m) is None, reason=f"{m} is not installed")
              for m in ("distributed", "duckdb", "pyarrow")]


def test_directory_of_four_recordings_on_two_workers_reads_back_with_duckdb(tmp_path):
    import duckdb

    fleet = tmp_path / "fleet"
    fleet.mkdir()
    recordings = {}
    for i in range(4):
        frames = varied_frames(2 + i % 2, seed=i)
        record(fleet / f"car{i}.ostl", frames)
        recordings[f"car{i}"] = frames
    (fleet / "notes.txt").write_text("not a recording\n")

    result = run("convert", fleet, "--to", "parquet", "-o", tmp_path / "dataset", "--workers", "2", "-q",
                 timeout=300)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in (tmp_path / "dataset").iterdir()) == [f"car{i}.parquet" for i in range(4)]

    con = duckdb.connect()
    rows = con.execute(
        f"SELECT recording, frame, frame_index, frame_timestamp_ns, {', '.join(o.OstrelFrame.points_columns())}, x, y, z "
        f"FROM read_parquet('{tmp_path / 'dataset' / '*.parquet'}') ORDER BY recording, frame").fetchnumpy()
    total = sum(f.n_points for frames in recordings.values() for f in frames)
    assert len(rows["recording"]) == total
    for name, frames in recordings.items():
        for ordinal, frame in enumerate(frames):
            mask = (rows["recording"] == name) & (rows["frame"] == ordinal)
            assert mask.sum() == frame.n_points
            assert set(rows["frame_index"][mask]) == {frame.frame_index}
            assert set(rows["frame_timestamp_ns"][mask]) == {frame.timestamp_seconds * 10**9 +
                                                             frame.timestamp_nanoseconds}
            # A parallel scan has no row order within a frame: compare as sorted rows.
            got = np.column_stack([rows[c][mask].astype(np.float64) for c in o.OstrelFrame.points_columns()] +
                                  [rows[c][mask].astype(np.float64) for c in "xyz"])
            want = np.column_stack([frame.points(), frame.xyz().astype(np.float64)])
            np.testing.assert_array_equal(sort_rows(got), sort_rows(want))


def sort_rows(matrix):
    return matrix[np.lexsort(matrix.T[::-1])]

def test_a_bad_recording_in_the_directory_fails_the_run_with_its_name(tmp_path):
    fleet = tmp_path / "fleet"
    fleet.mkdir()
    record(fleet / "good.ostl", varied_frames(1))
    (fleet / "bad.ostl").write_bytes(b"OSTL" + b"\x00" * 10)
    result = run("convert", fleet, "--to", "parquet", "-o", tmp_path / "out", "--workers", "1", "-q", timeout=300)
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert "1 of 2 recordings failed" in result.stderr and "bad.ostl" in result.stderr
