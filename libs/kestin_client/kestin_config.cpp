/*
 * Loads a client configuration from a JSON file and checks it. Each field table binds JSON keys to
 * members, and the same table drives both the read_json overload that the generic from_json_text
 * reaches by argument-dependent lookup and the debug_text printer for that type. load reads the
 * file, parses it and validates it, stopping at the first failure; read and parse errors carry the
 * quoted path as context. The validate methods run each section's own checks plus the SDL address
 * and timeout checks.
 */
#include "kestin_client/kestin_config.hpp"

#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "file_utils/file.hpp"
#include "logging_utils/log.hpp"
#include "ostrel_support/c_text.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_support/os_error.hpp"
#include "udp_base/config.hpp"

namespace kestin_client {

using ostrel_support::ErrorKind;
using ostrel_support::json_field;
using ostrel_support::JsonField;
using ostrel_support::Result;
using ostrel_support::Status;

namespace {

// Log target for the observer-only warning and for the load failure logged by from_json.
constexpr std::string_view kLog = "kestin_client::kestin_config";

// A configuration is a few kilobytes; anything this large is the wrong file
// (or a device that never ends), refused before it fills the memory.
constexpr std::uint64_t kMaxConfigFileBytes = 16u << 20;

// Each row binds a JSON key, spelled exactly as the member, to that member; read_json and
// debug_text walk the same table, so a member without a row is neither loaded nor shown.
constexpr JsonField<BoundsConfig> kBoundsFields[] = {
    json_field<&BoundsConfig::range_min>("range_min"),
    json_field<&BoundsConfig::range_max>("range_max"),
    json_field<&BoundsConfig::doppler_min>("doppler_min"),
    json_field<&BoundsConfig::doppler_max>("doppler_max"),
    json_field<&BoundsConfig::azimuth_deg_min>("azimuth_deg_min"),
    json_field<&BoundsConfig::azimuth_deg_max>("azimuth_deg_max"),
    json_field<&BoundsConfig::elevation_deg_min>("elevation_deg_min"),
    json_field<&BoundsConfig::elevation_deg_max>("elevation_deg_max"),
};

constexpr JsonField<EvalConfig> kEvalFields[] = {
    json_field<&EvalConfig::enabled>("enabled"),
    json_field<&EvalConfig::report_dir>("report_dir"),
};

constexpr JsonField<SdlConfig> kSdlFields[] = {
    json_field<&SdlConfig::target_addr>("target_addr"),
    json_field<&SdlConfig::timeout_sec>("timeout_sec"),
    json_field<&SdlConfig::max_retries>("max_retries"),
};

// Each section member is read by the read_json overload for its type, so a nested object's members
// follow that section's own table.
constexpr JsonField<KestinConfig> kConfigFields[] = {
    json_field<&KestinConfig::receiver>("receiver"),
    json_field<&KestinConfig::dsp>("dsp"),
    json_field<&KestinConfig::rd_outlier>("rd_outlier"),
    json_field<&KestinConfig::bounds>("bounds"),
    json_field<&KestinConfig::spatial_filter>("spatial_filter"),
    json_field<&KestinConfig::frame_assembler>("frame_assembler"),
    json_field<&KestinConfig::eval>("eval"),
    json_field<&KestinConfig::sdl>("sdl"),
    json_field<&KestinConfig::observer_only>("observer_only"),
    json_field<&KestinConfig::stream_transport>("stream_transport"),
};

// In JSON the transport is written as text, "unicast" or "multicast", unlike the byte the C setter
// takes.
constexpr std::array<std::pair<std::string_view, StreamTransport>, 2> kTransportTexts{{
    {"unicast", StreamTransport::Unicast},
    {"multicast", StreamTransport::Multicast},
}};

// The whole file as text. The error is the operating system's (or the
// encoding's) complaint; the caller names the file.
Result<std::string> read_text_file(const std::filesystem::path &path) {
  // An open failure becomes an operating-system error here; load adds the file name.
  auto file = file_utils::File::open_read(path);
  if (!file) return std::unexpected(ostrel_support::os_error(file.error()));
  std::string text;
  std::array<std::uint8_t, 8192> chunk{};
  for (;;) {
    // Each pass takes at most 8192 bytes, and a read that comes back less than full, zero bytes
    // included, is taken as the end of the file.
    auto got = file->read_full(chunk);
    if (!got) return std::unexpected(std::move(got.error()));
    text.append(reinterpret_cast<const char *>(chunk.data()), *got);
    // Checked after each append, so the read stops once the text exceeds 16u << 20 = 16,777,216
    // bytes; a file of exactly that size fills 2048 full chunks, and the empty read that follows
    // ends the loop without an error.
    if (text.size() > kMaxConfigFileBytes) {
      return ostrel_support::failf(ErrorKind::InvalidInput, "file is larger than {} bytes",
                                   kMaxConfigFileBytes);
    }
    if (*got < chunk.size()) break;
  }
  // The parser is only ever handed text that is valid UTF-8.
  if (!ostrel_support::is_utf8(text)) {
    return ostrel_support::fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
  }
  return text;
}

// Nothing is returned until all three steps succeed. A validation error is returned as the section
// gave it, without the path.
Result<KestinConfig> load(const std::filesystem::path &path) {
  const std::string shown = ostrel_support::quoted(path);
  auto text = read_text_file(path);
  if (!text) return ostrel_support::propagate(text, "Failed to read config file: " + shown);
  auto config = ostrel_support::from_json_text<KestinConfig>(*text);
  if (!config) return ostrel_support::propagate(config, "Failed to parse config file: " + shown);
  if (auto valid = config->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return config;
}

} // namespace

// Turns the C caller's byte into a variant: 0 gives Unicast and 1 gives Multicast, while any other
// value, such as 2, gives nullopt.
std::optional<StreamTransport> stream_transport_from_code(std::uint8_t code) {
  switch (code) {
  case static_cast<std::uint8_t>(StreamTransport::Unicast): return StreamTransport::Unicast;
  case static_cast<std::uint8_t>(StreamTransport::Multicast): return StreamTransport::Multicast;
  default: return std::nullopt;
  }
}

// max_retries is not checked, so every uint8_t value from 0 to 255 is accepted.
Status SdlConfig::validate() const {
  // The register link connects to this address as it stands: a host name
  // would need a resolver the link does not use.
  if (!udp_base::parse_socket_address(target_addr)) {
    return ostrel_support::failf(ErrorKind::InvalidInput,
                                 "invalid fpga.target_addr: '{}' (expected ip:port format)", target_addr);
  }
  // The timeout must lie in (0, 30] seconds. 0, -1, NaN and infinity fail, 30.0 passes and 30.5
  // fails.
  if (!std::isfinite(timeout_sec) || !(timeout_sec > 0.0f) || timeout_sec > kMaxTimeoutSec) {
    return ostrel_support::failf(
        ErrorKind::InvalidInput, "invalid sdl.timeout_sec: {} (must be finite, > 0, and <= {})",
        ostrel_support::display(timeout_sec), ostrel_support::display(kMaxTimeoutSec));
  }
  return {};
}

// bounds, frame_assembler, eval and stream_transport are not checked here. An inverted bounds
// range is allowed because it only keeps no points.
Status KestinConfig::validate() const {
  if (auto ok = receiver.validate(); !ok) return ok;
  if (auto ok = dsp.validate(); !ok) return ok;
  if (auto ok = rd_outlier.validate(); !ok) return ok;
  if (auto ok = spatial_filter.validate(); !ok) return ok;
  if (auto ok = sdl.validate(); !ok) return ok;
  // Only a warning: this combination still validates and returns success.
  if (observer_only && receiver.use_msg_timestamp) {
    OSTREL_WARN(
        kLog,
        "observer_only with receiver.use_msg_timestamp on — frame timestamps come from the FPGA clock, "
        "which is only host-aligned while a primary (non-observer) client runs time-sync. Run a primary "
        "client alongside, or turn off use_msg_timestamp to stamp on the host.");
  }
  return {};
}

// Logs the failure with its alternate format before returning it, so a caller that only tests for
// success still leaves a record of why.
Result<KestinConfig> KestinConfig::from_json(const std::filesystem::path &path) {
  auto config = load(path);
  if (!config) OSTREL_ERROR(kLog, "{:#}", config.error());
  return config;
}

Status read_json(const ostrel_support::Json &value, BoundsConfig &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "BoundsConfig", kBoundsFields, path);
}

Status read_json(const ostrel_support::Json &value, EvalConfig &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "EvalConfig", kEvalFields, path);
}

Status read_json(const ostrel_support::Json &value, SdlConfig &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "SdlConfig", kSdlFields, path);
}

// Accepts only the text forms listed in kTransportTexts.
Status read_json(const ostrel_support::Json &value, StreamTransport &out, std::string_view path) {
  return ostrel_support::read_json_variant<StreamTransport>(value, out, kTransportTexts, path);
}

Status read_json(const ostrel_support::Json &value, KestinConfig &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "KestinConfig", kConfigFields, path);
}

std::string debug_text(const BoundsConfig &config) {
  return ostrel_support::debug_record(config, "BoundsConfig", kBoundsFields);
}

std::string debug_text(const EvalConfig &config) {
  return ostrel_support::debug_record(config, "EvalConfig", kEvalFields);
}

std::string debug_text(const SdlConfig &config) {
  return ostrel_support::debug_record(config, "SdlConfig", kSdlFields);
}

// Any value other than Multicast prints as "Unicast".
std::string debug_text(StreamTransport transport) {
  return transport == StreamTransport::Multicast ? "Multicast" : "Unicast";
}

std::string debug_text(const KestinConfig &config) {
  return ostrel_support::debug_record(config, "KestinConfig", kConfigFields);
}

} // namespace kestin_client
