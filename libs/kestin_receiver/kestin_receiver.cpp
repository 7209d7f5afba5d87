/*
 * Receives a UDP multicast stream, decodes its peaks and heartbeat messages into batches, and
 * offers each batch to a queue without waiting. `start_receiver_task` opens the socket, asks the
 * kernel for its drop count and, when the host stamps messages, a receive time. It then hands the
 * socket, the queue and the shared counters to a `ReceiveLoop` that lives inside a spawned task.
 * The loop waits for readability and drains up to 64 datagrams per `recvmmsg` call. It drops
 * over-long and undecodable datagrams, checks sequence numbers per message kind, and flushes when
 * a batch fills, a frame's last ramp arrives or a heartbeat comes in. `KestinReceiver` reads the
 * same atomic counters into a drops report, and the loop closes the queue's sending side when it
 * is destroyed.
 */
#include "kestin_receiver/kestin_receiver.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/this_coro.hpp>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "logging_utils/log.hpp"
#include "logging_utils/repeat_limit.hpp"
#include "ostrel_support/json_config.hpp"
#include "ostrel_support/os_error.hpp"
#include "udp_base/udp_receiver.hpp"

namespace kestin_receiver {

using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::Opcode;
using kestin_interface_contract::PeaksMessage;
using kestin_interface_contract::Timestamp;
using ostrel_support::fail;
using ostrel_support::failf;
using ostrel_support::Result;
using ostrel_support::Status;
using ostrel_types::SensorStateRawV1;

namespace {

constexpr std::string_view kLog = "kestin_receiver::kestin_receiver";
// The largest datagram of the stream: 13 framing bytes and a heartbeat.
constexpr std::size_t kLargestDatagram = 13 + HeartbeatMessage::kWireSize;
// Datagrams taken per recvmmsg call after a wake-up.
constexpr unsigned kDrainBatch = 64;

// Fraction of expected messages that were lost: dropped over received plus dropped. For example, 5
// dropped and 95 received give 5/100 = 0.05. When nothing was received it returns 0, even if drops
// were counted.
float drop_rate(std::uint64_t dropped, std::uint64_t received) {
  if (received == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(dropped) / static_cast<double>(received + dropped));
}

// What one sequence number says against the previous one of its kind. A
// lossy link would write a line per gap, so past the first few in a second
// gaps and repeats are only counted, and a summary line gives the count.
struct SequenceCheck {
  explicit SequenceCheck(std::string_view kind_name) : kind(kind_name) {}

  std::string_view kind; // "DSP" or "Heartbeat"
  // The first sequence number of a kind only seeds `last`; it adds to no counter.
  bool seen = false;
  std::uint16_t last = 0;
  // Each limiter decides whether an event gets its own line or is held back for a later summary
  // line.
  logging_utils::RepeatLimiter drop_lines;
  logging_utils::RepeatLimiter duplicate_lines;

  // Updates the counters and warns.
  void observe(std::uint16_t seq, std::atomic<std::uint64_t> &received, std::atomic<std::uint64_t> &dropped,
               std::atomic<std::uint64_t> &duplicates) {
    if (seen) {
      if (seq == last) {
        duplicates.fetch_add(1, std::memory_order_relaxed);
        // `full` asks for a line of its own; a positive `summary` is the count of events held back
        // since the last line, now due to be reported.
        const auto say = duplicate_lines.note(std::chrono::steady_clock::now());
        if (say.full) OSTREL_WARN(kLog, "{} duplicate sequence ID: {}", kind, seq);
        if (say.summary > 0) report_duplicates(say.summary, duplicates);
      } else if (seq == static_cast<std::uint16_t>(last + 1)) {
        received.fetch_add(1, std::memory_order_relaxed);
      } else {
        // The subtraction wraps in 16 bits. With last 65534 and seq 1, the result is 2 (65535 and
        // 0 missed). A late, older packet also lands here: last 10 and seq 9 give 65534.
        const auto gap = static_cast<std::uint16_t>(seq - last - 1);
        dropped.fetch_add(gap, std::memory_order_relaxed);
        received.fetch_add(1, std::memory_order_relaxed);
        const auto say = drop_lines.note(std::chrono::steady_clock::now());
        if (say.full)
          OSTREL_WARN(kLog, "{} sequence drop detected: {} -> {} ({} dropped)", kind, last, seq, gap);
        if (say.summary > 0) report_drops(say.summary, dropped);
      }
    }
    // `last` moves on after duplicates and gaps alike, so the next number is compared with the
    // newest one seen.
    seen = true;
    last = seq;
  }

