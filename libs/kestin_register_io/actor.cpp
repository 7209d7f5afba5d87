/*
 * Runs one actor coroutine that owns a connected UDP socket to the sensor and serves register and
 * RAM read and write requests taken from a bounded queue, strictly one after another. A
 * RegisterIoHandle turns each call into a request that carries a oneshot reply, offers it to the
 * queue and awaits the answer. For each request the actor numbers the packet, sends it and, for
 * reads, waits within a response window for a Response packet with the same sequence, resending up
 * to the attempt count. Timed reads bracket the exchange with the host send time and the kernel
 * receive time. However the actor ends, the queue closes, so pending and later calls fail as not
 * running.
 */
#include "kestin_register_io/actor.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging_utils/log.hpp"
#include "ostrel_support/os_error.hpp"
#include "udp_base/config.hpp"

namespace kestin_register_io {
namespace {

using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::Opcode;
using kestin_interface_contract::RamRegion;
using kestin_interface_contract::RegisterDescriptor;
using kestin_interface_contract::ResponseMessage;
using ostrel_support::fail;
using ostrel_support::failf;
using ostrel_support::Result;
using ostrel_support::Status;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "kestin_register_io::actor";
constexpr std::string_view kNotRunning = "register-io actor is not running";

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A clock set before the epoch gives a negative count; it is clamped to 0 so the unsigned cast
// cannot wrap.
u128 wall_clock_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns > 0 ? static_cast<u128>(ns) : 0;
}

// One datagram on the connected socket. ECONNREFUSED here is the ICMP answer
// to an earlier datagram that met a closed port, not a verdict on this one:
// it counts as sent.
asio::awaitable<Status> send_datagram(asio::ip::udp::socket &socket, std::span<const std::uint8_t> datagram) {
  // The as_tuple token hands back the error code instead of throwing, so each outcome below is
  // handled explicitly.
  auto [ec, n] = co_await socket.async_send(asio::buffer(datagram.data(), datagram.size()), kAsTuple);
  if (ec == asio::error::connection_refused) {
    OSTREL_DEBUG(kLog, "register-io: an earlier datagram met a closed port");
    co_return Status{};
  }
  if (ec) co_return std::unexpected(ostrel_support::os_error(ec));
  co_return Status{};
}

// Binds to the first resolved local address that opens and binds, then connects to the first
// resolved target address that accepts. A connected UDP socket only takes datagrams from that
// peer, and it is also what lets the kernel report ICMP refusals as ECONNREFUSED.
Result<asio::ip::udp::socket> open_connected_socket(const asio::any_io_executor &executor,
                                                    std::string_view local, std::string_view target) {
  auto locals = udp_base::resolve_socket_addresses(local);
  if (!locals) return std::unexpected(std::move(locals.error()));
  if (locals->empty())
    return fail(ostrel_support::ErrorKind::InvalidInput, "could not resolve to any address");
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  bool bound = false;
  for (const auto &endpoint : *locals) {
    // After a failed bind the socket is still open with the previous endpoint's protocol, and
    // open() on an open socket fails, so it is closed first.
    if (socket.is_open()) socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    socket.bind(endpoint, ec);
    if (!ec) {
      bound = true;
      break;
    }
  }
  // When nothing binds, the error is the one from the last endpoint tried, whether it came from
  // open or bind.
  if (!bound) return std::unexpected(ostrel_support::os_error(ec));

  auto targets = udp_base::resolve_socket_addresses(target);
  if (!targets) return std::unexpected(std::move(targets.error()));
  if (targets->empty())
    return fail(ostrel_support::ErrorKind::InvalidInput, "could not resolve to any address");
  for (const auto &endpoint : *targets) {
    socket.connect(endpoint, ec);
    if (!ec) {
      // Kernel receive times for timed reads; without them (an old kernel)
      // the time of reading the datagram stands in.
      const int on = 1;
      (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      return socket;
    }
  }
  return std::unexpected(ostrel_support::os_error(ec));
}

// A datagram taken from the socket without waiting, with the time the
// kernel received it (0 when it gave none), or why there was none.
struct Stamped {
  std::size_t size = 0;
  u128 received_ns = 0;
  std::error_code ec;
};

// Non-blocking recvmsg with room for exactly one timespec control message. On failure it returns
// errno, for example EAGAIN when readiness turned out to be spurious, and a size of 0.
Stamped receive_stamped(asio::ip::udp::socket &socket, std::span<std::uint8_t> buffer) {
  iovec vector{.iov_base = buffer.data(), .iov_len = buffer.size()};
  // The CMSG macros cast into this buffer, so it must be aligned for cmsghdr; CMSG_SPACE covers
  // the header plus the padded timespec.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  if (n < 0)
    return Stamped{.size = 0, .received_ns = 0, .ec = std::error_code(errno, std::system_category())};
  Stamped out{.size = static_cast<std::size_t>(n), .received_ns = 0, .ec = {}};
  // Scans every control message but uses only SCM_TIMESTAMPNS. The timespec is copied out with
  // memcpy because CMSG_DATA need not be aligned for it.
  for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    // A zero seconds field counts as no stamp and leaves 0, which makes the caller use the wall
    // clock. Example: tv_sec 2 and tv_nsec 5 give 2'000'000'005 ns.
    if (stamp.tv_sec > 0)
      out.received_ns = static_cast<u128>(stamp.tv_sec) * 1'000'000'000u + static_cast<u128>(stamp.tv_nsec);
  }
  return out;
}

// The actor's own state: its socket, its receive buffer and the next
// transaction number.
struct RegisterIo {
  asio::ip::udp::socket socket;
  // One buffer of kReceiveBufferSize bytes, reused by every read; serving one request at a time
  // keeps reads from sharing it.
  Bytes buffer = Bytes(kReceiveBufferSize);
  // Starts at 1; the uint16_t increment wraps 65535 to 0.
  std::uint16_t next_sequence = 1;

