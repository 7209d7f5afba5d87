/*
 * Simulates a sensor on two UDP sockets. One answers register and SDL requests through a register
 * server on an asio thread. The other streams heartbeats and peaks datagrams from a stream thread.
 * start validates the config, then open binds both sockets, builds the sensor model, register file
 * and register server, and launches both threads. model_mutex_ guards the model, faults, window
 * flag and register file; stats_mutex_ guards counters, ground truth and finished_; stop_mutex_
 * guards stopping_. stop wakes and joins the stream thread before it closes the register server on
 * its own thread.
 */
#include "kestin_sim/simulator.hpp"

#include <cmath>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <future>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_support/os_error.hpp"
#include "udp_base/config.hpp"

namespace kestin_sim {

using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::PeaksMessage;
using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlMsgStatus;
using kestin_interface_contract::SdlState;
using kestin_interface_contract::registers::kWhiteningChannels;
using kestin_interface_contract::registers::kWhiteningFirstSpace;

using ostrel_support::fail;
using ostrel_support::failf;
using ostrel_support::Result;
using ostrel_support::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "kestin_sim::simulator";
// Enough for several frames of bursts queued behind a slow reader.
constexpr int kSendBuffer = 4 * 1024 * 1024;
// Behind schedule by more than this (a stopped debugger, an overloaded
// machine), the stream picks up from now instead of racing to catch up.
constexpr auto kMaxLag = std::chrono::milliseconds(250);
// A paced burst put on the wire more than this after its due time is counted in late_bursts_.
constexpr auto kLateBurst = std::chrono::milliseconds(1);

// CPU time used so far by the calling thread; the stream loop subtracts its starting reading to
// report stream_cpu_seconds.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds combine into one value, e.g. 2 s and 500000000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string to_text(const asio::ip::udp::endpoint &endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Only the first resolved endpoint is used; a resolve error gains context such as "data
// destination host:port".
Result<asio::ip::udp::endpoint> resolve_one(const std::string &text, std::string_view what) {
  auto endpoints = udp_base::resolve_socket_addresses(text);
  if (!endpoints)
    return std::unexpected(std::move(endpoints.error()).context(fmt::format("{} {}", what, text)));
  return endpoints->front();
}

// Packs settings into an SDL command image: state, frame-rate code, two 16-bit fields low byte
// first, ramp bandwidth, ramp length, then a status byte that marks the message ready for the MCU.
SdlCommand command_for(const SdlSettings &settings) {
  std::array<std::uint8_t, SdlCommand::kWireSize> image{};
  image[0] = static_cast<std::uint8_t>(settings.state);
  image[1] = settings.frame_rate_code;
  // Low byte first, e.g. 1200 (0x04B0) gives 0xB0 then 0x04.
  image[2] = static_cast<std::uint8_t>(settings.hfov_decideg);
  image[3] = static_cast<std::uint8_t>(settings.hfov_decideg >> 8);
  // Going through uint16_t keeps a negative centre's two's-complement bits, e.g. -15 becomes
  // 0xFFF1, sent as 0xF1, 0xFF.
  image[4] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(settings.hfov_center_decideg));
  image[5] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(settings.hfov_center_decideg) >> 8);
  image[6] = settings.ramp_bandwidth_decighz;
  image[7] = settings.ramp_length;
  image[8] = static_cast<std::uint8_t>(SdlMsgStatus::MessageReadyForMCU);
  return *SdlCommand::from_bytes(image);
}

} // namespace

