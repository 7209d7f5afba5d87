// The sensor-state value classes, the SDL command and the enumerations of
// this library.
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "kestin_interface_contract/interface_messages.hpp"
#include "ostrel_api/binding.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_types/host_state.hpp"
#include "ostrel_types/py/enums.hpp"
#include "ostrel_types/py/parts.hpp"
#include "ostrel_types/sensor_state.hpp"
#include "ostrel_types/time_sync.hpp"

namespace ostrel_types::py {

using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using kestin_interface_contract::SdlState;

namespace {

namespace nb = nanobind;
using ostrel_api::member;
using ostrel_api::PyEnum;
namespace contract = kestin_interface_contract;

// Copies a fixed-size float array into a std::vector so the STL caster gives Python a list. N is
// deduced from the array type, so the calibration arrays below become lists of 6, 4 and 7 values,
// and each access builds a new list.
template <std::size_t N>
std::vector<float> list_of(const float (&values)[N]) {
  return std::vector<float>(values, values + N);
}

// Lower-case true/false, the same form CounterState::repr uses for its flag.
const char *bool_text(bool value) { return value ? "true" : "false"; }

// Formats every field in constructor style. quality goes through to_string and valid through
// bool_text, and the numeric fields print with fmt's default formatting.
std::string repr(const TimeSyncState &s) {
  return fmt::format("TimeSyncState(quality={}, valid={}, offset_ns={}, round_trip_ns={}, jitter_ns={}, "
                     "sample_count={}, age_ms={})",
                     to_string(s.quality), bool_text(s.valid), s.offset_ns, s.round_trip_ns, s.jitter_ns,
                     s.sample_count, s.age_ms);
}

// The physical value of a command's 0.1-unit code.
float tenths(int code) { return static_cast<float>(code) * 0.1f; }

// A static-line command reports the fixed line-rate constant. Otherwise the requested code counts
// half-frames per second, so the default code 20 gives 10.0 fps.
float frame_rate_fps(const SdlCommand &c) {
  return c.is_linescan() ? SdlCommand::kLinescanLineRateFps : static_cast<float>(c.req_frame_rate()) * 0.5f;
}

// Names the deletion refused for the command's read-write properties.
void refuse_delete(nb::handle self, nb::str name) {
  // The names bound with def_prop_rw in bind_sdl_command. Deleting any of them raises
  // AttributeError at once, so the generic delete path never sees them.
  static const char *const kProperties[] = {"req_state", "frame_rate_fps", "hfov_deg", "hfov_center_deg",
                                            "ramp_bandwidth_ghz"};
  // Converted once so that each comparison below compares string contents, not the addresses of
  // the C strings.
  const std::string text = nb::cast<std::string>(name);
  for (const char *property : kProperties)
    if (text == property) ostrel_api::raise(PyExc_AttributeError, "can't delete attribute");
  // Every other name goes to CPython's generic attribute setter with a null value, which is its
  // delete operation. A failure there, such as an unknown name, is rethrown as the pending Python
  // error.
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) != 0) throw nb::python_error();
}

} // namespace

