/*
 * Implements the register protocol over a SensorModel and the UDP loop that carries it.
 * RegisterFile::handle checks size, parse and CRC, then forwards SDL commands to the model. It
 * serves whitening RAM byte ranges and a few named registers, and builds a response that echoes
 * the request header with a fresh CRC. RegisterServer keeps its socket and buffers in a shared
 * State, and every pending async callback holds a shared_ptr to that State, so it outlives the
 * server object until they finish. Each readable event drains the socket and stamps each datagram
 * with its kernel receive time.
 */
#include "kestin_sim/register_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>

#include "logging_utils/log.hpp"

namespace kestin_sim {

using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::Opcode;
using kestin_interface_contract::RegisterDescriptor;
using kestin_interface_contract::SdlCommand;

using kestin_interface_contract::registers::kWhiteningChannels;
using kestin_interface_contract::registers::kWhiteningFirstSpace;
using kestin_interface_contract::registers::kWhiteningWords;

namespace {

constexpr std::string_view kLog = "kestin_sim::register_server";

// Multi-byte fields go out little-endian in header order, followed by the payload and a CRC over
// every preceding byte.
std::vector<std::uint8_t> response_for(const KestinUdpPacket &request,
                                       std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kestin_interface_contract::kMinPacketSize + payload.size());
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  out.push_back(static_cast<std::uint8_t>(Opcode::Response));
  put16(request.sequence);
  out.push_back(request.reserved);
  put16(request.width_bits);
  out.push_back(request.space);
  put16(request.address);
  put16(request.word_count);
  out.insert(out.end(), payload.begin(), payload.end());
  const std::uint16_t crc = kestin_interface_contract::crc16_xmodem(out);
  put16(crc);
  return out;
}

// Linear scan of the register table; the first entry matching both space and address wins.
const RegisterDescriptor *find_register(std::uint8_t space, std::uint16_t address) {
  for (const auto &reg : registers::kAll) {
    if (reg.space == space && reg.address == address) return &reg;
  }
  return nullptr;
}

bool is_whitening_space(std::uint8_t space) {
  // Whitening spaces run from kWhiteningFirstSpace through kWhiteningChannels consecutive values.
  return space >= kWhiteningFirstSpace && space < kWhiteningFirstSpace + kWhiteningChannels;
}

// Only read and write messages carry bytes; any other payload gives an empty span.
std::span<const std::uint8_t> raw_payload(const KestinUdpPacket &packet) {
  if (const auto *read = std::get_if<kestin_interface_contract::ReadMessage>(&packet.payload))
    return read->bytes;
  if (const auto *write = std::get_if<kestin_interface_contract::WriteMessage>(&packet.payload))
    return write->bytes;
  return {};
}

} // namespace

asio::ip::udp::endpoint push_destination_for(std::uint32_t push_dest_ip, const asio::ip::address &writer,
                                             std::uint16_t data_port) {
  // Zero means the writer's own address. Any other value becomes an IPv4 address through
  // address_v4, which reads it in host byte order.
  if (push_dest_ip == 0) return {writer, data_port};
  return {asio::ip::address_v4(push_dest_ip), data_port};
}