  // Lets callers skip reading the clock when nothing of this kind is waiting to be summarised.
  [[nodiscard]] bool holding() const { return drop_lines.held() > 0 || duplicate_lines.held() > 0; }

  // Summaries held back since the gaps or repeats stopped; all of them when
  // `all` (the receiver is going away).
  void report_held(std::chrono::steady_clock::time_point now, bool all,
                   const std::atomic<std::uint64_t> &dropped, const std::atomic<std::uint64_t> &duplicates) {
    // `take` releases every held count at once, while `due` releases only what is due by `now`.
    if (const auto held = all ? drop_lines.take() : drop_lines.due(now); held > 0)
      report_drops(held, dropped);
    if (const auto held = all ? duplicate_lines.take() : duplicate_lines.due(now); held > 0)
      report_duplicates(held, duplicates);
  }

  void report_drops(std::uint64_t held, const std::atomic<std::uint64_t> &dropped) const {
    OSTREL_WARN(kLog, "{} sequence drops: {} more gaps without a line each ({} dropped in total)", kind, held,
                dropped.load(std::memory_order_relaxed));
  }

  void report_duplicates(std::uint64_t held, const std::atomic<std::uint64_t> &duplicates) const {
    OSTREL_WARN(kLog, "{} duplicates: {} more repeated sequence IDs without a line each ({} in total)", kind,
                held, duplicates.load(std::memory_order_relaxed));
  }
};

// A receive time before the epoch gives a default `Timestamp` rather than wrapping into a huge
// unsigned second count.
Timestamp host_timestamp(const std::timespec &ts) {
  if (ts.tv_sec < 0) return {};
  return Timestamp(static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec));
}

// Wall time used when the kernel attaches no receive stamp to a datagram.
std::timespec wall_clock_now() {
  std::timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// Everything the receive task owns. The task keeps it alive; the owner only
// shares the counters.
class ReceiveLoop {
public:
  // Each of the 64 headers gets its own `buffer_size_` slot in one contiguous vector, plus its own
  // iovec and control block. The headers hold raw pointers into this object's own arrays, so the
  // object must stay where it was built; copying or moving it would leave the headers pointing at
  // the old storage.
  ReceiveLoop(const ReceiverConfig &config, udp_base::UdpReceiver socket, std::shared_ptr<BatchQueue> queue,
              std::shared_ptr<ReceiverCounters> counters)
      : batch_size_(config.batch_size), buffer_size_(config.recv_buffer_size),
        use_msg_timestamp_(config.use_msg_timestamp), socket_(std::move(socket)), queue_(std::move(queue)),
        counters_(std::move(counters)), buffers_(kDrainBatch * buffer_size_) {
    // Reserving up front lets `emplace_back` fill a whole batch without reallocating.
    batch_.reserve(batch_size_);
    for (unsigned i = 0; i < kDrainBatch; ++i) {
      iov_[i] = {buffers_.data() + i * buffer_size_, buffer_size_};
      headers_[i] = {};
      headers_[i].msg_hdr.msg_iov = &iov_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
      headers_[i].msg_hdr.msg_control = control_[i].data();
      headers_[i].msg_hdr.msg_controllen = control_[i].size();
    }
  }

  // On the way out every held summary is written regardless of whether it is due, so no counted
  // event goes unreported.
  ~ReceiveLoop() {
    if (const auto held = undecodable_warnings_.take(); held > 0) report_undecodable(held);
    if (const auto held = truncated_warnings_.take(); held > 0) report_truncated(held);
    const auto now = std::chrono::steady_clock::now();
    dsp_seq_.report_held(now, true, counters_->dsp_dropped, counters_->dsp_duplicates);
    heartbeat_seq_.report_held(now, true, counters_->heartbeat_dropped, counters_->heartbeat_duplicates);
    // However the loop ends, the pipeline sees the end of the stream (after
    // the last summaries, so whoever waits for the end has them).
    if (queue_) queue_->close_sending();
  }

  // The outer loop awaits readability. The inner loop drains with non-blocking `recvmmsg` calls
  // until the socket is empty. It ends with a failure on a socket error, or with success once the
  // queue is closed.
  asio::awaitable<Status> run() {
    for (;;) {
      if (auto ready = co_await socket_.wait_readable(); !ready) {
        co_return fail("Error receiving UDP packet: " + ready.error().chain());
      }
      for (;;) {
        // `recvmmsg` overwrites each `msg_controllen` with the length it used, so it is reset
        // before every call. Otherwise a slot would offer a later datagram only as much control
        // space as the previous one needed.
        for (unsigned i = 0; i < kDrainBatch; ++i) headers_[i].msg_hdr.msg_controllen = control_[i].size();
        // MSG_TRUNC: each length is the datagram's own, not what fitted.
        const int n = ::recvmmsg(socket_.native_handle(), headers_.data(), kDrainBatch,
                                 MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          co_return fail("Error receiving UDP packet: " + ostrel_support::os_error(errno).chain());
        }
        // One wall-clock reading per call serves every datagram of that call that carries no
        // kernel stamp. When the device's own timestamps are kept, the fallback is never used.
        const std::timespec fallback = use_msg_timestamp_ ? std::timespec{} : wall_clock_now();
        for (int i = 0; i < n; ++i) {
          const auto &h = headers_[static_cast<std::size_t>(i)];
          const std::timespec received_at = read_control(h.msg_hdr, fallback);
          // With `MSG_TRUNC`, `msg_len` is the full datagram length, so a length over the slot
          // size reveals an over-long datagram.
          if (h.msg_len > buffer_size_ || (h.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
            on_truncated(h.msg_len);
            continue;
          }
          const std::size_t len = h.msg_len;
          const std::span<const std::uint8_t> datagram(
              buffers_.data() + static_cast<std::size_t>(i) * buffer_size_, len);
          if (!handle_datagram(datagram, received_at)) {
            (void)flush();
            OSTREL_INFO(kLog, "Receiver loop exiting cleanly due to downstream disconnect");
            co_return Status{};
          }
        }
        // A full batch of 64 means more may be waiting, so it reads again without awaiting; fewer
        // means the socket is drained.
        if (static_cast<unsigned>(n) < kDrainBatch) break;
      }
    }
  }

private:
  // Reads the kernel's drop counter and receive time from the control
  // messages of one datagram.
  std::timespec read_control(const msghdr &header, const std::timespec &fallback) {
    // A kernel stamp, if present, replaces the fallback.
    std::timespec stamp = fallback;
    for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(&header)); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(&header), c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      // The kernel reports the socket's running drop total, so the value is stored, not added.
      if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
        std::uint32_t overflows = 0;
        // `memcpy` avoids assuming that the control data is suitably aligned for a `uint32_t` or a
        // `timespec`.
        std::memcpy(&overflows, CMSG_DATA(c), sizeof overflows);
        counters_->kernel_dropped.store(overflows, std::memory_order_relaxed);
      } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(std::timespec))) {
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      }
    }
    return stamp;
  }

  // False once the pipeline has gone away.
  bool handle_datagram(std::span<const std::uint8_t> datagram, const std::timespec &received_at) {
    // The stream's bulk, peaks, takes the short way; everything else, and
    // whatever is wrong with a datagram, goes through the general parser.
    if (PeaksMessage peaks; const auto sequence = KestinUdpPacket::parse_peaks(datagram, peaks)) {
      // A good datagram is the moment to write summaries held back while bad ones were arriving.
      report_held_warnings();
      return on_peaks(peaks, *sequence, received_at);
    }
    auto packet = KestinUdpPacket::parse(datagram);
    if (!packet) {
      counters_->undecodable_dropped.fetch_add(1, std::memory_order_relaxed);
      // A stream of garbage would otherwise write a line per datagram.
      const auto say = undecodable_warnings_.note(std::chrono::steady_clock::now());
      if (say.full) {
        // The first byte is reported as the opcode, or 0 for an empty datagram.
        const unsigned opcode = datagram.empty() ? 0u : datagram[0];
        OSTREL_WARN(kLog, "Dropping packet with opcode {:#04x}: {}", opcode, packet.error());
      }
      if (say.summary > 0) report_undecodable(say.summary);
      return true;
    }
    report_held_warnings();
    if (auto *peaks = std::get_if<PeaksMessage>(&packet->payload))
      return on_peaks(*peaks, packet->sequence, received_at);
    if (auto *heartbeat = std::get_if<HeartbeatMessage>(&packet->payload))
      return on_heartbeat(*heartbeat, packet->sequence, received_at);
    return true; // other payloads are not part of the stream
  }

  bool on_peaks(PeaksMessage &peaks, std::uint16_t seq, const std::timespec &received_at) {
    // When the host stamps messages, the receive time replaces the device's timestamp.
    if (!use_msg_timestamp_) peaks.timestamp = host_timestamp(received_at);
    dsp_seq_.observe(seq, counters_->dsp_received, counters_->dsp_dropped, counters_->dsp_duplicates);
    const std::uint16_t ramp = peaks.ramp_count;
    // Ramps run from 0 to `peaks_per_frame_ - 1`, so with 100 peaks per frame, ramp 99 flushes the
    // batch even if it is not full. Until the first heartbeat, `peaks_per_frame_` is 0 and no
    // frame flush happens.
    const bool completes_frame = flush_on_last_ramp_ && peaks_per_frame_ != 0 && ramp == peaks_per_frame_ - 1;
    batch_.emplace_back(peaks);
    // A false return from `flush` (queue closed) goes up to stop the loop.
    if (batch_.size() >= batch_size_ || completes_frame) return flush();
    return true;
  }

  bool on_heartbeat(HeartbeatMessage &heartbeat, std::uint16_t seq, const std::timespec &received_at) {
    if (!use_msg_timestamp_) heartbeat.embedded_peaks.timestamp = host_timestamp(received_at);
    heartbeat_seq_.observe(seq, counters_->heartbeat_received, counters_->heartbeat_dropped,
                           counters_->heartbeat_duplicates);
    // A heartbeat always starts a batch.
    if (!batch_.empty() && !flush()) return false;

    // The snapshot is rebuilt from defaults on every heartbeat, so no state carries over from an
    // earlier heartbeat.
    SensorStateRawV1 snapshot = SensorStateRawV1::default_snapshot();
    const std::uint64_t frame = heartbeat.total_frame_count;
    snapshot.update_from_heartbeat(heartbeat, frame);

    const std::uint32_t per_frame = ostrel_types::sweep_peaks_per_frame(heartbeat.frame_rate_half_fps);
    // `ramp_count` is 16-bit, so a larger per-frame count could never match a last ramp. For
    // example, a value of 70000 disables the frame flush until a later heartbeat brings a smaller
    // value.
    if (per_frame > 0xFFFF) {
      OSTREL_WARN(
          kLog,
          "compute_peaks_per_frame={} exceeds the largest 16-bit value (65535); flush-on-last-ramp is "
          "disabled",
          per_frame);
      flush_on_last_ramp_ = false;
      peaks_per_frame_ = 0;
    } else {
      flush_on_last_ramp_ = true;
      peaks_per_frame_ = static_cast<std::uint16_t>(per_frame);
    }

    // The snapshot and its embedded peaks go out as one two-item batch; `validate` guarantees that
    // `batch_size` leaves room for both.
    batch_.emplace_back(snapshot);
    batch_.emplace_back(heartbeat.embedded_peaks);
    return flush();
  }

  // A datagram longer than the buffer cannot be a stream message, and its
  // cut-off bytes must not be parsed as one.
  void on_truncated(std::size_t length) {
    counters_->truncated_dropped.fetch_add(1, std::memory_order_relaxed);
    const auto say = truncated_warnings_.note(std::chrono::steady_clock::now());
    if (say.full) {
      OSTREL_WARN(kLog, "Dropping a {}-byte datagram: longer than the {}-byte receive buffer", length,
                  buffer_size_);
    }
    if (say.summary > 0) report_truncated(say.summary);
  }

  // Summaries held back when the bad datagrams stopped go out with the next
  // good one.
  void report_held_warnings() {
    // Fast path: no clock read when nothing is held.
    if (undecodable_warnings_.held() == 0 && truncated_warnings_.held() == 0 && !dsp_seq_.holding() &&
        !heartbeat_seq_.holding())
      return;
    const auto now = std::chrono::steady_clock::now();
    if (const auto held = undecodable_warnings_.due(now); held > 0) report_undecodable(held);
    if (const auto held = truncated_warnings_.due(now); held > 0) report_truncated(held);
    dsp_seq_.report_held(now, false, counters_->dsp_dropped, counters_->dsp_duplicates);
    heartbeat_seq_.report_held(now, false, counters_->heartbeat_dropped, counters_->heartbeat_duplicates);
  }

  void report_undecodable(std::uint64_t held) const {
    OSTREL_WARN(kLog, "Dropped {} more undecodable packets without a line each ({} undecodable in total)",
                held, undecodable_warnings_.total());
  }

  void report_truncated(std::uint64_t held) const {
    OSTREL_WARN(kLog, "Dropped {} more over-long datagrams without a line each ({} over-long in total)", held,
                truncated_warnings_.total());
  }

  // Offers the batch without waiting; false when the queue is closed.
  bool flush() {
    // An empty batch is never offered.
    if (batch_.empty()) return true;
    Batch outgoing;
    outgoing.reserve(batch_size_);
    // The swap hands over the filled batch and leaves `batch_` empty with fresh capacity for the
    // next one.
    outgoing.swap(batch_);
    const std::size_t count = outgoing.size();
    switch (queue_->try_send(outgoing)) {
    case ostrel_runtime::Offer::Accepted: return true;
    case ostrel_runtime::Offer::Full: {
      // `fetch_add` returns the old total, so adding `count` gives the new total. A line is
      // written on the first drop and whenever the total lands exactly on a multiple of 1000. With
      // 64-item batches, that is at 64, then 8000, 16000 and so on.
      const std::uint64_t total =
          counters_->backpressure_dropped.fetch_add(count, std::memory_order_relaxed) + count;
      if (total == count || total % 1000 == 0) {
        OSTREL_WARN(kLog, "Dropped {} {} due to backpressure (total: {})", count, "batch", total);
      }
      // A full queue costs this batch but keeps the receiver running.
      return true;
    }
    case ostrel_runtime::Offer::Closed:
      OSTREL_INFO(kLog, "Downstream channel closed while sending {} - shutting down receiver", "batch");
      // A closed queue means no consumer remains, so the loop stops.
      return false;
    }
    return true;
  }

  logging_utils::RepeatLimiter undecodable_warnings_;
  logging_utils::RepeatLimiter truncated_warnings_;
  const std::size_t batch_size_;
  const std::size_t buffer_size_;
  const bool use_msg_timestamp_;
  udp_base::UdpReceiver socket_;
  std::shared_ptr<BatchQueue> queue_;
  std::shared_ptr<ReceiverCounters> counters_;

  // Holds `kDrainBatch` slots of `buffer_size_` bytes each; slot i belongs to header i.
  std::vector<std::uint8_t> buffers_;
  std::array<iovec, kDrainBatch> iov_{};
  std::array<mmsghdr, kDrainBatch> headers_{};
  // Each control block has room for exactly one overflow count and one `timespec` stamp.
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(std::timespec))>,
             kDrainBatch>
      control_{};

  Batch batch_;
  SequenceCheck dsp_seq_{"DSP"};
  SequenceCheck heartbeat_seq_{"Heartbeat"};
  // Zero until the first heartbeat, which disables the frame flush.
  std::uint16_t peaks_per_frame_ = 0;
  bool flush_on_last_ramp_ = true;
};

} // namespace

