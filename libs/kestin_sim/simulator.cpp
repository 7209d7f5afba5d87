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
#include "udp_base/config.hpp"

namespace kestin_sim {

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
constexpr auto kLateBurst = std::chrono::milliseconds(1);

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string to_text(const asio::ip::udp::endpoint &endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Result<asio::ip::udp::endpoint> resolve_one(const std::string &text, std::string_view what) {
  auto endpoints = udp_base::resolve_socket_addresses(text);
  if (!endpoints)
    return std::unexpected(std::move(endpoints.error()).context(fmt::format("{} {}", what, text)));
  return endpoints->front();
}

SdlCommand command_for(const SdlSettings &settings) {
  std::array<std::uint8_t, SdlCommand::kWireSize> image{};
  image[0] = static_cast<std::uint8_t>(settings.state);
  image[1] = settings.frame_rate_code;
  image[2] = static_cast<std::uint8_t>(settings.hfov_decideg);
  image[3] = static_cast<std::uint8_t>(settings.hfov_decideg >> 8);
  image[4] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(settings.hfov_center_decideg));
  image[5] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(settings.hfov_center_decideg) >> 8);
  image[6] = settings.ramp_bandwidth_decighz;
  image[7] = settings.ramp_length;
  image[8] = static_cast<std::uint8_t>(SdlMsgStatus::MessageReadyForMCU);
  return *SdlCommand::from_bytes(image);
}

} // namespace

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
  if (!std::isfinite(sensor.clock_drift_ppm)) {
    return failf(ostrel_support::ErrorKind::InvalidInput, "clock_drift_ppm must be a finite number, got {}",
                 sensor.clock_drift_ppm);
  }
  if (liveness_period.count() <= 0) return fail("liveness_period must be positive");
  if (sensor.sdl.queued_heartbeats > 1000) return fail("queued_heartbeats must be at most 1000");
  if (auto code = judge_command(SdlSettings{.state = SdlState::Idle}, command_for(sensor.boot),
                                SdlTransitionTable::permissive())) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "the boot configuration is not one the sensor runs ({}): {}", *code,
                 command_for(sensor.boot).to_string());
  }
  return {};
}

Simulator::Simulator(const SimConfig &config)
    : config_(config), faults_(config_.faults), register_rng_(config_.seed ^ 0x5eed'0f'ba5eULL),
      window_covered_(config_.window_covered) {}

Result<std::unique_ptr<Simulator>> Simulator::start(const SimConfig &config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::unique_ptr<Simulator> sim(new Simulator(config));
  if (auto opened = sim->open(); !opened) return std::unexpected(std::move(opened.error()));
  return sim;
}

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
  data_source_ = *source;
  data_socket_.emplace(std::move(*data_socket));

  auto register_endpoints = udp_base::resolve_socket_addresses(config_.register_bind);
  if (!register_endpoints) {
    return std::unexpected(std::move(register_endpoints.error()).context("register bind address"));
  }
  asio::ip::udp::socket register_socket(io_);
  std::error_code ec;
  for (const auto &endpoint : *register_endpoints) {
    if (register_socket.is_open()) register_socket.close(ec);
    register_socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    register_socket.bind(endpoint, ec);
    if (!ec) break;
  }
  if (ec)
    return std::unexpected(
        udp_base::os_error(ec).context("cannot bind the register socket " + config_.register_bind));

  const auto now = Clock::now();
  model_ = std::make_unique<SensorModel>(config_.sensor, now);
  register_file_ = std::make_unique<RegisterFile>(configured_destination_.port());
  register_server_ = std::make_unique<RegisterServer>(
      io_, std::move(register_socket),
      [this](std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint &from) {
        return on_register_datagram(datagram, from);
      });
  register_endpoint_ = register_server_->local_endpoint();
  register_server_->start();

  io_thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception &e) {
        OSTREL_ERROR(kLog, "register thread: {}", e.what());
      }
    }
  });
  stream_thread_ = std::thread([this] { run_stream(); });
  started_ = true;

  const SdlSettings &boot = config_.sensor.boot;
  OSTREL_INFO(kLog, "Simulator started: registers on {}, stream from {} to {}, {} at {} fps, {} deg",
              to_text(register_endpoint_), to_text(data_source_), to_text(configured_destination_),
              boot.state, ostrel_support::display(boot.fps()), ostrel_support::display(boot.hfov_deg()));
  return {};
}

