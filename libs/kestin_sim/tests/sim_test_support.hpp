#pragma once
// Loopback plumbing shared by the simulator's tests: a capture of the data
// stream read on its own thread, a register-port client, and the stream cut
// into frames with the protocol's own decoders.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "kestin_sim/simulator.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_sim::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A UDP socket bound to a loopback address, closed on destruction.
class LoopbackSocket {
public:
  explicit LoopbackSocket(const std::string &ip = "127.0.0.1", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    socklen_t size = sizeof address;
    if (bound_) ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
    port_ = ntohs(address.sin_port);
    ip_ = ip;
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket &) = delete;
  LoopbackSocket &operator=(const LoopbackSocket &) = delete;

  [[nodiscard]] bool bound() const { return bound_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const { return fmt::format("{}:{}", ip_, port_); }

  void set_receive_timeout(std::chrono::milliseconds limit) {
    const timeval tv{static_cast<time_t>(limit.count() / 1000),
                     static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send_to(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint &to) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }

  // One datagram, or none when the receive timeout passes.
  std::optional<Bytes> receive() {
    Bytes buffer(65'536);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::string ip_;
};

// Asks for a receive buffer of `bytes`, beyond the system's limit where the
// process may (a whole frame arrives in one burst).
inline void enlarge_receive_buffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// Buffers for taking up to 64 datagrams off a socket with one recvmmsg call.
struct ReceiveBatch {
  static constexpr std::size_t kBatch = 64;
  std::vector<Bytes> buffers = std::vector<Bytes>(kBatch, Bytes(2048));
  std::vector<iovec> vectors = std::vector<iovec>(kBatch);
  std::vector<mmsghdr> headers = std::vector<mmsghdr>(kBatch);

  // Waits for at least one datagram (up to the socket's receive timeout);
  // returns how many arrived, or a value <= 0 when none did.
  int receive(int fd) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers[i].data(), buffers[i].size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    return ::recvmmsg(fd, headers.data(), kBatch, MSG_WAITFORONE, nullptr);
  }
  [[nodiscard]] std::span<const std::uint8_t> datagram(int i) const {
    return {buffers[i].data(), headers[i].msg_len};
  }
};

// Everything that arrives on a loopback port, read by a thread of its own
// into memory so that a burst of a whole frame is not lost in the kernel.
class StreamCapture {
public:
  explicit StreamCapture(const std::string &ip = "127.0.0.1", std::uint16_t port = 0) : socket_(ip, port) {
    enlarge_receive_buffer(socket_.fd(), 64 * 1024 * 1024);
    socket_.set_receive_timeout(20ms);
    reader_ = std::thread([this] { read(); });
  }
  ~StreamCapture() {
    stop_ = true;
    reader_.join();
  }

  [[nodiscard]] bool bound() const { return socket_.bound(); }
  [[nodiscard]] std::uint16_t port() const { return socket_.port(); }
  [[nodiscard]] std::string address() const { return socket_.address(); }

  [[nodiscard]] std::size_t count() const {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
  }
  [[nodiscard]] std::vector<Bytes> snapshot() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    datagrams_.clear();
  }
  // Waits until `done(datagrams)` holds or the time is up.
  template <class Predicate>
  bool wait_until(Predicate done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (done(datagrams_)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex_);
    return done(datagrams_);
  }

private:
  void read() {
    ReceiveBatch batch;
    while (!stop_) {
      const int n = batch.receive(socket_.fd());
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        const auto datagram = batch.datagram(i);
        datagrams_.emplace_back(datagram.begin(), datagram.end());
      }
    }
  }

  LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Bytes> datagrams_;
  std::thread reader_;
};

// A simulator whose sockets are all on loopback, streaming to `data_port`.
inline SimConfig loopback_config(std::uint16_t data_port) {
  SimConfig config;
  config.register_bind = "127.0.0.1:0";
  config.data_bind = "127.0.0.1:0";
  config.data_dest = fmt::format("127.0.0.1:{}", data_port);
  return config;
}

inline std::unique_ptr<Simulator> start_or_fail(const SimConfig &config) {
  auto sim = Simulator::start(config);
  EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().chain());
  return sim ? std::move(*sim) : nullptr;
}

