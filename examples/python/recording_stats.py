#!/usr/bin/env python3
"""Per-frame statistics of a recording.

    python3 recording_stats.py RECORDING.ostl

Prints one line per frame (index, time, points, valid points, median range
and the Doppler spread of the valid points) and a summary.
"""
import sys

import numpy as np

import ostrel_api


def main(path):
    frames = 0
    points = 0
    with ostrel_api.OstrelPlayback() as playback:  # unpaced: as fast as it reads
        playback.open(path)
        print(f"{path}: written by SDK {playback.api_version}")
        for frame in playback:
            valid = frame.valid_points()
            columns = ostrel_api.OstrelFrame.points_columns()
            rng = valid[:, columns.index("range_m")]
            doppler = valid[:, columns.index("doppler_mps")]
            median = f"{np.median(rng):7.2f} m" if len(rng) else "      -  "
            spread = f"{doppler.min():+6.2f}..{doppler.max():+6.2f} m/s" if len(doppler) else "-"
            print(f"frame {frame.frame_index:6d}  t={frame.timestamp:.6f}  {frame.n_points:6d} points "
                  f"({frame.n_valid_points:6d} valid)  median range {median}  doppler {spread}")
            frames += 1
            points += frame.n_points
    print(f"{frames} frames, {points} points")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
