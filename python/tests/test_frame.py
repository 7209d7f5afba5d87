import threading
import time

import numpy as np
import pytest

import ostrel_api as o

INTEGER_COLUMNS = {6: 2**32 - 1, 7: 65535, 8: 65535, 9: 255, 10: 255, 11: 65535}


def test_empty_frame_declares_no_state():
    for frame in (o.OstrelFrame(), o.create_default_frame()):
        assert frame.carries_state is False
        assert frame.sensor_state() is None and frame.host_state() is None
        assert frame.state_payload() is None
        assert frame.points().shape == (0, 12)
        assert frame.valid_mask().shape == (0,)
        assert frame.n_valid_points == 0
        assert frame.describe().startswith(repr(frame) + "\n  NO SENSOR STATE")


@pytest.mark.parametrize("matrix,message", [
    (np.zeros((3, 11)), "matrix must have 12 columns (the points() layout), got 11"),
    (np.array([[0] * 9 + [1.5, 0, 0]], dtype=float), "matrix row 0: drop_reason must be an integer in 0..=255, got 1.5"),
    (np.array([[0] * 12, [0] * 6 + [-1] + [0] * 5], dtype=float),
     "matrix row 1: timestamp_nanosecs must be an integer in 0..=4294967295, got -1"),
    (np.array([[0] * 7 + [65536] + [0] * 4], dtype=float),
     "matrix row 0: azimuth_idx must be an integer in 0..=65535, got 65536"),
    (np.array([[0] * 11 + [np.nan]], dtype=float), "matrix row 0: user_data must be an integer in 0..=65535, got NaN"),
    # The first failing column in check order is reported.
    (np.array([[0] * 8 + [1e6, 300, 0, 0]], dtype=float),
     "matrix row 0: elevation_idx must be an integer in 0..=65535, got 1000000"),
])
def test_matrix_input_is_checked(matrix, message):
    for build in (lambda m: o.OstrelFrame.stateless(m), lambda m: o.OstrelFrame.synthetic(m),
                  lambda m: o.create_test_frame().with_points(m)):
        with pytest.raises(ValueError) as error:
            build(matrix)
        assert str(error.value) == message


def random_matrix(rng, n):
    m = np.empty((n, 12))
    # Float columns: anything a float32 holds, including the extremes.
    m[:, :6] = rng.standard_normal((n, 6)).astype(np.float32) * rng.choice([1e-30, 1.0, 1e30], size=(n, 6))
    for column, top in INTEGER_COLUMNS.items():
        m[:, column] = rng.integers(0, top, size=n, endpoint=True)
    return m


def test_default_layout_round_trips_bit_exactly():
    rng = np.random.default_rng(7)
    for i in range(100):
        if i % 2:
            frame = o.create_test_frame(elevations=int(rng.integers(1, 40)), azimuths=int(rng.integers(1, 300)),
                                        range=float(rng.uniform(0.1, 300)), drop_center=bool(i % 4 == 1),
                                        frame_index=i)
        else:
            frame = o.OstrelFrame.synthetic(random_matrix(rng, int(rng.integers(0, 500))), frame_index=i)
        again = frame.with_points(frame.points())
        assert again.points().tobytes() == frame.points().tobytes()
        assert again.n_valid_points == frame.n_valid_points
        assert again.frame_index == frame.frame_index and again.device_id == frame.device_id


def test_float_columns_narrow_to_float32():
    m = np.zeros((1, 12))
    m[0, :6] = [1e300, -1e300, 0.1, 1.0, 2.0, 3.0]
    p = o.OstrelFrame.stateless(m).points()[0]
    assert p[0] == np.inf and p[1] == -np.inf
    assert p[2] == float(np.float32(0.1))


def test_cartesian_views_agree():
    frame = o.create_test_frame(elevations=8, azimuths=16, drop_center=True)
    xyz = frame.xyz()
    assert xyz.dtype == np.float32 and xyz.shape == (128, 3)
    cart = frame.points(cartesian=True)
    assert np.array_equal(cart[:, :3], xyz.astype(np.float64))
    assert np.array_equal(cart[:, 3:], frame.points()[:, 3:])
    assert np.array_equal(frame.xyzv()[:, :3], xyz)
    assert np.allclose(np.linalg.norm(xyz, axis=1), 10.0, rtol=1e-5)
    # Back through the cartesian input: the geometry is recomputed from x, y, z.
    again = frame.with_points(cart, cartesian=True)
    assert np.allclose(again.points()[:, :3], frame.points()[:, :3], atol=1e-5)