  // Every request that builds a packet takes the next number; it wraps.
  std::uint16_t take_sequence() { return next_sequence++; }
};

// Runs `work` unless or until the caller stops waiting for its answer;
// nothing when the caller left first.
template <class T>
asio::awaitable<std::optional<T>> unless_caller_leaves(asio::awaitable<T> work,
                                                       request::Reply<typename T::value_type> &reply) {
  // The operator || runs both awaitables, returns the first to complete and cancels the other. A
  // caller that drops its answer end therefore cancels the transaction, even in the middle of a
  // retry.
  auto gone = reply.receiver_gone();
  auto winner = co_await (std::move(work) || std::move(gone));
  if (winner.index() == 0) co_return std::get<0>(std::move(winner));
  OSTREL_DEBUG(kLog, "register-io: caller gone, read abandoned");
  co_return std::nullopt;
}

// A read whose caller has already left is not worth a datagram.
template <class R>
bool caller_left(const R &request) {
  if (!request.reply.is_receiver_gone()) return false;
  OSTREL_DEBUG(kLog, "register-io: caller gone, skipping a queued read");
  return true;
}

// The caller check comes before take_sequence, so a skipped read uses up no number.
asio::awaitable<void> serve(RegisterIo &io, request::Read &read) {
  if (caller_left(read)) co_return;
  const std::uint16_t sequence = io.take_sequence();
  const Bytes packet = kestin_interface_contract::build_register_read(read.reg, sequence);
  auto outcome = co_await unless_caller_leaves(
      transact_on(io.socket, packet, io.buffer, read.attempts, sequence), read.reply);
  // An empty outcome means the caller left, so there is no one to answer; otherwise the result
  // goes back, errors included.
  if (outcome) read.reply.send(std::move(*outcome));
}

// Same steps as a plain read, but the reply keeps the send and receive times from
// transact_timed_on.
asio::awaitable<void> serve(RegisterIo &io, request::ReadTimed &read) {
  if (caller_left(read)) co_return;
  const std::uint16_t sequence = io.take_sequence();
  const Bytes packet = kestin_interface_contract::build_register_read(read.reg, sequence);
  auto outcome = co_await unless_caller_leaves(
      transact_timed_on(io.socket, packet, io.buffer, read.attempts, sequence), read.reply);
  if (outcome) read.reply.send(std::move(*outcome));
}

asio::awaitable<void> serve(RegisterIo &io, request::RamRead &read) {
  if (caller_left(read)) co_return;
  const std::uint16_t sequence = io.take_sequence();
  const Bytes packet =
      kestin_interface_contract::build_ram_read(read.region, read.address, read.word_count, sequence);
  auto outcome = co_await unless_caller_leaves(
      transact_on(io.socket, packet, io.buffer, read.attempts, sequence), read.reply);
  if (outcome) read.reply.send(std::move(*outcome));
}

// Writes go out even when their caller stopped waiting: the caller asked
// for the change, and only the acknowledgement of the hand-over is lost.
asio::awaitable<void> serve(RegisterIo &io, request::Write &write) {
  // Builds with a peek at next_sequence and advances it only once the build succeeds, so a write
  // the builder rejects uses up no number.
  auto packet = kestin_interface_contract::build_register_write(write.reg, write.value, io.next_sequence);
  if (!packet) {
    write.reply.send(std::unexpected(std::move(packet.error())));
    co_return;
  }
  (void)io.take_sequence();
  // No response is awaited: the reply only reports whether the datagram was handed to the socket.
  write.reply.send(co_await send_datagram(io.socket, *packet));
}

asio::awaitable<void> serve(RegisterIo &io, request::RamWrite &write) {
  auto packet =
      kestin_interface_contract::build_ram_write(write.region, write.address, write.words, io.next_sequence);
  if (!packet) {
    write.reply.send(std::unexpected(std::move(packet.error())));
    co_return;
  }
  (void)io.take_sequence();
  write.reply.send(co_await send_datagram(io.socket, *packet));
}

// Sent exactly as given, with no sequence taken and no reply; a failure is only logged.
asio::awaitable<void> serve(RegisterIo &io, request::RawSend &raw) {
  const auto sent = co_await send_datagram(io.socket, raw.datagram);
  if (!sent) OSTREL_WARN(kLog, "register-io: raw send failed: {}", sent.error());
}

asio::awaitable<Status> run_actor(std::shared_ptr<RequestQueue> queue, std::string local,
                                  std::string target) {
  // However the actor ends (start-up failure, all handles gone, an abort),
  // queued requests are dropped, which answers their callers, and later
  // requests are refused.
  struct RefuseOnExit {
    std::shared_ptr<RequestQueue> queue;
    // The destructor runs when the coroutine frame is destroyed, which also covers cancellation
    // and early returns.
    ~RefuseOnExit() { queue->close_receiving(); }
  } refuse{queue};

  // The socket is opened inside the task, on the actor's own executor, so a bad address shows up
  // as the task's result and in the log.
  auto socket = open_connected_socket(co_await asio::this_coro::executor, local, target);
  if (!socket) {
    OSTREL_ERROR(kLog, "register-IO actor disabled: cannot open socket {} -> {}: {}", local, target,
                 socket.error());
    co_return std::unexpected(std::move(socket.error()));
  }
  // The buffer and next_sequence take their defaults.
  RegisterIo io{.socket = std::move(*socket)};
  for (;;) {
    // An empty result ends the loop; when no cancellation was asked for, the log below puts this
    // down to every handle being dropped.
    auto next = co_await queue->receive();
    if (!next) break;
    // The visit picks the serve overload for the request's type. Awaiting it before the next
    // receive keeps one transaction on the socket at a time, in queue order.
    co_await std::visit([&io](auto &request) { return serve(io, request); }, *next);
  }
  // Separates an abort from the handles going away; only the second case is logged.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled == asio::cancellation_type::none) {
    OSTREL_DEBUG(kLog, "register-io actor stopped: all handles dropped");
  }
  co_return Status{};
}

} // namespace

