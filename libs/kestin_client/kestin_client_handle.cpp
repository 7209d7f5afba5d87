/*
 * Wraps a KestinClient and a runtime of its own for blocking callers. create builds the runtime,
 * reporting a system_error as a Status, then the client. Frames arrive through one buffered
 * subscription made on first use. SDL commands are sent, then polled every 10 ms while they stay
 * Pending. Calibration jobs are admitted by the client and run to completion with block_on.
 * Destruction logs the subscription stats, stops and destroys the client and the subscription, and
 * stops the runtime last, since the client's tasks run on it.
 */
#include "kestin_client/kestin_client_handle.hpp"

#include <chrono>
#include <thread>

#include "logging_utils/log.hpp"
#include "ostrel_support/os_error.hpp"

namespace kestin_client {
namespace {

using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlState;
using ostrel_support::fail;
using ostrel_support::Result;
using ostrel_support::Status;
using ostrel_types::SdlStatus;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "kestin_client::kestin_client_handle";

constexpr std::chrono::milliseconds kHeartbeatPoll{50};
constexpr std::chrono::seconds kHeartbeatWait{10};
constexpr std::chrono::milliseconds kSdlPoll{10};

} // namespace

// Configures a command for the given state with a fixed ramp length and fixed numeric arguments;
// any configure error is passed through.
Result<SdlCommand> calibration_command(SdlState state) {
  SdlCommand command;
  if (auto configured = command.configure(state, kestin_interface_contract::SdlRampLength::V16_384us, 10.0f,
                                          45.0f, 0.0f, 6.0f);
      !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  return command;
}

Result<std::unique_ptr<KestinClientHandle>> KestinClientHandle::create(KestinConfig config) {
  // The constructor is private, so the object is made with new.
  std::unique_ptr<KestinClientHandle> handle(new KestinClientHandle());
  try {
    handle->runtime_ = std::make_unique<ostrel_runtime::Runtime>();
  } catch (const std::system_error &e) {
    return std::unexpected(ostrel_support::os_error(e.code()).context("building the client runtime"));
  }
  auto client = KestinClient::create(std::move(config));
  if (!client) return std::unexpected(std::move(client.error()));
  handle->client_ = std::move(*client);
  return handle;
}

KestinClientHandle::~KestinClientHandle() {
  if (subscription_) {
    OSTREL_INFO(kLog, "Frame subscription stats on shutdown:");
    OSTREL_INFO(kLog, "  Frames received: {}", subscription_->frames_received());
    if (const auto dropped = subscription_->frames_dropped(); dropped > 0) {
      OSTREL_WARN(kLog, "  Frames dropped: {}", dropped);
    } else {
      OSTREL_INFO(kLog, "  No frames dropped");
    }
  }
  // The client is stopped and destroyed before the runtime stops, because its tasks run on that
  // runtime.
  stop();
  client_.reset();
  subscription_.reset();
  if (runtime_) runtime_->stop();
}

Status KestinClientHandle::start() {
  // A new run starts with no subscription, so the frame counts restart and the next receive makes
  // a fresh subscription.
  subscription_.reset();
  return client_->start(*runtime_);
}

void KestinClientHandle::stop() {
  if (client_) (void)client_->stop();
}

kestin_pipeline::FrameSubscription *KestinClientHandle::subscription() {
  if (!subscription_) {
    auto made = client_->subscribe_buffered(kHandleFrameBuffer);
    if (!made) {
      OSTREL_ERROR(kLog, "failed to subscribe to frames: {}", made.error());
      // subscription_ stays empty, so the next call tries to subscribe again.
      return nullptr;
    }
    subscription_.emplace(std::move(*made));
  }
  return &*subscription_;
}

ostrel_types::FramePtr KestinClientHandle::try_receive_frame() {
  auto *frames = subscription();
  return frames != nullptr ? frames->try_recv() : nullptr;
}

ostrel_types::FramePtr KestinClientHandle::receive_frame_for(std::chrono::milliseconds timeout) {
  auto *frames = subscription();
  return frames != nullptr ? frames->recv_for(timeout) : nullptr;
}

Status KestinClientHandle::wait_for_heartbeat() {
  // Polls every 50 ms, so about 200 checks fit before the 10 s deadline.
  const auto until = Clock::now() + kHeartbeatWait;
  for (;;) {
    // Any heartbeat will do: a sensor that just booted reports frame 0.
    if (client_->heartbeats() > 0 || client_->sensor_state_raw().last_heartbeat_frame != 0) return {};
    if (Clock::now() > until) return fail("no heartbeat from sensor within 10s");
    std::this_thread::sleep_for(kHeartbeatPoll);
  }
}

SdlStatus KestinClientHandle::follow_sdl(SdlStatus status) {
  // Has no deadline of its own: it returns as soon as any status other than Pending comes back.
  while (status == SdlStatus::Pending) {
    std::this_thread::sleep_for(kSdlPoll);
    status = client_->poll_sdl();
    // A calibration holds the manager: keep waiting for it to let go.
  }
  return status;
}

SdlStatus KestinClientHandle::send_sdl_blocking(const SdlCommand &command) {
  return follow_sdl(client_->send_sdl_orchestrated(command));
}

Status KestinClientHandle::ensure_idle_for_calibration() {
  auto command = calibration_command(SdlState::Idle);
  if (!command) return std::unexpected(std::move(command.error()));
  const SdlStatus status = send_sdl_blocking(*command);
  // Only Applied counts; every other final status becomes an error that names it.
  if (status == SdlStatus::Applied) return {};
  return fail(fmt::format("failed to reach Idle (SDL status: {})", ostrel_types::name(status)));
}

Status KestinClientHandle::run_calibration(Result<KestinClient::CalibrationJob> job, std::string_view kind) {
  // An admission failure is returned without running anything.
  if (!job) return std::unexpected(std::move(job.error()));
  // Blocks the calling thread until the job's coroutine finishes on the handle's runtime.
  auto summary = runtime_->block_on((*job)());
  if (!summary) return std::unexpected(std::move(summary.error()));
  OSTREL_INFO(kLog, "background-noise calibration ({}): {}", kind, *summary);
  return {};
}

Status KestinClientHandle::apply_default_background_noise() {
  return run_calibration(client_->default_background_noise_job(), "default");
}

Status KestinClientHandle::refine_background_noise(std::optional<std::uint32_t> iterations) {
  return run_calibration(client_->refine_background_noise_job(iterations), "refine");
}

} // namespace kestin_client
