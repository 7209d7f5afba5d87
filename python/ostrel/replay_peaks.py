"""`ostrel replay-peaks` (also `ostrel_peaks_playback`): a raw peak capture
reprocessed through the pipeline with a chosen configuration, to a summary per
frame and optionally straight into a recording."""

from __future__ import annotations

import time
from dataclasses import dataclass
from pathlib import Path

import ostrel_api

from ostrel.errors import UserError
from ostrel.recordings import frame_timestamp_ns


@dataclass
class ReplayTally:
    frames: int = 0
    points: int = 0
    valid_points: int = 0
    dropped_ramps: int = 0
    heartbeats: int = 0
    peaks_messages: int = 0
    wall_s: float = 0.0
    reason: str = "end of capture"

    def add(self, frame: ostrel_api.OstrelFrame) -> None:
        self.frames += 1
        self.points += frame.n_points
        self.valid_points += frame.n_valid_points
        host = frame.host_state()
        if host is not None:
            self.dropped_ramps += host.dropped_ramps

    def line(self) -> str:
        fps = self.frames / self.wall_s if self.wall_s > 0 else 0.0
        return (f"{self.frames} frames  {fps:.1f} fps  {self.valid_points} of {self.points} points valid  "
                f"{self.dropped_ramps} ramps dropped")


def frame_line(frame: ostrel_api.OstrelFrame) -> str:
    """One frame as the per-frame summary shows it."""
    t = frame_timestamp_ns(frame)
    host = frame.host_state()
    state = frame.sensor_state()
    parts = [f"frame {frame.frame_index}", f"t {t // 1_000_000_000}.{t % 1_000_000_000:09d}",
             f"{frame.n_valid_points}/{frame.n_points} valid points"]
    if host is not None:
        parts.append(f"{host.dropped_ramps} ramps dropped")
    if state is not None:
        sdl = state.sdl
        parts.append(f"{sdl.frame_rate_fps:g} fps  hfov {sdl.hfov_deg:g} deg")
    return "  ".join(parts)


def replay_config(config_path: str | None, diagnostic: bool | None) -> ostrel_api.KestinConfig:
    """The configuration to replay with: a client's JSON file or the defaults,
    with diagnostic mode switched when asked."""
    try:
        config = ostrel_api.KestinConfig.from_json(config_path) if config_path else ostrel_api.KestinConfig()
        if diagnostic is not None:
            config.set_diagnostic_mode(diagnostic)
    except (OSError, ValueError, RuntimeError) as error:
        raise UserError(f"configuration: {error}") from None
    return config


def open_replay(capture: str, config: ostrel_api.KestinConfig) -> ostrel_api.PeakReplay:
    """An open replay of `capture`, or a UserError that says what is wrong with
    the file or with the configuration."""
    path = Path(capture)
    if not path.exists():
        raise UserError(f"{capture}: no such file")
    if path.is_dir():
        raise UserError(f"{capture}: is a directory, not a peak capture")
    try:
        return ostrel_api.PeakReplay(capture, config=config)
    except ValueError as error:
        message = str(error)
        # Both the file check and the configuration check raise ValueError;
        # only the configuration's names no file.
        if capture in message:
            raise UserError(message) from None
        raise UserError(f"configuration: {message}") from None
    except (OSError, RuntimeError) as error:
        message = str(error)
        if "is a Frames log" in message:
            raise UserError(f"{capture}: a frame recording, not a peak capture (replay it with `ostrel play`)") \
                from None
        raise UserError(message) from None


def _same_file(a: Path, b: Path) -> bool:
    try:
        return a.resolve() == b.resolve() or (a.exists() and b.exists() and a.samefile(b))
    except OSError:
        return False


def replay(capture: str, *, config: ostrel_api.KestinConfig, output: str | None, recorder_options: dict,
           max_frames: int | None = None, on_frame=None) -> tuple[ReplayTally, ostrel_api.OstrelRecorder | None]:
    """Replays `capture`, calling on_frame(frame, tally) for each frame and
    writing the frames to `output` when given. The recording is finalised
    however the replay ends; a damaged capture ends in a UserError after the
    frames before the damage are written."""
    if output is not None and not recorder_options.get("timestamp_filename", True) \
            and _same_file(Path(output), Path(capture)):
        raise UserError(f"{output} is the capture being replayed: write the frames to another file")
    tally = ReplayTally()
    with open_replay(capture, config) as source:
        recorder = None
        if output is not None:
            # Opened only once the capture is known good, so that a refused
            # capture leaves no empty recording behind.
            try:
                recorder = ostrel_api.OstrelRecorder(output, **recorder_options)
            except (OSError, ValueError, RuntimeError) as error:
                raise UserError(str(error)) from None
        started = time.monotonic()
        try:
            while max_frames is None or tally.frames < max_frames:
                try:
                    frame = next(source)
                except StopIteration:
                    break
                except (OSError, RuntimeError, ValueError) as error:
                    kept = f"; {recorder.current_file_path} holds the {tally.frames} frames before it" \
                        if recorder is not None and tally.frames else ""
                    raise UserError(f"{capture}: damaged capture after {tally.frames} frames: {error}{kept}") \
                        from None
                if recorder is not None:
                    try:
                        status = recorder.record_frame(frame)
                    except (OSError, RuntimeError) as error:
                        raise UserError(f"recording to {recorder.current_file_path}: {error}") from None
                tally.add(frame)
                tally.wall_s = time.monotonic() - started
                if on_frame is not None:
                    on_frame(frame, tally)
                if recorder is not None and status == ostrel_api.RecordStatus.STOP:
                    tally.reason = "a total limit of the recording was reached"
                    break
            else:
                tally.reason = f"stopped after {max_frames} frames"
        except KeyboardInterrupt:
            tally.reason = "interrupted"
        except UserError:
            if recorder is not None:
                recorder.finalize()
                # A recording that never got a frame is no recording.
                if recorder.frames_recorded == 0 and recorder.split_count == 1:
                    Path(recorder.current_file_path).unlink(missing_ok=True)
            raise
        finally:
            if recorder is not None:
                recorder.finalize()
            tally.wall_s = time.monotonic() - started
            tally.heartbeats = source.heartbeats
            tally.peaks_messages = source.peaks_messages
    return tally, recorder