// Each attempt sends the packet again with the same sequence and then reads until kResponseWindow
// runs out, skipping unparsable or unrelated datagrams without ending the window. A failed send
// ends every attempt at once. Example: attempts 3 and no answer give three sends, three windows,
// then "no ResponseMessage for seq 7 after 3 attempts"; attempts 0 sends nothing and fails
// straight away.
asio::awaitable<Result<TimedRead>> transact_timed_on(asio::ip::udp::socket &socket,
                                                     std::span<const std::uint8_t> packet,
                                                     std::span<std::uint8_t> buffer, std::uint64_t attempts,
                                                     std::uint16_t sequence) {
  // One timer serves all attempts; expires_after rearms it for each one.
  asio::steady_timer window(co_await asio::this_coro::executor);
  for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
    // Taken before the send, so the interval from send to receive always encloses the sensor's
    // reply.
    const u128 host_send_ns = wall_clock_ns();
    auto sent = co_await send_datagram(socket, packet);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    window.expires_after(kResponseWindow);
    for (;;) {
      // Wait for readiness and read the datagram here, so that its receive
      // time is the kernel's and not whenever this task got to run: the
      // offset takes half of any lateness on one side of the bracket.
      auto readable = socket.async_wait(asio::socket_base::wait_read, kAsTuple);
      auto waiting = window.async_wait(kAsTuple);
      auto first = co_await (std::move(readable) || std::move(waiting));
      if (first.index() == 1) break; // the window is over
      // Errors other than a readiness failure are handled after the read.
      if (const auto [ec] = std::get<0>(first); ec) co_return std::unexpected(ostrel_support::os_error(ec));
      const Stamped got = receive_stamped(socket, buffer);
      // Nothing after all, or the ICMP answer to an earlier datagram:
      // nothing received yet.
      if (got.ec == std::errc::resource_unavailable_try_again || got.ec == std::errc::connection_refused)
        continue;
      if (got.ec) co_return std::unexpected(ostrel_support::os_error(got.ec));
      const u128 host_recv_ns = got.received_ns != 0 ? got.received_ns : wall_clock_ns();
      const std::size_t size = got.size;
      auto parsed = KestinUdpPacket::parse(std::span<const std::uint8_t>(buffer.data(), size));
      if (!parsed) {
        OSTREL_DEBUG(kLog, "transact: skipping unparsable packet: {}", parsed.error());
        continue;
      }
      // Retries reuse the sequence, so an answer to any attempt of this transaction is accepted;
      // answers to other sequences and other opcodes are skipped.
      if (parsed->sequence != sequence || parsed->opcode != Opcode::Response) continue;
      auto *response = std::get_if<ResponseMessage>(&parsed->payload);
      // A Response opcode whose payload is not a ResponseMessage is skipped as well.
      if (response == nullptr) continue;
      co_return TimedRead{
          .host_send_ns = host_send_ns, .host_recv_ns = host_recv_ns, .data = std::move(response->bytes)};
    }
  }
  // Grammar only: "1 attempt" against "N attempts".
  co_return failf("no ResponseMessage for seq {} after {} {}", sequence, attempts,
                  attempts == 1 ? "attempt" : "attempts");
}

