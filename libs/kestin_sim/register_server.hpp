#pragma once
// The sensor's register interface: register and RAM reads (opcode 1) and
// writes (opcode 2) answered with opcode-3 responses that echo the request's
// header, and SDL commands (opcode 6), which are answered only through the
// heartbeat.
//
// The register port faces the network, so everything it receives is
// untrusted: a datagram that does not parse, carries a wrong CRC, addresses
// memory that is not there, or asks for more than one response can carry is
// counted and dropped without an answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "kestin_interface_contract/sensor_registers.hpp"
#include "kestin_sim/sensor_model.hpp"

namespace kestin_sim {

// The simulator speaks the host's own register table; it also answers
// reads of the write-only registers so that tests can look inside.
namespace registers = kestin_interface_contract::registers;

// A response carries at most this much payload: one Ethernet frame.
inline constexpr std::size_t kMaxResponsePayload = 1459;
inline constexpr std::size_t kMaxRequestSize =
    kestin_interface_contract::kMinPacketSize + kMaxResponsePayload;

enum class RequestKind : std::uint8_t { Read, Write, Sdl, Malformed, Unhandled };

struct RequestOutcome {
  RequestKind kind = RequestKind::Malformed;
  std::vector<std::uint8_t> response; // empty: nothing goes back
  bool unknown_register = false;
};

// Registers and RAMs of one sensor, over its model. Not thread-safe; the
// simulator calls it under the model's lock.
class RegisterFile {
public:
  // `data_port` is where the stream goes when a push-destination write names
  // a host (or asks for "the writer").
  explicit RegisterFile(std::uint16_t data_port) : data_port_(data_port) {}

  [[nodiscard]] RequestOutcome handle(SensorModel &model, std::span<const std::uint8_t> datagram,
                                      const asio::ip::address &from, SteadyTime now,
                                      std::optional<std::uint8_t> forced_sdl_rejection);

  // Set by a push-destination write: where the stream goes from now on.
  [[nodiscard]] const std::optional<asio::ip::udp::endpoint> &push_destination() const {
    return destination_;
  }
  [[nodiscard]] std::uint32_t push_dest_ip() const { return push_dest_ip_; }

private:
  std::uint16_t data_port_;
  std::uint32_t push_dest_ip_ = 0;
  std::array<std::uint8_t, 12> set_sys_time_image_{};
  std::optional<asio::ip::udp::endpoint> destination_;
};

// The stream destination a push_dest_ip value asks for: 0 is the writer
// itself, anything else that address (a multicast group or a host), both at
// the data port.
[[nodiscard]] asio::ip::udp::endpoint
push_destination_for(std::uint32_t push_dest_ip, const asio::ip::address &writer, std::uint16_t data_port);

// What to do with an answer: send it now, later, or not at all.
struct ReplyPlan {
  std::vector<std::uint8_t> bytes;
  std::chrono::milliseconds delay{0};
};

// Receives on a bound socket of `io` and answers through `handler`, which
// runs on the io_context's thread.
class RegisterServer {
public:
  // `arrived` is when the kernel received the datagram (when it says so;
  // otherwise when it was read).
  using Handler = std::function<std::optional<ReplyPlan>(
      std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint &from, SteadyTime arrived)>;

  RegisterServer(asio::io_context &io, asio::ip::udp::socket socket, Handler handler);
  ~RegisterServer();
  RegisterServer(const RegisterServer &) = delete;
  RegisterServer &operator=(const RegisterServer &) = delete;

  void start();
  // Closes the socket; pending receives and delayed replies are abandoned.
  void close();
  [[nodiscard]] asio::ip::udp::endpoint local_endpoint() const { return local_; }

private:
  struct State;
  std::shared_ptr<State> state_;
  asio::ip::udp::endpoint local_;
};

} // namespace kestin_sim