// Checks run in order and the first failure is returned. Each range test is written negated so
// that a NaN, which fails every comparison, is rejected too.
Status SimConfig::validate() const {
  if (auto status = faults.validate(); !status) return status;
  if (!(synth.line_sigma_bins >= 0.3 && synth.line_sigma_bins <= 3.0)) {
    return failf(ostrel_support::ErrorKind::InvalidInput, "line_sigma_bins must be in [0.3, 3], got {}",
                 synth.line_sigma_bins);
  }
  if (!(synth.elevation_fov_deg > 0 && synth.elevation_fov_deg < 180)) {
    return failf(ostrel_support::ErrorKind::InvalidInput, "elevation_fov_deg must be in (0, 180), got {}",
                 synth.elevation_fov_deg);
  }
  if (!(synth.reflectance_gain > 0) || !(synth.min_snr > 0))
    return fail("reflectance_gain and min_snr must be > 0");
  if (!(synth.clutter_probability >= 0 && synth.clutter_probability <= 1)) {
    return failf(ostrel_support::ErrorKind::InvalidInput, "clutter_probability must be in [0, 1], got {}",
                 synth.clutter_probability);
  }
  if (!(synth.magnitude_jitter >= 0 && synth.magnitude_jitter < 0.5)) {
    return failf(ostrel_support::ErrorKind::InvalidInput, "magnitude_jitter must be in [0, 0.5), got {}",
                 synth.magnitude_jitter);
  }
  if (auto status = background_noise.validate(); !status) return status;
  if (!(pacing.speed > 0 && pacing.speed <= 1000))
    return failf(ostrel_support::ErrorKind::InvalidInput, "pacing speed must be in (0, 1000], got {}",
                 pacing.speed);
  // No range applies to drift, but it must be finite.
  if (!std::isfinite(sensor.clock_drift_ppm)) {
    return failf(ostrel_support::ErrorKind::InvalidInput, "clock_drift_ppm must be a finite number, got {}",
                 sensor.clock_drift_ppm);
  }
  // The liveness period spaces idle heartbeats, so zero or negative is refused.
  if (liveness_period.count() <= 0) return fail("liveness_period must be positive");
  if (sensor.sdl.queued_heartbeats > 1000) return fail("queued_heartbeats must be at most 1000");
  // The boot settings are judged as an SDL command sent to an Idle sensor under the permissive
  // transition table. Any returned code means the sensor would refuse them, and the error shows
  // that code and the command text.
  if (auto code = judge_command(SdlSettings{.state = SdlState::Idle}, command_for(sensor.boot),
                                SdlTransitionTable::permissive())) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "the boot configuration is not one the sensor runs ({}): {}", *code,
                 command_for(sensor.boot).to_string());
  }
  return {};
}

// The register RNG is seeded from the seed XORed with a constant, so register drops draw a
// different sequence from the stream RNG, which uses the seed as is.
Simulator::Simulator(const SimConfig &config)
    : config_(config), faults_(config_.faults), register_rng_(config_.seed ^ 0x5eed'0f'ba5eULL),
      window_covered_(config_.window_covered) {}

// Validation comes before any socket is opened. If open fails, the returned error destroys the
// simulator, and stop returns at once because started_ is still false.
Result<std::unique_ptr<Simulator>> Simulator::start(const SimConfig &config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::unique_ptr<Simulator> sim(new Simulator(config));
  if (auto opened = sim->open(); !opened) return std::unexpected(std::move(opened.error()));
  return sim;
}

