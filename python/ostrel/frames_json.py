"""A frame's sensor and host state as a plain dictionary (JSON-ready), the
message that travels alongside each point cloud in MCAP files and the live
Foxglove view."""

from __future__ import annotations

import math

import ostrel_api

from ostrel.recordings import frame_timestamp_ns

# JSON Schema of the message, so Foxglove can show and plot its fields.
SENSOR_STATE_SCHEMA = {
    "title": "ostrel.SensorState",
    "type": "object",
    "properties": {
        "frame_index": {"type": "integer"},
        "timestamp_ns": {"type": "integer"},
        "device_id": {"type": "string"},
        "state_recorded": {"type": "boolean"},
        "n_points": {"type": "integer"},
        "n_valid_points": {"type": "integer"},
        "sdl": {"type": "object"},
        "health": {"type": "object"},
        "counters": {"type": "object"},
        "host": {"type": "object"},
    },
}

_HEALTH_FIELDS = ("error_word", "hardware_health", "power_health", "lumis_board_temp_c", "dorvan_board_temp_c",
                  "pic_temp_c", "soa_temp_c", "adc_temp_c", "fpga_temp_c", "ll_fom", "ll_fom_smoothed",
                  "lo_power_mon")
_COUNTER_FIELDS = ("total_frame_count", "total_ramp_count", "total_drops_count", "any_drops_sticky",
                   "mcu_cycles_counter")
_HOST_FIELDS = ("state_age_frames", "dropped_ramps", "sync_valid", "sync_offset_ns", "sync_jitter_ns",
                "sync_round_trip_ns")


def _plain(value):
    # JSON has no NaN or infinity; a reading that is not a number is absent.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _fields(obj, names) -> dict:
    return {name: _plain(getattr(obj, name)) for name in names}


def sensor_state_message(frame: ostrel_api.OstrelFrame) -> dict:
    message = {
        "frame_index": frame.frame_index,
        "timestamp_ns": frame_timestamp_ns(frame),
        "device_id": frame.device_id,
        "state_recorded": frame.carries_state,
        "n_points": frame.n_points,
        "n_valid_points": frame.n_valid_points,
    }
    state = frame.sensor_state()
    if state is None:
        return message
    sdl = state.sdl
    message["sdl"] = {
        "device_state": sdl.device_state.name,
        "sdl_status": sdl.sdl_status.name,
        "frame_rate_fps": _plain(sdl.frame_rate_fps),
        "hfov_deg": _plain(sdl.hfov_deg),
        "hfov_center_deg": _plain(sdl.hfov_center_deg),
        "ramp_bandwidth_ghz": _plain(sdl.ramp_bandwidth_ghz),
        "ramp_length": sdl.ramp_length.name,
    }
    message["health"] = _fields(state.health, _HEALTH_FIELDS)
    message["counters"] = _fields(state.counters, _COUNTER_FIELDS)
    message["host"] = _fields(frame.host_state(), _HOST_FIELDS)
    return message