RequestOutcome RegisterFile::handle(SensorModel &model, std::span<const std::uint8_t> datagram,
                                    const asio::ip::address &from, SteadyTime now,
                                    std::optional<std::uint8_t> forced_sdl_rejection) {
  RequestOutcome outcome;
  // Oversized datagrams are dropped before parsing, leaving kind Malformed and no response.
  if (datagram.size() > kMaxRequestSize) return outcome;
  auto parsed = KestinUdpPacket::parse(datagram);
  if (!parsed) return outcome;
  const std::size_t body = datagram.size() - kestin_interface_contract::kCrcSize;
  // The CRC is the last two bytes, little-endian, and covers everything before them.
  const auto received_crc = static_cast<std::uint16_t>(datagram[body] | (datagram[body + 1] << 8));
  if (received_crc != kestin_interface_contract::crc16_xmodem(datagram.first(body))) return outcome;
  const KestinUdpPacket &request = *parsed;

  if (request.opcode == Opcode::SdlCommand) {
    // SDL commands get no register response; forced_sdl_rejection is passed straight to the model.
    model.sdl().receive(std::get<SdlCommand>(request.payload), forced_sdl_rejection);
    outcome.kind = RequestKind::Sdl;
    return outcome;
  }
  if (request.opcode != Opcode::Read && request.opcode != Opcode::Write) {
    outcome.kind = RequestKind::Unhandled;
    return outcome;
  }
  const bool write = request.opcode == Opcode::Write;
  // A zero width or a zero word count is malformed.
  if (request.width_bits == 0 || request.word_count == 0) return outcome;
  // Words occupy whole bytes: a 12-bit width takes 2 bytes per word, so 3 words need 6 bytes.
  const std::size_t word_bytes = (std::size_t{request.width_bits} + 7) / 8;
  const std::size_t total = word_bytes * request.word_count;
  if (total > kMaxResponsePayload) return outcome;
  const auto payload = raw_payload(request);
  // A write must carry exactly total bytes, and a read must carry none.
  if (write ? payload.size() != total : !payload.empty()) return outcome;

  std::vector<std::uint8_t> data(total, 0);
  if (is_whitening_space(request.space)) {
    // Whitening RAM is byte-addressed: address is the first byte and word_count the length, and
    // the range must end within kWhiteningWords.
    if (request.width_bits != 8 || std::size_t{request.address} + request.word_count > kWhiteningWords) {
      return outcome;
    }
    const auto words =
        std::span(model.whitening(request.space - kWhiteningFirstSpace)).subspan(request.address, total);
    if (write) {
      std::ranges::copy(payload, words.begin());
    } else {
      data.assign(words.begin(), words.end());
    }
  } else if (const RegisterDescriptor *reg = find_register(request.space, request.address)) {
    // Named registers take exactly one word at their declared width.
    if (request.word_count != 1 || request.width_bits != reg->width_bits) return outcome;
    std::vector<std::uint8_t> value(payload.begin(), payload.end());
    // Clears bits above the width in the last byte. For example, a 12-bit write keeps only the low
    // 4 bits of its second byte.
    if (write && reg->width_bits % 8 != 0)
      value.back() &= static_cast<std::uint8_t>((1u << (reg->width_bits % 8)) - 1);
    // The written image is kept so that reads return it unchanged. The decoded time sets the clock
    // as of now, the request's arrival time.
    if (*reg == registers::kSetSysTime) {
      if (!write) {
        data.assign(set_sys_time_image_.begin(), set_sys_time_image_.end());
      } else {
        std::ranges::copy(value, set_sys_time_image_.begin());
        model.clock().set_system_time(decode_time96(set_sys_time_image_), now);
      }
    } else if (*reg == registers::kInternalSysTime) {
      if (!write) {
        // Writes to this register are acknowledged but change nothing.
        const auto image = encode_time96(model.clock().system_time_ns(now));
        std::copy(image.begin(), image.end(), data.begin());
      }
    } else if (*reg == registers::kOffset) {
      if (write) {
        model.clock().set_offset(decode_offset96(std::span<const std::uint8_t, 12>(value.data(), 12)));
      } else {
        const auto image = encode_offset96(model.clock().offset_ns());
        std::copy(image.begin(), image.end(), data.begin());
      }
    } else if (*reg == registers::kPushDestIp) {
      if (write) {
        // The endpoint is recomputed immediately and served by push_destination() from then on.
        std::memcpy(&push_dest_ip_, value.data(), 4);
        destination_ = push_destination_for(push_dest_ip_, from, data_port_);
        OSTREL_INFO(kLog, "Stream destination set to {}:{} (push_dest_ip {:#010x})",
                    destination_->address().to_string(), destination_->port(), push_dest_ip_);
      } else {
        std::memcpy(data.data(), &push_dest_ip_, 4);
      }
    } else if (*reg == registers::kMajorFpga) {
      // Only the first byte of the FPGA version is reported, and writes are ignored.
      if (!write) data[0] = model.identity().fpga_version[0];
    }
  } else {
    // Unknown registers read as zeros and ignore writes.
    outcome.unknown_register = true;
  }
  outcome.kind = write ? RequestKind::Write : RequestKind::Read;
  // A write is acknowledged with its header alone.
  outcome.response = response_for(request, write ? std::span<const std::uint8_t>{} : std::span(data));
  return outcome;
}

namespace {

// The steady-clock time of a kernel receive stamp (wall clock), or `now`
// when the kernel gave none or the stamp lies in the future.
SteadyTime arrival_time(const timespec *stamp, SteadyTime now) {
  // A missing stamp falls back to now. Otherwise the stamp's age on the wall clock is subtracted
  // from the steady now, so the result lies on the steady clock.
  if (stamp == nullptr) return now;
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  // Seconds and nanoseconds are subtracted separately; a negative nanosecond part is absorbed when
  // the two durations add.
  const auto age = std::chrono::seconds(wall.tv_sec - stamp->tv_sec) +
                   std::chrono::nanoseconds(wall.tv_nsec - stamp->tv_nsec);
  if (age.count() < 0) return now;
  return now - std::chrono::duration_cast<SteadyTime::duration>(age);
}

} // namespace

