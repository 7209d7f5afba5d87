#!/usr/bin/env python3
"""Converting a 50-frame recording to Parquet against reading it with
OstrelPlayback, in the same run.

Prints Google Benchmark JSON (frames per second) so that bench/report.py
shows the conversion as a ratio against the read: "convert/baseline" is the
playback read, "convert/parquet" the whole `ostrel convert --to parquet`
path (read, point tables, Arrow columns, compressed Parquet file).

  bench/convert_bench.py [--frames N] [--repeats N] [--out FILE]
"""

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path

# The tool's package from this source tree, the module from PYTHONPATH.
sys.path.append(str(Path(__file__).resolve().parents[1] / "python"))

import ostrel_api as o  # noqa: E402
from ostrel.export import convert_recording  # noqa: E402


def make_recording(path: Path, frames: int) -> None:
    with o.OstrelRecorder(str(path), timestamp_filename=False) as recorder:
        for i in range(frames):
            t = 1_700_000_000 * 10**9 + i * 100_000_000
            recorder.record_frame(o.create_test_frame(timestamp_seconds=t // 10**9,
                                                      timestamp_nanoseconds=t % 10**9, frame_index=i,
                                                      drop_center=True))


def read_all(path: Path) -> int:
    with o.OstrelPlayback(keep_invalid_points=True) as playback:
        playback.open(str(path))
        return sum(1 for _ in playback)


def timed(work) -> float:
    started = time.perf_counter()
    work()
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", help="write Google Benchmark-shaped JSON here")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        recording = Path(tmp) / "bench.ostl"
        make_recording(recording, args.frames)
        # Read and convert take turns, so that a busy spell on the machine
        # weighs on both. Each conversion writes a new file: replacing the
        # last one would add the deletion of its blocks to the time.
        read_s = convert_s = float("inf")
        for repeat in range(args.repeats):
            read_s = min(read_s, timed(lambda: read_all(recording)))
            out = Path(tmp) / f"out{repeat}"
            convert_s = min(convert_s, timed(lambda: convert_recording(recording, "parquet", out)))

    def entry(name: str, seconds: float) -> dict:
        return {"name": name, "run_type": "iteration", "iterations": args.repeats, "real_time": seconds * 1e3,
                "time_unit": "ms", "items_per_second": args.frames / seconds}

    result = {"context": {"library": "ostrel convert"},
              "benchmarks": [entry("convert/baseline", read_s), entry("convert/parquet", convert_s)]}
    print(f"{args.frames} frames: OstrelPlayback read {read_s * 1e3:.1f} ms, convert to Parquet "
          f"{convert_s * 1e3:.1f} ms, ratio {convert_s / read_s:.2f}x")
    if args.out:
        Path(args.out).write_text(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
