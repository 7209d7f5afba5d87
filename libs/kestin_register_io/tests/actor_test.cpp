/*
 * Runs the register I/O actor against two kinds of peer and checks what reaches the wire and what
 * callers get back. One peer is the in-process simulator and the other is a loopback socket that
 * the test answers by hand from a std::thread. Each fixture test gets captured logs and a runtime,
 * then starts the actor with start_simulator or start_against and drives it through run(), which
 * blocks until the awaitable finishes. Hand-written sensor threads are joined only after the
 * actor's call has returned, so their replies must land inside its response windows. A table test
 * of read_back_matches closes the file.
 */
#include "kestin_register_io/actor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_interface_contract/sensor_registers.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace kestin_register_io {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::Opcode;
using kestin_interface_contract::RamRegion;
using kestin_interface_contract::RegisterDescriptor;
using kestin_sim::test::LoopbackSocket;
using logging_utils::Level;
using logging_utils::LogCapture;
namespace registers = kestin_interface_contract::registers;
using Clock = std::chrono::steady_clock;
using ostrel_support::Status;

// Suspends only the calling coroutine. It serves as the losing-or-winning branch of a || race and
// as the pause between probes.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A register response to `request`, as a sensor sends it.
Bytes response_to(const KestinUdpPacket &request, std::uint16_t sequence, Bytes data) {
  // Starting from a copy keeps every other field of the request, so the response echoes its header
  // and only the opcode, sequence and payload differ.
  KestinUdpPacket response = request;
  response.opcode = Opcode::Response;
  response.sequence = sequence;
  response.payload = kestin_interface_contract::ResponseMessage{std::move(data)};
  return response.to_bytes();
}

// The next datagram that parses, or nothing once the receive timeout passes.
std::optional<KestinUdpPacket> receive_packet(LoopbackSocket &socket, asio::ip::udp::endpoint &from) {
  // Datagrams that fail to parse are skipped by looping. A recvfrom error ends the loop with
  // nullopt, and the 2 s receive timeout set in start_against turns into exactly that error.
  Bytes buffer(4096);
  for (;;) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const ssize_t n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr *>(&address), &size);
    if (n < 0) return std::nullopt;
    // Keeps the sender's address so the caller can answer the actor's ephemeral port.
    std::memcpy(from.data(), &address, size);
    auto parsed =
        KestinUdpPacket::parse(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (parsed) return std::move(*parsed);
  }
}

class ActorTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Clearing the capture makes the log counts below start from this test's own lines.
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
  }

  // The actor against the in-process simulator's register port.
  void start_simulator(kestin_sim::FaultConfig faults = {}) {
    auto config = kestin_sim::test::loopback_config(sink_.port());
    config.sensor.boot.state = kestin_interface_contract::SdlState::Idle;
    config.faults = faults;
    sim_ = kestin_sim::test::start_or_fail(config);
    ASSERT_NE(sim_, nullptr);
    // Binding to port 0 gives the actor an ephemeral local port, so parallel fixtures do not
    // collide.
    actor_ = spawn_on(rt_.executor(), "127.0.0.1:0",
                      fmt::format("127.0.0.1:{}", sim_->register_endpoint().port()));
  }
  // The actor against a socket of the test's own that answers only what the
  // test makes it answer.
  void start_against(LoopbackSocket &target) {
    // Bounds every receive_packet on this socket, so a sensor thread whose request never comes
    // ends instead of hanging the test.
    target.set_receive_timeout(2s);
    actor_ = spawn_on(rt_.executor(), "127.0.0.1:0", target.address());
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    // Tests are plain functions, so each awaitable is run to completion on rt_ while the test
    // thread waits.
    return rt_.block_on(std::move(work));
  }

  LogCapture *logs_ = nullptr;
  ostrel_runtime::Runtime rt_{2};
  LoopbackSocket sink_;
  std::unique_ptr<kestin_sim::Simulator> sim_;
  // Declared last, so it is destroyed first: the handle and task go before the simulator and
  // runtime they talk to.
  Actor actor_;
};