// Fixed listen, group and interface settings for the stream's multicast socket.
udp_base::MulticastReceiverConfig default_stream_socket() {
  return udp_base::MulticastReceiverConfig::with_interface("0.0.0.0:5678", "239.255.48.84", "192.168.1.100");
}

namespace {
// `read_json` and `debug_text` share this table, so a field added here is both read and printed.
constexpr ostrel_support::JsonField<ReceiverConfig> kReceiverFields[] = {
    ostrel_support::json_field<&ReceiverConfig::multicast>("multicast"),
    ostrel_support::json_field<&ReceiverConfig::batch_size>("batch_size"),
    ostrel_support::json_field<&ReceiverConfig::recv_buffer_size>("recv_buffer_size"),
    ostrel_support::json_field<&ReceiverConfig::channel_capacity>("channel_capacity"),
    ostrel_support::json_field<&ReceiverConfig::use_msg_timestamp>("use_msg_timestamp"),
};
} // namespace

// Only reads fields; range checks happen in `validate`, which `create` calls.
Status read_json(const ostrel_support::Json &value, ReceiverConfig &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "ReceiverConfig", kReceiverFields, path);
}

std::string debug_text(const ReceiverConfig &config) {
  return ostrel_support::debug_record(config, "ReceiverConfig", kReceiverFields);
}