// Runs the same exchange as a timed read and drops the timing.
asio::awaitable<Result<Bytes>> transact_on(asio::ip::udp::socket &socket,
                                           std::span<const std::uint8_t> packet,
                                           std::span<std::uint8_t> buffer, std::uint64_t attempts,
                                           std::uint16_t sequence) {
  auto timed = co_await transact_timed_on(socket, packet, buffer, attempts, sequence);
  if (!timed) co_return std::unexpected(std::move(timed.error()));
  co_return std::move(timed->data);
}

// Compares word by word. Every byte of a word except its last must match exactly, and in the last
// byte only the low width_bits % 8 bits count, so bits above the word's width are ignored.
// Example: width 18 and word_bytes 3 give mask 0x03, so 12 34 FF against 12 34 03 matches.
bool read_back_matches(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> actual,
                       std::uint16_t width_bits, std::size_t word_bytes) {
  // Without the word_bytes check, a value of 0 would keep start from advancing and the loop would
  // never end. Equal empty spans match.
  if (expected.size() != actual.size() || word_bytes == 0) return false;
  const unsigned spare_bits = width_bits % 8;
  const std::uint8_t last_byte_mask =
      spare_bits == 0 ? 0xFF : static_cast<std::uint8_t>((1u << spare_bits) - 1);
  for (std::size_t start = 0; start < expected.size(); start += word_bytes) {
    // A final short word is handled by clamping to the end of expected.
    const std::size_t last = std::min(start + word_bytes, expected.size()) - 1;
    if (!std::equal(expected.begin() + static_cast<std::ptrdiff_t>(start),
                    expected.begin() + static_cast<std::ptrdiff_t>(last),
                    actual.begin() + static_cast<std::ptrdiff_t>(start)))
      return false;
    if (((expected[last] ^ actual[last]) & last_byte_mask) != 0) return false;
  }
  return true;
}

