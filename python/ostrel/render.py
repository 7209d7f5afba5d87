"""Doppler-coloured PNG renders of a frame: a bird's-eye view and a range
image, on a diverging colour scale centred on 0 m/s (blue approaching, red
receding), with a legend in m/s."""

from __future__ import annotations

import math

import numpy as np

import ostrel_api

from ostrel.errors import require

BACKGROUND = (18, 18, 24)
EMPTY_CELL = (40, 40, 48)
TEXT = (230, 230, 230)
LEGEND_HEIGHT = 64
# A diverging scale: blue (moving towards the sensor), near-white at rest, red
# (moving away). Doppler is positive for a target moving away.
_STOPS = np.array([[-1.0, 59, 76, 192], [-0.5, 124, 159, 249], [0.0, 221, 221, 221],
                   [0.5, 244, 154, 123], [1.0, 180, 4, 38]])


def doppler_colours(doppler: np.ndarray, vmax: float) -> np.ndarray:
    """uint8 RGB per value; the scale saturates at +-vmax."""
    t = np.clip(np.nan_to_num(doppler / vmax, nan=0.0), -1.0, 1.0)
    return np.stack([np.interp(t, _STOPS[:, 0], _STOPS[:, c]) for c in (1, 2, 3)], axis=1).round().astype(np.uint8)


def auto_vmax(doppler: np.ndarray) -> float:
    """A round colour-scale limit that covers nearly every point's speed."""
    finite = np.abs(doppler[np.isfinite(doppler)])
    if finite.size == 0:
        return 1.0
    limit = max(float(np.percentile(finite, 99)), 0.5)
    step = 10 ** math.floor(math.log10(limit))
    for m in (1, 2, 2.5, 5, 10):
        if limit <= m * step:
            return m * step
    return limit


def _font(size: int):
    from PIL import ImageFont

    try:
        return ImageFont.load_default(size=size)
    except TypeError:  # Pillow without FreeType: the fixed bitmap font
        return ImageFont.load_default()


def _legend(image, vmax: float, top: int) -> None:
    from PIL import Image, ImageDraw

    width = image.width
    margin = max(16, width // 12)
    bar_w = width - 2 * margin
    bar = doppler_colours(np.linspace(-vmax, vmax, bar_w), vmax)
    image.paste(Image.fromarray(np.ascontiguousarray(np.repeat(bar[None], 16, axis=0))), (margin, top + 22))
    font = _font(12)
    draw = ImageDraw.Draw(image)
    draw.text((width // 2, top + 4), "Doppler (m/s)", fill=TEXT, font=font, anchor="mt")
    for value, anchor in ((-vmax, "lt"), (0.0, "mt"), (vmax, "rt")):
        x = margin + (value + vmax) / (2 * vmax) * (bar_w - 1)
        draw.line([(x, top + 38), (x, top + 42)], fill=TEXT)
        draw.text((x, top + 44), f"{value:+g}" if value else "0", fill=TEXT, font=font, anchor=anchor)
    draw.text((margin, top + 4), "approaching", fill=TEXT, font=font, anchor="lt")
    draw.text((margin + bar_w, top + 4), "receding", fill=TEXT, font=font, anchor="rt")


def bird_eye_view(frame: ostrel_api.OstrelFrame, size: tuple[int, int], vmax: float | None = None):
    """Seen from above: forward is up, the sensor at the bottom centre."""
    Image = require("PIL.Image", "pillow", "PNG renders")
    width, height = size
    plot_h = height - LEGEND_HEIGHT
    xyzv = frame.valid_xyzv()
    vmax = vmax or auto_vmax(xyzv[:, 3])
    pixels = np.full((plot_h, width, 3), BACKGROUND, dtype=np.uint8)
    ahead = xyzv[(xyzv[:, 0] > 0) & np.isfinite(xyzv).all(axis=1)]
    scale_m = 1.0
    if len(ahead):
        reach_x = float(ahead[:, 0].max())
        reach_y = float(np.abs(ahead[:, 1]).max())
        scale_m = max(reach_x / (plot_h - 8), 2 * reach_y / (width - 8), 1e-3) * 1.02
        # Slow points first, so that moving targets are drawn on top.
        ahead = ahead[np.argsort(np.abs(ahead[:, 3]), kind="stable")]
        cols = np.round(width / 2 - ahead[:, 1] / scale_m).astype(int)
        rows = np.round(plot_h - 1 - ahead[:, 0] / scale_m).astype(int)
        colours = doppler_colours(ahead[:, 3], vmax)
        # Bigger dots for sparse clouds, so that a few points still show.
        dot = 4 if len(ahead) < 2_000 else 3 if len(ahead) < 20_000 else 2
        for dr in range(dot):
            for dc in range(dot):
                r = np.clip(rows - dr, 0, plot_h - 1)
                c = np.clip(cols + dc, 0, width - 1)
                pixels[r, c] = colours
    image = Image.new("RGB", (width, height), BACKGROUND)
    image.paste(Image.fromarray(pixels), (0, 0))
    _caption(image, f"bird's-eye view, frame {frame.frame_index}, {len(ahead)} points, "
                    f"{scale_m * 100:.0f} m per 100 px")
    _legend(image, vmax, plot_h)
    return image


def range_image(frame: ostrel_api.OstrelFrame, size: tuple[int, int], vmax: float | None = None):
    """The scan grid as the sensor sees it: one cell per (elevation, azimuth) index."""
    Image = require("PIL.Image", "pillow", "PNG renders")
    width, height = size
    plot_h = height - LEGEND_HEIGHT
    columns = ostrel_api.OstrelFrame.points_columns()
    points = frame.valid_points()
    doppler = points[:, columns.index("doppler_mps")]
    vmax = vmax or auto_vmax(doppler)
    az = points[:, columns.index("azimuth_idx")].astype(int)
    el = points[:, columns.index("elevation_idx")].astype(int)
    every = frame.points()
    n_az = int(every[:, columns.index("azimuth_idx")].max()) + 1 if len(every) else 1
    n_el = int(every[:, columns.index("elevation_idx")].max()) + 1 if len(every) else 1
    grid = np.full((n_el, n_az, 3), EMPTY_CELL, dtype=np.uint8)
    grid[el, az] = doppler_colours(doppler, vmax)
    rows = np.minimum(np.arange(plot_h) * n_el // plot_h, n_el - 1)
    cols = np.minimum(np.arange(width) * n_az // width, n_az - 1)
    image = Image.new("RGB", (width, height), BACKGROUND)
    image.paste(Image.fromarray(np.ascontiguousarray(grid[rows][:, cols])), (0, 0))
    _caption(image, f"range image, frame {frame.frame_index}, {n_el} x {n_az} cells")
    _legend(image, vmax, plot_h)
    return image


def _caption(image, text: str) -> None:
    from PIL import ImageDraw

    draw = ImageDraw.Draw(image)
    font = _font(12)
    left, top, right, bottom = draw.textbbox((6, 4), text, font=font, anchor="lt")
    draw.rectangle((0, 0, right + 6, bottom + 4), fill=BACKGROUND)
    draw.text((6, 4), text, fill=TEXT, font=font, anchor="lt")


VIEWS = {"bev": bird_eye_view, "range": range_image}