// Stops the simulator and waits until everything it sent has been read.
inline void stop_and_drain(Simulator &sim, StreamCapture &capture) {
  sim.stop();
  const auto sent = sim.counters().sent.datagrams;
  EXPECT_TRUE(capture.wait_until([&](const std::vector<Bytes> &d) { return d.size() >= sent; }, 5s))
      << capture.count() << " of " << sent << " datagrams arrived";
}

inline ostrel_types::SensorState state_of(const kestin_interface_contract::HeartbeatMessage &heartbeat) {
  auto raw = ostrel_types::SensorStateRawV1::default_snapshot();
  raw.update_from_heartbeat(heartbeat, heartbeat.total_frame_count);
  return ostrel_types::SensorState::from_raw(raw);
}

inline ostrel_types::SensorStateRawV1 raw_of(const kestin_interface_contract::HeartbeatMessage &heartbeat) {
  auto raw = ostrel_types::SensorStateRawV1::default_snapshot();
  raw.update_from_heartbeat(heartbeat, heartbeat.total_frame_count);
  return raw;
}

struct StreamMessage {
  kestin_interface_contract::Opcode opcode{};
  std::uint16_t sequence = 0;
  std::optional<kestin_interface_contract::HeartbeatMessage> heartbeat;
  std::optional<kestin_interface_contract::PeaksMessage> peaks;
};

// Each datagram through the protocol's parser; a datagram that does not
// parse fails the test.
inline std::vector<StreamMessage> decode(const std::vector<Bytes> &datagrams) {
  std::vector<StreamMessage> out;
  out.reserve(datagrams.size());
  for (const Bytes &d : datagrams) {
    auto packet = kestin_interface_contract::KestinUdpPacket::parse(d);
    if (!packet) {
      ADD_FAILURE() << "undecodable datagram: " << packet.error().chain();
      continue;
    }
    StreamMessage m{packet->opcode, packet->sequence, std::nullopt, std::nullopt};
    if (const auto *hb = std::get_if<kestin_interface_contract::HeartbeatMessage>(&packet->payload))
      m.heartbeat = *hb;
    if (const auto *p = std::get_if<kestin_interface_contract::PeaksMessage>(&packet->payload)) m.peaks = *p;
    out.push_back(std::move(m));
  }
  return out;
}

// One heartbeat and the ramps that followed it: ramp 0 (embedded) first.
struct Frame {
  kestin_interface_contract::HeartbeatMessage heartbeat;
  std::vector<kestin_interface_contract::PeaksMessage> ramps;
};

inline std::vector<Frame> split_frames(const std::vector<StreamMessage> &messages) {
  std::vector<Frame> frames;
  for (const auto &m : messages) {
    if (m.heartbeat) {
      frames.push_back(Frame{*m.heartbeat, {m.heartbeat->embedded_peaks}});
    } else if (m.peaks && !frames.empty()) {
      frames.back().ramps.push_back(*m.peaks);
    }
  }
  return frames;
}

// Frames whose ramp window is complete (the last frame of a capture may not be).
inline std::vector<Frame> complete_frames(const std::vector<Frame> &frames) {
  std::vector<Frame> out;
  for (const auto &f : frames) {
    if (f.ramps.size() == state_of(f.heartbeat).peaks_per_frame) out.push_back(f);
  }
  return out;
}

inline std::size_t heartbeats_in(const std::vector<Bytes> &datagrams) {
  std::size_t n = 0;
  for (const auto &d : datagrams) {
    if (!d.empty() && d[0] == static_cast<std::uint8_t>(kestin_interface_contract::Opcode::Heartbeat)) ++n;
  }
  return n;
}

} // namespace kestin_sim::test
