#pragma once
// Frames as the C interface carries them: the 200-byte meta record plus a
// separate array of point records, and the C images of the state records.

#include <span>

#include "ostrel.h"
#include "ostrel_types/frame.hpp"
#include "ostrel_types/host_state.hpp"
#include "ostrel_types/sensor_state.hpp"
#include "ostrel_types/time_sync.hpp"

namespace ostrel_types {

// The default snapshot and zeros everywhere else (so state_kind 0).
[[nodiscard]] OstrelFrameMeta default_frame_meta();

[[nodiscard]] OstrelFrameMeta frame_meta(const OstrelFrame &frame);

// The raw snapshot inside a meta record, and writing one back.
[[nodiscard]] SensorStateRawV1 meta_sensor_state(const OstrelFrameMeta &meta);
void set_meta_sensor_state(OstrelFrameMeta &meta, const SensorStateRawV1 &raw);
[[nodiscard]] HostStateRawV1 meta_host_state(const OstrelFrameMeta &meta);

// A frame from a meta record and its points: kinds 1 and 2 are kept, any
// other value becomes "no state"; n_points in the record is not consulted.
[[nodiscard]] OstrelFrame frame_from_meta(const OstrelFrameMeta &meta, std::span<const ::PointDataV1> points);

// The C images of the physical records (identical layouts, checked at
// compile time).
[[nodiscard]] ::SensorState to_c(const SensorState &state);
[[nodiscard]] SensorState from_c(const ::SensorState &state);
[[nodiscard]] ::TimeSyncState to_c(const TimeSyncState &state);
[[nodiscard]] ::OstrelHostStateC to_c(const HostState &state);
[[nodiscard]] PointDataV1 from_c(const ::PointDataV1 &point);
[[nodiscard]] ::PointDataV1 to_c(const PointDataV1 &point);

} // namespace ostrel_types
