"""
Point clouds from Kestin LiDAR sensors: frames, sensor state, SDL commands, recording and playback, with points as NumPy arrays.
"""

import os
from typing import Annotated, overload

import numpy
from numpy.typing import NDArray

import ostrel_api._ostrel_api


class OstrelFrame:
    """
    A point-cloud frame: points, frame-start time, device frame counter, and the sensor and host state it was assembled under. Immutable; editing methods return a new frame.
    """

    def __init__(self) -> None:
        """An empty frame that declares no state."""

    @staticmethod
    def stateless(matrix: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], source: ProductId | None = None, serial_number: int | None = None, timestamp_seconds: int | None = None, timestamp_nanoseconds: int | None = None, frame_index: int | None = None, cartesian: bool | None = None) -> OstrelFrame:
        """
        A frame of points that arrived without the sensor's heartbeat, from a matrix in the points() layout. source is a ProductId (default Unknown); negative seconds become 0 and nanoseconds clamp to 999999999. Raises ValueError for a bad matrix.
        """

    @staticmethod
    def synthetic(matrix: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], source: ProductId | None = None, timestamp_seconds: int | None = None, timestamp_nanoseconds: int | None = None, frame_index: int | None = None, cartesian: bool | None = None) -> OstrelFrame:
        """
        A state-carrying frame of generated points that records and replays like a real log. source must be a simulator or Unknown and the timestamp must lie in the Unix epoch, else ValueError.
        """

    def with_points(self, matrix: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], cartesian: bool | None = None) -> OstrelFrame:
        """
        A new frame with the points of `matrix` (points() layout) and everything else carried over. The default layout round-trips bit-exactly: frame.with_points(frame.points()).
        """

    def with_sdl(self, sdl: SdlCommand) -> OstrelFrame:
        """
        A new frame whose SDL readback says the sensor applied `sdl`. ValueError for a stateless frame or a state the host may not request.
        """

    def sensor_state(self) -> SensorState | None:
        """
        The SensorState, derived anew on each call, or None for a frame without state.
        """

    def host_state(self) -> HostState | None:
        """The HostState, or None for a frame without state."""

    def state_payload(self) -> bytes | None:
        """
        The 156-byte sensor-state payload as stored in recordings, or None for a frame without state.
        """

    def describe(self) -> str:
        """
        The repr line followed by device, SDL and host state, or a notice that none was recorded.
        """

    def __repr__(self) -> str:
        """Index, point counts, time and device."""

    @property
    def frame_index(self) -> int:
        """The device frame counter."""

    @property
    def n_points(self) -> int:
        """Number of points."""

    @property
    def n_valid_points(self) -> int:
        """Number of valid points (drop_reason 1)."""

    @property
    def timestamp(self) -> float:
        """Frame-start time, seconds since the Unix epoch."""

    @property
    def timestamp_seconds(self) -> int:
        """Frame-start time, whole seconds."""

    @property
    def timestamp_nanoseconds(self) -> int:
        """Frame-start time, nanoseconds within the second."""

    @property
    def device_id(self) -> str:
        """Device identifier, e.g. "KST-70-005" or "SIM-SW"."""

    @property
    def carries_state(self) -> bool:
        """True when the frame carries sensor and host state."""

    def points(self, cartesian: bool | None = None) -> Annotated[NDArray[numpy.float64], dict(shape=(None, 12), order='C')]:
        """
        float64 array (N, 12), one row per point in frame order, columns as points_columns(). With cartesian=True the first three columns are x, y, z.
        """

    def valid_points(self, cartesian: bool | None = None) -> Annotated[NDArray[numpy.float64], dict(shape=(None, 12), order='C')]:
        """As points(), valid points only."""

    def xyz(self) -> Annotated[NDArray[numpy.float32], dict(shape=(None, 3), order='C')]:
        """float32 array (N, 3): x, y, z in metres, all points."""

    def valid_xyz(self) -> Annotated[NDArray[numpy.float32], dict(shape=(None, 3), order='C')]:
        """As xyz(), valid points only."""

    def xyzv(self) -> Annotated[NDArray[numpy.float32], dict(shape=(None, 4), order='C')]:
        """float32 array (N, 4): x, y, z, doppler_mps, all points."""

    def valid_xyzv(self) -> Annotated[NDArray[numpy.float32], dict(shape=(None, 4), order='C')]:
        """As xyzv(), valid points only."""

    def valid_mask(self) -> Annotated[NDArray[numpy.bool_], dict(shape=(None,), order='C')]:
        """bool array (N,), True where drop_reason is 1."""

    def point_fields(self, out: NDArray[numpy.uint8] | None = None) -> dict[str, NDArray]:
        """
        dict of one 1-D array per field, all points: x, y, z (float32), then the points_columns() fields in their recorded types (float32; uint32 timestamp_nanosecs; uint16 azimuth_idx, elevation_idx, user_data; uint8 drop_reason, combine_method). Each contiguous, all in one block; with out (a writable, contiguous 1-D uint8 array of at least point_fields_nbytes(n_points) bytes, 4-byte aligned) the block is out and the arrays are views of it. TypeError for another kind of array, ValueError when it is too small or misaligned.
        """

    @staticmethod
    def point_fields_nbytes(n_points: int) -> int:
        """The bytes point_fields() fills for a frame of n_points points."""

    @staticmethod
    def points_columns(cartesian: bool | None = None) -> list[str]:
        """The 12 column names of points()."""

    @staticmethod
    def xyz_columns() -> list[str]:
        """The column names of xyz()."""

    @staticmethod
    def xyzv_columns() -> list[str]:
        """The column names of xyzv()."""