Status ReceiverConfig::validate() const {
  // A heartbeat batch needs two entries: the snapshot and the embedded peaks.
  if (batch_size < 2) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got {}",
                 batch_size);
  }
  // A smaller buffer would make every heartbeat arrive as over-long and be dropped.
  if (recv_buffer_size < kLargestDatagram) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "recv_buffer_size must be at least {} bytes, got {}", kLargestDatagram, recv_buffer_size);
  }
  if (channel_capacity == 0) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "channel_capacity must be at least 1 (a queue of capacity 0 cannot be created), got {}",
                 channel_capacity);
  }
  return {};
}

// Counts values missed between `previous` and `current` for a counter that runs from 0 to `max`
// and then wraps to 0. With previous 3 and current 7, it returns 3. With max 9, previous 8 and
// current 1, it returns 2 (9 and 0 missed). Equal values return an empty optional, and values
// above `max` fail.
Result<std::optional<std::uint16_t>> count_drops_with_max(std::uint16_t previous, std::uint16_t current,
                                                          std::uint16_t max) {
  if (max < previous) return failf("previous value {} exceeds max {}", previous, max);
  if (max < current) return failf("current value {} exceeds max {}", current, max);
  if (current == previous) return std::optional<std::uint16_t>{};
  if (current > previous)
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(current - previous - 1));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(current + max - previous));
}

