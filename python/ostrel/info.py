"""`ostrel info`: what a recording holds."""

from __future__ import annotations

import datetime as _dt
import os
from dataclasses import dataclass, field

import ostrel_api

from ostrel.recordings import iter_frames, open_playback

# Time-sync verdicts by |host - FPGA offset| of a fresh measurement, best first;
# a frame without a fresh measurement counts as Unsynced.
_SYNC_LIMITS_NS = ((1_000, "Excellent"), (100_000, "Good"), (1_000_000, "Fair"))
SYNC_QUALITIES = ("Unsynced", "Poor", "Fair", "Good", "Excellent")


def sync_quality(host: ostrel_api.HostState | None) -> str:
    if host is None or not host.sync_valid:
        return "Unsynced"
    offset = abs(host.sync_offset_ns)
    for limit, name in _SYNC_LIMITS_NS:
        if offset <= limit:
            return name
    return "Poor"


def _sdl_settings(state: ostrel_api.SensorState) -> dict:
    sdl = state.sdl
    return {
        "sdl_state": sdl.device_state.name,
        "sdl_status": sdl.sdl_status.name,
        "frame_rate_fps": round(sdl.frame_rate_fps, 3),
        "hfov_deg": round(sdl.hfov_deg, 3),
        "hfov_center_deg": round(sdl.hfov_center_deg, 3),
        "ramp_bandwidth_ghz": round(sdl.ramp_bandwidth_ghz, 3),
        "ramp_length": sdl.ramp_length.name,
    }


def _device(frame: ostrel_api.OstrelFrame, state: ostrel_api.SensorState | None) -> dict:
    if state is None:
        return {"device_id": frame.device_id, "state_recorded": False}
    device = state.device
    return {
        "device_id": device.device_id,
        "product": device.product_id.name,
        "serial_number": device.serial_number,
        "fpga_version": device.fpga_version,
        "mcu_version": device.mcu_version,
        "state_recorded": True,
    }


@dataclass
class _Stats:
    count: int = 0
    total: int = 0
    low: int | None = None
    high: int | None = None

    def add(self, value: int) -> None:
        self.count += 1
        self.total += value
        self.low = value if self.low is None else min(self.low, value)
        self.high = value if self.high is None else max(self.high, value)

    def as_dict(self) -> dict:
        mean = self.total / self.count if self.count else 0.0
        return {"min": self.low or 0, "mean": round(mean, 1), "max": self.high or 0, "total": self.total}


@dataclass
class _Summary:
    frames: int = 0
    stateless_frames: int = 0
    first_ns: int | None = None
    last_ns: int | None = None
    first_index: int | None = None
    last_index: int | None = None
    missing_frames: int = 0
    device: dict | None = None
    points: _Stats = field(default_factory=_Stats)
    valid_points: _Stats = field(default_factory=_Stats)
    dropped_ramps: int = 0
    frames_with_dropped_ramps: int = 0
    stale_state_frames: int = 0
    sync_counts: dict = field(default_factory=lambda: {name: 0 for name in SYNC_QUALITIES})
    max_abs_offset_ns: int | None = None
    max_jitter_ns: int | None = None
    timeline: list = field(default_factory=list)


def summarise(path: str | os.PathLike) -> dict:
    """Reads every frame of `path` (invalid points included) and sums it up."""
    playback = open_playback(path, keep_invalid_points=True)
    s = _Summary()
    with playback:
        software_version = playback.api_version
        previous_settings = None
        for frame in iter_frames(playback, path):
            t = frame.timestamp_seconds * 1_000_000_000 + frame.timestamp_nanoseconds
            if s.first_ns is None:
                s.first_ns = t
            s.last_ns = t
            _count_index(s, frame.frame_index)
            s.frames += 1
            s.points.add(frame.n_points)
            s.valid_points.add(frame.n_valid_points)
            state = frame.sensor_state()
            if s.device is None:
                s.device = _device(frame, state)
            if state is None:
                s.stateless_frames += 1
                s.sync_counts["Unsynced"] += 1
                continue
            host = frame.host_state()
            _count_host(s, host)
            settings = _sdl_settings(state)
            if settings != previous_settings:
                s.timeline.append({"frame": s.frames - 1, "frame_index": frame.frame_index,
                                   "time_s": round((t - s.first_ns) / 1e9, 6), **settings})
                previous_settings = settings
    return _as_dict(str(path), software_version, s)


def _count_index(s: _Summary, index: int) -> None:
    # The device counter counts up by one per frame and wraps at 32 bits; a
    # jump forward is frames the recording does not hold.
    if s.last_index is not None:
        gap = (index - s.last_index - 1) % 2**32
        if gap < 2**31:
            s.missing_frames += gap
    if s.first_index is None:
        s.first_index = index
    s.last_index = index


