#pragma once
// The one value that configures a client: the data receiver, point
// generation, the two outlier filters, the geometric bounds, the frame
// assembler, evaluation reports, the sensor-command link, observer-only mode
// and how the sensor delivers its stream.
//
// Built from defaults and changed member by member (C and Python setters),
// or loaded from a JSON file in which every missing member keeps its
// default. A client validates its configuration once, when it is made, and
// keeps its own copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestin_dsp/dsp_config.hpp"
#include "kestin_pipeline/frame_assembler.hpp"
#include "kestin_pipeline/spatial_outlier_filter.hpp"
#include "kestin_receiver/kestin_receiver.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_support/json_config.hpp"

namespace kestin_client {

// Optional limits on the points point generation keeps; unset means no limit
// on that side. Angles are in degrees here and become radians when a client
// builds its point-generation parameters. A minimum above its maximum is not
// refused: it simply keeps nothing.
struct BoundsConfig {
  std::optional<float> range_min;   // metres
  std::optional<float> range_max;   // metres
  std::optional<float> doppler_min; // metres per second
  std::optional<float> doppler_max; // metres per second
  std::optional<float> azimuth_deg_min;
  std::optional<float> azimuth_deg_max;
  std::optional<float> elevation_deg_min;
  std::optional<float> elevation_deg_max;

  friend bool operator==(const BoundsConfig &, const BoundsConfig &) = default;
};

// Evaluation (timing and drop statistics) reports.
struct EvalConfig {
  bool enabled = false;
  // Where report files are meant to go. Carried, loaded, settable and shown,
  // but nothing in the library writes there yet.
  std::string report_dir = "./reports";

  friend bool operator==(const EvalConfig &, const EvalConfig &) = default;
};

// The link to the sensor's register interface.
struct SdlConfig {
  static constexpr float kMaxTimeoutSec = 30.0f;

  std::string target_addr = "192.168.1.128:1234"; // "ip:port" or "[v6]:port"; no host names
  float timeout_sec = 5.0f;                       // confirmation timeout of one SDL command
  std::uint8_t max_retries = 5;                   // retries of an SDL command before giving up

  // First failing check as an InvalidInput error.
  [[nodiscard]] ostrel_support::Status validate() const;

  friend bool operator==(const SdlConfig &, const SdlConfig &) = default;
};

// Where the sensor pushes its stream, chosen by what a primary client writes
// into the sensor's push-destination register. The numeric values are what
// the C setter takes.
enum class StreamTransport : std::uint8_t {
  // Straight back to the client that talks to the sensor: arrives reliably
  // even on a host with several network connections.
  Unicast = 0,
  // To receiver.multicast.group_addr, so several clients can watch one
  // sensor; the host's network must route that group to the right link.
  Multicast = 1,
};

// The variant for a C caller's byte; nothing for any other value.
[[nodiscard]] std::optional<StreamTransport> stream_transport_from_code(std::uint8_t code);

struct KestinConfig {
  kestin_receiver::ReceiverConfig receiver;
  kestin_dsp::DspConfig dsp;
  kestin_dsp::RdOutlierConfig rd_outlier;
  BoundsConfig bounds;
  kestin_pipeline::SpatialOutlierConfig spatial_filter;
  kestin_pipeline::FrameAssemblerConfig frame_assembler;
  EvalConfig eval;
  SdlConfig sdl;
  // Receive only: nothing is ever sent to the sensor (no SDL commands, time
  // sync, link probing or push-destination write). Observers ignore
  // stream_transport.
  bool observer_only = false;
  StreamTransport stream_transport = StreamTransport::Unicast;

  // Reads, parses and validates a JSON file; every failure is logged (the
  // whole chain) before it is returned, and nothing is half-loaded.
  [[nodiscard]] static ostrel_support::Result<KestinConfig> from_json(const std::filesystem::path &path);

  // The sections' own checks, then the SDL link, stopping at the first
  // failure. Observer-only with sensor message timestamps is allowed but
  // warned about, on every call.
  [[nodiscard]] ostrel_support::Status validate() const;
};

// JSON forms and the debug text ("KestinConfig { receiver: ReceiverConfig {
// ... }, ... }"), found by argument-dependent lookup from the generic readers.
ostrel_support::Status read_json(const ostrel_support::Json &value, BoundsConfig &out, std::string_view path);
ostrel_support::Status read_json(const ostrel_support::Json &value, EvalConfig &out, std::string_view path);
ostrel_support::Status read_json(const ostrel_support::Json &value, SdlConfig &out, std::string_view path);
ostrel_support::Status read_json(const ostrel_support::Json &value, StreamTransport &out,
                                 std::string_view path);
ostrel_support::Status read_json(const ostrel_support::Json &value, KestinConfig &out, std::string_view path);
[[nodiscard]] std::string debug_text(const BoundsConfig &config);
[[nodiscard]] std::string debug_text(const EvalConfig &config);
[[nodiscard]] std::string debug_text(const SdlConfig &config);
[[nodiscard]] std::string debug_text(StreamTransport transport);
[[nodiscard]] std::string debug_text(const KestinConfig &config);

} // namespace kestin_client

// What a C caller's `KestinConfig *` points at.
struct KestinConfig {
  kestin_client::KestinConfig inner;
};