// The second argument is ignored; a configuration that fails `validate` never produces a receiver.
Result<KestinReceiver> KestinReceiver::create(ReceiverConfig config, bool /*eval_mode*/) {
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return KestinReceiver(std::move(config));
}

// A moved-from receiver has no counters and does nothing. Otherwise the final counts are logged
// before the task is aborted.
KestinReceiver::~KestinReceiver() {
  if (!counters_) return; // moved from
  OSTREL_INFO(kLog, "KestinReceiver shutting down");
  generate_drops_report().log_summary();
  task_.abort();
}

// Failures of the two `setsockopt` calls are ignored. In that case the kernel drop counter stays
// unset and datagrams fall back to the wall clock.
Status KestinReceiver::start_receiver_task(const asio::any_io_executor &executor,
                                           std::shared_ptr<BatchQueue> queue) {
  auto socket = udp_base::UdpReceiver::create(config_.multicast);
  if (!socket) return std::unexpected(std::move(socket.error()));
  const int fd = socket->native_handle();
  const int on = 1;
  // The kernel's own drop count rides along with every datagram; so does
  // its receive time when the host stamps the messages.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  if (!config_.use_msg_timestamp) (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (auto converted = socket->convert_to_async(executor); !converted) return converted;
  // If the endpoint cannot be read, `local_endpoint_` keeps its earlier value.
  if (auto endpoint = socket->local_endpoint()) local_endpoint_ = *endpoint;

  // The counters object is reused across runs, so counts keep accumulating, while each new loop
  // starts fresh sequence checks and an empty batch.
  task_.abort(); // an earlier run, if any, is replaced
  auto loop = std::make_shared<ReceiveLoop>(config_, std::move(*socket), std::move(queue), counters_);
  // The lambda holds a copy of the shared pointer, so the loop lives as long as the task's
  // coroutine frame.
  task_ = ostrel_runtime::Task::spawn(executor, "receiver", [loop]() -> asio::awaitable<Status> {
    // The loop object lives in this frame; it closes the queue when the
    // frame goes, however the task ends.
    auto owned = loop;
    co_return co_await owned->run();
  });
  return {};
}