class SdlCommand:
    """
    A command for the sensor: requested state and scan configuration. Every setter validates first and raises ValueError, leaving the command unchanged, when it refuses a value.
    """

    def __init__(self) -> None:
        """
        The power-on default command: state Unknown, 10 fps, 45 deg HFOV centred on 0, 6 GHz, 16.384 us ramps.
        """

    @staticmethod
    def linescan(req_state: SdlState, ramp_bandwidth_ghz: float, hfov_center_deg: float | None = None) -> SdlCommand:
        """
        A static-line command (HFOV 0 deg, line rate fixed at 900 fps) with 16.384 us ramps. A non-zero centre builds but is refused when sent.
        """

    def configure(self, req_state: SdlState, frame_rate_fps: float, hfov_deg: float, hfov_center_deg: float, ramp_bandwidth_ghz: float) -> None:
        """
        Sets every field in one validated call, with 16.384 us ramps; the way to switch between swept and static-line mode. hfov_deg 0 makes a static line and ignores frame_rate_fps.
        """

    @property
    def req_state(self) -> SdlState:
        """The requested sensor state (SdlState)."""

    @req_state.setter
    def req_state(self, arg: SdlState, /) -> None: ...

    @property
    def frame_rate_fps(self) -> float:
        """Frames per second; 900.0 for a static line, where it cannot be set."""

    @frame_rate_fps.setter
    def frame_rate_fps(self, arg: float, /) -> None: ...

    @property
    def hfov_deg(self) -> float:
        """
        Horizontal field of view in degrees; setting it cannot switch between swept and static-line mode.
        """

    @hfov_deg.setter
    def hfov_deg(self, arg: float, /) -> None: ...

    @property
    def hfov_center_deg(self) -> float:
        """Centre of the horizontal field of view in degrees."""

    @hfov_center_deg.setter
    def hfov_center_deg(self, arg: float, /) -> None: ...

    @property
    def ramp_bandwidth_ghz(self) -> float:
        """Laser ramp bandwidth in GHz."""

    @ramp_bandwidth_ghz.setter
    def ramp_bandwidth_ghz(self, arg: float, /) -> None: ...

    @property
    def ramp_length(self) -> SdlRampLength:
        """The ramp length (SdlRampLength)."""

    @property
    def is_linescan(self) -> bool:
        """True for a static-line command."""

    def __delattr__(self, arg: str, /) -> None:
        """Properties of a command cannot be deleted."""

    def __eq__(self, arg: SdlCommand, /) -> bool:
        """Equal when both would put the same bytes on the wire."""

    def __repr__(self) -> str:
        """The command's fields in physical units."""

    __hash__: None = None

class SensorState:
    """
    The sensor's state from one heartbeat, in physical units: a read-only snapshot.
    """

    @property
    def device(self) -> DeviceInfo:
        """Identity and firmware (DeviceInfo)."""

    @property
    def sdl(self) -> SdlDeviceState:
        """Confirmed SDL settings (SdlDeviceState)."""

    @property
    def health(self) -> HealthState:
        """Health (HealthState)."""

    @property
    def counters(self) -> CounterState:
        """Counters (CounterState)."""

    @property
    def calibration(self) -> CalibrationState:
        """Calibration (CalibrationState)."""

    @property
    def dsp_header(self) -> DspHeaderState:
        """DSP header (DspHeaderState)."""

    @property
    def peaks_per_frame(self) -> int:
        """Peak records one frame of this configuration carries."""

    @property
    def last_heartbeat_frame(self) -> int:
        """The host's frame number when this heartbeat arrived."""

    @property
    def is_linearization_settling(self) -> bool:
        """True while laser linearization is still converging after a change."""

    def to_sdl_command(self) -> SdlCommand:
        """
        The SdlCommand that would produce the confirmed configuration; ValueError when the readback is not a valid command.
        """

    def __repr__(self) -> str:
        """Every sub-object's text form."""

class SdlDeviceState:
    """SDL configuration confirmed by the sensor, in physical units."""

    @property
    def device_state(self) -> SdlState:
        """The sensor's state (SdlState)."""

    @property
    def sdl_status(self) -> SdlStatus:
        """Outcome of the last command (SdlStatus)."""

    @property
    def frame_rate_fps(self) -> float:
        """Frames per second; 900.0 for a static line."""

    @property
    def hfov_deg(self) -> float:
        """Horizontal field of view, degrees."""

    @property
    def hfov_center_deg(self) -> float:
        """Centre of the field of view, degrees."""

    @property
    def ramp_bandwidth_ghz(self) -> float:
        """Ramp bandwidth, GHz."""

    @property
    def ramp_length(self) -> SdlRampLength:
        """Ramp length (SdlRampLength)."""

    def __repr__(self) -> str:
        """The fields in physical units."""

class HealthState:
    """Sensor health in physical units."""

    @property
    def error_word(self) -> int:
        """Error flags."""

    @property
    def hardware_health(self) -> int:
        """Hardware health flags."""

    @property
    def power_health(self) -> int:
        """Power health flags."""

    @property
    def lumis_board_temp_c(self) -> float:
        """Lumis board temperature, deg C."""

    @property
    def dorvan_board_temp_c(self) -> float:
        """Dorvan board temperature, deg C."""

    @property
    def pic_temp_c(self) -> float:
        """Photonic chip temperature, deg C."""

    @property
    def soa_temp_c(self) -> float:
        """Optical amplifier temperature, deg C."""

    @property
    def adc_temp_c(self) -> float:
        """ADC temperature, deg C."""

    @property
    def fpga_temp_c(self) -> float:
        """FPGA temperature, deg C."""

    @property
    def ll_fom(self) -> float:
        """Laser linearization figure of merit."""

    @property
    def ll_fom_smoothed(self) -> float:
        """Smoothed laser linearization figure of merit."""

    @property
    def lo_power_mon(self) -> int:
        """Local-oscillator power monitor reading."""

    def __repr__(self) -> str:
        """The fields, temperatures to one decimal."""

