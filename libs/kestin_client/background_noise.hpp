#pragma once
// Background-noise calibration: the whitening weights of the eight laser
// channels, written into the sensor's whitening RAMs.
//
// Two jobs. The default job writes the device's compiled-in mask. The refine
// job writes it too, then repeats: let the sensor stream with its window
// covered, capture the noise peaks of every channel, scale each bin's weight
// down by how much louder it is than the quietest bin, and write the new
// weights back (with the sensor in Idle, so the bulk write never overlaps
// the stream).
//
// The client admits a job (right device, sensor Idle, no other calibration)
// by claiming the calibration flag, and spawns the job on its runtime:
//
//   auto claim = kestin_client::CalibrationClaim::try_claim(flag);
//   if (!claim) ...;  // another calibration runs
//   auto summary = co_await kestin_client::run_refine_background_noise(job, std::move(*claim));
//
// The claim travels with the job and releases the flag however the job
// ends: success, error, or the task being aborted or abandoned.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestin_calibration/whiten_mask.hpp"
#include "kestin_interface_contract/interface_messages.hpp"
#include "kestin_pipeline/peak_dump_tee.hpp"
#include "kestin_pipeline/points_pipeline.hpp"
#include "kestin_register_io/actor.hpp"
#include "kestin_sdl/sdl_manager.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_client {

inline constexpr std::size_t kNoiseChannels = kestin_calibration::kMaskChannels;
// Refinement rounds when the caller names no count.
inline constexpr std::uint32_t kDefaultRefineIterations = 5;
// A capture stops after this many peak records (12 500 ramps of 8
// channels) ...
inline constexpr std::uint64_t kCaptureRecordTarget = 100'000;
inline constexpr std::size_t kCaptureRampsPerChannel = 12'500;
// ... or at this deadline, and needs at least this many to be of use.
inline constexpr std::chrono::seconds kCaptureDeadline{10};
inline constexpr std::uint64_t kCaptureMinRecords = 800;
// Sensor states are asked for this often before the job gives up.
inline constexpr unsigned kTransitionAttempts = 3;
inline constexpr std::chrono::milliseconds kSdlPollInterval{50};
// Streaming settles this long before a capture starts.
inline constexpr std::chrono::seconds kSettleTime{1};
// A channel whose largest reported noise is below this has no floor to
// measure against.
inline constexpr std::uint32_t kMinUsableNoise = 1024;

// What one capture gathered for one channel.
struct ChannelPeaks {
  std::vector<std::uint16_t> bins;       // of every record, in arrival order
  std::vector<std::uint32_t> magnitudes; // mag_peak of the same records
  std::uint32_t max_noise = 0;           // largest raw noise seen

  [[nodiscard]] static ChannelPeaks with_capacity(std::size_t n);
};
using CapturedPeaks = std::array<ChannelPeaks, kNoiseChannels>;

// One weight list (4096 bytes) per channel, channel 0 first.
using ChannelMasks = std::vector<std::vector<std::uint8_t>>;

// Holds the calibration flag set; dropping it clears the flag. Move-only.
class CalibrationClaim {
public:
  // Sets the flag if it was clear (compare-and-set: two calibrations can
  // never both succeed); none when it was already set.
  [[nodiscard]] static std::optional<CalibrationClaim> try_claim(std::shared_ptr<std::atomic<bool>> flag);

  CalibrationClaim(CalibrationClaim &&other) noexcept : flag_(std::move(other.flag_)) {}
  CalibrationClaim &operator=(CalibrationClaim &&other) noexcept;
  CalibrationClaim(const CalibrationClaim &) = delete;
  CalibrationClaim &operator=(const CalibrationClaim &) = delete;
  ~CalibrationClaim() { release(); }

  // Clears the flag now; idempotent.
  void release();

private:
  explicit CalibrationClaim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The SDL manager a job drives the sensor's state with, and the lock its
// owner serialises it with. The lock is held only around each call, never
// across a wait.
struct SdlAccess {
  std::shared_ptr<kestin_sdl::SdlManager> manager;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  ostrel_types::SdlStatus send_orchestrated(const kestin_interface_contract::SdlCommand &command,
                                            std::uint64_t current_frame) const;
  ostrel_types::SdlStatus poll(const ostrel_types::SensorStateRawV1 &snapshot) const;
};

// Everything a refine job works with.
struct RefineJob {
  kestin_register_io::RegisterIoHandle registers;
  SdlAccess sdl;
  // The pipeline's latest heartbeat snapshot.
  std::shared_ptr<const kestin_pipeline::SharedRawState> raw_state;
  kestin_pipeline::PeakDumpControl peak_dump;
  kestin_calibration::WhitenMask mask;
  std::string identifier;
  // kDefaultRefineIterations when none.
  std::optional<std::uint32_t> iterations;
};

// The default job: "default mask written (8 channels)", or the write's
// error. Leaves the sensor's state alone.
[[nodiscard]] asio::awaitable<ostrel_support::Result<std::string>>
run_default_background_noise(kestin_register_io::RegisterIoHandle registers,
                             kestin_calibration::WhitenMask mask, std::string identifier,
                             CalibrationClaim claim);

// The refine job: its summary, or the error of the step that failed (after
// trying to leave the sensor in Idle).
[[nodiscard]] asio::awaitable<ostrel_support::Result<std::string>>
run_refine_background_noise(RefineJob job, CalibrationClaim claim);

// The job's steps.

// Writes the eight channel blocks of `mask`; returns them as written.
[[nodiscard]] asio::awaitable<ostrel_support::Result<ChannelMasks>>
write_default_mask(kestin_register_io::RegisterIoHandle registers, kestin_calibration::WhitenMask mask,
                   std::string identifier);
// Writes mask i into whitening RAM i, each verified by read-back; stops at
// the first failure (channels written before it stay written).
[[nodiscard]] asio::awaitable<ostrel_support::Status>
write_mask(kestin_register_io::RegisterIoHandle registers, ChannelMasks masks);
// Asks for `target` and follows the command to its outcome, up to three
// times.
[[nodiscard]] asio::awaitable<ostrel_support::Status>
transition_to(SdlAccess sdl, std::shared_ptr<const kestin_pipeline::SharedRawState> raw_state,
              kestin_interface_contract::SdlState target);
// Puts a sink on the pipeline's tee and gathers the peak records of every
// channel until 100 000 records, 10 s, or the end of the stream.
[[nodiscard]] asio::awaitable<ostrel_support::Result<CapturedPeaks>>
capture_channel_peaks(kestin_pipeline::PeakDumpControl control);
// The refinement rounds, from the default masks written; the summary.
[[nodiscard]] asio::awaitable<ostrel_support::Result<std::string>> refine_loop(const RefineJob &job,
                                                                               ChannelMasks masks);

// A copy of the shared snapshot, taken under its read lock.
[[nodiscard]] ostrel_types::SensorStateRawV1 current_state(const kestin_pipeline::SharedRawState &raw_state);

} // namespace kestin_client
