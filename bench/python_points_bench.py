#!/usr/bin/env python3
"""Point arrays from Python: OstrelFrame.points() of a 23 000-point frame
against a NumPy copy of an array of the same output size, and whether a
second Python thread advances while points() runs (the conversion releases
the interpreter lock).

Writes Google Benchmark-shaped JSON (--out PATH) for bench/report.py.
"""
import argparse
import json
import threading
import time

import numpy as np

import ostrel_api as o


def best_seconds(fn, repeat=15, number=20):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def other_thread_progress(frame):
    """Counts a second thread's loop turns during one long points() call."""
    count = 0
    stop = threading.Event()
    running = threading.Event()

    def spin():
        nonlocal count
        running.set()
        while not stop.is_set():
            count += 1

    thread = threading.Thread(target=spin)
    thread.start()
    running.wait()
    time.sleep(0.01)
    before = count
    frame.points()
    advanced = count - before
    stop.set()
    thread.join()
    return advanced


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    frame = o.create_test_frame(elevations=32, azimuths=719)  # 23 008 points
    n = frame.n_points
    reference = np.random.default_rng(1).random((n, 12))
    out_bytes = reference.nbytes

    baseline = best_seconds(lambda: reference.copy())
    points = best_seconds(lambda: frame.points())

    big = o.create_test_frame(elevations=256, azimuths=8192)
    advanced = other_thread_progress(big)

    def row(name, seconds, nbytes, label=""):
        return {"name": name, "run_type": "iteration", "real_time": seconds * 1e9, "time_unit": "ns",
                "bytes_per_second": nbytes / seconds, "label": label}

    benchmarks = [
        row("points_array/baseline", baseline, out_bytes, f"numpy copy of a ({n}, 12) float64 array"),
        row("points_array/points", points, out_bytes, f"{points * 1e3:.3f} ms for {n} points"),
        row("points_array/other_thread", 1.0, 1.0,
            f"a second Python thread advanced {advanced} loop turns during one points() call "
            f"of {big.n_points} points"),
    ]
    with open(args.out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f)
    print(f"points(): {points * 1e3:.3f} ms, numpy copy {baseline * 1e3:.3f} ms "
          f"-> {baseline / points:.2f} x baseline; second thread advanced {advanced} turns")


if __name__ == "__main__":
    main()