class CounterState:
    """Frame and ramp counters."""

    @property
    def total_frame_count(self) -> int:
        """Frames since sensor boot."""

    @property
    def total_ramp_count(self) -> int:
        """Ramps since sensor boot."""

    @property
    def total_drops_count(self) -> int:
        """Drops the sensor counted."""

    @property
    def any_drops_sticky(self) -> bool:
        """Any drops since sensor boot."""

    @property
    def mcu_cycles_counter(self) -> int:
        """MCU cycle counter."""

    def __repr__(self) -> str:
        """The counters."""

class DeviceInfo:
    """Device identity and firmware versions."""

    @property
    def serial_number(self) -> int:
        """Serial number."""

    @property
    def product_id(self) -> ProductId:
        """Product (ProductId)."""

    @property
    def fpga_version_major(self) -> int:
        """FPGA version, major."""

    @property
    def fpga_version_minor(self) -> int:
        """FPGA version, minor."""

    @property
    def fpga_version_patch(self) -> int:
        """FPGA version, patch."""

    @property
    def mcu_version_major(self) -> int:
        """MCU version, major."""

    @property
    def mcu_version_minor(self) -> int:
        """MCU version, minor."""

    @property
    def mcu_version_patch(self) -> int:
        """MCU version, patch."""

    @property
    def device_id(self) -> str:
        """Device identifier, e.g. "KST-70-005"."""

    @property
    def fpga_version(self) -> str:
        """FPGA version text "v{major}.{minor}.{patch}"."""

    @property
    def mcu_version(self) -> str:
        """MCU version text "v{major}.{minor}.{patch}"."""

    def __repr__(self) -> str:
        """Identity and versions."""

class CalibrationState:
    """Calibration data in physical units."""

    @property
    def encoder_azimuth_offset(self) -> int:
        """Encoder azimuth offset."""

    @property
    def doppler_calibration_mirror_bias(self) -> float:
        """Mirror bias of the Doppler calibration."""

    @property
    def doppler_calibration_mirror_offset(self) -> float:
        """Mirror offset of the Doppler calibration."""

    @property
    def chirp_bandwidth_hz(self) -> float:
        """Measured chirp bandwidth, Hz."""

    @property
    def datum_delta_x_m(self) -> float:
        """Datum offset x, metres."""

    @property
    def datum_delta_y_m(self) -> float:
        """Datum offset y, metres."""

    @property
    def datum_delta_z_m(self) -> float:
        """Datum offset z, metres."""

    @property
    def encoder_eccentricity_coeffs(self) -> list[float]:
        """Six encoder eccentricity coefficients, constant term first."""

    @property
    def reflectance_poly_coeffs(self) -> list[float]:
        """Four reflectance polynomial coefficients."""

    @property
    def reflectance_channel_scales(self) -> list[float]:
        """Seven reflectance scales of channels 1..7 relative to channel 0."""

    def __repr__(self) -> str:
        """The calibration values."""

class DspHeaderState:
    """DSP header fields of the heartbeat."""

    @property
    def timestamp_seconds(self) -> int:
        """DSP timestamp, whole seconds."""

    @property
    def timestamp_nanoseconds(self) -> int:
        """DSP timestamp, nanoseconds."""

    @property
    def frame_start_toggle(self) -> ostrel_api._ostrel_api.DspFrameStartToggle:
        """Mirror direction at frame start (DspFrameStartToggle)."""

    def __repr__(self) -> str:
        """The header fields."""

class HostState:
    """What the host knew when it published a frame."""

    @property
    def state_age_frames(self) -> int:
        """Frames the sensor-state snapshot lags the frame."""

    @property
    def dropped_ramps(self) -> int:
        """Ramps lost within the frame."""

    @property
    def sync_valid(self) -> bool:
        """True when the sync_* fields hold a fresh measurement."""

    @property
    def sync_offset_ns(self) -> int:
        """Host - FPGA clock offset, ns."""

    @property
    def sync_jitter_ns(self) -> int:
        """Offset standard deviation, ns."""

    @property
    def sync_round_trip_ns(self) -> int:
        """Round trip of the kept read, ns."""

    def __repr__(self) -> str:
        """The fields."""

class TimeSyncState:
    """Host-to-FPGA clock agreement."""

    @property
    def quality(self) -> SyncQuality:
        """Quality (SyncQuality)."""

    @property
    def valid(self) -> bool:
        """True while the measurement is fresh."""

    @property
    def offset_ns(self) -> int:
        """Host - FPGA offset, ns; > 0 means the FPGA clock is behind."""

    @property
    def round_trip_ns(self) -> int:
        """Round trip of the kept read, ns."""

    @property
    def jitter_ns(self) -> int:
        """Offset standard deviation over the window, ns."""

    @property
    def sample_count(self) -> int:
        """Measurements in the window."""

    @property
    def age_ms(self) -> int:
        """Age of the latest measurement, ms (2**64 - 1: never measured)."""

    def __repr__(self) -> str:
        """The fields."""