// Order: destination, data socket, register socket, then model, register file, register server and
// the two threads. Any early return leaves started_ false and no thread running.
Status Simulator::open() {
  auto destination = resolve_one(config_.data_dest, "data destination");
  if (!destination) return std::unexpected(std::move(destination.error()));
  // The push-destination registers hold an IPv4 address and a port; a
  // stream to anything else would leave without a single datagram arriving.
  if (!destination->address().is_v4()) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "data destination {}: the sensor streams to IPv4 addresses only", config_.data_dest);
  }
  if (destination->port() == 0) {
    return failf(ostrel_support::ErrorKind::InvalidInput, "data destination {}: port 0 cannot be streamed to",
                 config_.data_dest);
  }
  // Kept as the fallback when the register file holds no push destination; see destination_locked.
  configured_destination_ = *destination;

  auto bind_endpoints = udp_base::resolve_socket_addresses(config_.data_bind);
  if (!bind_endpoints) return std::unexpected(std::move(bind_endpoints.error()).context("data bind address"));
  auto data_socket = udp_base::Socket::bind_first(*bind_endpoints);
  if (!data_socket) {
    return std::unexpected(
        std::move(data_socket.error()).context("cannot bind the stream socket " + config_.data_bind));
  }
  // Larger buffers only help; a kernel that refuses keeps its default.
  (void)data_socket->set_option(SOL_SOCKET, SO_SNDBUF, kSendBuffer);
  (void)data_socket->set_option(IPPROTO_IP, IP_MULTICAST_TTL, 5);
  (void)data_socket->set_option(IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  // The optional multicast interface must be an IPv4 literal. Its host-order value is turned into
  // network order for IP_MULTICAST_IF.
  if (!config_.multicast_interface.empty()) {
    auto interface = udp_base::parse_ip_address(config_.multicast_interface);
    if (!interface || !interface->is_v4())
      return failf(ostrel_support::ErrorKind::InvalidInput, "invalid multicast interface {}",
                   config_.multicast_interface);
    in_addr address{};
    address.s_addr = htonl(interface->to_v4().to_uint());
    if (auto set = data_socket->set_option(IPPROTO_IP, IP_MULTICAST_IF, address); !set) {
      return std::unexpected(std::move(set.error()).context("multicast interface"));
    }
  }
  auto source = data_socket->local_endpoint();
  if (!source) return std::unexpected(std::move(source.error()));
  if (!source->address().is_v4()) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "data bind address {}: the stream leaves from an IPv4 address", config_.data_bind);
  }
  // The data socket is stored only after every check on it has passed.
  data_source_ = *source;
  data_socket_.emplace(std::move(*data_socket));

  auto register_endpoints = udp_base::resolve_socket_addresses(config_.register_bind);
  if (!register_endpoints) {
    return std::unexpected(std::move(register_endpoints.error()).context("register bind address"));
  }
  asio::ip::udp::socket register_socket(io_);
  std::error_code ec;
  // Each resolved endpoint is opened and bound in turn, and a half-opened socket is closed before
  // the next try. When every candidate fails, ec holds the last failure.
  for (const auto &endpoint : *register_endpoints) {
    if (register_socket.is_open()) register_socket.close(ec);
    register_socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    register_socket.bind(endpoint, ec);
    if (!ec) break;
  }
  if (ec)
    return std::unexpected(
        ostrel_support::os_error(ec).context("cannot bind the register socket " + config_.register_bind));

  // The model's clock and schedule start from this same instant.
  const auto now = Clock::now();
  model_ = std::make_unique<SensorModel>(config_.sensor, now);
  // The register file is given the configured destination's port.
  register_file_ = std::make_unique<RegisterFile>(configured_destination_.port());
  register_server_ = std::make_unique<RegisterServer>(
      io_, std::move(register_socket),
      [this](std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint &from, SteadyTime arrived) {
        return on_register_datagram(datagram, from, arrived);
      });
  // Taken from the bound socket, so it holds the actual port even when the bind asked for port 0;
  // reopen_register_port binds here again.
  register_endpoint_ = register_server_->local_endpoint();
  register_server_->start();

  // An exception escaping a handler is logged and io_.run is entered again. The thread ends only
  // when run returns, as after io_.stop in stop().
  io_thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception &e) {
        OSTREL_ERROR(kLog, "Register thread caught an exception: {}", e.what());
      }
    }
  });
  stream_thread_ = std::thread([this] { run_stream(); });
  // Set only once both threads exist, which tells stop there is something to join.
  started_ = true;

  const SdlSettings &boot = config_.sensor.boot;
  OSTREL_INFO(kLog, "Simulator started: registers on {}, stream from {} to {}, {} at {} fps, {} deg",
              to_text(register_endpoint_), to_text(data_source_), to_text(configured_destination_),
              boot.state, ostrel_support::display(boot.fps()), ostrel_support::display(boot.hfov_deg()));
  return {};
}

Simulator::~Simulator() { stop(); }

// The exchange makes stop run once: a second call, or the destructor after an explicit stop,
// returns at once.
void Simulator::stop() {
  // A simulator whose start failed has nothing running and no model to
  // report on.
  if (stopped_.exchange(true) || !started_) return;
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  // Wakes sleep_until in the stream thread so it sees stopping_ without waiting out its sleep.
  stop_cv_.notify_all();
  // The stream thread is joined first, so it has sent its last datagrams before the register
  // server closes.
  if (stream_thread_.joinable()) stream_thread_.join();
  if (io_thread_.joinable()) {
    // The server is closed on the register thread, which owns it, and io_.stop lets io_.run return
    // so the join completes.
    asio::post(io_, [this] {
      register_server_->close();
      io_.stop();
    });
    io_thread_.join();
  }
  {
    std::lock_guard lock(stats_mutex_);
    // finished_ releases wait_for_frames callers still waiting for frames that will never come.
    finished_ = true;
  }
  frames_cv_.notify_all();
  // Read after both threads have ended, so these totals are final.
  const SimCounters c = counters();
  OSTREL_INFO(kLog,
              "Simulator stopped: {} frames, {} datagrams in {:.1f} s, {} register requests ({} malformed)",
              c.frames, c.sent.datagrams, c.stream_seconds, c.register_requests, c.malformed_requests);
}

// Runs `work` on the register thread, which owns the register server, and
// waits for it.
template <class F>
auto Simulator::on_register_thread(F work) {
  // The task can live on this stack because done.get() blocks until the register thread has run
  // it. Calling this from the register thread would wait on itself, and after stop nothing runs
  // the posted work, which is why callers check stopped_.
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto done = task.get_future();
  asio::post(io_, [&task] { task(); });
  return done.get();
}

