/*
 * Builds and runs one sensor connection. create validates a configuration into a client. start
 * first brings up the data path, whose stop signal an OS shutdown handler also triggers; unless
 * observer_only, start then adds the control half: a register-IO actor, an SDL manager guarded by
 * sdl_mutex_, a push-destination write, the time-sync loop and the comms monitor. stop triggers
 * the stop signal, detaches any capture, ends the control half, then stops the data path. shared_,
 * time_sync_ and calibrating_ survive across runs. SDL commands, diagnostic capture and
 * calibration admission check the calibration flag or the run state before they act.
 */
#include "kestin_client/kestin_client.hpp"

#include <chrono>
#include <utility>

#include "kestin_calibration/whiten_mask.hpp"
#include "kestin_client/background_noise.hpp"
#include "kestin_client/comms_monitor.hpp"
#include "kestin_client/push_dest.hpp"
#include "kestin_time_sync/sync_loop.hpp"
#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"

namespace kestin_client {
namespace {

using kestin_interface_contract::SdlCommand;
using ostrel_support::fail;
using ostrel_support::Result;
using ostrel_support::Status;
using ostrel_types::SdlStatus;

constexpr std::string_view kLog = "kestin_client::kestin_client";

// The single-precision degrees-to-radians factor the angle bounds use.
constexpr float kRadiansPerDegree = 0.017453292f;
// How long stop() waits for an aborted control task to end.
constexpr std::chrono::seconds kTaskEndWait{5};

// An unset bound stays unset. For example, 90 degrees becomes 90 × 0.017453292 ≈ 1.5707963 rad.
std::optional<float> radians(std::optional<float> degrees) {
  if (!degrees) return std::nullopt;
  return *degrees * kRadiansPerDegree;
}

// Skips tasks that were never spawned. The join's outcome is ignored, so a task that outlives the
// 5 s wait does not hold up the caller.
void end_task(ostrel_runtime::Task &task) {
  if (!task.valid()) return;
  task.abort();
  (void)task.join_for(kTaskEndWait);
}

} // namespace

// Range and Doppler limits pass through unchanged; only the four angle limits are converted. The
// DSP section then does the resolution and reports its errors.
Result<kestin_dsp::DspParams> resolve_params(const KestinConfig &config) {
  const kestin_dsp::GeometricBounds bounds{
      .range_min_m = config.bounds.range_min,
      .range_max_m = config.bounds.range_max,
      .doppler_min_mps = config.bounds.doppler_min,
      .doppler_max_mps = config.bounds.doppler_max,
      .azimuth_min_rad = radians(config.bounds.azimuth_deg_min),
      .azimuth_max_rad = radians(config.bounds.azimuth_deg_max),
      .elevation_min_rad = radians(config.bounds.elevation_deg_min),
      .elevation_max_rad = radians(config.bounds.elevation_deg_max),
  };
  return config.dsp.resolve_into_params(bounds);
}

Result<kestin_pipeline::PipelineConfig> pipeline_config(const KestinConfig &config) {
  // The stages expect settings their sections accept; a client has checked
  // them already, a replay's configuration may come straight from setters.
  for (const auto &valid :
       {config.dsp.validate(), config.rd_outlier.validate(), config.spatial_filter.validate()}) {
    // The first failure wins: an invalid dsp section hides any errors in the two sections after
    // it.
    if (!valid) return std::unexpected(valid.error());
  }
  auto params = resolve_params(config);
  if (!params) return std::unexpected(std::move(params.error()));
  return kestin_pipeline::PipelineConfig{.params = *params,
                                         .peak_combine = config.dsp.peak_combine,
                                         .rd_outlier = config.rd_outlier,
                                         .spatial_filter = config.spatial_filter,
                                         .frame_assembler = config.frame_assembler};
}

// The constructor is private, so the object is made with new. An invalid configuration fails here,
// before any client exists.
Result<std::unique_ptr<KestinClient>> KestinClient::create(KestinConfig config) {
  OSTREL_INFO(kLog, "Creating KestinClient with config: {}", debug_text(config));
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::unique_ptr<KestinClient>(new KestinClient(std::move(config)));
}

KestinClient::KestinClient(KestinConfig config) : config_(std::move(config)) {
  // The pipeline's shared state and the sync loop spawned in start_control point at one
  // SharedTimeSyncState.
  shared_.time_sync = time_sync_;
}

// stop returns at once when no data path exists, so this is harmless for a client that never
// started.
KestinClient::~KestinClient() { (void)stop(); }

Status KestinClient::start(ostrel_runtime::Runtime &runtime) {
  // data_path_ is set only while running, so a second start is refused until stop resets it.
  if (data_path_) return fail("Client is already running");
  auto started = start_data_path(runtime);
  if (!started) return started;
  if (config_.observer_only) {
    OSTREL_INFO(kLog, "KestinClient started (observer-only: no SDL, time-sync, or comms-health)");
    return {};
  }
  // Must come after start_data_path: the time-sync loop takes its wake-up notifier from the
  // running data path.
  start_control(runtime);
  OSTREL_INFO(kLog, "KestinClient started");
  return {};
}

Status KestinClient::start_data_path(ostrel_runtime::Runtime &runtime) {
  // An OS shutdown request ends the pipeline at once, as stop() does.
  auto stop = std::make_shared<ostrel_runtime::StopSignal>(runtime.executor());
  auto shutdown = shutdown_handler::ShutdownHandler::create(runtime.executor(), [stop] { stop->trigger(); });

  auto pipeline = pipeline_config(config_);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  const kestin_pipeline::DataPathConfig path_config{.receiver = config_.receiver, .pipeline = *pipeline};
  // A copy, so this run's notifiers are never stored back into shared_. Only the state meant to
  // persist stays there.
  kestin_pipeline::PipelineShared shared = shared_;
  // Notifiers are made only for primary clients; an observer-only data path gets none.
  if (!config_.observer_only) {
    shared.frame_notify = std::make_shared<ostrel_runtime::Notifier>(runtime.executor());
    shared.heartbeat_notify = std::make_shared<ostrel_runtime::Notifier>(runtime.executor());
  }
  auto path = kestin_pipeline::DataPath::start(path_config, runtime, std::move(shared), stop);
  if (!path) return std::unexpected(std::move(path.error()));
  // Members are set only after the data path started, so any earlier failure leaves shutdown_ and
  // data_path_ empty.
  shutdown_ = std::move(shutdown);
  data_path_ = std::move(*path);
  return {};
}

// Converts float seconds into the SDL clock's duration. For example, 0.5 becomes 500 ms; the cast
// truncates any finer remainder.
kestin_sdl::SdlManager::Clock::duration KestinClient::sdl_timeout() const {
  return std::chrono::duration_cast<kestin_sdl::SdlManager::Clock::duration>(
      std::chrono::duration<float>(config_.sdl.timeout_sec));
}

void KestinClient::start_control(ostrel_runtime::Runtime &runtime) {
  const auto executor = runtime.executor();
  actor_ = kestin_register_io::spawn(executor, config_.sdl.target_addr);
  // Where the sensor should push its stream; a failure is only logged. The
  // write finishes by itself (its task is not kept).
  (void)start_push_dest_write(executor, actor_->handle, config_);
  {
    std::lock_guard lock(sdl_mutex_);
    // Set under the lock because send_sdl_orchestrated and poll_sdl read sdl_ under the same
    // mutex.
    sdl_.emplace(actor_->handle, sdl_timeout(), config_.sdl.max_retries);
  }
  // The sync loop wakes on the heartbeat notifier and writes its results into time_sync_, which
  // time_sync_state() reads.
  control_tasks_.push_back(
      kestin_time_sync::spawn_sync_loop(executor, {.handle = actor_->handle,
                                                   .frame_notify = data_path_->shared().heartbeat_notify,
                                                   .state = time_sync_,
                                                   .settings = {}}));
  // The monitor decides whether to probe from shared_.raw_state, the same snapshot the pipeline
  // fills.
  control_tasks_.push_back(spawn_comms_monitor(executor, actor_->handle, shared_.raw_state));
}

void KestinClient::stop_control() {
  // Tasks end first because each of them holds a copy of the actor handle.
  for (auto &task : control_tasks_) end_task(task);
  control_tasks_.clear();
  // Readers see a default sync state once control stops, not the last run's values.
  time_sync_->write(ostrel_types::TimeSyncState{});
  {
    std::lock_guard lock(sdl_mutex_);
    sdl_.reset();
  }
  if (actor_) {
    // Dropping the last handle ends the actor; the abort makes sure.
    auto task = actor_->task;
    actor_.reset();
    end_task(task);
  }
}

std::optional<kestin_receiver::KestinReceiverDropsReport> KestinClient::stop() {
  if (!data_path_) return std::nullopt;
  OSTREL_INFO(kLog, "KestinClient stopping...");
  // Triggered first so the pipeline stops producing while the rest is torn down.
  data_path_->stop_signal()->trigger();
  // Cleared before capture_ is reset, so the pipeline no longer feeds the session's sink when the
  // session goes away.
  shared_.peak_dump.clear();
  capture_.reset();
  stop_control();
  // Read while the data path still exists; it is reset two steps later.
  auto report = data_path_->receiver_drops();
  (void)data_path_->stop();
  data_path_.reset();
  OSTREL_INFO(kLog, "KestinClient stopped");
  return report;
}

bool KestinClient::is_running() const {
  // False once the OS shutdown handler stops running, even though data_path_ is still set until
  // stop().
  return data_path_ && !data_path_->stop_signal()->is_triggered() && data_path_->pipeline_running() &&
         shutdown_ && shutdown_->running();
}

Result<kestin_pipeline::FrameSubscription> KestinClient::subscribe_buffered(std::size_t capacity) {
  auto made = kestin_pipeline::SubscriberSender::new_buffered(capacity);
  if (!made) return std::unexpected(std::move(made.error()));
  // The inbox lives in shared_, which persists across runs, so a subscription made before start or
  // between runs still receives later frames.
  shared_.inbox->deposit(std::move(made->first));
  return std::move(made->second);
}

SdlStatus KestinClient::send_sdl_orchestrated(const SdlCommand &command) {
  // A calibration drives the sensor through its own SDL manager, so commands through the client's
  // manager are refused meanwhile.
  if (calibrating()) {
    OSTREL_WARN(kLog, "send_sdl_orchestrated rejected: a background-noise calibration is in progress");
    return SdlStatus::PreviousCommandPending;
  }
  const auto raw = sensor_state_raw();
  {
    std::lock_guard lock(sdl_mutex_);
    // The heartbeat frame is read before the lock is taken, so the raw-state read never runs under
    // sdl_mutex_.
    if (sdl_) return sdl_->send_orchestrated(command, raw.last_heartbeat_frame);
  }
  if (config_.observer_only) {
    OSTREL_WARN(kLog, "send_sdl_orchestrated rejected: client is in observer-only mode");
    return SdlStatus::ObserverOnly;
  }
  // Reached by a primary client whose manager does not exist, either before start() or after
  // stop().
  OSTREL_WARN(kLog, "send_sdl_orchestrated called before start(): no register-IO actor");
  return SdlStatus::SendFailed;
}

SdlStatus KestinClient::poll_sdl() {
  if (calibrating()) return SdlStatus::Pending;
  const auto raw = sensor_state_raw();
  std::lock_guard lock(sdl_mutex_);
  if (!sdl_) return SdlStatus::Idle;
  // Each poll is given a fresh raw-state snapshot to judge the pending command against.
  return sdl_->poll(raw);
}

Status KestinClient::start_diagnostic_capture(const std::filesystem::path &path, bool overwrite) {
  if (!config_.frame_assembler.diagnostic_mode) {
    return fail(
        ostrel_support::ErrorKind::InvalidInput,
        "diagnostic capture requires diagnostic_mode; enable it in the client config before connecting");
  }
  if (!is_running()) return fail("cannot start a diagnostic capture: client is not running");
  // A finished session may be replaced; only one that is still running blocks a new capture.
  if (capture_ && !capture_->is_finished()) return fail("a diagnostic capture is already in progress");
  if (calibrating())
    return fail("cannot start a diagnostic capture while a background-noise calibration is in progress");
  auto session = kestin_peaks::PeakDumpSession::start(path, overwrite);
  if (!session) return std::unexpected(std::move(session.error()));
  // The sink is installed before capture_ takes ownership of the session.
  shared_.peak_dump.install((*session)->sink());
  OSTREL_INFO(kLog, "Diagnostic capture requested: {}", ostrel_support::quoted(path));
  capture_ = std::move(*session);
  return {};
}

void KestinClient::stop_diagnostic_capture() {
  // Only asks the session to stop. capture_ is kept, so is_diagnostic_capturing and
  // diagnostic_capture_error still report on it.
  if (capture_) capture_->request_stop();
}

bool KestinClient::is_diagnostic_capturing() const { return capture_ && !capture_->is_finished(); }

std::optional<std::string> KestinClient::diagnostic_capture_error() const {
  if (!capture_ || !capture_->is_finished()) return std::nullopt;
  return capture_->error();
}

Result<KestinClient::CalibrationInputs> KestinClient::background_noise_preconditions() const {
  if (config_.observer_only) {
    return fail("background-noise calibration is unavailable in observer-only mode (no FPGA register IO)");
  }
  const auto state = ostrel_types::SensorState::from_raw(sensor_state_raw());
  // A client with no heartbeat yet also fails here, because its product id is not Kestin70.
  if (state.device.product_id != ostrel_types::ProductId::Kestin70) {
    return fail(
        "background-noise calibration requires a Kestin 70 sensor (no heartbeat yet, or the device isn't a "
        "Kestin 70)");
  }
  const std::string id = state.device.device_id_string();
  const auto mask = kestin_calibration::whiten_mask(id);
  // Looks up the calibration mask by the device id string; a box with no mask cannot be
  // calibrated.
  if (!mask) return fail("no embedded calibration for box '" + id + "'");
  if (state.sdl.device_state != kestin_interface_contract::SdlState::Idle) {
    return fail(
        fmt::format("background-noise calibration must start from Idle (sensor is {}); a bulk RAM write "
                    "must not race the data stream",
                    state.sdl.device_state));
  }
  // Checked last, so observer-only and sensor-state errors take precedence over "not started".
  if (!actor_) return fail("register-IO actor not running; call start() first");
  return CalibrationInputs{.registers = actor_->handle, .mask = *mask, .device_id = id};
}

Result<KestinClient::CalibrationJob> KestinClient::default_background_noise_job() {
  auto inputs = background_noise_preconditions();
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // Fails while calibrating_ is already set, so only one job can be admitted at a time.
  auto claim = CalibrationClaim::try_claim(calibrating_);
  if (!claim) return fail("a background-noise calibration is already in progress");
  // The job may run once; the claim moves into it then.
  auto held = std::make_shared<std::optional<CalibrationClaim>>(std::move(*claim));
  return CalibrationJob([inputs = std::move(*inputs), held]() {
    // Moves the claim out of the shared slot into the running job, which then clears the flag
    // however the job ends.
    return run_default_background_noise(inputs.registers, inputs.mask, inputs.device_id, std::move(**held));
  });
}

Result<KestinClient::CalibrationJob>
KestinClient::refine_background_noise_job(std::optional<std::uint32_t> iterations) {
  auto inputs = background_noise_preconditions();
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // Refine needs the live pipeline: the job receives the raw state and the peak-dump slot from
  // shared_.
  if (!data_path_ || !data_path_->pipeline_running()) {
    return fail("background-noise refine requires the data pipeline to be running; call start() first");
  }
  if (is_diagnostic_capturing()) {
    return fail(
        "background-noise refine cannot run while a diagnostic capture is active; stop the capture first");
  }
  auto claim = CalibrationClaim::try_claim(calibrating_);
  if (!claim) return fail("a background-noise calibration is already in progress");
  // The job drives the sensor's state through an SDL manager of its own, so
  // that a job ended half-way leaves no command pending in the client's.
  RefineJob job{
      .registers = inputs->registers,
      .sdl = SdlAccess{.manager = std::make_shared<kestin_sdl::SdlManager>(inputs->registers, sdl_timeout(),
                                                                           config_.sdl.max_retries)},
      .raw_state = shared_.raw_state,
      .peak_dump = shared_.peak_dump,
      .mask = inputs->mask,
      .identifier = inputs->device_id,
      .iterations = iterations,
  };
  // Held the same way as in the default job so the std::function stays copyable.
  auto held = std::make_shared<std::optional<CalibrationClaim>>(std::move(*claim));
  return CalibrationJob(
      [job = std::move(job), held]() { return run_refine_background_noise(job, std::move(**held)); });
}

} // namespace kestin_client
