#pragma once
// Tells the sensor where to push its data stream: back to whoever talks to
// it (unicast) or to the configured multicast group. Written once when a
// primary client starts; the start never waits for it.

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "kestin_client/kestin_config.hpp"
#include "kestin_register_io/actor.hpp"
#include "ostrel_runtime/task.hpp"
#include "ostrel_support/error.hpp"

namespace kestin_client {

// The register value for a transport: 0 asks the sensor to answer the last
// sender; a multicast group is its IPv4 address with the first octet in the
// most significant byte (239.255.48.84 is 0xEFFF3054). Fails with "invalid
// push destination IP '<text>'" when the group is not a dotted-quad IPv4
// address.
[[nodiscard]] ostrel_support::Result<std::uint32_t> push_dest_value(StreamTransport transport,
                                                                    std::string_view group_addr);

// Works out the value from the configuration and spawns a task that writes
// it, returned so that a caller may wait for it (dropping it leaves the
// write running). A group that does not parse is logged at warn level and
// nothing is written; a failed write is logged by the task.
std::optional<ostrel_runtime::Task> start_push_dest_write(const asio::any_io_executor &executor,
                                                          const kestin_register_io::RegisterIoHandle &handle,
                                                          const KestinConfig &config);

} // namespace kestin_client
