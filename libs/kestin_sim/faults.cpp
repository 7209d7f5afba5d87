/*
 * Checks fault settings and applies stream faults to outgoing datagrams one at a time. `apply`
 * first decides whether a datagram is lost, then whether it is held back. Otherwise it sends the
 * datagram, maybe twice, and then advances every held datagram by one place. Held datagrams are
 * kept in `held_` with a countdown, and `flush` empties them at the end. All random choices come
 * from one seeded generator, so a given seed and call sequence repeat the same faults.
 */
#include "kestin_sim/faults.hpp"

#include <algorithm>
#include <cmath>

namespace kestin_sim {

using ostrel_support::failf;
using ostrel_support::Status;

Status FaultConfig::validate() const {
  const std::pair<const char *, double> chances[] = {{"peaks_loss", peaks_loss},
                                                     {"heartbeat_loss", heartbeat_loss},
                                                     {"duplicate", duplicate},
                                                     {"reorder", reorder},
                                                     {"register_drop", register_drop}};
  for (const auto &[name, value] : chances) {
    // The condition is written negated so that NaN, which fails both comparisons, is refused too.
    if (!(value >= 0 && value <= 1))
      return failf(ostrel_support::ErrorKind::InvalidInput,
                   "fault {} must be a probability in [0, 1], got {}", name, value);
  }
  if (reorder > 0 && reorder_window == 0)
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "fault reorder needs a reorder_window of at least 1");
  if (register_delay.count() < 0)
    return failf(ostrel_support::ErrorKind::InvalidInput, "fault register_delay must not be negative");
  if (sdl_reject_code) {
    const auto code = *sdl_reject_code;
    // Only these reject codes are accepted; for example, 9 and 13 are refused.
    if (!((code >= 4 && code <= 8) || code == 14 || code == 15)) {
      return failf(ostrel_support::ErrorKind::InvalidInput,
                   "fault sdl_reject_code must be 4-8, 14 or 15, got {}", code);
    }
  }
  return {};
}

// Probabilities of 0 or 1 are answered without drawing, so those settings leave the generator's
// sequence untouched.
bool StreamFaults::chance(double p) {
  if (p <= 0) return false;
  if (p >= 1) return true;
  return std::bernoulli_distribution(p)(rng_);
}

// A held datagram counts down only when a datagram goes straight out, not when one is lost or
// held. stable_partition keeps the order of the held datagrams, so two that fall due together
// leave in the order they were held.
void StreamFaults::release_one_step(std::vector<OutDatagram> &out) {
  // Everything held moves one place closer; what reaches zero goes out.
  for (auto &held : held_) --held.remaining;
  auto due = std::stable_partition(held_.begin(), held_.end(), [](const Held &h) { return h.remaining > 0; });
  for (auto it = due; it != held_.end(); ++it) out.push_back(it->datagram);
  held_.erase(due, held_.end());
}

void StreamFaults::apply(const OutDatagram &datagram, std::vector<OutDatagram> &out) {
  // Heartbeats are counted before the loss decision, so lose_every_nth_heartbeat = 3 drops the
  // 3rd, 6th, ... heartbeat, whether or not others were lost by chance. Peaks loss does not apply
  // to heartbeats.
  if (datagram.kind == DatagramKind::Heartbeat) {
    ++heartbeats_seen_;
    const bool nth =
        config_.lose_every_nth_heartbeat > 0 && heartbeats_seen_ % config_.lose_every_nth_heartbeat == 0;
    if (nth || chance(config_.heartbeat_loss)) {
      ++counters_.lost_heartbeats;
      return;
    }
  } else if (chance(config_.peaks_loss)) {
    ++counters_.lost_peaks;
    return;
  }
  // A held datagram is not duplicated, and holding it releases nothing; it waits behind 1 to
  // reorder_window later datagrams that go straight out.
  if (config_.reorder_window > 0 && chance(config_.reorder)) {
    std::uniform_int_distribution<std::uint32_t> places(1, config_.reorder_window);
    held_.push_back({places(rng_), datagram});
    ++counters_.reordered;
    return;
  }
  // The current datagram and any duplicate are appended before anything held is released, so
  // released datagrams land behind the one that freed them.
  out.push_back(datagram);
  if (chance(config_.duplicate)) {
    out.push_back(datagram);
    ++counters_.duplicated;
  }
  release_one_step(out);
}

void StreamFaults::flush(std::vector<OutDatagram> &out) {
  // Releases the datagrams closest to due first; ties keep their holding order.
  std::stable_sort(held_.begin(), held_.end(),
                   [](const Held &a, const Held &b) { return a.remaining < b.remaining; });
  for (const auto &held : held_) out.push_back(held.datagram);
  held_.clear();
}

} // namespace kestin_sim
