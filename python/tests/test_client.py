"""KestinConfig and KestinClient: the configuration surface, and the client
against the software sensor (kestin-sim) over loopback."""

import json
import os
import pathlib
import re
import socket
import subprocess
import threading
import time

import pytest

import ostrel_api as o

# Every setter, in the order the module documents them.
SETTERS = [
    "bind_addr", "group_addr", "interface_addr", "observer_only", "stream_transport",
    "use_msg_timestamp", "batch_size", "recv_buffer_size", "receiver_channel_capacity",
    "vel_corr_factor", "bandwidth_hz", "elevation_fov_deg", "peak_combine_twin_only",
    "peak_combine_cluster_min_size", "peak_combine_beat_thresh_hz",
    "peak_combine_beat_outlier_removal", "peak_combine_snr_pre_threshold_enabled",
    "peak_combine_snr_pre_threshold_max_db", "peak_combine_snr_pre_threshold_min_db",
    "peak_combine_snr_pre_threshold_slope_db_per_hz", "peak_combine_doppler_consensus",
    "diagnostic_mode", "range_min",
    "range_max", "doppler_min", "doppler_max", "azimuth_deg_min", "azimuth_deg_max",
    "elevation_deg_min", "elevation_deg_max", "rd_outlier_range_thresh_min_m",
    "rd_outlier_range_thresh_max_m", "rd_outlier_doppler_thresh_min_mps",
    "rd_outlier_doppler_thresh_max_mps", "rd_outlier_ref_range_m", "spatial_filter_enabled",
    "spatial_min_valid_neighbors", "spatial_point_cluster_size", "spatial_support_threshold",
    "eval_mode", "report_dir", "fpga_target_addr", "sdl_timeout_sec", "sdl_max_retries",
]


def test_every_setter_is_there_and_nothing_else():
    present = {n[4:] for n in dir(o.KestinConfig) if n.startswith("set_")}
    assert present == set(SETTERS)
    assert len(SETTERS) == 44


# (setter, value, text the configuration's repr then shows)
STORED = [
    ("bind_addr", "127.0.0.1:6001", 'bind_addr: "127.0.0.1:6001"'),
    ("fpga_target_addr", "10.1.2.3:1234", 'target_addr: "10.1.2.3:1234"'),
    ("stream_transport", o.StreamTransport.Multicast, "stream_transport: Multicast"),
    ("batch_size", 17, "batch_size: 17"),
    ("sdl_max_retries", 255, "max_retries: 255"),
    ("observer_only", True, "observer_only: true"),
    ("range_max", 120.5, "range_max: Some(120.5)"),
    ("range_max", None, "range_max: None"),
    ("peak_combine_beat_thresh_hz", 0.0, "beat_thresh_hz: None"),
    ("report_dir", "/tmp/reports", 'report_dir: "/tmp/reports"'),
]


@pytest.mark.parametrize("name,value,shown", STORED)
def test_setters_store_their_value(name, value, shown):
    config = o.KestinConfig()
    getattr(config, "set_" + name)(value)
    assert shown in repr(config)


@pytest.mark.parametrize("name,value,message", [
    ("sdl_max_retries", 256, "sdl_max_retries must be an integer in 0..=255, got 256"),
    ("spatial_point_cluster_size", -1, "spatial_point_cluster_size must be an integer in 0..=255, got -1"),
    ("batch_size", -5, "batch_size must be an integer in 0..=18446744073709551615, got -5"),
])
def test_integers_outside_their_field_are_refused_and_nothing_changes(name, value, message):
    config = o.KestinConfig()
    before = repr(config)
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(config, "set_" + name)(value)
    assert repr(config) == before


def test_the_transport_takes_only_its_own_enumeration():
    with pytest.raises(TypeError):
        o.KestinConfig().set_stream_transport(1)


def test_validation_and_client_creation_name_the_problem():
    config = o.KestinConfig()
    config.validate()
    config.set_fpga_target_addr("sensor.local:1234")
    with pytest.raises(ValueError, match="target_addr"):
        config.validate()
    with pytest.raises(ValueError, match="target_addr"):
        o.KestinClient(config)