struct RegisterServer::State : std::enable_shared_from_this<RegisterServer::State> {
  State(asio::io_context &context, asio::ip::udp::socket s, Handler h)
      : io(context), socket(std::move(s)), handler(std::move(h)) {
    // A sensor stamps a request when it arrives, not when its firmware gets
    // round to it; the kernel's receive time is the nearest thing here.
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }

  asio::io_context &io;
  asio::ip::udp::socket socket;
  Handler handler;
  // One buffer, larger than any UDP payload, is reused for every datagram. The handler's span into
  // it is overwritten by the next recvmsg.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65'536);
  // sender is overwritten by each recvmsg, so delayed replies copy it.
  asio::ip::udp::endpoint sender;
  // Set by RegisterServer::close(); on_readable and the delayed-send callback check it before
  // using the socket.
  bool closed = false;

  void receive() {
    // async_wait only signals readability, and on_readable does the reads with recvmsg so each
    // kernel timestamp arrives with its datagram. The captured shared_ptr keeps State alive while
    // the wait is pending.
    socket.async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this()](std::error_code ec) { self->on_readable(ec); });
  }

  void on_readable(std::error_code ec) {
    // Closing the socket aborts the wait. Any other error is logged and the wait is re-armed.
    if (closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      OSTREL_WARN(kLog, "Register receive failed: {}", ec.message());
      receive();
      return;
    }
    // Everything that arrived meanwhile, each with its own arrival time.
    for (;;) {
      iovec vector{.iov_base = buffer.data(), .iov_len = buffer.size()};
      // Room for exactly one timestamp control message, aligned for cmsghdr.
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
      msghdr message{};
      message.msg_name = sender.data();
      // msg_namelen starts at the endpoint's capacity; the kernel's actual length is applied
      // afterwards by resize.
      message.msg_namelen = static_cast<socklen_t>(sender.capacity());
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      // MSG_DONTWAIT ends the drain at EAGAIN once the queue is empty, instead of blocking the
      // io_context thread.
      const ssize_t n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          OSTREL_WARN(kLog, "Register receive failed: {}", std::error_code(errno, std::system_category()).message());
        }
        // Any error other than EINTR ends the drain, and the wait is re-armed below.
        break;
      }
      sender.resize(message.msg_namelen);
      const timespec *stamp = nullptr;
      timespec kernel{};
      for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        // Only SCM_TIMESTAMPNS is used; without it, arrival_time falls back to the read time.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          std::memcpy(&kernel, CMSG_DATA(c), sizeof kernel);
          stamp = &kernel;
        }
      }
      answer(static_cast<std::size_t>(n), arrival_time(stamp, std::chrono::steady_clock::now()));
      // The handler may have closed the server; in that case no new wait is armed.
      if (closed) return;
    }
    receive();
  }

  void answer(std::size_t n, SteadyTime arrived) {
    // An empty plan means no reply. The handler runs synchronously while the buffer still holds
    // this datagram.
    if (auto reply = handler(std::span(buffer.data(), n), sender, arrived)) {
      if (reply->delay.count() > 0) {
        // The timer is captured in its own handler so it lives until it fires. The reply bytes and
        // destination are captured by value because buffer and sender get reused.
        auto timer = std::make_shared<asio::steady_timer>(io, reply->delay);
        timer->async_wait([self = shared_from_this(), timer, to = sender,
                           bytes = std::move(reply->bytes)](std::error_code wait_ec) {
          if (!wait_ec && !self->closed) self->send(bytes, to);
        });
      } else {
        send(reply->bytes, sender);
      }
    }
  }

  void send(const std::vector<std::uint8_t> &bytes, const asio::ip::udp::endpoint &to) {
    std::error_code ec;
    // Synchronous send_to with an error code; a failure is only logged.
    socket.send_to(asio::buffer(bytes), to, 0, ec);
    if (ec)
      OSTREL_WARN(kLog, "Register response to {}:{} failed: {}", to.address().to_string(), to.port(),
                  ec.message());
  }
};

RegisterServer::RegisterServer(asio::io_context &io, asio::ip::udp::socket socket, Handler handler) {
  std::error_code ec;
  // The local endpoint is read before the socket moves into State, and any error is ignored.
  local_ = socket.local_endpoint(ec);
  state_ = std::make_shared<State>(io, std::move(socket), std::move(handler));
}

RegisterServer::~RegisterServer() { close(); }

void RegisterServer::start() { state_->receive(); }

void RegisterServer::close() {
  // A second call, or one after State is gone, does nothing.
  if (!state_ || state_->closed) return;
  state_->closed = true;
  std::error_code ignored;
  // Closing cancels the pending wait, whose handler then sees operation_aborted. State lives on
  // until its last callback releases it.
  state_->socket.close(ignored);
}

} // namespace kestin_sim