// Registers SdlCommand. Each setter and configure passes the command's result through
// ostrel_api::check, and linescan and to_sdl_command go through unwrap, so a refused value reaches
// Python as an exception and not as a return value.
void bind_sdl_command(nb::module_ &m) {
  nb::class_<SdlCommand>(
      m, "SdlCommand",
      "A command for the sensor: requested state and scan configuration. Every setter "
      "validates first and raises ValueError, leaving the command unchanged, when it refuses "
      "a value.")
      .def(nb::init<>(), "The power-on default command: state Unknown, 10 fps, 45 deg HFOV centred on 0, "
                         "6 GHz, 16.384 us ramps.")
      .def_static(
          "linescan",
          [](PyEnum<SdlState> req_state, float ramp_bandwidth_ghz, std::optional<float> hfov_center_deg) {
            // The ramp length is fixed at 16.384 us here and in configure, so Python cannot choose
            // another. An omitted centre becomes 0.0 degrees, which is the only centre the
            // docstring says is accepted when sent.
            return ostrel_api::unwrap(SdlCommand::linescan(req_state.value, SdlRampLength::V16_384us,
                                                           hfov_center_deg.value_or(0.0f),
                                                           ramp_bandwidth_ghz));
          },
          nb::arg("req_state"), nb::arg("ramp_bandwidth_ghz"), nb::arg("hfov_center_deg") = nb::none(),
          "A static-line command (HFOV 0 deg, line rate fixed at 900 fps) with 16.384 us ramps. A non-zero "
          "centre builds but is refused when sent.")
      .def(
          "configure",
          [](SdlCommand &c, PyEnum<SdlState> req_state, float frame_rate_fps, float hfov_deg,
             float hfov_center_deg, float ramp_bandwidth_ghz) {
            // All five values go to one configure call. This call is the only way the bindings
            // switch between swept and static-line mode, because the hfov_deg setter cannot.
            ostrel_api::check(c.configure(req_state.value, SdlRampLength::V16_384us, frame_rate_fps, hfov_deg,
                                          hfov_center_deg, ramp_bandwidth_ghz));
          },
          nb::arg("req_state"), nb::arg("frame_rate_fps"), nb::arg("hfov_deg"), nb::arg("hfov_center_deg"),
          nb::arg("ramp_bandwidth_ghz"),
          "Sets every field in one validated call, with 16.384 us ramps; the way to switch between swept and "
          "static-line mode. hfov_deg 0 makes a static line and ignores frame_rate_fps.")
      .def_prop_rw(
          "req_state", [](const SdlCommand &c) { return member(c.req_state().value_or(SdlState::Unknown)); },
          [](SdlCommand &c, PyEnum<SdlState> v) { ostrel_api::check(c.set_req_state(v.value)); },
          "The requested sensor state (SdlState).")
      .def_prop_rw(
          "frame_rate_fps", [](const SdlCommand &c) { return frame_rate_fps(c); },
          [](SdlCommand &c, float v) { ostrel_api::check(c.set_frame_rate_fps(v)); },
          "Frames per second; 900.0 for a static line, where it cannot be set.")
      .def_prop_rw(
          "hfov_deg", [](const SdlCommand &c) { return tenths(c.req_hfov()); },
          [](SdlCommand &c, float v) { ostrel_api::check(c.set_hfov_deg(v)); },
          "Horizontal field of view in degrees; setting it cannot switch between swept and static-line mode.")
      .def_prop_rw(
          "hfov_center_deg", [](const SdlCommand &c) { return tenths(c.req_hfov_center()); },
          [](SdlCommand &c, float v) { ostrel_api::check(c.set_hfov_center_deg(v)); },
          "Centre of the horizontal field of view in degrees.")
      .def_prop_rw(
          "ramp_bandwidth_ghz", [](const SdlCommand &c) { return tenths(c.req_ramp_bandwidth()); },
          [](SdlCommand &c, float v) { ostrel_api::check(c.set_ramp_bandwidth_ghz(v)); },
          "Laser ramp bandwidth in GHz.")
      .def_prop_ro(
          "ramp_length",
          [](const SdlCommand &c) {
            // The raw ramp-length code is mapped back to the enum. A code outside the enum reads
            // as SdlRampLength::Unknown and does not raise.
            return member(
                contract::sdl_ramp_length_from_raw(c.req_ramp_length()).value_or(SdlRampLength::Unknown));
          },
          "The ramp length (SdlRampLength).")
      .def_prop_ro("is_linescan", &SdlCommand::is_linescan, "True for a static-line command.")
      .def("__delattr__", &refuse_delete, "Properties of a command cannot be deleted.")
      .def(
          "__eq__", [](const SdlCommand &a, const SdlCommand &b) { return a == b; }, nb::is_operator(),
          "Equal when both would put the same bytes on the wire.")
      .def("__repr__", &SdlCommand::to_string, "The command's fields in physical units.");
  // Defining __eq__ without a hash would leave a hash on a mutable object whose fields can change.
  // Setting __hash__ to None makes commands unhashable, so they cannot serve as set members or
  // dict keys.
  m.attr("SdlCommand").attr("__hash__") = nb::none();
}