def test_origin_and_non_finite_positions_store_range_zero():
    m = np.zeros((3, 12))
    m[1, :3] = [np.nan, 1, 1]
    m[2, :3] = [np.inf, 0, 0]
    m[:, 9] = 1
    points = o.OstrelFrame.stateless(m, cartesian=True).points()
    assert np.array_equal(points[:, :3], np.zeros((3, 3)))


def test_valid_variants_follow_the_mask():
    frame = o.create_test_frame(elevations=16, azimuths=32, drop_center=True)
    mask = frame.valid_mask()
    points = frame.points()
    assert mask.dtype == np.bool_
    assert np.array_equal(mask, points[:, 9] == 1)
    assert 0 < mask.sum() == frame.n_valid_points < frame.n_points
    assert np.array_equal(frame.valid_points(), points[mask])
    assert np.array_equal(frame.valid_points(cartesian=True), frame.points(cartesian=True)[mask])
    assert np.array_equal(frame.valid_xyz(), frame.xyz()[mask])
    assert np.array_equal(frame.valid_xyzv(), frame.xyzv()[mask])
    dropped = points[~mask]
    assert set(dropped[:, 9]) == {2} and set(dropped[:, 10]) == {0} and set(dropped[:, 4]) == {0}


def test_column_names():
    assert o.OstrelFrame.points_columns() == [
        "range_m", "azimuth_rad", "elevation_rad", "doppler_mps", "snr", "calibrated_reflectance",
        "timestamp_nanosecs", "azimuth_idx", "elevation_idx", "drop_reason", "combine_method", "user_data"]
    assert o.OstrelFrame.points_columns(cartesian=True)[:4] == ["x", "y", "z", "doppler_mps"]
    assert o.OstrelFrame.xyz_columns() == ["x", "y", "z"]
    assert o.OstrelFrame.xyzv_columns() == ["x", "y", "z", "doppler_mps"]


def test_point_fields_are_the_recorded_values_in_their_own_types():
    types = {"x": "<f4", "y": "<f4", "z": "<f4", "range_m": "<f4", "azimuth_rad": "<f4", "elevation_rad": "<f4",
             "doppler_mps": "<f4", "snr": "<f4", "calibrated_reflectance": "<f4", "timestamp_nanosecs": "<u4",
             "azimuth_idx": "<u2", "elevation_idx": "<u2", "drop_reason": "|u1", "combine_method": "|u1",
             "user_data": "<u2"}
    # Every field varied, the extremes of the integer fields, dropped points kept.
    frame = o.create_test_frame(elevations=8, azimuths=9, drop_center=True)
    rng = np.random.default_rng(3)
    m = frame.points()
    m[:, 0] = rng.uniform(0.5, 300.0, len(m)).astype(np.float32)
    m[:, 3:6] = rng.normal(0.0, 50.0, (len(m), 3)).astype(np.float32)
    for column, top in INTEGER_COLUMNS.items():
        m[:, column] = rng.integers(0, top + 1, len(m))
        m[0, column] = top
    frame = frame.with_points(m)
    fields = frame.point_fields()
    assert {name: a.dtype.str for name, a in fields.items()} == types  # names, order and types
    points, xyz = frame.points(), frame.xyz()
    for name, values in fields.items():
        assert values.shape == (frame.n_points,) and values.flags.c_contiguous, name
        want = xyz[:, "xyz".index(name)] if name in ("x", "y", "z") else points[:, o.OstrelFrame.points_columns().index(name)]
        assert np.array_equal(values, want.astype(values.dtype)) and np.array_equal(values, want), name
    assert {name: a.shape for name, a in o.OstrelFrame().point_fields().items()} == {name: (0,) for name in types}

    # Into a caller's buffer: the same arrays, as views of it.
    nbytes = o.OstrelFrame.point_fields_nbytes(frame.n_points)
    assert nbytes >= 48 * frame.n_points
    out = np.full(nbytes + 64, 0xAB, dtype=np.uint8)
    into = frame.point_fields(out=out)
    for name, values in fields.items():
        assert into[name].dtype == values.dtype and np.array_equal(into[name], values), name
        assert np.shares_memory(into[name], out), name
    assert (out[nbytes:] == 0xAB).all()  # nothing written past the block
    del out
    assert np.array_equal(into["user_data"], fields["user_data"])  # the views keep the buffer alive


