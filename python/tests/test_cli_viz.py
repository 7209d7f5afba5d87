"""`ostrel viz`: PNG renders and the live Foxglove view."""

import asyncio
import base64
import importlib.util
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import ostrel_api as o
from cli_support import T0, invoke, record, varied_frames

needs_pillow = pytest.mark.skipif(importlib.util.find_spec("PIL") is None, reason="pillow is not installed")
COLUMNS = o.OstrelFrame.points_columns()


def two_targets():
    """A static wall, a target 20 m ahead on the left moving away at 8 m/s
    and one 20 m ahead on the right coming closer at 8 m/s."""
    rows = []

    def point(r, az_deg, el_deg, v, az_idx, el_idx):
        rows.append([r, np.radians(az_deg), np.radians(el_deg), v, 100.0, -10.0, 0, az_idx, el_idx, 1, 10, 0])

    for i in range(40):
        for j in range(8):
            point(30.0, -20 + i, -4 + j, 0.0, i, j)
    for k in range(30):  # receding, left (positive azimuth), scan columns 28..31
        point(20.0, 8 + (k % 4) * 0.2, -1 + k // 4 * 0.2, 8.0, 28 + k % 4, 3)
    for k in range(30):  # approaching, right (negative azimuth), scan columns 8..11
        point(20.0, -8 - (k % 4) * 0.2, -1 + k // 4 * 0.2, -8.0, 8 + k % 4, 4)
    return o.OstrelFrame.synthetic(np.array(rows, dtype=np.float64), source=o.ProductId.SoftwareSimulator,
                                   timestamp_seconds=T0, frame_index=1)


def reddish(pixels):
    p = np.asarray(pixels, dtype=int)
    return p[..., 0] > p[..., 2] + 60


def bluish(pixels):
    p = np.asarray(pixels, dtype=int)
    return p[..., 2] > p[..., 0] + 60


@needs_pillow
def test_png_renders_have_the_size_asked_for_and_opposite_colours_for_opposite_motion(tmp_path):
    from PIL import Image

    path = record(tmp_path / "targets.ostl", [two_targets()])
    out = tmp_path / "render.png"
    result = invoke("viz", path, "-o", out, "--size", "800x600", "--vmax", "10")
    assert result.exit_code == 0, result.output
    bev = np.array(Image.open(tmp_path / "render_bev.png").convert("RGB"))
    rng = np.array(Image.open(tmp_path / "render_range.png").convert("RGB"))
    assert bev.shape == rng.shape == (600, 800, 3)

    # Bird's-eye view: left of the image is the sensor's left (+azimuth).
    plot = bev[:600 - 64]
    left, right = plot[:, :400].reshape(-1, 3), plot[:, 400:].reshape(-1, 3)
    assert reddish(left).sum() > 20 and bluish(left).sum() == 0
    assert bluish(right).sum() > 20 and reddish(right).sum() == 0

    # Range image: 40 scan columns over 800 px, 8 rows over 536 px.
    cell = lambda az, el: rng[int((el + 0.5) * 536 / 8), int((az + 0.5) * 800 / 40)]
    assert reddish(cell(29, 3)) and bluish(cell(9, 4))
    static = cell(0, 0)
    assert abs(int(static[0]) - int(static[2])) < 10  # at rest: neutral, neither side of the scale

    # The legend runs from blue (negative) to red (positive) across the bottom strip.
    legend_row = bev[600 - 64 + 30]
    assert bluish(legend_row[80]) and reddish(legend_row[720])


@needs_pillow
def test_viz_single_view_default_name_and_missing_frame(tmp_path):
    path = record(tmp_path / "targets.ostl", [two_targets()])
    os.chdir(tmp_path)
    assert invoke("viz", path, "--view", "range").exit_code == 0
    assert (tmp_path / "targets_frame0_range.png").exists()
    result = invoke("viz", path, "--frame", "3")
    assert result.exit_code == 1 and "has no frame 3 (it holds 1)" in result.output
    assert invoke("viz", path, "--size", "12x5").exit_code == 2