Simulator::~Simulator() { stop(); }

void Simulator::stop() {
  // A simulator whose start failed has nothing running and no model to
  // report on.
  if (stopped_.exchange(true) || !started_) return;
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (stream_thread_.joinable()) stream_thread_.join();
  if (io_thread_.joinable()) {
    asio::post(io_, [this] {
      register_server_->close();
      io_.stop();
    });
    io_thread_.join();
  }
  {
    std::lock_guard lock(stats_mutex_);
    finished_ = true;
  }
  frames_cv_.notify_all();
  const SimCounters c = counters();
  OSTREL_INFO(kLog,
              "Simulator stopped: {} frames, {} datagrams in {:.1f} s, {} register requests ({} malformed)",
              c.frames, c.sent.datagrams, c.stream_seconds, c.register_requests, c.malformed_requests);
}

// Runs `work` on the register thread, which owns the register server, and
// waits for it.
template <class F>
auto Simulator::on_register_thread(F work) {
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

Status Simulator::reopen_register_port() {
  if (stopped_) return fail("the simulator has stopped");
  return on_register_thread([this]() -> Status {
    register_server_->close();
    asio::ip::udp::socket socket(io_);
    std::error_code ec;
    socket.open(register_endpoint_.protocol(), ec);
    if (!ec) socket.bind(register_endpoint_, ec);
    if (ec) {
      return std::unexpected(udp_base::os_error(ec).context("cannot bind the register socket again at " +
                                                            to_text(register_endpoint_)));
    }
    register_server_ = std::make_unique<RegisterServer>(
        io_, std::move(socket),
        [this](std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint &from) {
          return on_register_datagram(datagram, from);
        });
    register_server_->start();
    OSTREL_INFO(kLog, "Register port {} open again", to_text(register_endpoint_));
    return {};
  });
}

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

void Simulator::restart_sensor() {
  std::lock_guard lock(model_mutex_);
  restart_requested_ = true;
}

void Simulator::set_clock_drift_ppm(double ppm) {
  std::lock_guard lock(model_mutex_);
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
  if (channel >= kNoiseChannels) return {};
  std::lock_guard lock(model_mutex_);
  return model_->whitening(channel);
}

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

bool Simulator::wait_for_frames(std::uint64_t frames, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(stats_mutex_);
  frames_cv_.wait_for(lock, timeout, [&] { return counters_.frames >= frames || finished_; });
  return counters_.frames >= frames;
}

asio::ip::udp::endpoint Simulator::destination_locked() const {
  return register_file_->push_destination().value_or(configured_destination_);
}

bool Simulator::sleep_until(Clock::time_point when) {
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait_until(lock, when, [&] { return stopping_; });
  return !stopping_;
}

namespace {

// Inverts the last data byte of a whitening-RAM read response and seals it
// with a fresh CRC.
void corrupt_ram_response(std::vector<std::uint8_t> &response) {
  constexpr std::size_t kSpaceByte = 6;
  if (response.size() <= kestin_interface_contract::kMinPacketSize) return;
  const std::uint8_t space = response[kSpaceByte];
  if (space < kWhiteningFirstSpace || space >= kWhiteningFirstSpace + kWhiteningChannels) return;
  const std::size_t body = response.size() - kestin_interface_contract::kCrcSize;
  response[body - 1] = static_cast<std::uint8_t>(~response[body - 1]);
  const std::uint16_t crc = kestin_interface_contract::crc16_xmodem(std::span(response.data(), body));
  response[body] = static_cast<std::uint8_t>(crc & 0xFF);
  response[body + 1] = static_cast<std::uint8_t>(crc >> 8);
}

} // namespace

std::optional<ReplyPlan> Simulator::on_register_datagram(std::span<const std::uint8_t> datagram,
                                                         const asio::ip::udp::endpoint &from) {
  RequestOutcome outcome;
  bool drop = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(model_mutex_);
    std::optional<std::uint8_t> forced;
    if (faults_.sdl_reject_code &&
        (faults_.sdl_reject_count == 0 || forced_rejections_ < faults_.sdl_reject_count)) {
      forced = faults_.sdl_reject_code;
    }
    outcome = register_file_->handle(*model_, datagram, from.address(), Clock::now(), forced);
    if (outcome.kind == RequestKind::Sdl && forced) ++forced_rejections_;
    if (faults_.corrupt_ram_reads && outcome.kind == RequestKind::Read)
      corrupt_ram_response(outcome.response);
    if (!outcome.response.empty()) {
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
    OSTREL_DEBUG(kLog, "ignoring a malformed register datagram of {} bytes from {}", datagram.size(),
                 to_text(from));
  }
  if (outcome.response.empty() || drop) return std::nullopt;
  return ReplyPlan{std::move(outcome.response), delay};
}

void Simulator::run_stream() {
  Rng rng(config_.seed);
  StreamFaults faults(config_.seed * 0x9E37'79B9'7F4A'7C15ULL + 1);
  FrameSynthesizer synth(config_.scene, config_.synth);
  const BackgroundNoise background_noise(config_.background_noise);
  // The whitening weights as the frame being built began: a RAM write
  // takes effect from the next frame.
  auto weights = std::make_unique<WhiteningWeights>();
  const auto started = Clock::now();
  const double cpu_started = thread_cpu_seconds();
  StreamClock schedule(config_.pacing, started);
  BatchSender sender(data_socket_->native_handle());
  const std::int64_t liveness_ns = std::chrono::nanoseconds(config_.liveness_period).count();

  std::int64_t stream_ns = 0;
  std::uint8_t direction = 0;
  std::uint16_t peaks_sequence = 0;
  std::uint16_t heartbeat_sequence = 0;
  std::uint64_t frames_streamed = 0;
  std::uint64_t frames_since_restart = 0;
  std::optional<FramePlan> plan;
  std::optional<Clock::time_point> last_idle_heartbeat;
  std::vector<OutDatagram> burst;
  std::vector<OutDatagram> wire;
  burst.reserve(2 * kElevationGroups + 2);
  wire.reserve(4 * kElevationGroups + 8);
  SendCounters sent;
  std::uint64_t late_bursts = 0;

  auto publish_send_stats = [&] {
    std::lock_guard lock(stats_mutex_);
    counters_.sent = sent;
    counters_.stream_faults = faults.counters();
    counters_.late_bursts = late_bursts;
    counters_.stream_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    counters_.stream_cpu_seconds = thread_cpu_seconds() - cpu_started;
  };

  // Puts the burst on the wire once it is due; false when stopping.
  auto emit = [&](Clock::time_point due, bool pace) {
    if (pace) {
      if (!sleep_until(due)) return false;
      if (Clock::now() - due > kLateBurst) ++late_bursts;
    }
    wire.clear();
    for (const OutDatagram &datagram : burst) faults.apply(datagram, wire);
    burst.clear();
    asio::ip::udp::endpoint destination;
    {
      std::lock_guard lock(model_mutex_);
      destination = destination_locked();
    }
    sender.send(wire, destination, sent);
    publish_send_stats();
    std::lock_guard lock(stop_mutex_);
    return !stopping_;
  };

  for (;;) {
    // The next sweep start (or liveness tick) is due.
    if (schedule.real_time()) {
      const auto due = schedule.due(stream_ns);
      if (Clock::now() - due > kMaxLag) {
        schedule.rebase(stream_ns, Clock::now());
        std::lock_guard lock(stats_mutex_);
        ++counters_.schedule_resets;
      }
      if (!sleep_until(schedule.due(stream_ns))) break;
    } else if (last_idle_heartbeat) {
      if (!sleep_until(*last_idle_heartbeat + config_.liveness_period)) break;
    } else {
      std::lock_guard lock(stop_mutex_);
      if (stopping_) break;
    }

    const auto now = Clock::now();
    HeartbeatMessage heartbeat;
    SdlSettings settings;
    bool streaming = false;
    std::int64_t stamp_ns = 0;
    FaultConfig fault_config;
    bool covered = false;
    {
      std::lock_guard lock(model_mutex_);
      fault_config = faults_;
      const bool periodic_restart =
          fault_config.restart_every_frames > 0 && frames_since_restart >= fault_config.restart_every_frames;
      if (restart_requested_ || periodic_restart) {
        model_->restart(now);
        peaks_sequence = 0;
        heartbeat_sequence = 0;
        frames_since_restart = 0;
        restart_requested_ = false;
        OSTREL_INFO(kLog, "Sensor restart: counters and sequence numbers from zero");
      }
      const bool changed = model_->sdl().on_heartbeat(now);
      settings = model_->sdl().applied();
      streaming = settings.state == SdlState::PointCloud;
      // The frame counter moves with every frame, and outside PointCloud
      // only when the heartbeat has news: a repeated counter is liveness.
      if (streaming || changed) model_->advance_frame();
      heartbeat = model_->heartbeat(PeaksMessage{}, now);
      if (!plan || plan->settings != settings) plan = FramePlan::make(settings);
      const auto ramp0_at = schedule.real_time() ? schedule.due(stream_ns + plan->window_offset_ns) : now;
      stamp_ns = model_->clock().stamp_ns(streaming ? ramp0_at : now);
      if (streaming) model_->add_ramps(plan->peaks_per_frame);
      covered = streaming && window_covered_;
      if (covered) {
        for (std::size_t c = 0; c < kNoiseChannels; ++c) (*weights)[c] = model_->whitening(c);
      }
    }
    faults.set_config(fault_config);

    if (!streaming) {
      heartbeat.embedded_peaks = idle_ramp(settings, direction, stamp_ns, config_.synth.noise_raw);
      burst.emplace_back();
      encode_datagram(burst.back(), heartbeat, heartbeat_sequence++);
      {
        std::lock_guard lock(stats_mutex_);
        ++counters_.heartbeats;
        ++counters_.ramps;
      }
      if (!emit(now, false)) break;
      last_idle_heartbeat = now;
      stream_ns += liveness_ns;
      continue;
    }
    last_idle_heartbeat.reset();

    auto raw = ostrel_types::SensorStateRawV1::default_snapshot();
    raw.update_from_heartbeat(heartbeat, heartbeat.total_frame_count);
    const auto state = ostrel_types::SensorState::from_raw(raw);
    const bool burst_frame =
        fault_config.burst_every_frames > 0 && (frames_streamed + 1) % fault_config.burst_every_frames == 0;
    const bool pace = schedule.real_time() && !burst_frame;
    synth.begin_frame(*plan, direction, state, stamp_ns, stream_ns, heartbeat.total_frame_count,
                      config_.truth_frames > 0 && !covered);
    synth.cover_window(covered ? &background_noise : nullptr, weights.get());

    bool stopped = false;
    PeaksMessage up;
    PeaksMessage down;
    const std::uint32_t pairs = plan->peaks_per_frame / 2;
    for (std::uint32_t pair = 0; pair < pairs && !stopped; ++pair) {
      synth.pair(pair, up, down, rng);
      burst.emplace_back();
      if (pair == 0) {
        heartbeat.embedded_peaks = up;
        encode_datagram(burst.back(), heartbeat, heartbeat_sequence++);
      } else {
        encode_datagram(burst.back(), up, peaks_sequence++);
      }
      burst.emplace_back();
      encode_datagram(burst.back(), down, peaks_sequence++);
      if ((pair + 1) % kElevationGroups == 0 || pair + 1 == pairs) {
        const std::int64_t due_ns = stream_ns + plan->ramp_start_ns(2 * pair + 2);
        stopped = !emit(pace ? schedule.due(due_ns) : now, pace);
      }
    }
    if (stopped) break;

    FrameTruth truth = synth.finish_frame();
    ++frames_streamed;
    ++frames_since_restart;
    const bool done = config_.max_frames > 0 && frames_streamed >= config_.max_frames;
    {
      std::lock_guard lock(stats_mutex_);
      ++counters_.frames;
      ++counters_.heartbeats;
      counters_.ramps += plan->peaks_per_frame;
      if (config_.truth_frames > 0) {
        truth_.push_back(std::move(truth));
        while (truth_.size() > config_.truth_frames) truth_.pop_front();
      }
      if (done) finished_ = true;
    }
    frames_cv_.notify_all();
    direction ^= 1;
    stream_ns += plan->period_ns;
    if (done) break;
  }

  // Whatever the reordering still holds goes out last.
  faults.flush(burst);
  if (!burst.empty()) {
    asio::ip::udp::endpoint destination;
    {
      std::lock_guard lock(model_mutex_);
      destination = destination_locked();
    }
    sender.send(burst, destination, sent);
    burst.clear();
  }
  publish_send_stats();
  frames_cv_.notify_all();
}

} // namespace kestin_sim