// Turns a call into a request with a oneshot reply, awaits the queue's acceptance, then awaits the
// answer. A refused offer, or a reply end dropped unanswered because the actor ended, is reported
// as not running.
template <class T, class MakeRequest>
asio::awaitable<Result<T>> RegisterIoHandle::ask(MakeRequest make) const {
  // A handle without a valid sender, such as a moved-from one, never reaches the queue.
  if (!sender_.valid()) co_return fail(std::string(kNotRunning));
  auto [reply, answer] = ostrel_runtime::make_oneshot<Result<T>>(executor_);
  Request request = make(std::move(reply));
  const auto offer = co_await sender_.send(std::move(request));
  if (offer != ostrel_runtime::Offer::Accepted) co_return fail(std::string(kNotRunning));
  auto received = co_await answer.receive();
  if (!received) co_return fail(std::string(kNotRunning));
  co_return std::move(*received);
}

// A single attempt, so a lost datagram or a lost reply fails the read.
asio::awaitable<Result<Bytes>> RegisterIoHandle::read_once(RegisterDescriptor reg) const {
  co_return co_await ask<Bytes>([&](request::Reply<Bytes> reply) {
    return request::Read{.reg = reg, .attempts = 1, .reply = std::move(reply)};
  });
}

asio::awaitable<Result<TimedRead>> RegisterIoHandle::read_timed(RegisterDescriptor reg,
                                                                std::uint64_t attempts) const {
  co_return co_await ask<TimedRead>([&](request::Reply<TimedRead> reply) {
    return request::ReadTimed{.reg = reg, .attempts = attempts, .reply = std::move(reply)};
  });
}

asio::awaitable<Status> RegisterIoHandle::write(RegisterDescriptor reg, Bytes value) const {
  co_return co_await ask<void>([&](request::Reply<void> reply) {
    return request::Write{.reg = reg, .value = std::move(value), .reply = std::move(reply)};
  });
}

// Does not wait: try_send either queues the datagram or fails at once, so success only means it
// was queued. A full queue gets its own error and warning; a closed queue falls through to not
// running.
Status RegisterIoHandle::send_raw(Bytes datagram) const {
  if (!sender_.valid()) return fail(std::string(kNotRunning));
  switch (sender_.try_send(Request{request::RawSend{std::move(datagram)}})) {
  case ostrel_runtime::Offer::Accepted: return {};
  case ostrel_runtime::Offer::Full:
    OSTREL_WARN(kLog, "register-io: request queue full, dropping raw send (SDL will retry)");
    return fail("register-io request queue full");
  case ostrel_runtime::Offer::Closed: break;
  }
  return fail(std::string(kNotRunning));
}

asio::awaitable<Result<Bytes>> RegisterIoHandle::ram_read(RamRegion region, std::uint16_t address,
                                                          std::uint16_t word_count,
                                                          std::uint64_t attempts) const {
  co_return co_await ask<Bytes>([&](request::Reply<Bytes> reply) {
    return request::RamRead{.region = region,
                            .address = address,
                            .word_count = word_count,
                            .attempts = attempts,
                            .reply = std::move(reply)};
  });
}

asio::awaitable<Status> RegisterIoHandle::ram_write(RamRegion region, std::uint16_t address,
                                                    Bytes words) const {
  co_return co_await ask<void>([&](request::Reply<void> reply) {
    return request::RamWrite{
        .region = region, .address = address, .words = std::move(words), .reply = std::move(reply)};
  });
}