// Registers the snapshot classes. None of them binds a constructor or a setter, so Python can only
// read them.
void bind_sensor_state(nb::module_ &m) {
  // Each sub-object lambda returns its member by value, so Python receives its own object and not
  // a reference into the SensorState.
  nb::class_<SensorState>(m, "SensorState",
                          "The sensor's state from one heartbeat, in physical units: a read-only snapshot.")
      .def_prop_ro(
          "device", [](const SensorState &s) { return s.device; }, "Identity and firmware (DeviceInfo).")
      .def_prop_ro(
          "sdl", [](const SensorState &s) { return s.sdl; }, "Confirmed SDL settings (SdlDeviceState).")
      .def_prop_ro(
          "health", [](const SensorState &s) { return s.health; }, "Health (HealthState).")
      .def_prop_ro(
          "counters", [](const SensorState &s) { return s.counters; }, "Counters (CounterState).")
      .def_prop_ro(
          "calibration", [](const SensorState &s) { return s.calibration; },
          "Calibration (CalibrationState).")
      .def_prop_ro(
          "dsp_header", [](const SensorState &s) { return s.dsp_header; }, "DSP header (DspHeaderState).")
      .def_ro("peaks_per_frame", &SensorState::peaks_per_frame,
              "Peak records one frame of this configuration "
              "carries.")
      .def_ro("last_heartbeat_frame", &SensorState::last_heartbeat_frame,
              "The host's frame number when this heartbeat arrived.")
      .def_prop_ro("is_linearization_settling", &SensorState::is_linearization_settling,
                   "True while laser linearization is still converging after a change.")
      .def(
          "to_sdl_command", [](const SensorState &s) { return ostrel_api::unwrap(s.to_sdl_command()); },
          "The SdlCommand that would produce the confirmed configuration; ValueError when the readback is "
          "not a valid command.")
      .def("__repr__", &SensorState::repr, "Every sub-object's text form.");

  // The enum-typed fields go through member() so they appear as the Python enum members that
  // bind_enums registers.
  nb::class_<SdlDeviceState>(m, "SdlDeviceState",
                             "SDL configuration confirmed by the sensor, in physical units.")
      .def_prop_ro(
          "device_state", [](const SdlDeviceState &s) { return member(s.device_state); },
          "The sensor's state (SdlState).")
      .def_prop_ro(
          "sdl_status", [](const SdlDeviceState &s) { return member(s.sdl_status); },
          "Outcome of the last command (SdlStatus).")
      .def_ro("frame_rate_fps", &SdlDeviceState::frame_rate_fps,
              "Frames per second; 900.0 for a static line.")
      .def_ro("hfov_deg", &SdlDeviceState::hfov_deg, "Horizontal field of view, degrees.")
      .def_ro("hfov_center_deg", &SdlDeviceState::hfov_center_deg, "Centre of the field of view, degrees.")
      .def_ro("ramp_bandwidth_ghz", &SdlDeviceState::ramp_bandwidth_ghz, "Ramp bandwidth, GHz.")
      .def_prop_ro(
          "ramp_length", [](const SdlDeviceState &s) { return member(s.ramp_length); },
          "Ramp length (SdlRampLength).")
      .def("__repr__", &SdlDeviceState::repr, "The fields in physical units.");

  // The values are already converted by SensorState::from_raw: board temperatures are raw
  // sixteenths of a degree, and the figures of merit are thousandths.
  nb::class_<HealthState>(m, "HealthState", "Sensor health in physical units.")
      .def_ro("error_word", &HealthState::error_word, "Error flags.")
      .def_ro("hardware_health", &HealthState::hardware_health, "Hardware health flags.")
      .def_ro("power_health", &HealthState::power_health, "Power health flags.")
      .def_ro("lumis_board_temp_c", &HealthState::lumis_board_temp_c, "Lumis board temperature, deg C.")
      .def_ro("dorvan_board_temp_c", &HealthState::dorvan_board_temp_c, "Dorvan board temperature, deg C.")
      .def_ro("pic_temp_c", &HealthState::pic_temp_c, "Photonic chip temperature, deg C.")
      .def_ro("soa_temp_c", &HealthState::soa_temp_c, "Optical amplifier temperature, deg C.")
      .def_ro("adc_temp_c", &HealthState::adc_temp_c, "ADC temperature, deg C.")
      .def_ro("fpga_temp_c", &HealthState::fpga_temp_c, "FPGA temperature, deg C.")
      .def_ro("ll_fom", &HealthState::ll_fom, "Laser linearization figure of merit.")
      .def_ro("ll_fom_smoothed", &HealthState::ll_fom_smoothed,
              "Smoothed laser linearization figure of merit.")
      .def_ro("lo_power_mon", &HealthState::lo_power_mon, "Local-oscillator power monitor reading.")
      .def("__repr__", &HealthState::repr, "The fields, temperatures to one decimal.");

  // Plain counters copied from the heartbeat. any_drops_sticky is already a bool, true for any
  // non-zero raw byte.
  nb::class_<CounterState>(m, "CounterState", "Frame and ramp counters.")
      .def_ro("total_frame_count", &CounterState::total_frame_count, "Frames since sensor boot.")
      .def_ro("total_ramp_count", &CounterState::total_ramp_count, "Ramps since sensor boot.")
      .def_ro("total_drops_count", &CounterState::total_drops_count, "Drops the sensor counted.")
      .def_ro("any_drops_sticky", &CounterState::any_drops_sticky, "Any drops since sensor boot.")
      .def_ro("mcu_cycles_counter", &CounterState::mcu_cycles_counter, "MCU cycle counter.")
      .def("__repr__", &CounterState::repr, "The counters.");

  // device_id comes from device_id_string: Kestin70 with serial 5 reads "KST-70-005", a simulator
  // shows only its code, and an unrecognised product reads "Unknown".
  nb::class_<DeviceInfo>(m, "DeviceInfo", "Device identity and firmware versions.")
      .def_ro("serial_number", &DeviceInfo::serial_number, "Serial number.")
      .def_prop_ro(
          "product_id", [](const DeviceInfo &d) { return member(d.product_id); }, "Product (ProductId).")
      .def_ro("fpga_version_major", &DeviceInfo::fpga_version_major, "FPGA version, major.")
      .def_ro("fpga_version_minor", &DeviceInfo::fpga_version_minor, "FPGA version, minor.")
      .def_ro("fpga_version_patch", &DeviceInfo::fpga_version_patch, "FPGA version, patch.")
      .def_ro("mcu_version_major", &DeviceInfo::mcu_version_major, "MCU version, major.")
      .def_ro("mcu_version_minor", &DeviceInfo::mcu_version_minor, "MCU version, minor.")
      .def_ro("mcu_version_patch", &DeviceInfo::mcu_version_patch, "MCU version, patch.")
      .def_prop_ro("device_id", &DeviceInfo::device_id_string, "Device identifier, e.g. \"KST-70-005\".")
      .def_prop_ro("fpga_version", &DeviceInfo::fpga_version,
                   "FPGA version text \"v{major}.{minor}.{patch}\".")
      .def_prop_ro("mcu_version", &DeviceInfo::mcu_version, "MCU version text \"v{major}.{minor}.{patch}\".")
      .def("__repr__", &DeviceInfo::repr, "Identity and versions.");

  // The three coefficient arrays go through list_of, so each read returns a new list. Editing that
  // list leaves the snapshot unchanged.
  nb::class_<CalibrationState>(m, "CalibrationState", "Calibration data in physical units.")
      .def_ro("encoder_azimuth_offset", &CalibrationState::encoder_azimuth_offset, "Encoder azimuth offset.")
      .def_ro("doppler_calibration_mirror_bias", &CalibrationState::doppler_calibration_mirror_bias,
              "Mirror bias of the Doppler calibration.")
      .def_ro("doppler_calibration_mirror_offset", &CalibrationState::doppler_calibration_mirror_offset,
              "Mirror offset of the Doppler calibration.")
      .def_ro("chirp_bandwidth_hz", &CalibrationState::chirp_bandwidth_hz, "Measured chirp bandwidth, Hz.")
      .def_ro("datum_delta_x_m", &CalibrationState::datum_delta_x_m, "Datum offset x, metres.")
      .def_ro("datum_delta_y_m", &CalibrationState::datum_delta_y_m, "Datum offset y, metres.")
      .def_ro("datum_delta_z_m", &CalibrationState::datum_delta_z_m, "Datum offset z, metres.")
      .def_prop_ro(
          "encoder_eccentricity_coeffs",
          [](const CalibrationState &c) { return list_of(c.encoder_eccentricity_coeffs); },
          "Six encoder eccentricity coefficients, constant term first.")
      .def_prop_ro(
          "reflectance_poly_coeffs",
          [](const CalibrationState &c) { return list_of(c.reflectance_poly_coeffs); },
          "Four reflectance polynomial coefficients.")
      .def_prop_ro(
          "reflectance_channel_scales",
          [](const CalibrationState &c) { return list_of(c.reflectance_channel_scales); },
          "Seven reflectance scales of channels 1..7 relative to channel 0.")
      .def("__repr__", &CalibrationState::repr, "The calibration values.");

  // frame_start_toggle is CCW only when the raw byte was 1 and CW for every other value, as set in
  // SensorState::from_raw.
  nb::class_<DspHeaderState>(m, "DspHeaderState", "DSP header fields of the heartbeat.")
      .def_ro("timestamp_seconds", &DspHeaderState::timestamp_seconds, "DSP timestamp, whole seconds.")
      .def_ro("timestamp_nanoseconds", &DspHeaderState::timestamp_nanoseconds, "DSP timestamp, nanoseconds.")
      .def_prop_ro(
          "frame_start_toggle", [](const DspHeaderState &d) { return member(d.frame_start_toggle); },
          "Mirror direction at frame start (DspFrameStartToggle).")
      .def("__repr__", &DspHeaderState::repr, "The header fields.");

  // The host-side bookkeeping attached to a published frame, exposed read-only.
  nb::class_<HostState>(m, "HostState", "What the host knew when it published a frame.")
      .def_ro("state_age_frames", &HostState::state_age_frames,
              "Frames the sensor-state snapshot lags the frame.")
      .def_ro("dropped_ramps", &HostState::dropped_ramps, "Ramps lost within the frame.")
      .def_ro("sync_valid", &HostState::sync_valid, "True when the sync_* fields hold a fresh measurement.")
      .def_ro("sync_offset_ns", &HostState::sync_offset_ns, "Host - FPGA clock offset, ns.")
      .def_ro("sync_jitter_ns", &HostState::sync_jitter_ns, "Offset standard deviation, ns.")
      .def_ro("sync_round_trip_ns", &HostState::sync_round_trip_ns, "Round trip of the kept read, ns.")
      .def("__repr__", &HostState::repr, "The fields.");

  // quality is wrapped by member() so it compares as a SyncQuality member, using the ordering
  // bind_enums registers.
  nb::class_<TimeSyncState>(m, "TimeSyncState", "Host-to-FPGA clock agreement.")
      .def_prop_ro(
          "quality", [](const TimeSyncState &s) { return member(s.quality); }, "Quality (SyncQuality).")
      .def_ro("valid", &TimeSyncState::valid, "True while the measurement is fresh.")
      .def_ro("offset_ns", &TimeSyncState::offset_ns,
              "Host - FPGA offset, ns; > 0 means the FPGA clock is behind.")
      .def_ro("round_trip_ns", &TimeSyncState::round_trip_ns, "Round trip of the kept read, ns.")
      .def_ro("jitter_ns", &TimeSyncState::jitter_ns, "Offset standard deviation over the window, ns.")
      .def_ro("sample_count", &TimeSyncState::sample_count, "Measurements in the window.")
      .def_ro("age_ms", &TimeSyncState::age_ms,
              "Age of the latest measurement, ms (2**64 - 1: never measured).")
      .def(
          "__repr__", [](const TimeSyncState &s) { return repr(s); }, "The fields.");
}