TEST_F(ActorTest, ReadsAndWritesRegistersOfTheSimulator) {
  start_simulator();
  // Several attempts: on a loaded machine one 50 ms window can pass before
  // the simulator's register thread runs.
  const auto major = run(actor_.handle.read_timed(registers::kMajorFpga, 10));
  ASSERT_TRUE(major) << major.error().chain();
  EXPECT_EQ(major->data.size(), 1u);

  const Bytes destination{0x03, 0x00, 0x00, 0x7F};
  ASSERT_TRUE(run(actor_.handle.write(registers::kPushDestIp, destination)));
  // The simulator answers reads of every register, so a test can look.
  const auto back = run(actor_.handle.read_timed(registers::kPushDestIp, 3));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->data, destination);
  EXPECT_LE(back->host_send_ns, back->host_recv_ns);
  // The threshold, in seconds times 10^9, lies well after the epoch. A steady-clock reading or the
  // pre-epoch fallback of 0 would fail this check.
  EXPECT_GT(back->host_send_ns, static_cast<u128>(1'600'000'000) * 1'000'000'000u);

  // A 3-byte value for a 32-bit register is rejected while the packet is built, and the error
  // reaches the caller.
  const auto wrong = run(actor_.handle.write(registers::kPushDestIp, Bytes{1, 2, 3}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().outermost(),
            "build_register_write: value is 3 bytes but register is 32-bit (4 bytes)");
}

// Nothing answers, so every attempt uses its full 50 ms window. Each case is a new request, so the
// sequences in the messages run 1, 2, 3. The zero-attempt case still takes sequence 3 but fails
// without waiting.
TEST_F(ActorTest, ASilentTargetFailsAfterEachWindow) {
  LoopbackSocket silent;
  start_against(silent);
  struct Case {
    std::uint64_t attempts;
    std::chrono::milliseconds at_least;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {.attempts = 1, .at_least = 50ms,  .message = "no ResponseMessage for seq 1 after 1 attempt"},
      {.attempts = 3, .at_least = 150ms, .message = "no ResponseMessage for seq 2 after 3 attempts"},
      {.attempts = 0, .at_least = 0ms,   .message = "no ResponseMessage for seq 3 after 0 attempts"},
  };
  // clang-format on
  for (const auto &c : cases) {
    // A lower bound of attempts × 50 ms plus an upper bound 1 s above it shows that windows are
    // neither skipped nor stretched.
    const auto started = Clock::now();
    const auto read = run(actor_.handle.read_timed(registers::kInternalSysTime, c.attempts));
    const auto took = Clock::now() - started;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().outermost(), c.message);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 1s) << "a window must not be extended";
  }
}

TEST_F(ActorTest, ALateResponseIsTakenByTheNextWindow) {
  kestin_sim::FaultConfig faults;
  faults.register_delay = 60ms;
  start_simulator(faults);
  // The simulator answers 60 ms after each request, 10 ms past the single window, so this fails.
  // Its late answer for seq 1 then arrives while the next read, seq 2, is waiting, and has to be
  // skipped there.
  const auto once = run(actor_.handle.read_once(registers::kMajorFpga));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().outermost(), "no ResponseMessage for seq 1 after 1 attempt");
  // The first attempt's late answer carries the same sequence number and
  // lands in the second window.
  const auto twice = run(actor_.handle.read_timed(registers::kMajorFpga, 2));
  ASSERT_TRUE(twice) << twice.error().chain();
}

// The thread sends four datagrams after the request: unparsable bytes, a response with the wrong
// sequence, the right sequence under another opcode, and the real answer. A result of 42 proves
// the window outlived the first three.
TEST_F(ActorTest, UnrelatedDatagramsDoNotEndTheWindow) {
  LoopbackSocket target;
  start_against(target);
  std::thread sensor([&] {
    asio::ip::udp::endpoint host;
    auto request = receive_packet(target, host);
    ASSERT_TRUE(request);
    const Bytes noise{0xDE, 0xAD};
    target.send_to(noise, host);                                             // does not parse
    target.send_to(response_to(*request, request->sequence + 1, {9}), host); // another transaction
    KestinUdpPacket heartbeat_like = *request;
    heartbeat_like.opcode = Opcode::Undecoded44;
    heartbeat_like.payload = kestin_interface_contract::Unrecognized{Opcode::Undecoded44, {1, 2}};
    target.send_to(heartbeat_like.to_bytes(), host);                      // another opcode, same sequence
    target.send_to(response_to(*request, request->sequence, {42}), host); // the answer
  });
  const auto read = run(actor_.handle.read_once(registers::kMajorFpga));
  sensor.join();
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, Bytes{42});
  // The 2-byte noise datagram is what produces the "Packet too small" log line.
  EXPECT_GE(logs_->count_containing("transact: skipping unparsable packet: Packet too small"), 1u);
}