class SdlStatus:
    """
    Outcome of an SDL command as the client reports it. Compares with == and != against members and integers only.
    """

    def __repr__(self) -> str:
        """The class name and the variant name, e.g. "SdlStatus.Applied"."""

    def __int__(self) -> int:
        """The numeric value."""

    def __index__(self) -> int:
        """The numeric value."""

    def __hash__(self) -> int:
        """Hashes like the numeric value."""

    @property
    def name(self) -> str:
        """The variant name."""

    @property
    def value(self) -> int:
        """The numeric value."""

    @overload
    def __eq__(self, arg: SdlStatus, /) -> bool:
        """Equal to the member of the same value."""

    @overload
    def __eq__(self, arg: int, /) -> bool:
        """Equal to the integer of the same numeric value."""

    @overload
    def __ne__(self, arg: SdlStatus, /) -> bool:
        """Not equal to a member of another value."""

    @overload
    def __ne__(self, arg: int, /) -> bool:
        """Not equal to an integer of another numeric value."""

    Unknown: SdlStatus = ...

    Idle: SdlStatus = ...

    Pending: SdlStatus = ...

    Applied: SdlStatus = ...

    BadFovCenterCombo: SdlStatus = ...

    InvalidParameter: SdlStatus = ...

    InvalidStateTransition: SdlStatus = ...

    MissingCalibration: SdlStatus = ...

    UnableToCalibrate: SdlStatus = ...

    ParseError: SdlStatus = ...

    ApplicationError: SdlStatus = ...

    FovFpsError: SdlStatus = ...

    CommandBuildFailed: SdlStatus = ...

    PreviousCommandPending: SdlStatus = ...

    SendFailed: SdlStatus = ...

    Timeout: SdlStatus = ...

    MaxRetriesExceeded: SdlStatus = ...

    StreamReset: SdlStatus = ...

    MessageReadyForMcu: SdlStatus = ...

    ValidMessageParsed: SdlStatus = ...

    ObserverOnly: SdlStatus = ...

class SyncQuality:
    """
    Host-to-FPGA clock agreement, worst (Unsynced, 0) to best (Excellent, 4); all six comparisons work against members and integers.
    """

    def __repr__(self) -> str:
        """The class name and the variant name, e.g. "SdlStatus.Applied"."""

    def __int__(self) -> int:
        """The numeric value."""

    def __index__(self) -> int:
        """The numeric value."""

    def __hash__(self) -> int:
        """Hashes like the numeric value."""

    @property
    def name(self) -> str:
        """The variant name."""

    @property
    def value(self) -> int:
        """The numeric value."""

    @overload
    def __eq__(self, arg: SyncQuality, /) -> bool:
        """Equal to the member of the same value."""

    @overload
    def __eq__(self, arg: int, /) -> bool:
        """Equal to the integer of the same numeric value."""

    @overload
    def __ne__(self, arg: SyncQuality, /) -> bool:
        """Not equal to a member of another value."""

    @overload
    def __ne__(self, arg: int, /) -> bool:
        """Not equal to an integer of another numeric value."""

    @overload
    def __lt__(self, arg: SyncQuality, /) -> bool:
        """Worse than `other`."""

    @overload
    def __lt__(self, arg: int, /) -> bool:
        """Below the numeric value `other`."""

    @overload
    def __le__(self, arg: SyncQuality, /) -> bool:
        """Worse than or as good as `other`."""

    @overload
    def __le__(self, arg: int, /) -> bool:
        """At or below the numeric value `other`."""

    @overload
    def __gt__(self, arg: SyncQuality, /) -> bool:
        """Better than `other`."""

    @overload
    def __gt__(self, arg: int, /) -> bool:
        """Above the numeric value `other`."""

    @overload
    def __ge__(self, arg: SyncQuality, /) -> bool:
        """Better than or as good as `other`."""

    @overload
    def __ge__(self, arg: int, /) -> bool:
        """At or above the numeric value `other`."""

    Unsynced: SyncQuality = ...

    Poor: SyncQuality = ...

    Fair: SyncQuality = ...

    Good: SyncQuality = ...

    Excellent: SyncQuality = ...

class ProductId:
    """
    Product identity of a sensor or simulator. Compares with == and != against members and integers only.
    """

    def __repr__(self) -> str:
        """The class name and the variant name, e.g. "SdlStatus.Applied"."""

    def __int__(self) -> int:
        """The numeric value."""

    def __index__(self) -> int:
        """The numeric value."""

    def __hash__(self) -> int:
        """Hashes like the numeric value."""

    @property
    def name(self) -> str:
        """The variant name."""

    @property
    def value(self) -> int:
        """The numeric value."""

    @overload
    def __eq__(self, arg: ProductId, /) -> bool:
        """Equal to the member of the same value."""

    @overload
    def __eq__(self, arg: int, /) -> bool:
        """Equal to the integer of the same numeric value."""

    @overload
    def __ne__(self, arg: ProductId, /) -> bool:
        """Not equal to a member of another value."""

    @overload
    def __ne__(self, arg: int, /) -> bool:
        """Not equal to an integer of another numeric value."""

    Unknown: ProductId = ...

    Tovin: ProductId = ...

    Pelloran: ProductId = ...

    KestinBenchtop: ProductId = ...

    Kestin70: ProductId = ...

    VivadoSimulator: ProductId = ...

    VerilatorSimulator: ProductId = ...

    XceliumSimulator: ProductId = ...

    IsaacSim: ProductId = ...

    SoftwareSimulator: ProductId = ...

def decode_sensor_state(payload: bytes) -> SensorState:
    """
    The SensorState of a stored sensor-state payload (see OstrelFrame.state_payload()). ValueError when the payload is shorter than one snapshot.
    """

def api_version() -> str:
    """
    This library's version, e.g. "1.0.1" (not the version that wrote a recording: see OstrelPlayback.api_version).
    """

def interface_contract_version() -> str:
    """
    The version of the sensor interface contract this library was built against.
    """