void Simulator::close_register_port() {
  if (stopped_) return;
  on_register_thread([this] {
    register_server_->close();
    return 0;
  });
  OSTREL_INFO(kLog, "Register port {} closed", to_text(register_endpoint_));
}

// Replaces the server with one on a fresh socket at the recorded endpoint. If the bind fails, the
// port stays closed and the error is returned.
Status Simulator::reopen_register_port() {
  if (stopped_) return fail("the simulator has stopped");
  return on_register_thread([this]() -> Status {
    register_server_->close();
    asio::ip::udp::socket socket(io_);
    std::error_code ec;
    socket.open(register_endpoint_.protocol(), ec);
    if (!ec) socket.bind(register_endpoint_, ec);
    if (ec) {
      return std::unexpected(ostrel_support::os_error(ec).context(
          "cannot bind the register socket again at " + to_text(register_endpoint_)));
    }
    register_server_ = std::make_unique<RegisterServer>(
        io_, std::move(socket),
        [this](std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint &from,
               SteadyTime arrived) { return on_register_datagram(datagram, from, arrived); });
    register_server_->start();
    OSTREL_INFO(kLog, "Register port {} open again", to_text(register_endpoint_));
    return {};
  });
}

// forced_rejections_ restarts only when the reject code or count changes. With count 3 and two
// rejections used, setting the same config again leaves one rejection.
Status Simulator::set_faults(const FaultConfig &faults) {
  if (auto valid = faults.validate(); !valid) return valid;
  std::lock_guard lock(model_mutex_);
  if (faults.sdl_reject_code != faults_.sdl_reject_code ||
      faults.sdl_reject_count != faults_.sdl_reject_count) {
    forced_rejections_ = 0;
  }
  faults_ = faults;
  return {};
}

FaultConfig Simulator::faults() const {
  std::lock_guard lock(model_mutex_);
  return faults_;
}

// Only raises a flag; the stream thread restarts the model at its next tick in restart_if_due.
void Simulator::restart_sensor() {
  std::lock_guard lock(model_mutex_);
  restart_requested_ = true;
}

void Simulator::set_clock_drift_ppm(double ppm) {
  std::lock_guard lock(model_mutex_);
  // The new drift applies from now on.
  model_->clock().set_drift_ppm(ppm, Clock::now());
}

void Simulator::set_window_covered(bool covered) {
  std::lock_guard lock(model_mutex_);
  window_covered_ = covered;
}

bool Simulator::window_covered() const {
  std::lock_guard lock(model_mutex_);
  return window_covered_;
}

std::array<std::uint8_t, kNoiseBins> Simulator::whitening(std::size_t channel) const {
  // An out-of-range channel yields an all-zero array without taking the lock.
  if (channel >= kNoiseChannels) return {};
  std::lock_guard lock(model_mutex_);
  return model_->whitening(channel);
}

// The two locks are taken one after the other, never nested, so the stats part and the model part
// may come from slightly different moments.
SimCounters Simulator::counters() const {
  SimCounters c;
  {
    std::lock_guard lock(stats_mutex_);
    c = counters_;
  }
  std::lock_guard lock(model_mutex_);
  c.sdl_applied = model_->sdl().applied_count();
  c.sdl_rejected = model_->sdl().rejected_count();
  c.restarts = model_->restarts();
  return c;
}

SimStatus Simulator::status() const {
  SimStatus s;
  {
    std::lock_guard lock(model_mutex_);
    s.applied = model_->sdl().applied();
    s.msg_status = model_->sdl().msg_status();
    s.frame_count = model_->frame_count();
    s.ramp_count = model_->ramp_count();
    s.destination = destination_locked();
  }
  std::lock_guard lock(stats_mutex_);
  s.finished = finished_;
  return s;
}

// Searches newest first. A frame never kept, or already trimmed from the truth_frames window,
// gives nullopt.
std::optional<FrameTruth> Simulator::ground_truth(std::uint64_t frame_count) const {
  std::lock_guard lock(stats_mutex_);
  for (auto it = truth_.rbegin(); it != truth_.rend(); ++it) {
    if (it->frame_count == frame_count) return *it;
  }
  return std::nullopt;
}

std::vector<FrameTruth> Simulator::recent_ground_truth() const {
  std::lock_guard lock(stats_mutex_);
  return {truth_.begin(), truth_.end()};
}

