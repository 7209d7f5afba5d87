// The register port over loopback: reads and writes of registers and the
// whitening RAMs, the FPGA clock, the push destination, and what the port
// does with datagrams it cannot use.

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestin_sim/tests/sim_test_support.hpp"

namespace kestin_sim::test {
using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::registers::kWhiteningWords;

namespace {

using kestin_interface_contract::build_ram_read;
using kestin_interface_contract::build_ram_write;
using kestin_interface_contract::build_register_read;
using kestin_interface_contract::build_register_write;
using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::Opcode;
using kestin_interface_contract::RegisterDescriptor;
using kestin_interface_contract::ResponseMessage;
using Clock = std::chrono::steady_clock;

// The host's side of the register link: one socket, one transaction at a time.
class RegisterClient {
public:
  // The socket binds to the given local address, so a client on another loopback address looks
  // like a different sender to the port. Each receive waits at most 300 ms.
  RegisterClient(const asio::ip::udp::endpoint &sensor, const std::string &ip = "127.0.0.1")
      : socket_(ip), sensor_(sensor) {
    socket_.set_receive_timeout(300ms);
  }

  void send(std::span<const std::uint8_t> bytes) { socket_.send_to(bytes, sensor_); }

  // The raw datagram that comes back, if any.
  std::optional<Bytes> exchange(std::span<const std::uint8_t> request) {
    send(request);
    return socket_.receive();
  }

  // Each transaction takes the next sequence number, starting at 1, and the reply must echo it. A
  // missing or unparsable reply records a failure and returns empty bytes.
  Bytes read(const RegisterDescriptor &reg) {
    auto response = exchange(build_register_read(reg, ++sequence_));
    EXPECT_TRUE(response) << "no response to a read of " << reg.name;
    if (!response) return {};
    auto packet = KestinUdpPacket::parse(*response);
    EXPECT_TRUE(packet);
    if (!packet) return {};
    EXPECT_EQ(packet->sequence, sequence_);
    return std::get<ResponseMessage>(packet->payload).bytes;
  }

  // The ASSERTs in this void helper return only from write, not from the calling test, so the test
  // carries on after a failed write.
  void write(const RegisterDescriptor &reg, std::span<const std::uint8_t> value) {
    auto request = build_register_write(reg, value, ++sequence_);
    ASSERT_TRUE(request);
    auto ack = exchange(*request);
    ASSERT_TRUE(ack) << "no acknowledgement of a write to " << reg.name;
    // The header echoed, no words.
    EXPECT_EQ(ack->size(), 13u);
    EXPECT_EQ((*ack)[0], static_cast<std::uint8_t>(Opcode::Response));
    // Bytes 1 to 10, everything after the opcode, must match the request. Only byte 0 changes, to
    // the response opcode.
    EXPECT_TRUE(std::equal(request->begin() + 1, request->begin() + 11, ack->begin() + 1));
  }

  LoopbackSocket &socket() { return socket_; }

private:
  LoopbackSocket socket_;
  asio::ip::udp::endpoint sensor_;
  std::uint16_t sequence_ = 0;
};

// Writes the low N bytes of value, least significant first. Positions past eight stay zero. For
// example, le_bytes<4>(0x7F000003) gives 03 00 00 7F, the image read back in the push destination
// test.
template <std::size_t N>
std::array<std::uint8_t, N> le_bytes(std::uint64_t value) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N && i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// Decodes a 12-byte time register image to nanoseconds. Any other size records a failure and
// yields 0.
std::int64_t fpga_ns(const Bytes &image) {
  EXPECT_EQ(image.size(), 12u);
  if (image.size() != 12) return 0;
  return decode_time96(std::span<const std::uint8_t, 12>(image.data(), 12));
}

class RegisterPort : public ::testing::Test {
protected:
  // Tests adjust config_ first and then call start. It launches the simulator and points a
  // register client at its register endpoint.
  void start(SimConfig config) {
    sim_ = start_or_fail(config);
    ASSERT_TRUE(sim_);
    client_ = std::make_unique<RegisterClient>(sim_->register_endpoint());
  }
  void SetUp() override {
    config_ = loopback_config(capture_.port());
    // No ground truth is kept, since these tests use only the register port and the stream.
    config_.truth_frames = 0;
  }