class OstrelPlayback:
    """
    Plays a frame recording back: open() a file, then iterate for its frames. Paced to real time at `rate`, or as fast as possible. A context manager that closes the file.
    """

    def __init__(self, rate: float | None = None, loopback: bool | None = None, keep_invalid_points: bool | None = None) -> None:
        """
        rate 1.0 plays in real time, 2.0 twice as fast, 0.0 or None as fast as possible (a rate below 0.001, negative or not finite also plays unpaced, with a warning). loopback (default False) starts over at the end. keep_invalid_points (default False) keeps points whose drop_reason is not 1.
        """

    def open(self, file_path: str) -> None:
        """
        Opens a recording. OSError when it cannot be read or is no frame recording (a pre-v1.0.0 file is refused with the command that converts it); a file open before stays open.
        """

    def reset(self) -> None:
        """Rewinds to the first frame; RuntimeError when no file is open."""

    def __iter__(self) -> object:
        """Returns the playback itself."""

    def __next__(self) -> OstrelFrame:
        """
        The next frame (a copy). Stops at the end of the recording (with loopback: only when the recording holds no frame at all); OSError when an entry cannot be read.
        """

    def __enter__(self) -> object:
        """Returns the playback."""

    def __exit__(self, exc_type: object | None, exc_value: object | None, traceback: object | None) -> bool:
        """Closes the file."""

    @property
    def rate(self) -> float:
        """The playback rate given at construction (0.0 for None)."""

    @property
    def loopback(self) -> bool:
        """Whether playback starts over at the end."""

    @property
    def is_open(self) -> bool:
        """True while a file is open."""

    @property
    def api_version(self) -> str | None:
        """
        Version of the library that wrote the open recording, e.g. "1.0.0"; None when no file is open.
        """

    @property
    def frame_index(self) -> int:
        """Frames delivered since open or reset, minus one (0 before the first)."""

    @property
    def frame_timestamp(self) -> float:
        """The current frame's timestamp, seconds."""

class KestinConfig:
    """
    How a KestinClient receives, processes and talks to its sensor. Starts from the defaults; change it with the set_<name>() setters or load it with from_json(). The client validates it when it is made.
    """

    def __init__(self) -> None:
        """The default configuration."""

    @staticmethod
    def from_json(path: str) -> KestinConfig:
        """
        Loads a JSON configuration file; missing members keep their defaults. ValueError for a file that is not a valid configuration, OSError when it cannot be read.
        """

    def validate(self) -> None:
        """
        Raises ValueError with the first problem a client would refuse this configuration for.
        """

    def __repr__(self) -> str:
        """Every value of the configuration."""

    def set_bind_addr(self, bind_addr: str) -> None:
        """
        Address the data socket binds, "ip:port" (e.g. "0.0.0.0:5678"; port 0 picks one).
        """

    def set_group_addr(self, group_addr: str) -> None:
        """
        Multicast group the stream is sent to when the transport is Multicast (e.g. "239.255.48.84").
        """

    def set_interface_addr(self, interface_addr: str) -> None:
        """
        Address of the local interface that joins the multicast group (e.g. "192.168.1.100").
        """

    def set_observer_only(self, observer_only: bool) -> None:
        """
        Receive only: send nothing to the sensor (no SDL commands, time sync, link probing or push-destination write).
        """

    def set_stream_transport(self, stream_transport: StreamTransport) -> None:
        """
        Where the sensor pushes its stream: StreamTransport.Unicast (to this client) or Multicast (to the group address).
        """

    def set_use_msg_timestamp(self, use_msg_timestamp: bool) -> None:
        """
        Stamp datagrams with the sensor's message time instead of the host's receive time.
        """

    def set_batch_size(self, batch_size: int) -> None:
        """Datagrams the receiver reads per system call."""

    def set_recv_buffer_size(self, recv_buffer_size: int) -> None:
        """Socket receive buffer size in bytes."""

    def set_receiver_channel_capacity(self, receiver_channel_capacity: int) -> None:
        """Batches queued between the receiver and the pipeline (default 256)."""

    def set_vel_corr_factor(self, vel_corr_factor: float) -> None:
        """Doppler velocity correction factor."""

    def set_bandwidth_hz(self, bandwidth_hz: float) -> None:
        """Ramp bandwidth in Hz."""

    def set_elevation_fov_deg(self, elevation_fov_deg: float) -> None:
        """Elevation field of view in degrees."""

    def set_peak_combine_twin_only(self, peak_combine_twin_only: bool) -> None:
        """Combine only twin peaks."""

    def set_peak_combine_cluster_min_size(self, peak_combine_cluster_min_size: int) -> None:
        """Smallest peak cluster that is combined."""

    def set_peak_combine_beat_thresh_hz(self, peak_combine_beat_thresh_hz: float | None) -> None:
        """
        Fixed beat-frequency threshold in Hz; None or 0 uses the range-dependent threshold.
        """

    def set_peak_combine_beat_outlier_removal(self, peak_combine_beat_outlier_removal: bool) -> None:
        """Remove beat-frequency outliers before combining."""

    def set_peak_combine_snr_pre_threshold_enabled(self, peak_combine_snr_pre_threshold_enabled: bool) -> None:
        """Drop peaks below the SNR pre-threshold before combining."""

    def set_peak_combine_snr_pre_threshold_max_db(self, peak_combine_snr_pre_threshold_max_db: float) -> None:
        """SNR pre-threshold ceiling in dB."""

    def set_peak_combine_snr_pre_threshold_min_db(self, peak_combine_snr_pre_threshold_min_db: float) -> None:
        """SNR pre-threshold floor in dB."""

    def set_peak_combine_snr_pre_threshold_slope_db_per_hz(self, peak_combine_snr_pre_threshold_slope_db_per_hz: float) -> None:
        """SNR pre-threshold slope in dB per Hz of beat frequency."""

    def set_peak_combine_doppler_consensus(self, peak_combine_doppler_consensus: bool) -> None:
        """
        Drop a point whose Doppler, borrowed from a neighbouring ramp pair, the anchor's neighbourhood disagrees on (drop reason 33). Off by default.
        """

    def set_diagnostic_mode(self, diagnostic_mode: bool) -> None:
        """Keep every raw peak available for diagnostic capture."""

    def set_range_min(self, range_min: float | None) -> None:
        """Geometric bound on the points kept; None removes the limit."""

    def set_range_max(self, range_max: float | None) -> None:
        """Geometric bound on the points kept; None removes the limit."""

    def set_doppler_min(self, doppler_min: float | None) -> None:
        """Geometric bound on the points kept; None removes the limit."""

    def set_doppler_max(self, doppler_max: float | None) -> None:
        """Geometric bound on the points kept; None removes the limit."""

    def set_azimuth_deg_min(self, azimuth_deg_min: float | None) -> None:
        """Geometric bound on the points kept; None removes the limit."""

    def set_azimuth_deg_max(self, azimuth_deg_max: float | None) -> None:
        """Geometric bound on the points kept; None removes the limit."""

    def set_elevation_deg_min(self, elevation_deg_min: float | None) -> None:
        """Geometric bound on the points kept; None removes the limit."""

    def set_elevation_deg_max(self, elevation_deg_max: float | None) -> None:
        """Geometric bound on the points kept; None removes the limit."""

    def set_rd_outlier_range_thresh_min_m(self, rd_outlier_range_thresh_min_m: float) -> None:
        """
        Range-Doppler outlier range tolerance at the reference range, lower end, in metres.
        """

    def set_rd_outlier_range_thresh_max_m(self, rd_outlier_range_thresh_max_m: float) -> None:
        """Range-Doppler outlier range tolerance, upper end, in metres."""

    def set_rd_outlier_doppler_thresh_min_mps(self, rd_outlier_doppler_thresh_min_mps: float) -> None:
        """Range-Doppler outlier Doppler tolerance, lower end, in m/s."""

    def set_rd_outlier_doppler_thresh_max_mps(self, rd_outlier_doppler_thresh_max_mps: float) -> None:
        """Range-Doppler outlier Doppler tolerance, upper end, in m/s."""

    def set_rd_outlier_ref_range_m(self, rd_outlier_ref_range_m: float) -> None:
        """Reference range of the range-Doppler outlier tolerances, in metres."""

    def set_spatial_filter_enabled(self, spatial_filter_enabled: bool) -> None:
        """Run the spatial outlier filter."""

    def set_spatial_min_valid_neighbors(self, spatial_min_valid_neighbors: int) -> None:
        """Valid neighbours a point needs to be kept by the spatial filter."""

    def set_spatial_point_cluster_size(self, spatial_point_cluster_size: int) -> None:
        """Neighbourhood size of the spatial filter."""

    def set_spatial_support_threshold(self, spatial_support_threshold: float) -> None:
        """Support a neighbour must give to count for the spatial filter."""

    def set_eval_mode(self, eval_mode: bool) -> None:
        """Collect evaluation (timing and drop) statistics."""

    def set_report_dir(self, report_dir: str) -> None:
        """Directory meant for evaluation reports."""

    def set_fpga_target_addr(self, fpga_target_addr: str) -> None:
        """
        The sensor's register interface, "ip:port" (e.g. "192.168.1.128:1234").
        """

    def set_sdl_timeout_sec(self, sdl_timeout_sec: float) -> None:
        """Seconds an SDL command waits for confirmation."""

    def set_sdl_max_retries(self, sdl_max_retries: int) -> None:
        """Retries of an SDL command before it fails."""