// Waits until the count is reached, the stream has finished, or the timeout passes. Returns
// whether the count was reached, so a stream that finished short gives false.
bool Simulator::wait_for_frames(std::uint64_t frames, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(stats_mutex_);
  frames_cv_.wait_for(lock, timeout, [&] { return counters_.frames >= frames || finished_; });
  return counters_.frames >= frames;
}

// The caller holds model_mutex_. A push destination written through the registers overrides the
// configured one.
asio::ip::udp::endpoint Simulator::destination_locked() const {
  return register_file_->push_destination().value_or(configured_destination_);
}

// Returns false if stopping_ is or becomes set before `when`, and true once the time is reached.
bool Simulator::sleep_until(Clock::time_point when) {
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait_until(lock, when, [&] { return stopping_; });
  return !stopping_;
}

namespace {

// Inverts the last data byte of a whitening-RAM read response and seals it
// with a fresh CRC.
void corrupt_ram_response(std::vector<std::uint8_t> &response) {
  // Byte 6 names the address space; only responses from the whitening spaces are corrupted. A
  // response no longer than the minimum packet has no data byte and is left alone.
  constexpr std::size_t kSpaceByte = 6;
  if (response.size() <= kestin_interface_contract::kMinPacketSize) return;
  const std::uint8_t space = response[kSpaceByte];
  if (space < kWhiteningFirstSpace || space >= kWhiteningFirstSpace + kWhiteningChannels) return;
  // body is the length before the CRC, so body - 1 is the last data byte.
  const std::size_t body = response.size() - kestin_interface_contract::kCrcSize;
  response[body - 1] = static_cast<std::uint8_t>(~response[body - 1]);
  const std::uint16_t crc = kestin_interface_contract::crc16_xmodem(std::span(response.data(), body));
  // The new CRC covers every byte before it and is stored low byte first.
  response[body] = static_cast<std::uint8_t>(crc & 0xFF);
  response[body + 1] = static_cast<std::uint8_t>(crc >> 8);
}

} // namespace

// Runs on the register thread. Model work, including any fault decision, happens under
// model_mutex_, and the counters are updated afterwards under stats_mutex_.
std::optional<ReplyPlan> Simulator::on_register_datagram(std::span<const std::uint8_t> datagram,
                                                         const asio::ip::udp::endpoint &from,
                                                         SteadyTime arrived) {
  RequestOutcome outcome;
  bool drop = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(model_mutex_);
    std::optional<std::uint8_t> forced;
    // A forced rejection applies while a code is set and either the count is 0 (no limit) or fewer
    // than count rejections have been forced.
    if (faults_.sdl_reject_code &&
        (faults_.sdl_reject_count == 0 || forced_rejections_ < faults_.sdl_reject_count)) {
      forced = faults_.sdl_reject_code;
    }
    // A sensor's register engine answers within microseconds of a request's
    // arrival; this thread may take far longer to get to it, and the host
    // assumes the answer's clock reading lies halfway between its request
    // and the reply. Reading the clock at the midpoint of arrival and reply
    // keeps that true however late the thread woke.
    const SteadyTime answered = Clock::now();
    // E.g. arrival at t and answer at t+4 ms gives a reading of t+2 ms. If arrival is not earlier
    // than the answer, the answer time is used.
    const SteadyTime now = arrived < answered ? arrived + (answered - arrived) / 2 : answered;
    outcome = register_file_->handle(*model_, datagram, from.address(), now, forced);
    // Only SDL requests use up the forced-rejection allowance.
    if (outcome.kind == RequestKind::Sdl && forced) ++forced_rejections_;
    if (faults_.corrupt_ram_reads && outcome.kind == RequestKind::Read)
      corrupt_ram_response(outcome.response);
    if (!outcome.response.empty()) {
      // The drop draw is made only for a real response when register_drop > 0, so the RNG advances
      // only then.
      drop = faults_.register_drop > 0 && std::bernoulli_distribution(faults_.register_drop)(register_rng_);
      delay = faults_.register_delay;
    }
  }
  {
    std::lock_guard lock(stats_mutex_);
    ++counters_.register_requests;
    switch (outcome.kind) {
    case RequestKind::Read: ++counters_.register_reads; break;
    case RequestKind::Write: ++counters_.register_writes; break;
    case RequestKind::Sdl: ++counters_.sdl_commands; break;
    case RequestKind::Malformed: ++counters_.malformed_requests; break;
    case RequestKind::Unhandled: ++counters_.unhandled_requests; break;
    }
    if (outcome.unknown_register) ++counters_.unknown_registers;
    if (!outcome.response.empty()) {
      if (drop) {
        ++counters_.register_responses_dropped;
      } else {
        ++counters_.register_responses;
        if (delay.count() > 0) ++counters_.register_responses_delayed;
      }
    }
  }
  if (outcome.kind == RequestKind::Malformed) {
    OSTREL_DEBUG(kLog, "Ignoring a malformed register datagram of {} bytes from {}", datagram.size(),
                 to_text(from));
  }
  // A dropped or empty response sends nothing; otherwise the server replies after `delay`.
  if (outcome.response.empty() || drop) return std::nullopt;
  return ReplyPlan{std::move(outcome.response), delay};
}