def test_from_json_loads_and_reports_the_loader_message(tmp_path):
    good = tmp_path / "good.json"
    good.write_text(json.dumps({"sdl": {"target_addr": "127.0.0.1:4321"}, "observer_only": True}))
    text = repr(o.KestinConfig.from_json(str(good)))
    assert 'target_addr: "127.0.0.1:4321"' in text and "observer_only: true" in text

    bad = tmp_path / "bad.json"
    bad.write_text('{"sdl": {"target_adr": "x"}}')
    with pytest.raises(ValueError, match="target_adr"):
        o.KestinConfig.from_json(str(bad))
    with pytest.raises(OSError):
        o.KestinConfig.from_json(str(tmp_path / "missing.json"))


def test_a_client_that_is_not_running():
    client = o.KestinClient(o.KestinConfig())
    assert not client.is_running()
    assert client.try_receive_frame() is None
    assert client.time_sync_state().quality == o.SyncQuality.Unsynced
    with pytest.raises(RuntimeError, match="call start\\(\\) first"):
        client.frames()
    with pytest.raises(ValueError, match="timeout must be >= 0"):
        client.frames(timeout=-1.0)
    client.stop()
    client.stop()
    client.wait_for_shutdown()  # returns at once: not running


# ---------------------------------------------------------------------------
# Against the simulator
# ---------------------------------------------------------------------------

