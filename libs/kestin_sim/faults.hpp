#pragma once
// Ways the simulated sensor (or the network between it and the host) can
// misbehave, each a setting that can change while the simulator runs.
//
// Stream faults act on datagrams after they got their sequence numbers, as a
// network would: a lost datagram leaves a gap, a duplicate repeats a number,
// a held-back datagram arrives after later ones.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "ostrel_support/error.hpp"

namespace kestin_sim {

struct FaultConfig {
  double peaks_loss = 0;                      // chance a peaks datagram is lost
  double heartbeat_loss = 0;                  // chance a heartbeat is lost
  std::uint32_t lose_every_nth_heartbeat = 0; // 0: never
  double duplicate = 0;                       // chance a datagram arrives twice
  double reorder = 0;                         // chance a datagram is held back ...
  std::uint32_t reorder_window = 8;           // ... behind up to this many later ones
  // The sensor restarts (counters and sequence numbers from zero) after
  // every this many frames; 0: never.
  std::uint32_t restart_every_frames = 0;
  // Every this many frames one is sent as fast as possible; 0: never.
  std::uint32_t burst_every_frames = 0;

  double register_drop = 0; // chance a register response is not sent
  std::chrono::milliseconds register_delay{0};
  // Refuse SDL commands with this code (4-8, 14 or 15) ...
  std::optional<std::uint8_t> sdl_reject_code;
  // ... this many of them, then accept again; 0: all while set.
  std::uint32_t sdl_reject_count = 0;
  // Whitening RAM reads answer with the last word's bits inverted, as if a
  // write had not landed.
  bool corrupt_ram_reads = false;

  [[nodiscard]] ostrel_support::Status validate() const;
};

enum class DatagramKind : std::uint8_t { Peaks, Heartbeat };

// One stream datagram on its way out. The largest is a heartbeat: 13 framing
// bytes and 280 payload bytes.
struct OutDatagram {
  static constexpr std::size_t kCapacity = 296;
  std::array<std::uint8_t, kCapacity> bytes{};
  std::uint16_t size = 0;
  DatagramKind kind = DatagramKind::Peaks;
};

struct StreamFaultCounters {
  std::uint64_t lost_peaks = 0;
  std::uint64_t lost_heartbeats = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

class StreamFaults {
public:
  explicit StreamFaults(std::uint64_t seed) : rng_(seed) {}

  void set_config(const FaultConfig &config) { config_ = config; }
  [[nodiscard]] const FaultConfig &config() const { return config_; }

  // Appends to `out` what reaches the wire in place of `datagram`.
  void apply(const OutDatagram &datagram, std::vector<OutDatagram> &out);
  // Releases everything still held back.
  void flush(std::vector<OutDatagram> &out);

  [[nodiscard]] const StreamFaultCounters &counters() const { return counters_; }

private:
  struct Held {
    std::uint32_t remaining;
    OutDatagram datagram;
  };

  bool chance(double p);
  void release_one_step(std::vector<OutDatagram> &out);

  FaultConfig config_;
  std::mt19937_64 rng_;
  std::uint64_t heartbeats_seen_ = 0;
  std::vector<Held> held_;
  StreamFaultCounters counters_;
};

} // namespace kestin_sim