// Writes consume numbers and raw sends do not. After the read with sequence 2, the 65,532 writes
// take 3 through 65,534, so the next reads get 65,535 and then wrap to 0.
TEST_F(ActorTest, SequenceNumbersStartAtOneAndWrap) {
  LoopbackSocket target;
  start_against(target);
  auto writes = [&](int count) -> asio::awaitable<bool> {
    for (int i = 0; i < count; ++i) {
      if (!co_await actor_.handle.write(registers::kOffset, Bytes(12, 0))) co_return false;
    }
    co_return true;
  };
  auto read_sequence = [&]() -> std::uint16_t {
    std::uint16_t seen = 0;
    std::thread sensor([&] {
      asio::ip::udp::endpoint host;
      for (;;) {
        auto packet = receive_packet(target, host);
        if (!packet) return;
        if (packet->opcode != Opcode::Read) continue; // the writes before it
        seen = packet->sequence;
        target.send_to(response_to(*packet, packet->sequence, {1}), host);
        return;
      }
    });
    // More than one window: the writes before may have filled the target's
    // receive buffer, and the first request can find no room.
    const auto read = run(actor_.handle.read_timed(registers::kMajorFpga, 5));
    sensor.join();
    EXPECT_TRUE(read);
    return seen;
  };
  EXPECT_EQ(read_sequence(), 1);
  // Raw sends take no number.
  ASSERT_TRUE(actor_.handle.send_raw(Bytes{1, 2, 3}));
  EXPECT_EQ(read_sequence(), 2);
  ASSERT_TRUE(run(writes(65'532)));
  EXPECT_EQ(read_sequence(), 65'535);
  EXPECT_EQ(read_sequence(), 0);
}

// Each iteration races a read against an 8 ms timer. When the timer wins, the read is cancelled
// and its reply dropped, so the actor must discard that request rather than keep it queued. About
// 18 ms per loop over 10 s gives hundreds of probes, while the queue depth stays at 2 or below.
TEST_F(ActorTest, CallersThatGiveUpDoNotPileUpRequests) {
  // A link probe against an idle, silent sensor: it asks every 18 ms and
  // waits 8 ms, far less than the actor's 50 ms window.
  LoopbackSocket silent;
  start_against(silent);
  std::size_t most_queued = 0;
  int refused_raw = 0;
  int probes = 0;
  auto probe_loop = [&]() -> asio::awaitable<void> {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      auto reading = actor_.handle.read_once(registers::kMajorFpga);
      auto giving_up = sleep_for(8ms);
      // The target is silent and each window lasts 50 ms, so the timer wins every race here.
      co_await (std::move(reading) || std::move(giving_up));
      ++probes;
      most_queued = std::max(most_queued, actor_.handle.queued());
      // send_raw never waits. A refusal here would mean the queue had filled with abandoned reads.
      if (!actor_.handle.send_raw(Bytes{0})) ++refused_raw;
      co_await sleep_for(10ms);
    }
  };
  run(probe_loop());
  EXPECT_GT(probes, 50);
  EXPECT_LE(most_queued, 2u);
  EXPECT_EQ(refused_raw, 0);
  EXPECT_EQ(logs_->count_containing("request queue full"), 0u);
}

TEST_F(ActorTest, AClosedPortDoesNotFailTheNextRequest) {
  start_simulator();
  sim_->close_register_port();
  // The write succeeds because it completes once handed to the socket. The ICMP port-unreachable
  // it provokes reaches the connected socket only afterwards.
  ASSERT_TRUE(run(actor_.handle.write(registers::kOffset, Bytes(12, 0))));
  // The ICMP answer to that write arrives now; it belongs to no later request.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sim_->reopen_register_port());
  // Three attempts tolerate a first window spent on the error left over from the closed port.
  const auto read = run(actor_.handle.read_timed(registers::kMajorFpga, 3));
  EXPECT_TRUE(read) << read.error().chain();
}

// The bulk write covers every whitening RAM with byte k*7+c at word k of channel c. Words are one
// byte wide here (the error message in the next test shows 1459 words per chunk), so 4096 words
// split into chunks of 1459, 1459 and 1178.
TEST_F(ActorTest, BulkWritesAllWhiteningRamsAndVerifiesThem) {
  start_simulator();
  auto write_all = [&]() -> asio::awaitable<Status> {
    for (std::size_t c = 0; c < registers::kWhiteningChannels; ++c) {
      Bytes mask(registers::kWhiteningWords);
      // The uint8_t cast wraps the pattern modulo 256, so neighbouring channels differ in every
      // word.
      for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = static_cast<std::uint8_t>(k * 7 + c);
      auto written =
          co_await actor_.handle.ram_write_bulk(registers::kWhiteningRams[c], std::move(mask), true);
      if (!written) co_return written;
    }
    co_return Status{};
  };
  const auto started = Clock::now();
  const auto written = run(write_all());
  const auto took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  ASSERT_TRUE(written) << written.error().chain();
  RecordProperty("bulk_write_8x4096_verified_ms", fmt::format("{:.1f}", took));
  std::printf("8 x 4096 bytes written and verified in %.1f ms\n", took);
  // Three chunks per RAM, each written once and read back once.
  EXPECT_EQ(sim_->counters().register_writes, 24u);
  EXPECT_EQ(sim_->counters().register_reads, 24u);
  // Reads back words 100 to 102 of channel 5, which were written as 100*7+5, 101*7+5 and 102*7+5.
  const auto back = run(actor_.handle.ram_read(registers::kWhiteningRams[5], 100, 3, 3));
  ASSERT_TRUE(back);
  // The expected bytes are built with the same wrapping cast as the mask, so both sides truncate
  // 705, 712 and 719 alike.
  EXPECT_EQ(*back, (Bytes{static_cast<std::uint8_t>(705), static_cast<std::uint8_t>(712),
                          static_cast<std::uint8_t>(719)}));
}

// Every RAM read comes back corrupted, so the first chunk's verify fails. Its offset 0 and size
// 1459 appear in the message, and no further chunk is written.
TEST_F(ActorTest, BulkWriteReportsAReadBackThatDiffers) {
  kestin_sim::FaultConfig faults;
  faults.corrupt_ram_reads = true;
  start_simulator(faults);
  const auto written =
      run(actor_.handle.ram_write_bulk(registers::kWhiteningRams[3], Bytes(4096, 0x10), true));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().outermost(), "ram_write_bulk: read-back mismatch on RAM "
                                         "whitening_filter_weights_3 at word offset 0 (1459 words): the "
                                         "write did not land as sent");
  // The first failure stops the write.
  EXPECT_EQ(sim_->counters().register_writes, 1u);
}

// Words are 32 bits, so 4 bytes each. A chunk of 1459 bytes holds 364 whole words (1456 bytes),
// and 3000 bytes, or 750 words, split into 364, 364 and 22 at offsets 0, 364 and 728. The RAM is
// not readable, so verify is skipped and the target needs to send nothing.
TEST_F(ActorTest, BulkWriteChunksFitOneEthernetFrame) {
  LoopbackSocket target;
  start_against(target);
  constexpr RamRegion kWide{.block = "test", .name = "wide", .width_bits = 32, .space = 3, .readable = false};
  Bytes words(3000);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(run(actor_.handle.ram_write_bulk(kWide, words, true)));
  EXPECT_TRUE(logs_->contains(Level::Debug, "ram_write_bulk: read-back verify requested but RAM wide is not "
                                            "host-readable; skipping verification"));
  struct Chunk {
    std::uint16_t address;
    std::uint16_t word_count;
  };
  std::vector<Chunk> chunks;
  Bytes joined;
  asio::ip::udp::endpoint host;
  while (chunks.size() < 3) {
    // The write returned at hand-off, so the three datagrams are still waiting in the target's
    // receive buffer.
    auto packet = receive_packet(target, host);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->opcode, Opcode::Write);
    chunks.push_back({packet->address, packet->word_count});
    // Joining the payloads checks that chunking neither drops, repeats nor reorders bytes.
    const auto &bytes = std::get<kestin_interface_contract::WriteMessage>(packet->payload).bytes;
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(chunks[0].address, 0);
  EXPECT_EQ(chunks[0].word_count, 364);
  EXPECT_EQ(chunks[1].address, 364);
  EXPECT_EQ(chunks[1].word_count, 364);
  EXPECT_EQ(chunks[2].address, 728);
  EXPECT_EQ(chunks[2].word_count, 22);
  EXPECT_EQ(joined, words);
}

// Three bad inputs are checked: a zero-width RAM, a byte length of 10 that is not whole 4-byte
// words, and a length whose chunk offsets outgrow 16 bits. In that last case 65,901 words in
// 364-word chunks reach offset 364 × 181 = 65,884, past 65,535.
TEST_F(ActorTest, RefusedBulkWrites) {
  LoopbackSocket target;
  start_against(target);
  constexpr RamRegion kZero{.block = "test", .name = "zero", .width_bits = 0, .space = 3};
  constexpr RamRegion kWide{.block = "test", .name = "wide", .width_bits = 32, .space = 3};
  struct Case {
    RamRegion region;
    std::size_t bytes;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {.region = kZero, .bytes = 4,  .message = "ram_write_bulk: RAM zero has zero-width words"},
      {.region = kWide, .bytes = 10, .message = "ram_write_bulk: words length 10 is not a multiple of RAM wide word size 4"},
      {.region = kWide, .bytes = 4 * 65'537 + 4 * 364, .message = "ram_write_bulk: word offset 65884 overflows u16 (RAM wide)"},
  };
  // clang-format on
  for (const auto &c : cases) {
    const auto written = run(actor_.handle.ram_write_bulk(c.region, Bytes(c.bytes), false));
    ASSERT_FALSE(written) << c.message;
    EXPECT_EQ(written.error().outermost(), c.message);
  }
}

TEST_F(ActorTest, AnActorThatCannotOpenItsSocketRefusesEverything) {
  // The actor binds an IPv4 local address but targets an IPv6 one, so the socket cannot be set up
  // and the task ends by itself.
  actor_ = spawn_on(rt_.executor(), "127.0.0.1:0", "[::1]:1234");
  EXPECT_TRUE(actor_.task.join_for(5s).has_value());
  EXPECT_EQ(
      logs_->count_containing("register-IO actor disabled: cannot open socket 127.0.0.1:0 -> [::1]:1234: "),
      1u);
  const auto read = run(actor_.handle.read_once(registers::kMajorFpga));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().outermost(), "register-io actor is not running");
  const auto raw = actor_.handle.send_raw(Bytes{1});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().outermost(), "register-io actor is not running");
  // A default-constructed handle has no queue at all and refuses too.
  EXPECT_FALSE(RegisterIoHandle{}.send_raw(Bytes{1}));
}

TEST_F(ActorTest, TheActorEndsWithItsLastHandle) {
  start_simulator();
  // Copying the task keeps a way to join it after actor_ is reset.
  auto task = actor_.task;
  {
    RegisterIoHandle kept = actor_.handle;
    // From here `kept` is the only handle, and it alone keeps the actor running.
    actor_.handle = {};
    // Several attempts: one window can pass on a loaded machine.
    ASSERT_TRUE(run(kept.read_timed(registers::kMajorFpga, 10)));
    EXPECT_FALSE(task.is_finished());
  }
  // Leaving the scope dropped the last handle. The task must end within 5 s with a non-error
  // outcome and log why it stopped.
  const auto ended = task.join_for(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
  EXPECT_TRUE(logs_->contains(Level::Debug, "register-io actor stopped: all handles dropped"));
}

// With 12-bit words in 2 bytes, only the low 4 bits of a word's second byte count: 0x0F and 0xFF
// match, while 0x0F and 0x0E do not. At width 8 every bit counts, and a length difference never
// matches. In the 3-byte cases the short last word {0x?B} is masked on its own byte, so 0xBB or
// 0xFB match 0x0B but 0x0A does not.
TEST(ReadBackMatches, ComparesOnlyTheBitsAWordHas) {
  struct Case {
    Bytes expected;
    Bytes actual;
    std::uint16_t width_bits;
    std::size_t word_bytes;
    bool matches;
  };
  // clang-format off
  const Case cases[] = {
      {.expected = {0xFF, 0x0F}, .actual = {0xFF, 0xFF}, .width_bits = 12, .word_bytes = 2, .matches = true},
      {.expected = {0xFF, 0x0F}, .actual = {0xFF, 0x0E}, .width_bits = 12, .word_bytes = 2, .matches = false},
      {.expected = {0xFE, 0x0F}, .actual = {0xFF, 0x0F}, .width_bits = 12, .word_bytes = 2, .matches = false},
      {.expected = {1, 2, 3},    .actual = {1, 2, 3},    .width_bits = 8,  .word_bytes = 1, .matches = true},
      {.expected = {1, 2, 3},    .actual = {1, 2, 0x83}, .width_bits = 8,  .word_bytes = 1, .matches = false},
      {.expected = {1, 2, 3},    .actual = {1, 2},       .width_bits = 8,  .word_bytes = 1, .matches = false},
      // The last word may be shorter; its own last byte is the masked one.
      {.expected = {0xAA, 0x01, 0xBB}, .actual = {0xAA, 0xF1, 0xBB}, .width_bits = 12, .word_bytes = 2, .matches = true},
      {.expected = {0xAA, 0x01, 0x0B}, .actual = {0xAA, 0x01, 0xFB}, .width_bits = 12, .word_bytes = 2, .matches = true},
      {.expected = {0xAA, 0x01, 0x0B}, .actual = {0xAA, 0x01, 0x0A}, .width_bits = 12, .word_bytes = 2, .matches = false},
  };
  // clang-format on
  for (const auto &c : cases) {
    EXPECT_EQ(read_back_matches(c.expected, c.actual, c.width_bits, c.word_bytes), c.matches)
        << fmt::format("{:02x} vs {:02x}", fmt::join(c.expected, " "), fmt::join(c.actual, " "));
  }
}

} // namespace
} // namespace kestin_register_io
