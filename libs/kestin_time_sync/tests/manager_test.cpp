/*
 * Tests the measurement arithmetic, the verdict built from the rolling window, and whole sync
 * cycles against a scripted fake sensor and the simulator over loopback. The pure functions are
 * called directly. ManagerState feeds record() and reads state() at time points fixed relative to
 * t0_, so age and staleness come out exact. SyncCycle runs sync_once on a two-thread runtime and
 * then inspects the writes the sensor received. Those writes arrive asynchronously, so writes_seen
 * polls for them and then waits once more before returning.
 */
#include "kestin_time_sync/manager.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_interface_contract/sensor_registers.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace kestin_time_sync {
namespace {

using namespace std::chrono_literals;
using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::Opcode;
using kestin_register_io::TimedRead;
using kestin_sim::test::LoopbackSocket;
using ostrel_types::SyncQuality;
namespace registers = kestin_interface_contract::registers;

// One second in nanoseconds, unsigned so it combines with host times.
constexpr u128 kSecond = 1'000'000'000;
// A time far from the epoch, so that no host time in these reads is zero and none fails the
// pre-epoch check.
constexpr u128 kSomeDay = 1'700'000'000 * kSecond;

// Wraps a host send time, a host receive time and an FPGA time, encoded as the 12-byte image, into
// a TimedRead.
TimedRead timed_read(u128 send, u128 recv, i128 fpga_ns) {
  return {.host_send_ns = send,
          .host_recv_ns = recv,
          .data = u128_to_le_bytes(unix_ns_to_fpga_time(fpga_ns), 12)};
}

TEST(OffsetFromTimedRead, MidpointMinusFpgaTime) {
  // The host sends at +1'000 and receives at +1'401, so the round trip is 401 and the floored
  // midpoint is +1'200; the FPGA reports -5'000, giving an offset of 6'200.
  const auto m = offset_from_timed_read(timed_read(kSomeDay + 1'000, kSomeDay + 1'401, kSomeDay - 5'000));
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_TRUE(m->round_trip_ns == 401);
  // The midpoint is floored: (2'401) / 2 = 1'200.
  EXPECT_TRUE(m->offset_ns == 1'200 + 5'000);

  // With the FPGA 3 s ahead of the host, the offset is -3 s: host minus FPGA.
  const auto ahead = offset_from_timed_read(timed_read(kSomeDay, kSomeDay, kSomeDay + 3 * kSecond));
  ASSERT_TRUE(ahead);
  EXPECT_TRUE(ahead->offset_ns == -3 * static_cast<i128>(kSecond));
}

TEST(OffsetFromTimedRead, RejectsWhatCannotBeAMeasurement) {
  struct Case {
    TimedRead read;
    std::string message;
  };
  // Built from a valid read so that only the data length differs in the first three cases.
  TimedRead empty = timed_read(kSomeDay, kSomeDay + 100, kSomeDay);
  empty.data.clear();
  TimedRead short_image = empty;
  short_image.data.assign(11, 0x01);
  TimedRead long_image = empty;
  long_image.data.assign(13, 0x01);
  // clang-format off
  const Case cases[] = {
      {.read = empty,       .message = "internal_sys_time response is 0 bytes, expected 12"},
      {.read = short_image, .message = "internal_sys_time response is 11 bytes, expected 12"},
      {.read = long_image,  .message = "internal_sys_time response is 13 bytes, expected 12"},
      {.read = timed_read(0, kSomeDay, kSomeDay),       .message = "host clock unavailable during timed read (pre-epoch)"},
      {.read = timed_read(kSomeDay, 0, kSomeDay),       .message = "host clock unavailable during timed read (pre-epoch)"},
      {.read = timed_read(kSomeDay + 250, kSomeDay, kSomeDay),
       .message = "non-monotonic host clock during timed read (round-trip -250 ns)"},
  };
  // clang-format on
  for (const auto &c : cases) {
    // Each case must fail with exactly its message as the whole error chain.
    const auto m = offset_from_timed_read(c.read);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().chain(), c.message);
  }
}

// Offsets 2 and 3 tie at 250'000; the earlier one, offset 2, must win.
TEST(KeepFastest, SmallestRoundTripEarliestOnTies) {
  const std::vector<Measurement> samples{{.offset_ns = 1, .round_trip_ns = 400'000},
                                         {.offset_ns = 2, .round_trip_ns = 250'000},
                                         {.offset_ns = 3, .round_trip_ns = 250'000},
                                         {.offset_ns = 4, .round_trip_ns = 900'000},
                                         {.offset_ns = 5, .round_trip_ns = 300'000}};
  const auto kept = keep_fastest(samples);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->offset_ns == 2);
  // An empty span yields no measurement.
  EXPECT_FALSE(keep_fastest({}));
}

class ManagerState : public ::testing::Test {
protected:
  using Clock = TimeSyncManager::Clock;
  // These tests call only record and state, so the default handle is never used to reach a sensor.
  TimeSyncManager manager_{kestin_register_io::RegisterIoHandle{}};
  // Every record and every read uses a time derived from this one point, so ages are exact.
  Clock::time_point t0_ = Clock::now();
};

TEST_F(ManagerState, NothingMeasuredYet) {
  const auto s = manager_.state(t0_);
  // A default TimeSyncState is exactly the never-measured verdict.
  EXPECT_EQ(s, ostrel_types::TimeSyncState{});
  EXPECT_EQ(s.age_ms, ostrel_types::kAgeNeverMeasured);
}

TEST_F(ManagerState, WindowKeepsTheLast32) {
  // Thirty-three records into a 32-slot window: offset 0 leaves, and the latest entry is offset 32
  // with round trip 132.
  for (int i = 0; i < 33; ++i) manager_.record(i, 100 + i, t0_);
  const auto s = manager_.state(t0_ + 1500ms);
  EXPECT_EQ(s.sample_count, 32u);
  EXPECT_EQ(s.offset_ns, 32);
  EXPECT_EQ(s.round_trip_ns, 132);
  // All records carry t0_, so reading at t0_ + 1500ms gives an age of 1500.
  EXPECT_EQ(s.age_ms, 1500u);
  // Offsets 1..32 (0 has left): population deviation sqrt((32^2 - 1) / 12) = 9.233 -> 9.
  EXPECT_EQ(s.jitter_ns, 9);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.quality, SyncQuality::Excellent);
}

// Jitter is the population deviation rounded half away from zero: {0, 1} has mean 0.5 and
// deviation 0.5, which rounds to 1.
TEST_F(ManagerState, JitterRoundsHalfAwayFromZero) {
  struct Case {
    std::vector<i128> offsets;
    std::int64_t jitter;
  };
  // clang-format off
  const Case cases[] = {
      {.offsets = {7},             .jitter = 0},  // one sample: no spread yet
      {.offsets = {0, 10},         .jitter = 5},
      {.offsets = {0, 1},          .jitter = 1},  // 0.5
      {.offsets = {0, 3},          .jitter = 2},  // 1.5
      {.offsets = {-5, -2},        .jitter = 2},  // 1.5, negative offsets alike
      {.offsets = {0, 0, 1, 1},    .jitter = 1},  // 0.5
  };
  // clang-format on
  for (const auto &c : cases) {
    // A fresh manager for each case, so windows never mix.
    TimeSyncManager manager{kestin_register_io::RegisterIoHandle{}};
    for (const i128 offset : c.offsets) manager.record(offset, 0, t0_);
    EXPECT_EQ(manager.state(t0_).jitter_ns, c.jitter) << c.offsets.size() << " offsets";
  }
}

TEST_F(ManagerState, StaleAfterFiveSecondsKeepsTheOffset) {
  manager_.record(150'000, 80'000, t0_);
  // Exactly at stale_after the measurement is still valid; only an age beyond it is stale.
  const auto fresh = manager_.state(t0_ + 5s);
  EXPECT_TRUE(fresh.valid);
  EXPECT_EQ(fresh.quality, SyncQuality::Fair);
  // One nanosecond later the verdict is Unsynced, yet the last offset and round trip remain, and
  // the age truncates to 5000 ms.
  const auto stale = manager_.state(t0_ + 5s + 1ns);
  EXPECT_FALSE(stale.valid);
  EXPECT_EQ(stale.quality, SyncQuality::Unsynced);
  EXPECT_EQ(stale.offset_ns, 150'000);
  EXPECT_EQ(stale.round_trip_ns, 80'000);
  EXPECT_EQ(stale.age_ms, 5000u);
}

TEST_F(ManagerState, HugeOffsetsSaturate) {
  // Four times the int64 extremes saturate to INT64_MAX and INT64_MIN in the published state.
  manager_.record(static_cast<i128>(INT64_MAX) * 4, static_cast<i128>(INT64_MIN) * 4, t0_);
  const auto s = manager_.state(t0_);
  EXPECT_EQ(s.offset_ns, INT64_MAX);
  EXPECT_EQ(s.round_trip_ns, INT64_MIN);
  EXPECT_EQ(s.quality, SyncQuality::Poor);
}

// A sensor of the test's own on a loopback port: it keeps every write it
// receives and answers reads of the running clock with the bytes it is told.
class ScriptedSensor {
public:
  // The 20 ms receive timeout makes the serve loop recheck stop_ regularly, which lets the
  // destructor's join return.
  explicit ScriptedSensor(Bytes answer) : answer_(std::move(answer)) {
    socket_.set_receive_timeout(20ms);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSensor() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] std::string address() const { return socket_.address(); }
  struct Write {
    std::uint16_t address;
    Bytes value;
  };
  // Returns a copy under the lock, because the serve thread appends concurrently.
  [[nodiscard]] std::vector<Write> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

private:
  void serve() {
    Bytes buffer(4096);
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &size);
      // A timeout or error returns n <= 0, and the loop goes back to check stop_.
      if (n <= 0) continue;
      auto request =
          KestinUdpPacket::parse(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      if (!request) continue;
      // A write is only recorded, and no reply is sent for it.
      if (const auto *write = std::get_if<kestin_interface_contract::WriteMessage>(&request->payload)) {
        std::lock_guard lock(mutex_);
        writes_.push_back({request->address, write->bytes});
        continue;
      }
      if (request->opcode != Opcode::Read) continue;
      // The response is a copy of the request, so its header fields carry over and only the opcode
      // and payload change.
      KestinUdpPacket response = *request;
      response.opcode = Opcode::Response;
      // Every read is answered with the same bytes, whatever address it asks for.
      response.payload = kestin_interface_contract::ResponseMessage{answer_};
      const Bytes bytes = response.to_bytes();
      ::sendto(socket_.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), size);
    }
  }

  LoopbackSocket socket_;
  Bytes answer_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
  std::thread thread_;
};

class SyncCycle : public ::testing::Test {
protected:
  // The writes the sensor saw once `count` arrived (or the time is up).
  std::vector<ScriptedSensor::Write> writes_seen(const ScriptedSensor &sensor, std::size_t count) {
    // Polls for up to five seconds for the expected number of writes.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sensor.writes().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // The extra 100 ms lets any unexpected further write arrive, so the exact-size assertions
    // catch it.
    std::this_thread::sleep_for(100ms); // anything more would show now
    return sensor.writes();
  }

  // Two worker threads; each test drives sync_once to completion with block_on.
  ostrel_runtime::Runtime rt_{2};
};

TEST_F(SyncCycle, AResponseThatIsNotOneTimeImageRecordsAndWritesNothing) {
  // The header-only acknowledgement a sensor sends for a write, and images
  // a byte short or long.
  for (const std::size_t length : {0u, 11u, 13u}) {
    ScriptedSensor sensor(Bytes(length, 0x01));
    auto actor = kestin_register_io::spawn_on(rt_.executor(), "127.0.0.1:0", sensor.address());
    TimeSyncManager manager(actor.handle);
    const auto cycle = rt_.block_on(manager.sync_once());
    ASSERT_FALSE(cycle);
    // The length message is the outermost error that sync_once reports.
    EXPECT_EQ(cycle.error().outermost(),
              fmt::format("internal_sys_time response is {} bytes, expected 12", length));
    EXPECT_FALSE(manager.state().valid);
    EXPECT_EQ(manager.state().sample_count, 0u);
    // The offset cleared and the clock set, but no measured offset written.
    const auto writes = writes_seen(sensor, 2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, registers::kOffset.address);
    EXPECT_EQ(writes[0].value, Bytes(12, 0));
    EXPECT_EQ(writes[1].address, registers::kSetSysTime.address);
  }
}

TEST_F(SyncCycle, AWholeImageIsMeasuredRecordedAndWritten) {
  // A clock stuck ten seconds behind the host.
  const i128 fpga_ns = static_cast<i128>(host_now_ns()) - 10 * static_cast<i128>(kSecond);
  ScriptedSensor sensor(u128_to_le_bytes(unix_ns_to_fpga_time(fpga_ns), 12));
  auto actor = kestin_register_io::spawn_on(rt_.executor(), "127.0.0.1:0", sensor.address());
  TimeSyncManager manager(actor.handle);
  const auto cycle = rt_.block_on(manager.sync_once());
  ASSERT_TRUE(cycle) << cycle.error().chain();
  const auto state = manager.state();
  EXPECT_TRUE(state.valid);
  EXPECT_EQ(state.sample_count, 1u);
  EXPECT_GE(state.offset_ns, 10'000'000'000);
  EXPECT_LT(state.offset_ns, 70'000'000'000) << "the cycle took far too long";
  EXPECT_GT(state.round_trip_ns, 0);

  const auto writes = writes_seen(sensor, 3);
  ASSERT_EQ(writes.size(), 3u);
  // The third write, to the offset register, carries the image of the recorded offset.
  EXPECT_EQ(writes[2].address, registers::kOffset.address);
  EXPECT_EQ(writes[2].value, offset_ns_to_le_bytes(state.offset_ns, 12));
}

TEST_F(SyncCycle, AgainstTheSimulatorClock) {
  LoopbackSocket sink;
  auto config = kestin_sim::test::loopback_config(sink.port());
  config.sensor.boot.state = kestin_interface_contract::SdlState::Idle;
  // The simulated clock starts 2 s off and drifts 50 ppm, so setting the clock is what brings the
  // offset down.
  config.sensor.clock_start_error_ns = 2'000'000'000; // two seconds off at boot
  config.sensor.clock_drift_ppm = 50;
  auto sim = kestin_sim::test::start_or_fail(config);
  ASSERT_NE(sim, nullptr);
  auto actor = kestin_register_io::spawn_on(rt_.executor(), "127.0.0.1:0",
                                            fmt::format("127.0.0.1:{}", sim->register_endpoint().port()));
  TimeSyncManager manager(actor.handle);
  // Three successful cycles put three offsets in the window.
  for (int i = 0; i < 3; ++i) {
    const auto cycle = rt_.block_on(manager.sync_once());
    ASSERT_TRUE(cycle) << cycle.error().chain();
  }
  const auto state = manager.state();
  EXPECT_EQ(state.sample_count, 3u);
  // What is left after setting the clock is the transit time of the set
  // request: well under the two seconds the clock was off.
  EXPECT_LT(std::abs(state.offset_ns), 50'000'000);
  EXPECT_GE(state.quality, SyncQuality::Poor);
  // The measured offset is what the sensor now adds to its timestamps.
  const auto back = rt_.block_on(actor.handle.read_timed(registers::kOffset, 3));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->data, offset_ns_to_le_bytes(state.offset_ns, 12));
  // Five reads of the clock per cycle, nothing else read.
  EXPECT_EQ(sim->counters().register_reads, 3u * 5u + 1u);
}

} // namespace
} // namespace kestin_time_sync
