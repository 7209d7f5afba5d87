"""`ostrel record`: frames from a sensor or the simulator into .ostl files."""

from __future__ import annotations

import time
from pathlib import Path
from dataclasses import dataclass

import ostrel_api

from ostrel.errors import UserError
from ostrel.live import connected_client, frames_or_error


@dataclass
class RecordTally:
    frames: int = 0
    points: int = 0
    dropped_ramps: int = 0
    stale_state_frames: int = 0
    missed_frames: int = 0
    sensor_drops: int = 0
    started: float = 0.0
    last_index: int | None = None
    first_sensor_drops: int | None = None
    reason: str = "end of stream"

    def add(self, frame: ostrel_api.OstrelFrame) -> None:
        self.frames += 1
        self.points += frame.n_points
        if self.last_index is not None:
            gap = (frame.frame_index - self.last_index - 1) % 2**32
            self.missed_frames += gap if gap < 2**31 else 0
        self.last_index = frame.frame_index
        host = frame.host_state()
        state = frame.sensor_state()
        if host is not None:
            self.dropped_ramps += host.dropped_ramps
            self.stale_state_frames += host.state_age_frames != 0
        if state is not None:
            total = state.counters.total_drops_count
            if self.first_sensor_drops is None:
                self.first_sensor_drops = total
            self.sensor_drops = max(0, total - self.first_sensor_drops)

    def line(self) -> str:
        elapsed = time.monotonic() - self.started
        fps = self.frames / elapsed if elapsed > 0 else 0.0
        mean = self.points / self.frames if self.frames else 0
        return (f"{self.frames} frames  {fps:.1f} fps  {mean:.0f} points/frame  drops: "
                f"{self.missed_frames} frames, {self.dropped_ramps} ramps, {self.sensor_drops} at the sensor, "
                f"{self.stale_state_frames} stale states")


def record(*, output: str, recorder_options: dict, use_sim: bool, config, sim_args: list[str],
           timeout: float, on_frame=None) -> tuple[RecordTally, ostrel_api.OstrelRecorder]:
    try:
        recorder = ostrel_api.OstrelRecorder(output, **recorder_options)
    except (OSError, ValueError, RuntimeError) as error:
        raise UserError(str(error)) from None
    tally = RecordTally(started=time.monotonic())
    try:
        with connected_client(use_sim=use_sim, config=config, sim_args=sim_args) as client:
            tally.started = time.monotonic()
            for frame in frames_or_error(client, timeout):
                try:
                    status = recorder.record_frame(frame)
                except (OSError, RuntimeError) as error:
                    raise UserError(f"recording to {recorder.current_file_path}: {error}") from None
                tally.add(frame)
                if on_frame is not None:
                    on_frame(tally)
                if status == ostrel_api.RecordStatus.STOP:
                    tally.reason = "a total limit was reached"
                    break
            else:
                tally.reason = "stopped (signal or client stop)"
    except KeyboardInterrupt:
        tally.reason = "interrupted"
    except UserError:
        recorder.finalize()
        # A recording that never got a frame is no recording: leave no empty file behind.
        if recorder.frames_recorded == 0 and recorder.split_count == 1:
            Path(recorder.current_file_path).unlink(missing_ok=True)
        raise
    finally:
        # Whatever ended the recording, the files are finalised.
        recorder.finalize()
    return tally, recorder