class KestinClient:
    """
    One sensor connection: receives the stream, assembles point-cloud frames and (unless observer-only) drives the sensor. Bounded blocking calls keep the interpreter lock while they wait; frames() and wait_for_shutdown() release it. Usable as a context manager that stops the client on leaving the block.
    """

    def __init__(self, config: KestinConfig) -> None:
        """
        A client for `config` (validated now: ValueError names the first problem). Does not start receiving.
        """

    def start(self) -> None:
        """
        Starts receiving and processing (and, for a primary client, driving the sensor). OSError when a socket cannot be set up.
        """

    def stop(self) -> None:
        """Stops; safe to call repeatedly; start() may be called again."""

    def __enter__(self) -> object:
        """Returns the client."""

    def __exit__(self, exc_type: object | None, exc_value: object | None, traceback: object | None) -> bool:
        """Stops the client."""

    def try_receive_frame(self) -> OstrelFrame | None:
        """The next new OstrelFrame, or None when none is waiting. Never blocks."""

    def frames(self, timeout: float | None = None) -> KestinClient.FrameIterator:
        """
        An iterator over frames as they arrive: `for frame in client.frames(timeout=2.0): ...`. Waits with the interpreter lock released; ends once the client stops (stop(), or an operating-system shutdown signal) and the frames already assembled are taken; raises TimeoutError when no frame arrives within `timeout` seconds (None waits as long as the client runs).
        """

    def sensor_state(self) -> SensorState:
        """SensorState snapshot of the latest heartbeat."""

    def time_sync_state(self) -> TimeSyncState:
        """
        TimeSyncState snapshot; Unsynced until the first measurement or when time sync is off.
        """

    def is_running(self) -> bool:
        """True while running and no operating-system shutdown was requested."""

    def wait_for_shutdown(self) -> None:
        """
        Blocks while is_running() holds, checking every 100 ms with the interpreter lock released; returns after an operating-system shutdown signal or stop().
        """

    def send_sdl(self, cmd: SdlCommand) -> SdlStatus:
        """
        Sends an SdlCommand: SdlStatus.Pending when sent, SendFailed when the send failed, or the validation outcome.
        """

    def poll_sdl(self) -> SdlStatus:
        """
        SdlStatus of the command in flight: Idle with none, Pending while waiting, else its outcome.
        """

    def send_sdl_blocking(self, cmd: SdlCommand) -> SdlStatus:
        """
        Sends an SdlCommand and waits for its confirmation or timeout (keeps the interpreter lock); returns the final SdlStatus.
        """

    def wait_for_heartbeat(self) -> None:
        """
        Waits for the first heartbeat (checking every 50 ms, keeping the interpreter lock); RuntimeError "no heartbeat from sensor within 10s" when none comes.
        """

    def ensure_idle_for_calibration(self) -> None:
        """
        Drives the sensor to Idle with the calibration scan settings; RuntimeError if not confirmed.
        """

    def apply_default_background_noise(self) -> None:
        """
        Writes the built-in background-noise mask for this sensor; RuntimeError on failure.
        """

    def refine_background_noise(self, iterations: int | None = None) -> None:
        """
        Refines the background-noise mask against captured noise (`iterations` rounds, None for the default); RuntimeError on failure.
        """

    def start_diagnostic_capture(self, path: str, overwrite: bool | None = None) -> None:
        """
        Starts capturing the raw peak stream into the file `path` (used as given) and returns at once. `overwrite` (default False) replaces an existing file instead of failing. RuntimeError when the client refuses (diagnostic mode off, not running, a capture already running, a calibration in progress); OSError when the file cannot be created.
        """

    def stop_diagnostic_capture(self) -> None:
        """
        Asks the capture to stop and returns at once; the file ends on a whole frame.
        """

    def is_diagnostic_capturing(self) -> bool:
        """True while a capture runs."""

    def diagnostic_capture_error(self) -> str | None:
        """
        Why the last capture ended badly; None for one that completed or is still running.
        """

    class FrameIterator:
        """
        Frames of a running KestinClient as they arrive (see KestinClient.frames).
        """

        def __iter__(self) -> object:
            """Returns the iterator."""

        def __next__(self) -> OstrelFrame:
            """
            The next frame, waiting for it without holding the interpreter lock. Stops when the client stops; TimeoutError when no frame arrives within the timeout.
            """