@pytest.mark.parametrize("out,error,message", [
    (np.zeros(10, np.uint8), ValueError, "out holds 10 bytes; the fields of 72 points need"),
    (np.zeros(1 << 12, np.float32), TypeError, "writable, contiguous 1-D uint8 array"),
    (np.zeros((2, 1 << 12), np.uint8), TypeError, "writable, contiguous 1-D uint8 array"),
    (np.frombuffer(bytes(1 << 12), np.uint8), TypeError, "writable, contiguous 1-D uint8 array"),
    (np.zeros(1 << 13, np.uint8)[::2], TypeError, "writable, contiguous 1-D uint8 array"),
    (np.zeros((1 << 12) + 1, np.uint8)[1:], ValueError, "4-byte boundary"),
])
def test_point_fields_refuses_an_unfit_buffer(out, error, message):
    frame = o.create_test_frame(elevations=8, azimuths=9)
    with pytest.raises(error, match=message):
        frame.point_fields(out=out)


def test_arrays_own_their_memory():
    frame = o.create_test_frame(elevations=4, azimuths=4)
    arrays = [frame.points(), frame.xyz(), frame.xyzv(), frame.valid_mask(), *frame.point_fields().values()]
    expected = [a.copy() for a in arrays]
    del frame
    o.create_test_frame(elevations=64, azimuths=64, range=99.0).points()  # reuse freed memory, if any
    for a, e in zip(arrays, expected):
        assert np.array_equal(a, e)
        assert a.flags.writeable


def test_test_frame_defaults_and_points():
    frame = o.create_test_frame()
    assert (frame.n_points, frame.n_valid_points) == (23040, 23040)
    assert frame.device_id == "SIM-SW" and frame.carries_state
    p = frame.points()
    assert set(p[:, 0]) == {10.0}
    assert (p[7, 6], p[8, 6]) == (0, 16384)
    assert p[256, 11] == 15360
    one = o.create_test_frame(elevations=1, azimuths=1).points()
    assert one.shape == (1, 12)
    assert one[0, 1] == pytest.approx(np.deg2rad(-45.0)) and one[0, 2] == pytest.approx(np.deg2rad(22.5))


@pytest.mark.parametrize("kwargs,message", [
    (dict(azimuths=65536), "elevations and azimuths must each be at most 65535, got 32 and 65536"),
    (dict(elevations=11000, azimuths=11000),
     "elevations * azimuths must be at most 119304642, the most points one recorded frame can hold; "
     "got 11000 * 11000 = 121000000"),
])
def test_test_frame_size_checks(kwargs, message):
    with pytest.raises(ValueError) as error:
        o.create_test_frame(**kwargs)
    assert str(error.value) == message


def test_synthetic_and_stateless_rules():
    m = np.zeros((0, 12))
    with pytest.raises(ValueError, match=r"synthetic frames cannot claim a real sensor identity \(Kestin 70\)"):
        o.OstrelFrame.synthetic(m, source=o.ProductId.Kestin70)
    with pytest.raises(ValueError, match="timestamp_nanoseconds 1000000000 outside"):
        o.OstrelFrame.synthetic(m, timestamp_nanoseconds=1_000_000_000)
    assert o.OstrelFrame.synthetic(m, source=o.ProductId.IsaacSim).device_id == "SIM-ISAAC"
    stateless = o.OstrelFrame.stateless(m, source=o.ProductId.Kestin70, serial_number=5, timestamp_seconds=-5,
                                        timestamp_nanoseconds=2_000_000_000, frame_index=9)
    assert stateless.timestamp_seconds == 0 and stateless.timestamp_nanoseconds == 999_999_999
    assert stateless.frame_index == 9 and stateless.device_id == "KST-70-005"
    assert stateless.sensor_state() is None and not stateless.carries_state