// Each counter is loaded on its own, so values updated between loads may not match one another
// exactly. A moved-from receiver yields an all-zero report.
KestinReceiverDropsReport KestinReceiver::generate_drops_report() const {
  KestinReceiverDropsReport r;
  if (!counters_) return r;
  const auto &c = *counters_;
  r.dsp_received = c.dsp_received.load(std::memory_order_relaxed);
  r.dsp_dropped = c.dsp_dropped.load(std::memory_order_relaxed);
  r.dsp_duplicates = c.dsp_duplicates.load(std::memory_order_relaxed);
  r.backpressure_dropped = c.backpressure_dropped.load(std::memory_order_relaxed);
  r.heartbeat_received = c.heartbeat_received.load(std::memory_order_relaxed);
  r.heartbeat_dropped = c.heartbeat_dropped.load(std::memory_order_relaxed);
  r.heartbeat_duplicates = c.heartbeat_duplicates.load(std::memory_order_relaxed);
  r.kernel_dropped = c.kernel_dropped.load(std::memory_order_relaxed);
  r.undecodable_dropped = c.undecodable_dropped.load(std::memory_order_relaxed);
  r.truncated_dropped = c.truncated_dropped.load(std::memory_order_relaxed);
  r.dsp_drop_rate = drop_rate(r.dsp_dropped, r.dsp_received);
  r.heartbeat_drop_rate = drop_rate(r.heartbeat_dropped, r.heartbeat_received);
  return r;
}