class SdlRampLength:
    """
    Length of one laser ramp. Compares with == and != against members and integers only.
    """

    def __repr__(self) -> str:
        """The class name and the variant name, e.g. "SdlStatus.Applied"."""

    def __int__(self) -> int:
        """The numeric value."""

    def __index__(self) -> int:
        """The numeric value."""

    def __hash__(self) -> int:
        """Hashes like the numeric value."""

    @property
    def name(self) -> str:
        """The variant name."""

    @property
    def value(self) -> int:
        """The numeric value."""

    @overload
    def __eq__(self, arg: SdlRampLength, /) -> bool:
        """Equal to the member of the same value."""

    @overload
    def __eq__(self, arg: int, /) -> bool:
        """Equal to the integer of the same numeric value."""

    @overload
    def __ne__(self, arg: SdlRampLength, /) -> bool:
        """Not equal to a member of another value."""

    @overload
    def __ne__(self, arg: int, /) -> bool:
        """Not equal to an integer of another numeric value."""

    Unknown: SdlRampLength = ...

    V8_192us: SdlRampLength = ...

    V16_384us: SdlRampLength = ...

class SdlState:
    """
    A sensor state, requested or reported. Compares with == and != against members and integers only.
    """

    def __repr__(self) -> str:
        """The class name and the variant name, e.g. "SdlStatus.Applied"."""

    def __int__(self) -> int:
        """The numeric value."""

    def __index__(self) -> int:
        """The numeric value."""

    def __hash__(self) -> int:
        """Hashes like the numeric value."""

    @property
    def name(self) -> str:
        """The variant name."""

    @property
    def value(self) -> int:
        """The numeric value."""

    @overload
    def __eq__(self, arg: SdlState, /) -> bool:
        """Equal to the member of the same value."""

    @overload
    def __eq__(self, arg: int, /) -> bool:
        """Equal to the integer of the same numeric value."""

    @overload
    def __ne__(self, arg: SdlState, /) -> bool:
        """Not equal to a member of another value."""

    @overload
    def __ne__(self, arg: int, /) -> bool:
        """Not equal to an integer of another numeric value."""

    Unknown: SdlState = ...

    ErrorFault: SdlState = ...

    Boot: SdlState = ...

    Initialization: SdlState = ...

    Standby: SdlState = ...

    WarmUp: SdlState = ...

    Idle: SdlState = ...

    PointCloud: SdlState = ...

    CoolDown: SdlState = ...

    DebugCalibration: SdlState = ...

    Reserved: SdlState = ...

    ReservedV11: SdlState = ...

    ReservedV12: SdlState = ...

    ReservedV13: SdlState = ...

    ReservedV14: SdlState = ...

    FirmwareUpdate: SdlState = ...

class StreamTransport:
    """
    Where the sensor pushes its stream: Unicast (default) back to this client, or Multicast to the configured group.
    """

    def __repr__(self) -> str:
        """The class name and the variant name, e.g. "SdlStatus.Applied"."""

    def __int__(self) -> int:
        """The numeric value."""

    def __index__(self) -> int:
        """The numeric value."""

    def __hash__(self) -> int:
        """Hashes like the numeric value."""

    @property
    def name(self) -> str:
        """The variant name."""

    @property
    def value(self) -> int:
        """The numeric value."""

    @overload
    def __eq__(self, arg: StreamTransport, /) -> bool:
        """Equal to the member of the same value."""

    @overload
    def __eq__(self, arg: int, /) -> bool:
        """Equal to the integer of the same numeric value."""

    @overload
    def __ne__(self, arg: StreamTransport, /) -> bool:
        """Not equal to a member of another value."""

    @overload
    def __ne__(self, arg: int, /) -> bool:
        """Not equal to an integer of another numeric value."""

    Unicast: StreamTransport = ...

    Multicast: StreamTransport = ...

