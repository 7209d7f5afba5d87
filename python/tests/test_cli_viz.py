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


@pytest.mark.skipif(any(importlib.util.find_spec(m) is None for m in ("foxglove", "websockets", "google.protobuf")),
                    reason="foxglove-sdk, websockets or protobuf is not installed")
def test_serve_advertises_channels_and_sends_point_clouds_that_match_the_frames(tmp_path):
    from test_cli_convert import decode_protobuf, unpack_cloud

    frames = varied_frames(3)
    path = record(tmp_path / "drive.ostl", frames)
    server = subprocess.Popen([sys.executable, "-m", "ostrel", "viz", str(path), "--serve", "--port", "0",
                               "--loop", "--rate", "5"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = server.stdout.readline()
        assert first.startswith("Serving on ws://127.0.0.1:"), first + server.stderr.read()
        port = int(first.split("ws://127.0.0.1:")[1].split()[0])
        advertised, clouds, states = asyncio.run(asyncio.wait_for(watch(port, clouds_wanted=4), timeout=60))
    finally:
        server.send_signal(2)
        out, err = server.communicate(timeout=30)
    assert server.returncode == 0 and "Traceback" not in err, err
    assert "Sent " in out

    points = advertised["/ostrel/points"]
    assert points["schemaName"] == "foxglove.PointCloud" and points["encoding"] == "protobuf"
    assert advertised["/ostrel/sensor_state"]["encoding"] == "json"
    schema = type("Schema", (), {"name": points["schemaName"], "data": base64.b64decode(points["schema"])})
    by_time = {f.timestamp_seconds * 10**9 + f.timestamp_nanoseconds: f for f in frames}
    for log_time, payload in clouds:
        frame = by_time[log_time]
        cloud = decode_protobuf(schema, payload)
        got = unpack_cloud(cloud)
        want = frame.valid_points()  # the live view shows valid points only
        assert len(got) == len(want) == frame.n_valid_points
        for name in ("range_m", "doppler_mps", "snr", "calibrated_reflectance", "drop_reason", "user_data"):
            np.testing.assert_array_equal(got[name].astype(np.float64), want[:, COLUMNS.index(name)], err_msg=name)
        np.testing.assert_array_equal(np.column_stack([got["x"], got["y"], got["z"]]), frame.valid_xyz())
    assert {s["frame_index"] for s in states} <= {f.frame_index for f in frames} and states


async def watch(port, clouds_wanted):
    """A Foxglove WebSocket client: reads the advertisements, subscribes to
    both channels and collects messages."""
    import struct

    import websockets

    async with websockets.connect(f"ws://127.0.0.1:{port}", subprotocols=["foxglove.sdk.v1"],
                                  max_size=None) as ws:
        advertised = {}
        while len(advertised) < 2:
            message = json.loads(await ws.recv())
            if message["op"] == "advertise":
                advertised.update({c["topic"]: c for c in message["channels"]})
        topics = {1: "/ostrel/points", 2: "/ostrel/sensor_state"}
        await ws.send(json.dumps({"op": "subscribe", "subscriptions": [
            {"id": sub, "channelId": advertised[topic]["id"]} for sub, topic in topics.items()]}))
        clouds, states = [], []
        while len(clouds) < clouds_wanted:
            message = await ws.recv()
            if not isinstance(message, bytes):
                continue
            opcode, subscription, log_time = struct.unpack_from("<BIQ", message)
            assert opcode == 1
            payload = message[13:]
            if topics[subscription] == "/ostrel/points":
                clouds.append((log_time, payload))
            else:
                states.append(json.loads(payload))
        return advertised, clouds, states