  StreamCapture capture_;
  SimConfig config_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<RegisterClient> client_;
};

TEST_F(RegisterPort, ResponsesEchoTheRequestHeaderAndCarryTheWordsRead) {
  config_.sensor.identity.fpga_version = {7, 1, 2};
  start(config_);
  const auto request = build_register_read(registers::kMajorFpga, 0x0102);
  const auto response = client_->exchange(request);
  ASSERT_TRUE(response);
  // Fourteen bytes: the 11-byte header, one data byte and two CRC bytes.
  ASSERT_EQ(response->size(), 14u);
  EXPECT_EQ((*response)[0], static_cast<std::uint8_t>(Opcode::Response));
  EXPECT_TRUE(std::equal(request.begin() + 1, request.begin() + 11, response->begin() + 1));
  // The single data byte is the major version, 7, from the identity set above.
  EXPECT_EQ((*response)[11], 7);
  const auto crc = kestin_interface_contract::crc16_xmodem(std::span(*response).first(12));
  // The CRC covers the first 12 bytes and is stored low byte first.
  EXPECT_EQ((*response)[12] | ((*response)[13] << 8), crc);

  // Writes are acknowledged with the header alone, and read back: -2 ns as
  // a 96-bit two's complement.
  client_->write(registers::kOffset, encode_offset96(-2));
  // The image is little-endian, so -2 is FE followed by eleven FF bytes.
  Bytes minus_two(12, 0xFF);
  minus_two[0] = 0xFE;
  EXPECT_EQ(client_->read(registers::kOffset), minus_two);

  // Unknown registers read as zeros, whatever was written to them.
  const RegisterDescriptor unknown{.block = "x",
                                   .name = "unknown",
                                   .readable = true,
                                   .writable = true,
                                   .address = 0x7777,
                                   .width_bits = 32,
                                   .space = 1};
  client_->write(unknown, le_bytes<4>(0xDEADBEEF));
  EXPECT_EQ(client_->read(unknown), Bytes(4, 0));
  // The write and the read of the unknown address are each counted.
  EXPECT_EQ(sim_->counters().unknown_registers, 2u);
}

TEST_F(RegisterPort, TheFpgaClockIsSetReadAndDriftsAtItsConfiguredRate) {
  config_.sensor.clock_drift_ppm = 20'000; // 2 %, so that 200 ms show 4 ms of drift
  start(config_);
  const std::int64_t set_to = 1'700'000'000'123'456'789;
  // The clock was set between write_sent and write_acked and read between read_sent and read_back.
  // These instants bound the elapsed time from below and from above.
  const auto write_sent = Clock::now();
  client_->write(registers::kSetSysTime, encode_time96(set_to));
  const auto write_acked = Clock::now();
  std::this_thread::sleep_for(200ms);
  const auto read_sent = Clock::now();
  const std::int64_t read = fpga_ns(client_->read(registers::kInternalSysTime));
  const auto read_back = Clock::now();

  const auto ns = [](auto d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  };
  // Scaling by 1.02 applies the 2 % drift. For example, 200 ms of host time between the ack and
  // the read must show at least 204 ms on the FPGA clock.
  const double shortest = ns(read_sent - write_acked) * 1.02;
  const double longest = ns(read_back - write_sent) * 1.02;
  EXPECT_GE(static_cast<double>(read - set_to), shortest);
  EXPECT_LE(static_cast<double>(read - set_to), longest);
}

TEST_F(RegisterPort, TheOffsetShiftsEveryStampButNotTheInternalTime) {
  start(config_);
  // Clears the capture, waits for a fresh heartbeat, then reads the internal time and returns
  // stamp minus internal in seconds. If no heartbeat decodes it returns 1e9, so the nearness check
  // fails.
  auto heartbeat_minus_internal = [&] {
    capture_.clear();
    EXPECT_TRUE(capture_.wait_until([](const auto &d) { return heartbeats_in(d) >= 1; }, 2s));
    const std::int64_t internal = fpga_ns(client_->read(registers::kInternalSysTime));
    for (const auto &m : decode(capture_.snapshot())) {
      if (m.heartbeat) {
        const auto &t = m.heartbeat->embedded_peaks.timestamp;
        return static_cast<double>(t.seconds() * 1'000'000'000LL + t.nanoseconds() - internal) * 1e-9;
      }
    }
    return 1e9;
  };
  // The 0.3 s tolerance absorbs the time between the heartbeat's stamp and the register read.
  EXPECT_NEAR(heartbeat_minus_internal(), 0.0, 0.3);
  const std::int64_t offset = 3'000'000'000;
  client_->write(registers::kOffset, encode_offset96(offset));
  std::this_thread::sleep_for(150ms); // the frame in flight keeps its stamps
  // Only the stamps move, by the 3 s offset. The internal time read for the difference does not.
  EXPECT_NEAR(heartbeat_minus_internal(), 3.0, 0.3);
}

TEST_F(RegisterPort, WhiteningRamsTakeBulkWritesAndReadThemBack) {
  start(config_);
  const auto ram = registers::whitening_ram(5);
  std::vector<std::uint8_t> mask(kWhiteningWords);
  std::iota(mask.begin(), mask.end(), 0); // wraps every 256 bytes
  std::uint16_t sequence = 100;
  // The RAM is written in chunks of at most kMaxResponsePayload bytes, each at its byte offset,
  // with sequence numbers starting at 101. Every chunk must get an answer.
  for (std::size_t offset = 0; offset < mask.size(); offset += kMaxResponsePayload) {
    const std::size_t n = std::min(kMaxResponsePayload, mask.size() - offset);
    auto request = build_ram_write(ram, static_cast<std::uint16_t>(offset),
                                   std::span(mask).subspan(offset, n), ++sequence);
    ASSERT_TRUE(request);
    ASSERT_TRUE(client_->exchange(*request));
  }
  // Reads a channel's RAM back in the same chunk sizes and concatenates the returned words. A
  // missing reply ends the read early and returns what was gathered so far.
  auto read_ram = [&](std::uint8_t channel) {
    Bytes all;
    for (std::size_t offset = 0; offset < kWhiteningWords; offset += kMaxResponsePayload) {
      const auto n = static_cast<std::uint16_t>(std::min(kMaxResponsePayload, kWhiteningWords - offset));
      const auto response = client_->exchange(build_ram_read(
          registers::whitening_ram(channel), static_cast<std::uint16_t>(offset), n, ++sequence));
      EXPECT_TRUE(response);
      if (!response) return all;
      auto packet = KestinUdpPacket::parse(*response);
      EXPECT_TRUE(packet);
      const auto &words = std::get<ResponseMessage>(packet->payload).bytes;
      all.insert(all.end(), words.begin(), words.end());
    }
    return all;
  };
  EXPECT_EQ(read_ram(5), mask);
  // The write to channel 5 must not reach channel 4, which still holds 255 in every word.
  EXPECT_EQ(read_ram(4), Bytes(kWhiteningWords, 255)) << "the other channels keep their weights";
}

TEST_F(RegisterPort, APushDestinationWriteMovesTheStream) {
  // Same port on other loopback addresses: only the address tells them apart.
  StreamCapture second("127.0.0.2", capture_.port());
  StreamCapture third("127.0.0.3", capture_.port());
  // Both extra captures must be bound before the simulator starts streaming.
  ASSERT_TRUE(second.bound());
  ASSERT_TRUE(third.bound());
  start(config_);
  // A heartbeat at the original capture shows the stream is running before any destination change.
  ASSERT_TRUE(capture_.wait_until([](const auto &d) { return heartbeats_in(d) >= 1; }, 2s));

  // 0: back to whoever wrote it, at the configured data port.
  RegisterClient elsewhere(sim_->register_endpoint(), "127.0.0.2");
  elsewhere.write(registers::kPushDestIp, le_bytes<4>(0));
  EXPECT_EQ(sim_->status().destination.address().to_string(), "127.0.0.2");
  // Two heartbeats at the second capture show the stream really moved there.
  EXPECT_TRUE(second.wait_until([](const auto &d) { return heartbeats_in(d) >= 2; }, 2s));

  // An address: there, at the same port.
  client_->write(registers::kPushDestIp, le_bytes<4>(0x7F000003));
  // The register reads back the written address, low byte first.
  EXPECT_EQ(client_->read(registers::kPushDestIp), Bytes({0x03, 0x00, 0x00, 0x7F}));
  EXPECT_TRUE(third.wait_until([](const auto &d) { return heartbeats_in(d) >= 2; }, 2s));
  // Only the address changed. The port stays the configured data port.
  EXPECT_EQ(sim_->status().destination.port(), capture_.port());
}

TEST_F(RegisterPort, MalformedDatagramsAreCountedAndNeverAnswered) {
  start(config_);
  // Appends the XMODEM CRC of body, low byte first, the way well-formed requests end.
  auto with_crc = [](Bytes body) {
    const auto crc = kestin_interface_contract::crc16_xmodem(body);
    body.push_back(static_cast<std::uint8_t>(crc));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
  };
  // Builds the 11-byte header: opcode, sequence 0x1234 low byte first, a zero byte, width, space,
  // address and word count. The 16-bit fields are little-endian.
  auto header = [](std::uint8_t opcode, std::uint16_t width, std::uint8_t space, std::uint16_t address,
                   std::uint16_t count) {
    return Bytes{opcode,
                 0x34,
                 0x12,
                 0,
                 static_cast<std::uint8_t>(width),
                 static_cast<std::uint8_t>(width >> 8),
                 space,
                 static_cast<std::uint8_t>(address),
                 static_cast<std::uint8_t>(address >> 8),
                 static_cast<std::uint8_t>(count),
                 static_cast<std::uint8_t>(count >> 8)};
  };
  Bytes bad_crc = build_register_read(registers::kMajorFpga, 9);
  // Flipping bits in the CRC's high byte leaves an otherwise well-formed request with a wrong
  // checksum.
  bad_crc.back() ^= 0x5A;
  // One 96-bit word needs 12 data bytes, but only 4 follow.
  Bytes short_write = header(2, 96, 1, 0x1200, 1);
  short_write.resize(short_write.size() + 4, 0);
  // A single write of 2000 one-byte words.
  Bytes oversized = header(2, 8, 15, 0, 2000);
  oversized.resize(oversized.size() + 2000, 1);
  // Uses the same width, space and word count that sdl_datagram sets, but carries one byte fewer
  // than the nine words.
  Bytes short_sdl = header(6, 8, 1, 0, 9);
  short_sdl.resize(short_sdl.size() + 8, 0);
  Bytes short_heartbeat = header(5, 0, 0, 0, 0);
  short_heartbeat.resize(short_heartbeat.size() + 3, 0);

  // Every case must be counted as malformed and left unanswered. Both are checked after all of
  // them have been sent.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"shorter than a header and CRC", Bytes(12, 1)},
      {"unknown opcode", with_crc(header(14, 8, 1, 0, 1))},
      {"wrong CRC", bad_crc},
      {"zero words", with_crc(header(1, 8, 1, 0, 0))},
      {"zero width", with_crc(header(1, 0, 1, 0, 1))},
      {"write shorter than the register", with_crc(short_write)},
      {"RAM read past the end", with_crc(header(1, 8, 15, 4000, 200))},
      {"RAM with 16-bit words", with_crc(header(1, 16, 16, 0, 4))},
      {"register with the wrong width", with_crc(header(1, 16, 1, 0, 1))},
      {"two words of a register", with_crc(header(1, 8, 1, 0, 2))},
      {"oversized write", with_crc(oversized)},
      {"response too large for a datagram", with_crc(header(1, 8, 40, 0, 65535))},
      {"SDL command of 8 bytes", with_crc(short_sdl)},
      {"heartbeat of 3 bytes", with_crc(short_heartbeat)},
  };
  // All are sent without waiting, so any answer to them would arrive ahead of the read below.
  for (const auto &[name, bytes] : cases) client_->send(bytes);

  // A stream message is well formed but not for this port: ignored, not malformed.
  HeartbeatMessage stray;
  client_->send(KestinUdpPacket::with_payload(stray, 1).to_bytes());

  // The port is still alive, and the only answer is the one to this read.
  const auto response = client_->exchange(build_register_read(registers::kMajorFpga, 4321));
  ASSERT_TRUE(response);
  // Bytes 1 and 2 hold the sequence, which confirms this reply belongs to the read and not to a
  // malformed request.
  EXPECT_EQ((*response)[1] | ((*response)[2] << 8), 4321);
  client_->socket().set_receive_timeout(50ms);
  // Nothing else arrives within 50 ms, so no other datagram got an answer.
  EXPECT_FALSE(client_->socket().receive());

  const auto counters = sim_->counters();
  EXPECT_EQ(counters.malformed_requests, cases.size());
  EXPECT_EQ(counters.unhandled_requests, 1u);
  EXPECT_EQ(counters.register_responses, 1u);
  // Requests count the malformed cases, the stray heartbeat and the final read.
  EXPECT_EQ(counters.register_requests, cases.size() + 2);
}

TEST_F(RegisterPort, ResponsesCanBeDelayedOrDropped) {
  start(config_);
  FaultConfig faults;
  faults.register_delay = 80ms;
  ASSERT_TRUE(sim_->set_faults(faults));
  // Room for the delay and a loaded machine.
  client_->socket().set_receive_timeout(2s);
  const auto sent = Clock::now();
  ASSERT_TRUE(client_->exchange(build_register_read(registers::kMajorFpga, 1)));
  // The reply took at least the configured delay.
  EXPECT_GE(Clock::now() - sent, 80ms);

  faults.register_delay = 0ms;
  faults.register_drop = 1.0;
  ASSERT_TRUE(sim_->set_faults(faults));
  client_->socket().set_receive_timeout(150ms);
  // With a drop probability of 1, the read gets no answer within 150 ms.
  EXPECT_FALSE(client_->exchange(build_register_read(registers::kMajorFpga, 2)));
  const auto counters = sim_->counters();
  // One response was delayed and one dropped, one for each of the two reads.
  EXPECT_EQ(counters.register_responses_delayed, 1u);
  EXPECT_EQ(counters.register_responses_dropped, 1u);
}

} // namespace
} // namespace kestin_sim::test
