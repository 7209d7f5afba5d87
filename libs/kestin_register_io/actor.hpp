#pragma once
// The register I/O actor: the one task that owns the socket connected to the
// sensor's register interface.
//
// Every control task (SDL commands, time sync, link probe, push destination,
// calibration) holds a RegisterIoHandle and sends it requests; the actor
// serves them one at a time, so at most one transaction is in flight and a
// response is matched by its sequence number alone.
//
//   auto actor = kestin_register_io::spawn(executor, "192.168.1.128:1234");
//   auto value = co_await actor.handle.read_once(registers::kMajorFpga);
//
// The actor ends when the last handle is dropped. A caller that stops
// waiting (its own timeout fired) just drops its reply; the actor notices,
// abandons a read it is running for that caller, and skips one not started.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "ostrel_runtime/bounded_queue.hpp"
#include "ostrel_runtime/oneshot.hpp"
#include "ostrel_runtime/task.hpp"
#include "ostrel_support/error.hpp"

namespace kestin_register_io {

__extension__ typedef unsigned __int128 u128;
using Bytes = std::vector<std::uint8_t>;

// Requests wait here for the actor.
inline constexpr std::size_t kRequestQueueCapacity = 256;
// How long one attempt waits for its response; fixed, not extended by
// unrelated traffic.
inline constexpr std::chrono::milliseconds kResponseWindow{50};
// More than any response carries.
inline constexpr std::size_t kReceiveBufferSize = 4096;
// Payload bytes of one bulk-write chunk: the datagram stays within 1472
// bytes, one Ethernet frame's UDP payload.
inline constexpr std::size_t kBulkChunkBytes = 1459;
// Attempts of each read-back during a verified bulk write.
inline constexpr std::uint64_t kVerifyReadAttempts = 10;

// A read with the host wall-clock times around it, in nanoseconds since the
// Unix epoch: just before the request left and just after the matching
// response came in. A clock before the epoch reads as 0.
struct TimedRead {
  u128 host_send_ns = 0;
  u128 host_recv_ns = 0;
  Bytes data;
};

namespace request {

template <class T>
using Reply = ostrel_runtime::OneShotSender<ostrel_support::Result<T>>;

struct Read {
  kestin_interface_contract::RegisterDescriptor reg;
  std::uint64_t attempts = 1;
  Reply<Bytes> reply;
};
struct ReadTimed {
  kestin_interface_contract::RegisterDescriptor reg;
  std::uint64_t attempts = 1;
  Reply<TimedRead> reply;
};
struct Write {
  kestin_interface_contract::RegisterDescriptor reg;
  Bytes value;
  Reply<void> reply;
};
// A complete datagram, sent as it is; nobody waits for it.
struct RawSend {
  Bytes datagram;
};
struct RamRead {
  kestin_interface_contract::RamRegion region;
  std::uint16_t address = 0;
  std::uint16_t word_count = 0;
  std::uint64_t attempts = 1;
  Reply<Bytes> reply;
};
struct RamWrite {
  kestin_interface_contract::RamRegion region;
  std::uint16_t address = 0;
  Bytes words;
  Reply<void> reply;
};

} // namespace request

using Request = std::variant<request::Read, request::ReadTimed, request::Write, request::RawSend,
                             request::RamRead, request::RamWrite>;
using RequestQueue = ostrel_runtime::BoundedQueue<Request>;

// The sending side of the actor's queue; copies share it. Descriptors are
// taken by value but their texts are views: pass the static descriptions
// (kestin_interface_contract::registers), not temporaries.
//
// Every asynchronous operation waits for room when the queue is full and
// fails with "register-io actor is not running" once the actor has ended.
class RegisterIoHandle {
public:
  RegisterIoHandle() = default;
  RegisterIoHandle(ostrel_runtime::QueueSender<Request> sender, asio::any_io_executor executor)
      : sender_(std::move(sender)), executor_(std::move(executor)) {}