namespace {

// Makes one (name, value) pair for each integer from first to last inclusive, casting it to E.
// This suits only enums whose values in that range are contiguous, because every integer becomes a
// member.
template <class E, class NameOf>
std::vector<std::pair<std::string, E>> variants(int first, int last, NameOf name_of) {
  // Pairs are added in ascending value order, and bind_enum receives them in that order.
  std::vector<std::pair<std::string, E>> out;
  // The name is copied into an owning std::string, whatever type name_of returns.
  for (int v = first; v <= last; ++v)
    out.emplace_back(std::string(name_of(static_cast<E>(v))), static_cast<E>(v));
  // An empty range, with first greater than last, returns no pairs.
  return out;
}

} // namespace

// The specs are function-local statics, so each is built on the first call and lives for the rest
// of the program.
void bind_enums(nb::module_ &m) {
  // Values 0..20 match the 21 rows of kStatuses, which name(SdlStatus) indexes by value. The two
  // must grow together.
  static const ostrel_api::EnumSpec<SdlStatus> sdl_status{
      "SdlStatus",
      "Outcome of an SDL command as the client reports it. Compares with == and != against members "
      "and integers only.",
      variants<SdlStatus>(0, 20, [](SdlStatus s) { return name(s); })};
  // SyncQuality alone is marked Ordered, so only it supports <, <=, > and >= besides == and !=.
  static const ostrel_api::EnumSpec<SyncQuality> sync_quality{
      "SyncQuality",
      "Host-to-FPGA clock agreement, worst (Unsynced, 0) to best (Excellent, 4); all six "
      "comparisons work against members and integers.",
      variants<SyncQuality>(0, 4, [](SyncQuality q) { return to_string(q); }), ostrel_api::Ordering::Ordered};
  // ProductId is not built from a range. Every 8-bit code is tried, and only the codes
  // product_id_from_raw recognises, the rows of kProducts, become members.
  static const ostrel_api::EnumSpec<ProductId> product_id{
      "ProductId",
      "Product identity of a sensor or simulator. Compares with == and != against members and "
      "integers only.",
      [] {
        std::vector<std::pair<std::string, ProductId>> out;
        // v runs to 255 inclusive in an int, so the loop ends; a uint8_t counter would wrap to 0
        // and never end.
        for (int v = 0; v <= 255; ++v) {
          // Unrecognised codes are skipped. The member names come from name(ProductId), so they
          // match the table's name column.
          if (auto p = product_id_from_raw(static_cast<std::uint8_t>(v))) out.emplace_back(name(*p), *p);
        }
        // The lambda is called immediately, so the spec receives the finished vector.
        return out;
      }()};
  // Each spec is registered on the module under its own name string.
  ostrel_api::bind_enum(m, sdl_status);
  ostrel_api::bind_enum(m, sync_quality);
  ostrel_api::bind_enum(m, product_id);
}

} // namespace ostrel_types::py
