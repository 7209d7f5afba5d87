#pragma once
// A client with the runtime its tasks run on and the application's frame
// subscription: what C and Python callers hold. Every operation runs on the
// caller's thread; the blocking ones sleep there, never on a worker.

#include <chrono>
#include <memory>
#include <optional>

#include "kestin_client/kestin_client.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "ostrel_types/frame.hpp"

namespace kestin_client {

// Frames the application's subscription holds before newer ones are
// dropped.
inline constexpr std::size_t kHandleFrameBuffer = 4;

class KestinClientHandle {
public:
  [[nodiscard]] static ostrel_support::Result<std::unique_ptr<KestinClientHandle>>
  create(KestinConfig config);
  // Logs the subscription's statistics, stops the client and shuts the
  // runtime down.
  ~KestinClientHandle();
  KestinClientHandle(const KestinClientHandle &) = delete;
  KestinClientHandle &operator=(const KestinClientHandle &) = delete;

  // A start drops the frames of the previous run and its counters.
  [[nodiscard]] ostrel_support::Status start();
  // Frames already buffered can still be taken afterwards.
  void stop();

  // The next frame without waiting, or nothing.
  [[nodiscard]] ostrel_types::FramePtr try_receive_frame();
  // The next frame, waiting at most `timeout` for one.
  [[nodiscard]] ostrel_types::FramePtr receive_frame_for(std::chrono::milliseconds timeout);
  // Until a heartbeat has been seen; fails after 10 s.
  [[nodiscard]] ostrel_support::Status wait_for_heartbeat();
  // Sends the command and polls every 10 ms until it is no longer pending.
  ostrel_types::SdlStatus send_sdl_blocking(const kestin_interface_contract::SdlCommand &command);
  // The sensor in Idle with the calibration scan settings.
  [[nodiscard]] ostrel_support::Status ensure_idle_for_calibration();
  // Background-noise calibration, run to its end on the runtime while the
  // caller waits.
  [[nodiscard]] ostrel_support::Status apply_default_background_noise();
  [[nodiscard]] ostrel_support::Status refine_background_noise(std::optional<std::uint32_t> iterations);

  [[nodiscard]] KestinClient &client() { return *client_; }
  [[nodiscard]] const KestinClient &client() const { return *client_; }
  [[nodiscard]] ostrel_runtime::Runtime &runtime() { return *runtime_; }

private:
  KestinClientHandle() = default;
  // The application's subscription, made on first use; null when it cannot
  // be made (logged).
  kestin_pipeline::FrameSubscription *subscription();
  ostrel_types::SdlStatus follow_sdl(ostrel_types::SdlStatus status);
  ostrel_support::Status run_calibration(ostrel_support::Result<KestinClient::CalibrationJob> job,
                                         std::string_view kind);

  std::unique_ptr<ostrel_runtime::Runtime> runtime_;
  std::optional<kestin_pipeline::FrameSubscription> subscription_;
  std::unique_ptr<KestinClient> client_;
};

// The fixed command the calibration runs under: 10 fps, 45 deg, centred,
// 6 GHz, 16.384 us ramps, in `state`.
[[nodiscard]] ostrel_support::Result<kestin_interface_contract::SdlCommand>
calibration_command(kestin_interface_contract::SdlState state);

} // namespace kestin_client