def test_with_sdl():
    cmd = o.SdlCommand()
    cmd.configure(o.SdlState.PointCloud, 10.0, 60.0, 0.0, 6.0)
    with pytest.raises(ValueError, match="with_sdl needs a state-carrying frame"):
        o.OstrelFrame().with_sdl(cmd)
    sdl = o.create_test_frame().with_sdl(cmd).sensor_state().sdl
    assert sdl.device_state == o.SdlState.PointCloud and sdl.sdl_status == o.SdlStatus.Applied
    assert (sdl.frame_rate_fps, sdl.hfov_deg, sdl.ramp_bandwidth_ghz) == (10.0, pytest.approx(60.0), pytest.approx(6.0))
    state = o.create_test_frame().with_sdl(cmd).sensor_state()
    assert state.calibration.chirp_bandwidth_hz == pytest.approx(6e9)
    assert state.to_sdl_command() == cmd


def state_fields(state):
    out = {}
    for part in ("device", "sdl", "health", "counters", "calibration", "dsp_header"):
        obj = getattr(state, part)
        for name in dir(obj):
            if not name.startswith("_"):
                out[f"{part}.{name}"] = getattr(obj, name)
    for name in ("peaks_per_frame", "last_heartbeat_frame", "is_linearization_settling"):
        out[name] = getattr(state, name)
    return out


def test_state_payload_decodes_to_the_same_state():
    frame = o.create_test_frame(timestamp_seconds=1700000000, timestamp_nanoseconds=5, frame_index=42)
    payload = frame.state_payload()
    assert isinstance(payload, bytes) and len(payload) == 156
    decoded, direct = o.decode_sensor_state(payload), frame.sensor_state()
    assert state_fields(decoded) == state_fields(direct)
    assert repr(decoded) == repr(direct)
    assert direct.counters.total_frame_count == 42 and direct.dsp_header.timestamp_seconds == 1700000000
    with pytest.raises(ValueError, match="SensorState payload is 153 bytes, need at least 154"):
        o.decode_sensor_state(payload[:153])


def test_sdl_command_properties():
    cmd = o.SdlCommand()
    assert (cmd.req_state, cmd.frame_rate_fps, cmd.hfov_deg, cmd.hfov_center_deg) == (o.SdlState.Unknown, 10.0, 45.0, 0.0)
    assert cmd.ramp_length == o.SdlRampLength.V16_384us and not cmd.is_linescan
    cmd.req_state = o.SdlState.Idle
    cmd.frame_rate_fps = 20
    before = repr(cmd)
    for name, value, message in [
        ("hfov_deg", 0.0, "set_hfov_deg(0) would enter linescan mode"),
        ("frame_rate_fps", 21.0, "frame_rate 21 fps out of valid range [1, 20]"),
        ("req_state", o.SdlState.Boot, "req_state Boot is not a valid host-requestable state"),
    ]:
        with pytest.raises(ValueError) as error:
            setattr(cmd, name, value)
        assert str(error.value).startswith(message)
    assert repr(cmd) == before
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del cmd.hfov_deg
    line = o.SdlCommand.linescan(o.SdlState.PointCloud, 6.0)
    assert line.is_linescan and line.frame_rate_fps == 900.0 and line.hfov_deg == 0.0
    with pytest.raises(ValueError, match="invalid in linescan mode"):
        line.frame_rate_fps = 10.0
    line.configure(o.SdlState.PointCloud, 25.0, 0.0, 0.0, 6.0)  # frame rate ignored for a static line
    assert line.is_linescan
    with pytest.raises(ValueError, match="frame_rate 25 fps"):
        line.configure(o.SdlState.PointCloud, 25.0, 60.0, 0.0, 6.0)
    assert line.is_linescan


def test_points_conversion_lets_other_threads_run():
    # A frame big enough that one conversion takes a while on any build.
    frame = o.create_test_frame(elevations=1000, azimuths=1000)
    samples = []
    done = threading.Event()

    def count():
        while not done.is_set():
            samples.append(time.perf_counter())

    thread = threading.Thread(target=count)
    thread.start()
    try:
        best = 0
        for _ in range(5):
            start = time.perf_counter()
            frame.valid_points(cartesian=True)
            end = time.perf_counter()
            # With the lock held through the call, the counting thread could
            # only run in the first switch interval; count what it did in
            # the second half of the call.
            middle = (start + end) / 2
            best = max(best, sum(1 for t in samples[-200000:] if middle < t < end))
            if best >= 100:
                break
    finally:
        done.set()
        thread.join()
    assert best >= 100