// Drop rates are printed as percentages with nine decimals. The undecodable and over-long counts
// are logged only when nonzero.
void KestinReceiverDropsReport::log_summary() const {
  OSTREL_INFO(kLog, "Total received DSP messages: {}", dsp_received);
  OSTREL_INFO(kLog, "Total received Heartbeat messages: {}", heartbeat_received);
  if (backpressure_dropped > 0) {
    OSTREL_WARN(kLog, "Dropped (backpressure): {}", backpressure_dropped);
  } else {
    OSTREL_INFO(kLog, "No backpressure drops");
  }
  if (dsp_dropped > 0) {
    OSTREL_WARN(kLog, "DSP dropped (UDP): {} / {} [{:.9f}%]", dsp_dropped, dsp_received + dsp_dropped,
                dsp_drop_rate * 100.0f);
  } else {
    OSTREL_INFO(kLog, "No DSP UDP drops");
  }
  if (dsp_duplicates > 0) {
    OSTREL_WARN(kLog, "DSP duplicates: {}", dsp_duplicates);
  } else {
    OSTREL_INFO(kLog, "No DSP duplicates");
  }
  if (heartbeat_dropped > 0) {
    OSTREL_WARN(kLog, "Heartbeat dropped (UDP): {} / {} [{:.9f}%]", heartbeat_dropped,
                heartbeat_received + heartbeat_dropped, heartbeat_drop_rate * 100.0f);
  } else {
    OSTREL_INFO(kLog, "No Heartbeat UDP drops");
  }
  if (heartbeat_duplicates > 0) {
    OSTREL_WARN(kLog, "Heartbeat duplicates: {}", heartbeat_duplicates);
  } else {
    OSTREL_INFO(kLog, "No Heartbeat duplicates");
  }
  if (kernel_dropped > 0) {
    OSTREL_WARN(kLog, "Dropped by the host kernel (socket receive buffer full): {}", kernel_dropped);
  } else {
    OSTREL_INFO(kLog, "No kernel receive-buffer drops");
  }
  if (undecodable_dropped > 0) OSTREL_WARN(kLog, "Dropped (undecodable): {}", undecodable_dropped);
  if (truncated_dropped > 0)
    OSTREL_WARN(kLog, "Dropped (longer than the receive buffer): {}", truncated_dropped);
}

} // namespace kestin_receiver
