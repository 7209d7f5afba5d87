import subprocess
import sys

import pytest

import ostrel_api as o

REGISTRATION_ORDER = [
    "OstrelFrame", "SdlCommand", "SensorState", "SdlDeviceState", "HealthState", "CounterState",
    "DeviceInfo", "CalibrationState", "DspHeaderState", "HostState", "TimeSyncState", "SdlStatus",
    "SyncQuality", "ProductId", "decode_sensor_state", "api_version", "interface_contract_version",
    "OstrelPlayback",
    "KestinConfig", "KestinClient", "SdlRampLength", "SdlState", "StreamTransport",
    "OstrelRecorder", "RecordStatus", "create_test_frame", "create_default_frame", "init_ostrel_logging",
    "PeakReplay",
]


def public_names(module):
    return [name for name in vars(module) if not name.startswith("_")]


def test_module_contents_in_registration_order():
    assert public_names(o) == REGISTRATION_ORDER
    assert not hasattr(o, "DspFrameStartToggle")


def test_versions():
    assert o.api_version() == "1.0.1"
    assert o.interface_contract_version() == "1.5.6"


# (expression, expected) — evaluated against the module.
COMPARISONS = [
    ("SyncQuality.Good > SyncQuality.Poor", True),
    ("SyncQuality.Fair >= 2", True),
    ("SyncQuality.Unsynced < 1", True),
    ("SyncQuality.Excellent <= SyncQuality.Good", False),
    ("SdlStatus.Applied == 3", True),
    ("SdlStatus.Applied != 3", False),
    ("SdlStatus.Applied == SdlStatus.Pending", False),
    ("SdlStatus.Applied != SdlStatus.Pending", True),
    ("ProductId.IsaacSim == 253", True),
    ("SdlState.PointCloud == 7", True),
    ("SdlRampLength.V16_384us == 2", True),
    ("StreamTransport.Multicast == 1", True),
    ("SdlStatus.Applied == 'Applied'", False),
    ("SdlStatus.Applied == SyncQuality.Good", False),
    ("RecordStatus.OK == RecordStatus.OK", True),
    ("RecordStatus.OK == RecordStatus.STOP", False),
]


@pytest.mark.parametrize("expression,expected", COMPARISONS)
def test_enumeration_comparisons(expression, expected):
    assert eval(expression, vars(o)) is expected


@pytest.mark.parametrize("expression", [
    "SdlStatus.Applied < SdlStatus.Pending",
    "SdlStatus.Applied >= 3",
    "ProductId.Kestin70 > ProductId.Tovin",
    "SdlState.Idle <= SdlState.PointCloud",
    "StreamTransport.Unicast < 1",
    "SyncQuality.Good < 'x'",
])
def test_unordered_enumerations_refuse_ordering(expression):
    with pytest.raises(TypeError):
        eval(expression, vars(o))


@pytest.mark.parametrize("member,text,value", [
    (o.SdlStatus.Applied, "SdlStatus.Applied", 3),
    (o.ProductId.IsaacSim, "ProductId.IsaacSim", 253),
    (o.SyncQuality.Excellent, "SyncQuality.Excellent", 4),
    (o.SdlState.PointCloud, "SdlState.PointCloud", 7),
    (o.SdlRampLength.V8_192us, "SdlRampLength.V8_192us", 1),
    (o.StreamTransport.Unicast, "StreamTransport.Unicast", 0),
    (o.RecordStatus.STOP, "RecordStatus.STOP", 2),
])
def test_enumeration_repr_and_int(member, text, value):
    assert repr(member) == text
    assert int(member) == value
    # Usable as a dictionary key next to its number.
    assert {member: "x"}[type(member).__dict__[text.split(".")[1]]] == "x"


def test_record_status_text():
    assert [str(s) for s in (o.RecordStatus.OK, o.RecordStatus.SPLIT, o.RecordStatus.STOP)] == [
        "ok", "split", "stop"]


def test_frame_start_toggle_reached_through_dsp_header():
    toggle = o.create_test_frame().sensor_state().dsp_header.frame_start_toggle
    assert repr(toggle) == "DspFrameStartToggle.CW"
    assert toggle == 0


def has_docstring(obj):
    doc = (getattr(obj, "__doc__", None) or "").strip()
    # A bound function's text starts with its signature; the docstring
    # follows after a blank line.
    if callable(obj) and not isinstance(obj, type):
        return "\n\n" in doc
    return bool(doc)


def test_every_class_and_function_is_documented():
    undocumented = []
    for name in public_names(o):
        obj = getattr(o, name)
        if not has_docstring(obj):
            undocumented.append(name)
        if not isinstance(obj, type):
            continue
        for attr, value in vars(obj).items():
            if attr.startswith("_") and attr not in ("__init__", "__iter__", "__next__", "__enter__", "__exit__"):
                continue
            if isinstance(value, obj):  # enumeration members
                continue
            if type(value).__name__ == "wrapper_descriptor":  # no constructor: not callable from Python
                continue
            if not has_docstring(getattr(obj, attr)) and not has_docstring(value):
                undocumented.append(f"{name}.{attr}")
    assert undocumented == []


INIT_TWICE = r"""
import ostrel_api as o
o.init_ostrel_logging()
try:
    o.init_ostrel_logging()
except RuntimeError as e:
    print("refused:", e)
o.OstrelPlayback(rate=-1.0)
o.OstrelPlayback(rate=0.0)
"""


def run_python(code, **env):
    import os
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, **env})


def test_logging_initialises_once_and_keeps_working():
    result = run_python(INIT_TWICE)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "refused: Logging has already been initialized. Call init_logging() only once.")
    warnings = [line for line in result.stderr.splitlines() if "floor" in line]
    # Only the negative rate warns; 0.0 means unpaced on purpose.
    assert len(warnings) == 1
    assert warnings[0].endswith(
        "WARN  ostrel_playback_base::py] Playback rate -1 is below the 0.001x floor; playing back unpaced")


def test_log_filter_variable_silences_the_logger():
    result = run_python(INIT_TWICE, OSTREL_LOG="off")
    assert result.returncode == 0
    assert result.stderr == ""