class OstrelRecorder:
    """
    Records frames into ".ostl" files, splitting into numbered files at the per-file limits and answering STOP at the total limits. Use it as a context manager to finalise the files on leaving the block.
    """

    def __init__(self, output_path: str, timestamp_filename: bool | None = None, frames_per_file: int | None = None, duration_per_file: int | None = None, size_per_file_mb: int | None = None, max_total_frames: int | None = None, max_total_duration: int | None = None, max_total_size_mb: int | None = None, overwrite: bool | None = None) -> None:
        """
        Validates the settings and opens the first file. output_path must end in ".ostl"; timestamp_filename (default True) appends the start time to the name; durations are whole seconds, sizes MB (1048576 bytes); absent limits are unlimited; overwrite (default False) replaces existing files instead of refusing. ValueError for bad settings, OSError when the file cannot be created.
        """

    def record_frame(self, frame: OstrelFrame) -> RecordStatus:
        """
        Writes one frame; RecordStatus.OK, SPLIT (into a new file) or STOP (a total limit is reached). RuntimeError after finalize(), OSError when the write fails.
        """

    def finalize(self) -> None:
        """Finalises and closes the files; a second call does nothing."""

    def __enter__(self) -> object:
        """Returns the recorder."""

    def __exit__(self, exc_type: object | None, exc_value: object | None, traceback: object | None) -> bool:
        """Finalises the recorder if it is still active."""

    @property
    def is_active(self) -> bool:
        """True until finalize()."""

    @property
    def frames_recorded(self) -> int:
        """Frames written so far."""

    @property
    def split_count(self) -> int:
        """Files created so far."""

    @property
    def current_file_path(self) -> str:
        """Path of the file being written (or last written)."""

    def __repr__(self) -> str:
        """Counters and whether the recorder is active."""

class RecordStatus:
    """
    What record_frame() did: OK, SPLIT (recorded into a new file) or STOP (a total limit is reached). Compares with == and != against other RecordStatus members.
    """

    def __repr__(self) -> str:
        """The class name and the variant name, e.g. "SdlStatus.Applied"."""

    def __int__(self) -> int:
        """The numeric value."""

    def __index__(self) -> int:
        """The numeric value."""

    def __hash__(self) -> int:
        """Hashes like the numeric value."""

    @property
    def name(self) -> str:
        """The variant name."""

    @property
    def value(self) -> int:
        """The numeric value."""

    def __eq__(self, arg: RecordStatus, /) -> bool:
        """Equal to the member of the same value."""

    def __ne__(self, arg: RecordStatus, /) -> bool:
        """Not equal to a member of another value."""

    OK: RecordStatus = ...

    SPLIT: RecordStatus = ...

    STOP: RecordStatus = ...

    def __str__(self) -> str:
        """"ok", "split" or "stop"."""

def create_test_frame(timestamp_seconds: int | None = None, timestamp_nanoseconds: int | None = None, frame_index: int | None = None, elevations: int | None = None, azimuths: int | None = None, range: float | None = None, drop_center: bool | None = None) -> OstrelFrame:
    """
    A generated state-carrying frame from the software simulator: an elevations x azimuths grid (default 32 x 720) on a wall `range` metres away (default 10.0) over 90 x 45 degrees, with the centre quarter of each axis dropped when drop_center is true. ValueError when the grid is too large for a point record or a recorded frame.
    """

def create_default_frame() -> OstrelFrame:
    """An empty frame that declares no state, the same as OstrelFrame()."""

def init_ostrel_logging() -> None:
    """
    Installs the library's logger: one line per record on standard error, at INFO level by default. The levels are TRACE, DEBUG, INFO, WARN and ERROR. Call it once at start-up; a second call raises RuntimeError and logging keeps working. The OSTREL_LOG environment variable selects the level with trace, debug, info, warn, error or off (per target as target=level, comma-separated).
    """

class PeakReplay:
    """
    Replays a diagnostic peak capture (the file KestinClient's diagnostic capture writes) through the same pipeline stages a live stream goes through, and iterates over the frames that come out. With the configuration the client ran with, the frames equal the ones it produced while capturing (time-sync figures aside); any other configuration shows what those settings would have made of the same raw data. A frame the capture holds only part of does not come out. A context manager that closes the file.
    """

    def __init__(self, path: str | os.PathLike, config: KestinConfig | None = None) -> None:
        """
        Opens the capture at `path`. The replay takes its point generation, outlier filter, bounds and frame assembler settings from `config` (copied; KestinConfig.from_json() loads the file a client ran with); None uses the defaults (without diagnostic mode, so only valid points). ValueError names the first problem of those settings; OSError when the file cannot be read or is no peak capture (a frame recording is refused with a hint).
        """

    def __iter__(self) -> object:
        """Returns the replay itself."""

    def __next__(self) -> OstrelFrame:
        """
        The next frame. Stops at the end of the capture (or once closed); OSError when the capture is damaged, after every frame before the damage.
        """

    def close(self) -> None:
        """Closes the file; iteration stops. Closing twice does nothing."""

    def __enter__(self) -> object:
        """Returns the replay."""

    def __exit__(self, exc_type: object | None, exc_value: object | None, traceback: object | None) -> bool:
        """Closes the file."""

    @property
    def path(self) -> str:
        """The capture's path as given."""

    @property
    def is_open(self) -> bool:
        """True until closed."""

    @property
    def frames_replayed(self) -> int:
        """Frames handed out so far."""

    @property
    def heartbeats(self) -> int:
        """Heartbeat snapshots of the capture replayed so far."""

    @property
    def peaks_messages(self) -> int:
        """Raw peaks messages (one per ramp) of the capture replayed so far."""
