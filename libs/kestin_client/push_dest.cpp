#include "kestin_client/push_dest.hpp"

#include <arpa/inet.h>

#include <string>

#include "kestin_interface_contract/sensor_registers.hpp"
#include "logging_utils/log.hpp"

namespace kestin_client {
namespace {

// The client's start sequence owns these messages, so they carry its target.
constexpr std::string_view kLog = "kestin_client::kestin_client";

// Only the four-part decimal form: a host name here would silently depend on
// a resolver at start-up, and the sensor needs a group address.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  in_addr address{};
  if (::inet_pton(AF_INET, owned.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

} // namespace

ostrel_support::Result<std::uint32_t> push_dest_value(StreamTransport transport,
                                                      std::string_view group_addr) {
  if (transport == StreamTransport::Unicast) return 0u;
  if (const auto value = parse_dotted_quad(group_addr)) return *value;
  return std::unexpected(
      ostrel_support::Error(ostrel_support::ErrorKind::InvalidInput, "invalid IPv4 address syntax")
          .context(fmt::format("invalid push destination IP '{}'", group_addr)));
}

std::optional<ostrel_runtime::Task> start_push_dest_write(const asio::any_io_executor &executor,
                                                          const kestin_register_io::RegisterIoHandle &handle,
                                                          const KestinConfig &config) {
  const auto value = push_dest_value(config.stream_transport, config.receiver.multicast.group_addr);
  if (!value) {
    OSTREL_WARN(kLog, "not setting push_dest_ip: {:#}", value.error());
    return std::nullopt;
  }
  // The register takes the value least significant byte first.
  kestin_register_io::Bytes bytes{static_cast<std::uint8_t>(*value), static_cast<std::uint8_t>(*value >> 8),
                                  static_cast<std::uint8_t>(*value >> 16),
                                  static_cast<std::uint8_t>(*value >> 24)};
  return ostrel_runtime::Task::spawn(
      executor, "push-dest", [handle, bytes = std::move(bytes)]() -> asio::awaitable<ostrel_support::Status> {
        auto written = co_await handle.write(kestin_interface_contract::registers::kPushDestIp, bytes);
        if (!written) OSTREL_WARN(kLog, "failed to set network.push_dest_ip: {}", written.error());
        co_return written;
      });
}

} // namespace kestin_client