// The stream thread: each pass waits for the next tick, snapshots the model,
// and sends either an idle heartbeat or a whole frame, publishing the
// counters as it goes. Only the snapshot and the counters take the
// simulator's locks; the rest is the thread's own state.
class Simulator::StreamLoop {
public:
  // The fault RNG seed is derived from the seed by a multiply and add, apart from rng_'s. The
  // sender writes to the data socket's handle, which open() set before starting this thread.
  explicit StreamLoop(Simulator &sim)
      : sim_(sim), config_(sim.config_), rng_(config_.seed),
        faults_(config_.seed * 0x9E37'79B9'7F4A'7C15ULL + 1), synth_(config_.scene, config_.synth),
        background_noise_(config_.background_noise), weights_(std::make_unique<WhiteningWeights>()),
        started_(Clock::now()), cpu_started_(thread_cpu_seconds()), schedule_(config_.pacing, started_),
        sender_(sim.data_socket_->native_handle()),
        liveness_ns_(std::chrono::nanoseconds(config_.liveness_period).count()) {
    // Sized so a burst of kElevationGroups up/down pairs, plus a little more, fits without
    // reallocating.
    burst_.reserve(2 * kElevationGroups + 2);
    wire_.reserve(4 * kElevationGroups + 8);
  }

  // Runs until a wait or a send reports stopping, or the last frame asked for has gone; flush then
  // sends whatever the fault reordering still holds.
  void run() {
    while (wait_for_tick()) {
      Tick tick = snapshot_model();
      // The fault config is copied from the model every tick, so set_faults takes effect at the
      // next tick.
      faults_.set_config(tick.faults);
      if (!tick.streaming) {
        if (!send_idle_heartbeat(tick)) break;
        continue;
      }
      // Cleared while streaming, so on a return to idle the first heartbeat does not wait a
      // liveness period when not paced in real time.
      last_idle_heartbeat_.reset();
      if (!send_frame(tick)) break;
    }
    flush();
  }

private:
  // What one tick read from the model.
  struct Tick {
    Clock::time_point now;
    HeartbeatMessage heartbeat;
    SdlSettings settings;
    bool streaming = false;
    std::int64_t stamp_ns = 0;
    FaultConfig faults;
    bool covered = false; // the window is covered: the frame carries background noise only
  };

  // Sleeps until the next sweep start (or liveness tick) is due; false when
  // stopping. A schedule that fell too far behind starts afresh from now.
  bool wait_for_tick() {
    if (schedule_.real_time()) {
      if (Clock::now() - schedule_.due(stream_ns_) > kMaxLag) {
        schedule_.rebase(stream_ns_, Clock::now());
        std::lock_guard lock(sim_.stats_mutex_);
        ++sim_.counters_.schedule_resets;
      }
      return sim_.sleep_until(schedule_.due(stream_ns_));
    }
    if (last_idle_heartbeat_) return sim_.sleep_until(*last_idle_heartbeat_ + config_.liveness_period);
    std::lock_guard lock(sim_.stop_mutex_);
    return !sim_.stopping_;
  }

  // Everything here runs under model_mutex_. A due restart comes first, so the heartbeat built
  // below already carries the reset counters.
  Tick snapshot_model() {
    Tick tick;
    tick.now = Clock::now();
    std::lock_guard lock(sim_.model_mutex_);
    SensorModel &model = *sim_.model_;
    tick.faults = sim_.faults_;
    restart_if_due(model, tick);
    const bool changed = model.sdl().on_heartbeat(tick.now);
    tick.settings = model.sdl().applied();
    tick.streaming = tick.settings.state == SdlState::PointCloud;
    // The frame counter moves with every frame, and outside PointCloud
    // only when the heartbeat has news: a repeated counter is liveness.
    if (tick.streaming || changed) model.advance_frame();
    tick.heartbeat = model.heartbeat(PeaksMessage{}, tick.now);
    // The frame plan is rebuilt only when the applied settings differ from the ones it was made
    // for.
    if (!plan_ || plan_->settings != tick.settings) plan_ = FramePlan::make(tick.settings);
    // A streamed frame is stamped with the sensor clock at the scheduled time of ramp 0, not at
    // the wake-up time; unpaced streams use now.
    const auto ramp0_at =
        schedule_.real_time() ? schedule_.due(stream_ns_ + plan_->window_offset_ns) : tick.now;
    tick.stamp_ns = model.clock().stamp_ns(tick.streaming ? ramp0_at : tick.now);
    if (tick.streaming) model.add_ramps(plan_->peaks_per_frame);
    tick.covered = tick.streaming && sim_.window_covered_;
    if (tick.covered) {
      for (std::size_t c = 0; c < kNoiseChannels; ++c) (*weights_)[c] = model.whitening(c);
    }
    return tick;
  }

  // A requested restart, or the periodic one a fault configuration asks
  // for, at this frame boundary. Called with the model locked.
  void restart_if_due(SensorModel &model, const Tick &tick) {
    const std::uint64_t every = tick.faults.restart_every_frames;
    if (!sim_.restart_requested_ && !(every > 0 && frames_since_restart_ >= every)) return;
    model.restart(tick.now);
    peaks_sequence_ = 0;
    heartbeat_sequence_ = 0;
    frames_since_restart_ = 0;
    sim_.restart_requested_ = false;
    OSTREL_INFO(kLog, "Sensor restart: counters and sequence numbers from zero");
  }

  // Outside PointCloud: one heartbeat carrying an idle ramp per liveness
  // period. False when stopping.
  bool send_idle_heartbeat(Tick &tick) {
    tick.heartbeat.embedded_peaks =
        idle_ramp(tick.settings, direction_, tick.stamp_ns, config_.synth.noise_raw);
    burst_.emplace_back();
    encode_datagram(burst_.back(), tick.heartbeat, heartbeat_sequence_++);
    {
      std::lock_guard lock(sim_.stats_mutex_);
      ++sim_.counters_.heartbeats;
      ++sim_.counters_.ramps;
    }
    if (!emit(tick.now, false)) return false;
    last_idle_heartbeat_ = tick.now;
    stream_ns_ += liveness_ns_;
    return true;
  }

  // A whole frame: the heartbeat carries the first up-ramp, the rest follow
  // as peaks datagrams. False when stopping or after the last frame.
  bool send_frame(Tick &tick) {
    auto raw = ostrel_types::SensorStateRawV1::default_snapshot();
    raw.update_from_heartbeat(tick.heartbeat, tick.heartbeat.total_frame_count);
    const auto state = ostrel_types::SensorState::from_raw(raw);
    const std::uint64_t burst_every = tick.faults.burst_every_frames;
    // Frames are counted from 1 here: with burst_every 4, frames 4, 8, 12 and so on go out
    // unpaced, every burst at tick.now.
    const bool burst_frame = burst_every > 0 && (frames_streamed_ + 1) % burst_every == 0;
    const bool pace = schedule_.real_time() && !burst_frame;
    // Ground truth is gathered only when frames are kept and the window is uncovered.
    synth_.begin_frame(*plan_, direction_, state, tick.stamp_ns, stream_ns_, tick.heartbeat.total_frame_count,
                       config_.truth_frames > 0 && !tick.covered);
    synth_.cover_window(tick.covered ? &background_noise_ : nullptr, weights_.get());
    if (!send_ramps(tick, pace)) return false;
    const bool done = count_frame(synth_.finish_frame());
    // direction_ alternates between 0 and 1 from frame to frame.
    direction_ ^= 1;
    stream_ns_ += plan_->period_ns;
    return !done;
  }

  // The frame's ramp pairs, a burst per elevation sweep, each put on the
  // wire when due (all at once when not paced). False when stopping.
  bool send_ramps(Tick &tick, bool pace) {
    PeaksMessage up;
    PeaksMessage down;
    const std::uint32_t pairs = plan_->peaks_per_frame / 2;
    for (std::uint32_t pair = 0; pair < pairs; ++pair) {
      synth_.pair(pair, up, down, rng_);
      burst_.emplace_back();
      if (pair == 0) {
        tick.heartbeat.embedded_peaks = up;
        encode_datagram(burst_.back(), tick.heartbeat, heartbeat_sequence_++);
      } else {
        encode_datagram(burst_.back(), up, peaks_sequence_++);
      }
      burst_.emplace_back();
      encode_datagram(burst_.back(), down, peaks_sequence_++);
      if ((pair + 1) % kElevationGroups == 0 || pair + 1 == pairs) {
        // Due at the start of the ramp after the burst's last down ramp. If kElevationGroups were
        // 4, the first burst would be due as ramp 8 starts.
        const std::int64_t due_ns = stream_ns_ + plan_->ramp_start_ns(2 * pair + 2);
        if (!emit(pace ? schedule_.due(due_ns) : tick.now, pace)) return false;
      }
    }
    return true;
  }

  // Counts the frame sent and keeps its ground truth; true when it was the
  // last one asked for.
  bool count_frame(FrameTruth &&truth) {
    ++frames_streamed_;
    ++frames_since_restart_;
    const bool done = config_.max_frames > 0 && frames_streamed_ >= config_.max_frames;
    {
      std::lock_guard lock(sim_.stats_mutex_);
      ++sim_.counters_.frames;
      ++sim_.counters_.heartbeats;
      sim_.counters_.ramps += plan_->peaks_per_frame;
      if (config_.truth_frames > 0) {
        sim_.truth_.push_back(std::move(truth));
        while (sim_.truth_.size() > config_.truth_frames) sim_.truth_.pop_front();
      }
      if (done) sim_.finished_ = true;
    }
    sim_.frames_cv_.notify_all();
    return done;
  }

  // Puts the burst on the wire once it is due; false when stopping.
  bool emit(Clock::time_point due, bool pace) {
    if (pace) {
      if (!sim_.sleep_until(due)) return false;
      if (Clock::now() - due > kLateBurst) ++late_bursts_;
    }
    wire_.clear();
    for (const OutDatagram &datagram : burst_) faults_.apply(datagram, wire_);
    burst_.clear();
    sender_.send(wire_, destination(), sent_);
    publish_send_stats();
    std::lock_guard lock(sim_.stop_mutex_);
    return !sim_.stopping_;
  }

  // Whatever the reordering still holds goes out last.
  void flush() {
    // Datagrams the fault stage still holds are moved into burst_ and sent even when stopping.
    faults_.flush(burst_);
    if (!burst_.empty()) {
      sender_.send(burst_, destination(), sent_);
      burst_.clear();
    }
    publish_send_stats();
    sim_.frames_cv_.notify_all();
  }

  asio::ip::udp::endpoint destination() const {
    std::lock_guard lock(sim_.model_mutex_);
    return sim_.destination_locked();
  }

  // Publishes running totals by overwriting, not adding, so it may be called after every burst.
  void publish_send_stats() {
    std::lock_guard lock(sim_.stats_mutex_);
    SimCounters &c = sim_.counters_;
    c.sent = sent_;
    c.stream_faults = faults_.counters();
    c.late_bursts = late_bursts_;
    c.stream_seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    c.stream_cpu_seconds = thread_cpu_seconds() - cpu_started_;
  }

  Simulator &sim_;
  const SimConfig &config_;
  Rng rng_;
  StreamFaults faults_;
  FrameSynthesizer synth_;
  const BackgroundNoise background_noise_;
  // The whitening weights as the frame being built began: a RAM write
  // takes effect from the next frame.
  std::unique_ptr<WhiteningWeights> weights_;
  Clock::time_point started_;
  double cpu_started_;
  StreamClock schedule_;
  BatchSender sender_;
  std::int64_t liveness_ns_;

  // Stream position in nanoseconds, advanced by a frame period or a liveness period; schedule_
  // maps it to wall-clock due times.
  std::int64_t stream_ns_ = 0;
  std::uint8_t direction_ = 0;
  // 16-bit sequence numbers wrap around after 65535.
  std::uint16_t peaks_sequence_ = 0;
  std::uint16_t heartbeat_sequence_ = 0;
  std::uint64_t frames_streamed_ = 0;
  std::uint64_t frames_since_restart_ = 0;
  std::optional<FramePlan> plan_;
  std::optional<Clock::time_point> last_idle_heartbeat_;
  std::vector<OutDatagram> burst_;
  std::vector<OutDatagram> wire_;
  SendCounters sent_;
  std::uint64_t late_bursts_ = 0;
};

void Simulator::run_stream() { StreamLoop(*this).run(); }

} // namespace kestin_sim
