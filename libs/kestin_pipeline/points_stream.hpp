#pragma once
// What one pipeline stage hands the next: ramp-pair blocks (sequencer to
// combiner), point blocks (combiner onwards), gaps where ramps were lost, and
// frame ends.

#include <array>
#include <cstdint>
#include <variant>

#include "kestin_dsp/peak_processing.hpp"
#include "kestin_pipeline/small_list.hpp"
#include "ostrel_types/point.hpp"

namespace kestin_pipeline {

// The eight points of one ramp pair, channel 0 first.
struct PointsBlock {
  std::array<ostrel_types::PointDataV1, kestin_dsp::kChannels> points{};
  std::uint64_t timestamp_secs = 0;
  std::uint32_t timestamp_nanos = 0;
  std::uint16_t ramp_count = 0;
  std::uint8_t scan_direction = 0;
};

// Up/down ramp pairs lost in the stream.
struct Gap {
  std::uint16_t pairs = 0;
  friend bool operator==(const Gap &, const Gap &) = default;
};

struct EndOfFrame {
  std::uint32_t frame_index = 0;
  std::uint16_t dropped_ramps = 0;
  friend bool operator==(const EndOfFrame &, const EndOfFrame &) = default;
};

using PointsStreamMessage = std::variant<kestin_dsp::PeakPairBlock, PointsBlock, Gap, EndOfFrame>;

// A stage's output for one input.
using StageOutput = SmallList<PointsStreamMessage, 4>;

// Drop reason of the first 32 ramps of a static-line frame.
inline constexpr std::uint8_t kDropStaticLineLead = 71;

} // namespace kestin_pipeline
