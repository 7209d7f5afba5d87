/*
 * StreamClock turns stream time into steady-clock deadlines by dividing stream nanoseconds by the
 * configured speed and adding an epoch. rebase() shifts that epoch so that a chosen stream time
 * falls due at a chosen instant. BatchSender walks a span of datagrams in chunks of up to
 * kMaxBatch, rebuilding its reusable header and iovec vectors for each chunk. It hands each chunk
 * to sendmmsg and advances past whatever the kernel accepted.
 */
#include "kestin_sim/pacing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestin_sim {

namespace {
// sendmmsg takes at most UIO_MAXIOV messages per call.
constexpr std::size_t kMaxBatch = 1024;
} // namespace

StreamClock::Clock::time_point StreamClock::due(std::int64_t stream_ns) const {
  // A zero, negative or NaN speed falls back to 1.0. For example, speed 2.0 puts stream time
  // 1'000'000 ns at epoch + 500'000 ns.
  const double speed = config_.speed > 0 ? config_.speed : 1.0;
  const auto scaled = static_cast<std::int64_t>(static_cast<double>(stream_ns) / speed);
  return epoch_ + std::chrono::nanoseconds(scaled);
}

void StreamClock::rebase(std::int64_t stream_ns, Clock::time_point now) {
  const double speed = config_.speed > 0 ? config_.speed : 1.0;
  // Inverse of due(): afterwards due(stream_ns) returns now, and later stream times keep the same
  // scaled spacing from it.
  epoch_ = now - std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(stream_ns) / speed));
}

void BatchSender::send(std::span<const OutDatagram> datagrams, const asio::ip::udp::endpoint &to,
                       SendCounters &counters) {
  std::size_t next = 0;
  while (next < datagrams.size()) {
    const std::size_t count = std::min(datagrams.size() - next, kMaxBatch);
    // Shrinking keeps capacity, so repeated batches reuse the same storage.
    headers_.resize(count);
    vectors_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const OutDatagram &d = datagrams[next + i];
      // iovec takes a non-const pointer, but sendmmsg only reads the bytes.
      vectors_[i] = iovec{const_cast<std::uint8_t *>(d.bytes.data()), d.size};
      std::memset(&headers_[i], 0, sizeof(mmsghdr));
      headers_[i].msg_hdr.msg_name = const_cast<sockaddr *>(to.data());
      headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      // Each header points into vectors_, so vectors_ must not be resized again before sendmmsg
      // runs.
      headers_[i].msg_hdr.msg_iov = &vectors_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
    ++counters.calls;
    // sendmmsg may accept fewer than count datagrams; the loop then resumes from the first unsent
    // one.
    const int sent = ::sendmmsg(fd_, headers_.data(), static_cast<unsigned>(count), 0);
    if (sent < 0) {
      // An interrupted call retries the same chunk without counting an error, although calls has
      // already been incremented.
      if (errno == EINTR) continue;
      // The first datagram was refused: skip it and carry on with the rest.
      ++counters.errors;
      ++next;
      continue;
    }
    // Bytes are summed only over the accepted prefix, using each datagram's own size.
    for (int i = 0; i < sent; ++i) counters.bytes += datagrams[next + static_cast<std::size_t>(i)].size;
    counters.datagrams += static_cast<std::uint64_t>(sent);
    next += static_cast<std::size_t>(sent);
  }
}

} // namespace kestin_sim
