// KestinConfig for Python: the default configuration, the JSON loader and
// one setter per value. Setters store what they are given, as the C setters
// do; the client validates the whole configuration when it is made (or
// validate() does so on request). Only what cannot be stored at all is
// refused here: an integer outside its field's range.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "kestin_client/kestin_config.hpp"
#include "kestin_client/py/parts.hpp"
#include "ostrel_api/binding.hpp"

namespace kestin_client::py {

namespace {

namespace nb = nanobind;
using Config = kestin_client::KestinConfig;

// `value` as the unsigned field type T, or ValueError naming the setter's
// value.
template <class T>
T unsigned_value(const char *name, std::int64_t value) {
  // max is the largest value of the field's type, so a std::uint8_t field reports its range as
  // "0..=255" in the message.
  constexpr auto max = std::numeric_limits<T>::max();
  // The sign test has to run first, because casting a negative int64 to uint64 wraps it to a huge
  // number. For example, set_sdl_max_retries(300) fails the second test because 300 > 255, and
  // set_sdl_max_retries(-1) fails the first.
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    // The message names the Python argument, its allowed range and the rejected value, e.g.
    // "spatial_point_cluster_size must be an integer in 0..=255, got 256".
    ostrel_api::raise(PyExc_ValueError,
                      fmt::format("{} must be an integer in 0..={}, got {}", name, max, value));
  }
  // The narrowing cast cannot lose bits here, since the checks above allow only values in 0..max.
  return static_cast<T>(value);
}

// Binds `set_<name>` storing through `member_of`, for values nanobind
// converts as they are (text, float, bool, optional float).
template <class V, class M>
void setter(nb::class_<Config> &cls, const char *name, M member_of, const char *doc) {
  cls.def((std::string("set_") + name).c_str(),
          [member_of](Config &c, V value) { member_of(c) = std::move(value); }, nb::arg(name), doc);
}

// Binds `set_<name>` for an unsigned integer field.
template <class T, class M>
void unsigned_setter(nb::class_<Config> &cls, const char *name, M member_of, const char *doc) {
  // Python passes the value as a signed 64-bit integer and the range check runs on each call, not
  // at bind time. name is captured as a pointer, which stays valid because every call site passes
  // a string literal.
  cls.def((std::string("set_") + name).c_str(),
          [name, member_of](Config &c, std::int64_t value) { member_of(c) = unsigned_value<T>(name, value); },
          nb::arg(name), doc);
}

// The explicit "-> auto &" makes the lambda return a reference to the member. With a plain deduced
// return it would return a copy, and the setter's assignment would go nowhere.
#define OSTREL_FIELD(path)                                                                                   \
  [](Config & c) -> auto & { return c.path; }

// Registers the receiving settings: socket addresses, transport, timestamps and the receiver's
// buffer sizes.
void bind_receiver(nb::class_<Config> &cls) {
  setter<std::string>(
      cls, "bind_addr", OSTREL_FIELD(receiver.multicast.bind_addr),
      "Address the data socket binds, \"ip:port\" (e.g. \"0.0.0.0:5678\"; port 0 picks one).");
  setter<std::string>(cls, "group_addr", OSTREL_FIELD(receiver.multicast.group_addr),
                      "Multicast group the stream is sent to when the transport is Multicast "
                      "(e.g. \"239.255.48.84\").");
  setter<std::string>(
      cls, "interface_addr", OSTREL_FIELD(receiver.multicast.interface_addr),
      "Address of the local interface that joins the multicast group (e.g. \"192.168.1.100\").");
  // Only the flag is stored here; nothing in this binding checks it against the other receiver
  // settings.
  setter<bool>(cls, "observer_only", OSTREL_FIELD(observer_only),
               "Receive only: send nothing to the sensor (no SDL commands, time sync, link probing or "
               "push-destination write).");
  // This setter is written out by hand because the argument arrives wrapped in ostrel_api::PyEnum,
  // and only its .value is stored in the field.
  cls.def(
      "set_stream_transport",
      [](Config &c, ostrel_api::PyEnum<StreamTransport> transport) { c.stream_transport = transport.value; },
      nb::arg("stream_transport"),
      "Where the sensor pushes its stream: StreamTransport.Unicast (to this client) or Multicast (to the "
      "group address).");
  setter<bool>(cls, "use_msg_timestamp", OSTREL_FIELD(receiver.use_msg_timestamp),
               "Stamp datagrams with the sensor's message time instead of the host's receive time.");
  // For the std::size_t fields the upper bound is SIZE_MAX. Where std::size_t is 64 bits, every
  // non-negative int64 fits, so only negative values are refused.
  unsigned_setter<std::size_t>(cls, "batch_size", OSTREL_FIELD(receiver.batch_size),
                               "Datagrams the receiver reads per system call.");
  unsigned_setter<std::size_t>(cls, "recv_buffer_size", OSTREL_FIELD(receiver.recv_buffer_size),
                               "Socket receive buffer size in bytes.");
  unsigned_setter<std::size_t>(cls, "receiver_channel_capacity", OSTREL_FIELD(receiver.channel_capacity),
                               "Batches queued between the receiver and the pipeline (default 256).");
}

// Registers the point-generation settings: DSP constants, peak combining with its SNR
// pre-threshold, and the frame assembler's diagnostic flag.
void bind_point_generation(nb::class_<Config> &cls) {
  setter<float>(cls, "vel_corr_factor", OSTREL_FIELD(dsp.vel_corr_factor),
                "Doppler velocity correction factor.");
  setter<float>(cls, "bandwidth_hz", OSTREL_FIELD(dsp.bandwidth_hz), "Ramp bandwidth in Hz.");
  setter<float>(cls, "elevation_fov_deg", OSTREL_FIELD(dsp.elevation_fov_deg),
                "Elevation field of view in degrees.");
  setter<bool>(cls, "peak_combine_twin_only", OSTREL_FIELD(dsp.peak_combine.twin_only),
               "Combine only twin peaks.");
  unsigned_setter<std::size_t>(cls, "peak_combine_cluster_min_size",
                               OSTREL_FIELD(dsp.peak_combine.cluster_min_size),
                               "Smallest peak cluster that is combined.");
  // This setter is written out by hand because zero is mapped to the empty optional.
  // set_peak_combine_beat_thresh_hz(0.0) stores the same as None, while 1500.0 is stored as given.
  cls.def(
      "set_peak_combine_beat_thresh_hz",
      [](Config &c, std::optional<float> hz) {
        // 0 Hz would reject every peak; like None it means the
        // range-dependent threshold, as the C setter has it.
        if (hz && *hz == 0.0f) hz.reset();
        // The field therefore holds either a nonzero threshold or nothing, never zero.
        c.dsp.peak_combine.beat_thresh_hz = hz;
      },
      nb::arg("peak_combine_beat_thresh_hz").none(),
      "Fixed beat-frequency threshold in Hz; None or 0 uses the range-dependent threshold.");
  setter<bool>(cls, "peak_combine_beat_outlier_removal", OSTREL_FIELD(dsp.peak_combine.beat_outlier_removal),
               "Remove beat-frequency outliers before combining.");
  setter<bool>(cls, "peak_combine_snr_pre_threshold_enabled",
               OSTREL_FIELD(dsp.peak_combine.snr_pre_threshold_enabled),
               "Drop peaks below the SNR pre-threshold before combining.");
  // The SNR pre-threshold floor, ceiling and slope are stored independently. Their relative order
  // is not checked here and is left to validation.
  setter<float>(cls, "peak_combine_snr_pre_threshold_max_db",
                OSTREL_FIELD(dsp.peak_combine.snr_pre_threshold_max_db), "SNR pre-threshold ceiling in dB.");
  setter<float>(cls, "peak_combine_snr_pre_threshold_min_db",
                OSTREL_FIELD(dsp.peak_combine.snr_pre_threshold_min_db), "SNR pre-threshold floor in dB.");
  setter<float>(cls, "peak_combine_snr_pre_threshold_slope_db_per_hz",
                OSTREL_FIELD(dsp.peak_combine.snr_pre_threshold_slope_db_per_hz),
                "SNR pre-threshold slope in dB per Hz of beat frequency.");
  setter<bool>(cls, "diagnostic_mode", OSTREL_FIELD(frame_assembler.diagnostic_mode),
               "Keep every raw peak available for diagnostic capture.");
}

// Registers the point filters: geometric bounds, range-Doppler outlier tolerances and the spatial
// outlier filter.
void bind_filters(nb::class_<Config> &cls) {
  // A single docstring is shared by all eight bound setters below.
  constexpr const char *bound_doc = "Geometric bound on the points kept; None removes the limit.";
  // The std::optional<float> parameter lets Python pass None, which stores an empty bound. A min
  // above its max is still accepted here.
  setter<std::optional<float>>(cls, "range_min", OSTREL_FIELD(bounds.range_min), bound_doc);
  setter<std::optional<float>>(cls, "range_max", OSTREL_FIELD(bounds.range_max), bound_doc);
  setter<std::optional<float>>(cls, "doppler_min", OSTREL_FIELD(bounds.doppler_min), bound_doc);
  setter<std::optional<float>>(cls, "doppler_max", OSTREL_FIELD(bounds.doppler_max), bound_doc);
  setter<std::optional<float>>(cls, "azimuth_deg_min", OSTREL_FIELD(bounds.azimuth_deg_min), bound_doc);
  setter<std::optional<float>>(cls, "azimuth_deg_max", OSTREL_FIELD(bounds.azimuth_deg_max), bound_doc);
  setter<std::optional<float>>(cls, "elevation_deg_min", OSTREL_FIELD(bounds.elevation_deg_min), bound_doc);
  setter<std::optional<float>>(cls, "elevation_deg_max", OSTREL_FIELD(bounds.elevation_deg_max), bound_doc);
  setter<float>(cls, "rd_outlier_range_thresh_min_m", OSTREL_FIELD(rd_outlier.range_thresh_min_m),
                "Range-Doppler outlier range tolerance at the reference range, lower end, in metres.");
  setter<float>(cls, "rd_outlier_range_thresh_max_m", OSTREL_FIELD(rd_outlier.range_thresh_max_m),
                "Range-Doppler outlier range tolerance, upper end, in metres.");
  setter<float>(cls, "rd_outlier_doppler_thresh_min_mps", OSTREL_FIELD(rd_outlier.doppler_thresh_min_mps),
                "Range-Doppler outlier Doppler tolerance, lower end, in m/s.");
  setter<float>(cls, "rd_outlier_doppler_thresh_max_mps", OSTREL_FIELD(rd_outlier.doppler_thresh_max_mps),
                "Range-Doppler outlier Doppler tolerance, upper end, in m/s.");
  setter<float>(cls, "rd_outlier_ref_range_m", OSTREL_FIELD(rd_outlier.ref_range_m),
                "Reference range of the range-Doppler outlier tolerances, in metres.");
  setter<bool>(cls, "spatial_filter_enabled", OSTREL_FIELD(spatial_filter.enabled),
               "Run the spatial outlier filter.");
  // The two spatial counts are std::uint8_t fields, so values above 255 raise ValueError. For
  // example, set_spatial_min_valid_neighbors(256) is refused.
  unsigned_setter<std::uint8_t>(cls, "spatial_min_valid_neighbors",
                                OSTREL_FIELD(spatial_filter.min_valid_neighbors),
                                "Valid neighbours a point needs to be kept by the spatial filter.");
  unsigned_setter<std::uint8_t>(cls, "spatial_point_cluster_size",
                                OSTREL_FIELD(spatial_filter.point_cluster_size),
                                "Neighbourhood size of the spatial filter.");
  setter<float>(cls, "spatial_support_threshold", OSTREL_FIELD(spatial_filter.support_threshold),
                "Support a neighbour must give to count for the spatial filter.");
}

// Registers the evaluation switches and the settings of the sensor's register link and its SDL
// commands.
void bind_link(nb::class_<Config> &cls) {
  setter<bool>(cls, "eval_mode", OSTREL_FIELD(eval.enabled),
               "Collect evaluation (timing and drop) statistics.");
  // Any text is accepted for report_dir; the directory is not checked or created here.
  setter<std::string>(cls, "report_dir", OSTREL_FIELD(eval.report_dir),
                      "Directory meant for evaluation reports.");
  setter<std::string>(cls, "fpga_target_addr", OSTREL_FIELD(sdl.target_addr),
                      "The sensor's register interface, \"ip:port\" (e.g. \"192.168.1.128:1234\").");
  setter<float>(cls, "sdl_timeout_sec", OSTREL_FIELD(sdl.timeout_sec),
                "Seconds an SDL command waits for confirmation.");
  // The retry count is a std::uint8_t, limited to 0..=255.
  unsigned_setter<std::uint8_t>(cls, "sdl_max_retries", OSTREL_FIELD(sdl.max_retries),
                                "Retries of an SDL command before it fails.");
}

#undef OSTREL_FIELD

} // namespace