// Splits words into chunks of kBulkChunkBytes / word_bytes words, at least one, and writes each
// chunk with its word offset as the address. Example: 10 words with chunk_words 4 give writes at
// offsets 0, 4 and 8 with counts 4, 4 and 2. With verify set, each chunk is read back and compared
// before the next one is written.
asio::awaitable<Status> RegisterIoHandle::ram_write_bulk(RamRegion region, Bytes words, bool verify) const {
  const std::size_t word_bytes = region.word_bytes();
  if (word_bytes == 0) co_return failf("ram_write_bulk: RAM {} has zero-width words", region.name);
  if (words.size() % word_bytes != 0) {
    co_return failf("ram_write_bulk: words length {} is not a multiple of RAM {} word size {}", words.size(),
                    region.name, word_bytes);
  }
  // A region the host cannot read turns verification off, with a debug log, instead of failing the
  // call.
  if (verify && !region.readable) {
    OSTREL_DEBUG(kLog,
                 "ram_write_bulk: read-back verify requested but RAM {} is not host-readable; skipping "
                 "verification",
                 region.name);
    verify = false;
  }
  const std::size_t chunk_words = std::max<std::size_t>(1, kBulkChunkBytes / word_bytes);
  const std::size_t total_words = words.size() / word_bytes;
  for (std::size_t offset = 0; offset < total_words;) {
    const std::size_t count = std::min(chunk_words, total_words - offset);
    // The address and word count are 16-bit fields, so the limits are checked for each chunk. When
    // a later chunk fails, the earlier ones stay written.
    if (offset > 0xFFFF)
      co_return failf("ram_write_bulk: word offset {} overflows u16 (RAM {})", offset, region.name);
    if (count > 0xFFFF)
      co_return failf("ram_write_bulk: chunk word count {} overflows u16 (RAM {})", count, region.name);
    const auto first = words.begin() + static_cast<std::ptrdiff_t>(offset * word_bytes);
    Bytes chunk(first, first + static_cast<std::ptrdiff_t>(count * word_bytes));
    const auto address = static_cast<std::uint16_t>(offset);
    // chunk is passed as an lvalue because it is still needed for the comparison below.
    auto written = co_await ram_write(region, address, chunk);
    if (!written) {
      co_return ostrel_support::propagate(
          written, fmt::format("ram_write_bulk: writing RAM {} at word offset {}", region.name, offset));
    }
    if (verify) {
      // The read-back uses kVerifyReadAttempts rather than a single try, so one lost reply does
      // not fail the bulk write.
      auto back = co_await ram_read(region, address, static_cast<std::uint16_t>(count), kVerifyReadAttempts);
      if (!back) {
        co_return ostrel_support::propagate(
            back, fmt::format("ram_write_bulk: reading back RAM {} at word offset {}", region.name, offset));
      }
      if (!read_back_matches(chunk, *back, region.width_bits, word_bytes)) {
        co_return failf(
            "ram_write_bulk: read-back mismatch on RAM {} at word offset {} ({} words): the write did "
            "not land as sent",
            region.name, offset, count);
      }
    }
    offset += count;
  }
  co_return Status{};
}

// The queue is shared by the handle's sender and the actor. The lambda copies the queue and moves
// the addresses into the task so they outlive this call. Socket errors appear only in the task's
// result, so a handle is returned even then.
Actor spawn_on(const asio::any_io_executor &executor, std::string local_addr, std::string target_addr) {
  auto queue = std::make_shared<RequestQueue>(executor, kRequestQueueCapacity);
  RegisterIoHandle handle(ostrel_runtime::QueueSender<Request>(queue), executor);
  auto task = ostrel_runtime::Task::spawn(
      executor, "register-io", [queue, local = std::move(local_addr), target = std::move(target_addr)]() {
        return run_actor(queue, local, target);
      });
  return {.handle = std::move(handle), .task = std::move(task)};
}

Actor spawn(const asio::any_io_executor &executor, std::string target_addr) {
  // Any local interface and a port picked by the kernel.
  return spawn_on(executor, "0.0.0.0:0", std::move(target_addr));
}

} // namespace kestin_register_io