def _simulator_program():
    root = pathlib.Path(__file__).resolve().parents[2]
    build = pathlib.Path(os.environ.get("OSTREL_TEST_BINARY_DIR", root / "build" / "dev"))
    program = build / "tools" / "kestin-sim" / "kestin-sim"
    if not program.exists():
        pytest.skip(f"simulator not built at {program}")
    return program


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Simulator:
    """kestin-sim on loopback with its register port chosen by the system,
    streaming to a data port nobody held when it started."""

    def __init__(self, *args):
        self.data_port = _free_udp_port()
        self.process = subprocess.Popen(
            [str(_simulator_program()), "--register-bind", "127.0.0.1:0",
             "--data-dest", f"127.0.0.1:{self.data_port}",
             "--data-bind", "127.0.0.1:0", "--duration", "300", *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.register_addr = None
        for line in self.process.stderr:
            found = re.search(r"registers on (127\.0\.0\.1:\d+)", line)
            if found:
                self.register_addr = found.group(1)
                break
        assert self.register_addr, "the simulator did not report its register address"
        # Keep reading so the simulator never blocks on a full pipe.
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


@pytest.fixture
def simulator():
    sim = Simulator()
    yield sim
    sim.close()


def client_config(sim, diagnostic=False):
    config = o.KestinConfig()
    config.set_bind_addr(f"127.0.0.1:{sim.data_port}")
    config.set_group_addr("239.255.77.92")
    config.set_interface_addr("127.0.0.1")
    config.set_fpga_target_addr(sim.register_addr)
    config.set_diagnostic_mode(diagnostic)
    return config


def test_frames_flow_through_the_iterator(simulator):
    with o.KestinClient(client_config(simulator)) as client:
        client.start()
        assert client.is_running()
        client.wait_for_heartbeat()
        frames = []
        for frame in client.frames(timeout=20.0):
            frames.append(frame)
            if len(frames) == 3:
                break
        assert all(f.n_points > 0 for f in frames)
        indices = [f.frame_index for f in frames]
        assert indices == sorted(indices) and len(set(indices)) == 3
        assert frames[-1].points().shape == (frames[-1].n_points, 12)
        state = client.sensor_state()
        assert state.device.serial_number == 1
        assert state.sdl.device_state == o.SdlState.PointCloud
    assert not client.is_running()


def test_stop_from_another_thread_ends_the_iterator_and_the_shutdown_wait(simulator):
    client = o.KestinClient(client_config(simulator))
    client.start()
    ticks = []
    stopper_done = threading.Event()

    def stop_later():
        # This thread runs only if the waits below release the interpreter
        # lock.
        for _ in range(5):
            ticks.append(time.monotonic())
            time.sleep(0.05)
        client.stop()
        stopper_done.set()

    threading.Thread(target=stop_later).start()
    received = sum(1 for _ in client.frames())
    assert stopper_done.wait(30)
    assert len(ticks) == 5
    assert received >= 0
    assert not client.is_running()

    client.start()
    threading.Timer(0.3, client.stop).start()
    client.wait_for_shutdown()
    assert not client.is_running()


def test_a_silent_sensor_times_the_iterator_out():
    config = o.KestinConfig()
    config.set_bind_addr(f"127.0.0.1:{_free_udp_port()}")
    config.set_interface_addr("127.0.0.1")
    config.set_fpga_target_addr("127.0.0.1:9")  # no sensor there: nothing streams
    with o.KestinClient(config) as client:
        client.start()
        with pytest.raises(TimeoutError, match="no frame from the sensor within 0.3 s"):
            next(iter(client.frames(timeout=0.3)))


def test_sdl_commands_are_confirmed(simulator):
    with o.KestinClient(client_config(simulator)) as client:
        client.start()
        client.wait_for_heartbeat()
        command = o.SdlCommand()
        command.configure(o.SdlState.PointCloud, 5.0, 30.0, 0.0, 6.0)
        assert client.send_sdl_blocking(command) == o.SdlStatus.Applied
        assert client.poll_sdl() == o.SdlStatus.Idle
        # A static line off centre builds but is refused when sent.
        off_centre = o.SdlCommand.linescan(o.SdlState.PointCloud, 6.0, hfov_center_deg=5.0)
        assert client.send_sdl(off_centre) == o.SdlStatus.InvalidParameter
        assert client.poll_sdl() == o.SdlStatus.Idle
        deadline = time.monotonic() + 10
        while client.sensor_state().sdl.hfov_deg != pytest.approx(30.0) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert client.sensor_state().sdl.hfov_deg == pytest.approx(30.0)
        assert client.sensor_state().sdl.frame_rate_fps == pytest.approx(5.0)


def test_a_diagnostic_capture_writes_its_file(simulator, tmp_path):
    path = tmp_path / "peaks.capture"
    with o.KestinClient(client_config(simulator)) as client:
        client.start()
        with pytest.raises(RuntimeError, match="requires diagnostic_mode"):
            client.start_diagnostic_capture(str(path))
    with o.KestinClient(client_config(simulator, diagnostic=True)) as client:
        with pytest.raises(RuntimeError, match="client is not running"):
            client.start_diagnostic_capture(str(path))
        client.start()
        client.wait_for_heartbeat()
        client.start_diagnostic_capture(str(path))
        assert client.is_diagnostic_capturing()
        with pytest.raises(RuntimeError, match="already in progress"):
            client.start_diagnostic_capture(str(tmp_path / "second.capture"))
        for count, _ in enumerate(client.frames(timeout=20.0), start=1):
            if count == 3:
                break
        client.stop_diagnostic_capture()
        deadline = time.monotonic() + 20
        while client.is_diagnostic_capturing() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not client.is_diagnostic_capturing()
        assert client.diagnostic_capture_error() is None
        with pytest.raises(OSError):
            client.start_diagnostic_capture(str(path))  # exists, no overwrite
    assert path.stat().st_size > 0


def test_the_default_calibration_on_a_kestin_70():
    sim = Simulator("--product", "Kestin70", "--serial", "2")  # box KST-70-002 has a built-in mask
    with o.KestinClient(client_config(sim)) as client:
        client.start()
        client.wait_for_heartbeat()
        assert client.sensor_state().device.product_id == o.ProductId.Kestin70
        client.ensure_idle_for_calibration()
        client.apply_default_background_noise()
        assert client.sensor_state().sdl.device_state == o.SdlState.Idle
    sim.close()


def test_calibration_needs_a_kestin_70(simulator):
    with o.KestinClient(client_config(simulator)) as client:
        client.start()
        client.wait_for_heartbeat()
        with pytest.raises(RuntimeError, match="requires a Kestin 70"):
            client.apply_default_background_noise()


def test_an_observer_cannot_calibrate(simulator):
    config = client_config(simulator)
    config.set_observer_only(True)
    with o.KestinClient(config) as client:
        client.start()
        with pytest.raises(RuntimeError, match="observer-only"):
            client.apply_default_background_noise()