  // One 50 ms response window; callers add their own overall timeout.
  [[nodiscard]] asio::awaitable<ostrel_support::Result<Bytes>>
  read_once(kestin_interface_contract::RegisterDescriptor reg) const;
  [[nodiscard]] asio::awaitable<ostrel_support::Result<TimedRead>>
  read_timed(kestin_interface_contract::RegisterDescriptor reg, std::uint64_t attempts) const;
  // Done once the datagram is handed to the socket; no acknowledgement.
  [[nodiscard]] asio::awaitable<ostrel_support::Status>
  write(kestin_interface_contract::RegisterDescriptor reg, Bytes value) const;
  // Never waits: fails at once with "register-io request queue full" or
  // "register-io actor is not running".
  ostrel_support::Status send_raw(Bytes datagram) const;
  [[nodiscard]] asio::awaitable<ostrel_support::Result<Bytes>>
  ram_read(kestin_interface_contract::RamRegion region, std::uint16_t address, std::uint16_t word_count,
           std::uint64_t attempts) const;
  // Fire-and-forget like write().
  [[nodiscard]] asio::awaitable<ostrel_support::Status> ram_write(kestin_interface_contract::RamRegion region,
                                                                  std::uint16_t address, Bytes words) const;
  // Writes `words` from word offset 0 in chunks of one datagram each, and
  // reads every chunk back when `verify` is set and the RAM is readable.
  // The first failure stops the write; chunks already written stay written.
  [[nodiscard]] asio::awaitable<ostrel_support::Status>
  ram_write_bulk(kestin_interface_contract::RamRegion region, Bytes words, bool verify) const;

  [[nodiscard]] bool valid() const { return sender_.valid(); }
  // Requests waiting for the actor.
  [[nodiscard]] std::size_t queued() const { return sender_.valid() ? sender_.queue()->size() : 0; }

private:
  template <class T, class MakeRequest>
  asio::awaitable<ostrel_support::Result<T>> ask(MakeRequest make) const;

  ostrel_runtime::QueueSender<Request> sender_;
  asio::any_io_executor executor_;
};

struct Actor {
  RegisterIoHandle handle;
  ostrel_runtime::Task task;
};

// The actor on a socket bound to `local_addr`, connected to `target_addr`
// (both "host:port"). A socket that cannot be set up is logged and ends the
// actor: its handles then fail with "register-io actor is not running".
[[nodiscard]] Actor spawn_on(const asio::any_io_executor &executor, std::string local_addr,
                             std::string target_addr);
// spawn_on("0.0.0.0:0", target_addr).
[[nodiscard]] Actor spawn(const asio::any_io_executor &executor, std::string target_addr);

// One transaction on a connected socket: send `packet`, wait up to 50 ms for
// the response that echoes `sequence`, and again with the same packet for
// every further attempt. Anything else that arrives is skipped.
[[nodiscard]] asio::awaitable<ostrel_support::Result<TimedRead>>
transact_timed_on(asio::ip::udp::socket &socket, std::span<const std::uint8_t> packet,
                  std::span<std::uint8_t> buffer, std::uint64_t attempts, std::uint16_t sequence);
// The same without the times.
[[nodiscard]] asio::awaitable<ostrel_support::Result<Bytes>>
transact_on(asio::ip::udp::socket &socket, std::span<const std::uint8_t> packet,
            std::span<std::uint8_t> buffer, std::uint64_t attempts, std::uint16_t sequence);

// Compares a read-back with what was written, word by word: every byte but
// a word's last must be equal, and the last only in its low width_bits % 8
// bits (all of them when the width is a multiple of 8). `word_bytes` must not
// be 0.
[[nodiscard]] bool read_back_matches(std::span<const std::uint8_t> expected,
                                     std::span<const std::uint8_t> actual, std::uint16_t width_bits,
                                     std::size_t word_bytes);

} // namespace kestin_register_io