def _count_host(s: _Summary, host: ostrel_api.HostState) -> None:
    s.dropped_ramps += host.dropped_ramps
    s.frames_with_dropped_ramps += host.dropped_ramps > 0
    s.stale_state_frames += host.state_age_frames != 0
    s.sync_counts[sync_quality(host)] += 1
    if host.sync_valid:
        offset = abs(host.sync_offset_ns)
        s.max_abs_offset_ns = offset if s.max_abs_offset_ns is None else max(s.max_abs_offset_ns, offset)
        s.max_jitter_ns = host.sync_jitter_ns if s.max_jitter_ns is None else max(s.max_jitter_ns, host.sync_jitter_ns)


def _iso(ns: int | None) -> str | None:
    if ns is None:
        return None
    moment = _dt.datetime.fromtimestamp(ns // 1_000_000_000, tz=_dt.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + f".{ns % 1_000_000_000:09d}Z"


def _as_dict(path: str, software_version: str | None, s: _Summary) -> dict:
    span_s = (s.last_ns - s.first_ns) / 1e9 if s.frames else 0.0
    # Frame timestamps mark frame starts: n frames span n - 1 periods.
    fps = (s.frames - 1) / span_s if s.frames > 1 and span_s > 0 else None
    return {
        "file": path,
        "size_bytes": os.path.getsize(path),
        "software_version": software_version,
        "frames": s.frames,
        "stateless_frames": s.stateless_frames,
        "start": _iso(s.first_ns),
        "end": _iso(s.last_ns),
        "duration_s": round(span_s, 6),
        "mean_fps": round(fps, 3) if fps is not None else None,
        "device": s.device,
        "frame_index": {"first": s.first_index, "last": s.last_index, "missing": s.missing_frames},
        "points_per_frame": s.points.as_dict(),
        "valid_points_per_frame": s.valid_points.as_dict(),
        "dropped_ramps": {"total": s.dropped_ramps, "frames_with_drops": s.frames_with_dropped_ramps},
        "stale_sensor_state_frames": s.stale_state_frames,
        "time_sync": {
            "frames_by_quality": s.sync_counts,
            "max_abs_offset_ns": s.max_abs_offset_ns,
            "max_jitter_ns": s.max_jitter_ns,
        },
        "sensor_state_timeline": s.timeline,
    }


def format_text(info: dict) -> str:
    """The summary as a person reads it."""
    lines = [info["file"]]

    def row(label: str, value) -> None:
        lines.append(f"  {label:<22}{value}")

    device = info["device"] or {}
    row("frames", f"{info['frames']}" + (f" ({info['stateless_frames']} without sensor state)"
                                        if info["stateless_frames"] else ""))
    if info["frames"]:
        fps = f", {info['mean_fps']:.2f} fps" if info["mean_fps"] else ""
        row("duration", f"{info['duration_s']:.3f} s ({info['start']} .. {info['end']}){fps}")
    row("software version", info["software_version"] or "unknown")
    if device.get("state_recorded"):
        row("device", f"{device['device_id']} ({device['product']}, serial {device['serial_number']}, "
                      f"FPGA {device['fpga_version']}, MCU {device['mcu_version']})")
    elif device:
        row("device", f"{device['device_id']} (no sensor state recorded)")
    index = info["frame_index"]
    if index["first"] is not None:
        row("frame index", f"{index['first']} .. {index['last']}, {index['missing']} missing")
    p, v = info["points_per_frame"], info["valid_points_per_frame"]
    row("points per frame", f"min {p['min']}, mean {p['mean']}, max {p['max']} ({p['total']} in all)")
    row("valid points", f"min {v['min']}, mean {v['mean']}, max {v['max']} ({v['total']} in all)")
    d = info["dropped_ramps"]
    row("dropped ramps", f"{d['total']} in {d['frames_with_drops']} frames")
    row("stale sensor state", f"{info['stale_sensor_state_frames']} frames")
    sync = info["time_sync"]
    counts = ", ".join(f"{name} {n}" for name, n in sync["frames_by_quality"].items() if n)
    extra = ""
    if sync["max_abs_offset_ns"] is not None:
        extra = f"; max |offset| {sync['max_abs_offset_ns']} ns, max jitter {sync['max_jitter_ns']} ns"
    row("time sync", (counts or "no frames") + extra)
    if info["sensor_state_timeline"]:
        lines.append("  sensor state timeline:")
        for change in info["sensor_state_timeline"]:
            lines.append(
                f"    {change['time_s']:>10.3f} s  frame {change['frame_index']:<8} {change['sdl_state']:<12} "
                f"{change['frame_rate_fps']:g} fps, HFOV {change['hfov_deg']:g} deg at {change['hfov_center_deg']:g}, "
                f"{change['ramp_bandwidth_ghz']:g} GHz, {change['ramp_length']} ({change['sdl_status']})")
    return "\n".join(lines)

