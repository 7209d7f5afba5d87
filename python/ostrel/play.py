"""`ostrel play`: paced replay of a recording with a summary."""

from __future__ import annotations

import time
from dataclasses import dataclass

from ostrel.recordings import frame_timestamp_ns, iter_frames, open_playback


@dataclass
class PlaySummary:
    frames: int = 0
    passes: int = 0
    points: int = 0
    valid_points: int = 0
    wall_s: float = 0.0
    recording_s: float = 0.0
    interrupted: bool = False

    def text(self, path: str, rate: float) -> str:
        pace = f"at {rate:g}x" if rate > 0 else "unpaced"
        fps = self.frames / self.wall_s if self.wall_s > 0 else 0.0
        mean = self.points / self.frames if self.frames else 0.0
        lines = [
            f"{path}: played {self.frames} frames {pace} in {self.wall_s:.2f} s ({fps:.1f} fps)"
            + (f", {self.passes} passes" if self.passes > 1 else "")
            + (" - interrupted" if self.interrupted else ""),
            f"  recording time covered {self.recording_s:.2f} s; points per frame {mean:.0f} on average, "
            f"{self.valid_points} of {self.points} valid",
        ]
        return "\n".join(lines)


def play(path: str, *, rate: float, loop: bool, max_frames: int | None, keep_invalid: bool,
         on_frame=None) -> PlaySummary:
    """Plays `path` at `rate` (0: as fast as it reads), calling on_frame(frame,
    summary) for each frame. Ends at the end of the recording (never with
    `loop`), after `max_frames`, or on Ctrl+C."""
    playback = open_playback(path, rate=rate or None, loop=loop, keep_invalid_points=keep_invalid)
    summary = PlaySummary()
    started = time.monotonic()
    previous_ns = None
    try:
        with playback:
            for frame in iter_frames(playback, path):
                t = frame_timestamp_ns(frame)
                # frame_index is 0 on the first frame of the recording and again
                # on the first frame after a loop starts over.
                if playback.frame_index == 0:
                    summary.passes += 1
                elif previous_ns is not None and t > previous_ns:
                    summary.recording_s += (t - previous_ns) / 1e9
                previous_ns = t
                summary.frames += 1
                summary.points += frame.n_points
                summary.valid_points += frame.n_valid_points
                summary.wall_s = time.monotonic() - started
                if on_frame is not None:
                    on_frame(frame, summary)
                if max_frames is not None and summary.frames >= max_frames:
                    break
    except KeyboardInterrupt:
        summary.interrupted = True
    summary.wall_s = time.monotonic() - started
    return summary
