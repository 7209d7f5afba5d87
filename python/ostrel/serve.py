"""`ostrel viz --serve`: a live view for Foxglove over WebSocket.

Frames go out on two channels: /ostrel/points (foxglove.PointCloud with
every point field) and /ostrel/sensor_state (JSON), the same messages as an
MCAP conversion. Playing starts when the first client subscribes, so a
viewer that connects late still sees the recording from its beginning.
"""

from __future__ import annotations

import threading
import time
from typing import Iterator

import click

try:
    from foxglove.websocket import ServerListener
except ImportError:  # serve() says which package is missing
    ServerListener = object

import ostrel_api

from ostrel.errors import UserError, require
from ostrel.export import POINTS_TOPIC, FoxgloveFrameChannels
from ostrel.recordings import iter_frames, open_playback


def _recording_frames(file: str, rate: float, loop: bool) -> Iterator[ostrel_api.OstrelFrame]:
    playback = open_playback(file, rate=rate or None, loop=loop, keep_invalid_points=False)
    with playback:
        yield from iter_frames(playback, file)


def _live_frames(use_sim: bool, live_config: str | None) -> Iterator[ostrel_api.OstrelFrame]:
    from ostrel.live import live_frames

    yield from live_frames(use_sim=use_sim, config_path=live_config)


class _Subscriptions(ServerListener):
    """Remembers when a client first subscribes to the point cloud (the base
    class answers every other callback)."""

    def __init__(self) -> None:
        self.points = threading.Event()

    def on_subscribe(self, client, channel) -> None:
        if channel.topic == POINTS_TOPIC:
            self.points.set()


def serve(*, file: str | None, use_sim: bool, live_config: str | None, host: str, port: int, rate: float,
          loop: bool, max_frames: int | None) -> None:
    foxglove = require("foxglove", "foxglove-sdk", "the live Foxglove view")
    frames = _recording_frames(file, rate, loop) if file else _live_frames(use_sim, live_config)
    context = foxglove.Context()
    listener = _Subscriptions()
    try:
        server = foxglove.start_server(name="ostrel", host=host, port=port, context=context,
                                       server_listener=listener)
    except Exception as error:  # the SDK raises its own error types for bind failures
        raise UserError(f"cannot serve on {host}:{port}: {error}") from None
    channels = FoxgloveFrameChannels(context)
    sent = 0
    try:
        click.echo(f"Serving on ws://{host}:{server.port} - open it in Foxglove (Ctrl+C to stop)")
        click.echo("Waiting for a client to subscribe to " + POINTS_TOPIC)
        while not listener.points.wait(0.2):
            pass
        for frame in frames:
            channels.log(frame)
            sent += 1
            if max_frames is not None and sent >= max_frames:
                break
        # Let the last messages reach the clients before the server goes.
        time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    finally:
        channels.close()
        server.stop()
        frames.close()
    click.echo(f"Sent {sent} frames")