// Creates the Python class, adds the constructor, loader, validator and repr, then hands the same
// class object to each setter group.
void bind_config(nb::module_ &m) {
  nb::class_<Config> cls(m, "KestinConfig",
                         "How a KestinClient receives, processes and talks to its sensor. Starts from the "
                         "defaults; change it with the set_<name>() setters or load it with from_json(). "
                         "The client validates it when it is made.");
  // A default-constructed Config is the starting point that every set_<name>() call and
  // from_json's missing members build on. from_json is static, so it is called on the class and
  // returns a new configuration. validate takes the Config as const and passes its result to
  // ostrel_api::check.
  cls.def(nb::init<>(), "The default configuration.")
      .def_static(
          "from_json", [](const std::string &path) { return ostrel_api::unwrap(Config::from_json(path)); },
          nb::arg("path"),
          "Loads a JSON configuration file; missing members keep their defaults. ValueError for a file "
          "that is not a valid configuration, OSError when it cannot be read.")
      .def(
          "validate", [](const Config &c) { ostrel_api::check(c.validate()); },
          "Raises ValueError with the first problem a client would refuse this configuration for.")
      .def(
          "__repr__", [](const Config &c) { return debug_text(c); }, "Every value of the configuration.");
  // Each of the four group functions adds its setters to the same cls, so all of them appear as
  // methods of KestinConfig.
  bind_receiver(cls);
  bind_point_generation(cls);
  bind_filters(cls);
  bind_link(cls);
}

} // namespace kestin_client::py
