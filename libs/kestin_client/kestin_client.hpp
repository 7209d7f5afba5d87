#pragma once
// One sensor connection: the configuration, the data path that turns the
// stream into frames, and — for a primary client — the control half that
// drives the sensor (register I/O actor, SDL manager, push destination,
// time sync, link probe). An observer-only client is the data path alone.
//
// The client owns no runtime: start() runs its tasks on the one it is given
// (the client handle's). start(), stop(), capture start and calibration
// admission need exclusive access (the handle's callers serialise them); the
// accessors take only shared locks.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestin_calibration/whiten_mask.hpp"
#include "kestin_client/kestin_config.hpp"
#include "kestin_interface_contract/interface_messages.hpp"
#include "kestin_peaks/peak_dump_session.hpp"
#include "kestin_pipeline/data_path.hpp"
#include "kestin_register_io/actor.hpp"
#include "kestin_sdl/sdl_manager.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "ostrel_runtime/task.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/sensor_state.hpp"
#include "ostrel_types/time_sync.hpp"
#include "shutdown_handler/shutdown_handler.hpp"

namespace kestin_client {

// The point-generation constants of a configuration: its DSP settings with
// the bounds, angles converted to radians.
[[nodiscard]] ostrel_support::Result<kestin_dsp::DspParams> resolve_params(const KestinConfig &config);
// Everything the points pipeline takes from a configuration: the resolved
// constants, the outlier filters and the frame assembler. A live data path
// and a capture replay build their stages from the same value. Fails with
// the first problem of the sections it takes (InvalidInput).
[[nodiscard]] ostrel_support::Result<kestin_pipeline::PipelineConfig>
pipeline_config(const KestinConfig &config);

class KestinClient {
public:
  // Logs the configuration, validates it and makes the shared state; spawns
  // nothing.
  [[nodiscard]] static ostrel_support::Result<std::unique_ptr<KestinClient>> create(KestinConfig config);
  // Stops first.
  ~KestinClient();
  KestinClient(const KestinClient &) = delete;
  KestinClient &operator=(const KestinClient &) = delete;

  // Starts every task of the connection on `runtime`. A failure leaves the
  // client as it was.
  [[nodiscard]] ostrel_support::Status start(ostrel_runtime::Runtime &runtime);
  // Ends every task; nothing when the client was not started. Returns the
  // receiver's drops report.
  std::optional<kestin_receiver::KestinReceiverDropsReport> stop();

  // Started, not stopped, the pipeline still running and no OS shutdown
  // requested.
  [[nodiscard]] bool is_running() const;
  [[nodiscard]] const KestinConfig &config() const { return config_; }
  // Where the data socket listens while running (its port when 0 was asked).
  [[nodiscard]] std::optional<udp_base::Endpoint> data_endpoint() const {
    return data_path_ ? data_path_->data_endpoint() : std::nullopt;
  }

  // Receives every frame published after it was made, from this run or a
  // later one.
  [[nodiscard]] ostrel_support::Result<kestin_pipeline::FrameSubscription>
  subscribe_buffered(std::size_t capacity);

  [[nodiscard]] ostrel_types::SensorStateRawV1 sensor_state_raw() const { return shared_.raw_state->read(); }
  [[nodiscard]] ostrel_types::TimeSyncState time_sync_state() const { return time_sync_->read(); }
  // Heartbeats received since the client was made.
  [[nodiscard]] std::uint64_t heartbeats() const { return shared_.raw_state->heartbeats(); }

  // Sensor commands. Never fail: the answer is a status, rejections are
  // logged.
  ostrel_types::SdlStatus send_sdl_orchestrated(const kestin_interface_contract::SdlCommand &command);
  // Advances the pending command: Pending while a calibration runs, Idle
  // without an SDL manager.
  ostrel_types::SdlStatus poll_sdl();
  [[nodiscard]] bool calibrating() const { return calibrating_->load(); }

  // Diagnostic capture of the raw peak stream into a sidecar recording.
  [[nodiscard]] ostrel_support::Status start_diagnostic_capture(const std::filesystem::path &path,
                                                                bool overwrite);
  void stop_diagnostic_capture();
  [[nodiscard]] bool is_diagnostic_capturing() const;
  // The finished session's error, if it ended with one.
  [[nodiscard]] std::optional<std::string> diagnostic_capture_error() const;

  // What a background-noise calibration needs, or why it cannot run now.
  struct CalibrationInputs {
    kestin_register_io::RegisterIoHandle registers;
    kestin_calibration::WhitenMask mask;
    std::string device_id;
  };
  [[nodiscard]] ostrel_support::Result<CalibrationInputs> background_noise_preconditions() const;

  // A calibration job admitted to run: its summary, or the error of the step
  // that failed. Admission claims the calibration flag; the job clears it
  // however it ends.
  using CalibrationJob = std::function<asio::awaitable<ostrel_support::Result<std::string>>()>;
  [[nodiscard]] ostrel_support::Result<CalibrationJob> default_background_noise_job();
  // `iterations` unset: the job's own default.
  [[nodiscard]] ostrel_support::Result<CalibrationJob>
  refine_background_noise_job(std::optional<std::uint32_t> iterations);

private:
  explicit KestinClient(KestinConfig config);
  [[nodiscard]] ostrel_support::Status start_data_path(ostrel_runtime::Runtime &runtime);
  void start_control(ostrel_runtime::Runtime &runtime);
  void stop_control();
  [[nodiscard]] kestin_sdl::SdlManager::Clock::duration sdl_timeout() const;

  KestinConfig config_;
  // Kept across runs: the snapshot and subscribers a restart continues with.
  kestin_pipeline::PipelineShared shared_;
  std::shared_ptr<ostrel_types::SharedTimeSyncState> time_sync_ =
      std::make_shared<ostrel_types::SharedTimeSyncState>();
  std::shared_ptr<std::atomic<bool>> calibrating_ = std::make_shared<std::atomic<bool>>(false);

  std::optional<shutdown_handler::ShutdownHandler> shutdown_;
  std::unique_ptr<kestin_pipeline::DataPath> data_path_;
  std::unique_ptr<kestin_peaks::PeakDumpSession> capture_;

  // The control half; primary clients only.
  std::optional<kestin_register_io::Actor> actor_;
  mutable std::mutex sdl_mutex_;
  std::optional<kestin_sdl::SdlManager> sdl_;
  std::vector<ostrel_runtime::Task> control_tasks_;
};

} // namespace kestin_client
