#pragma once
// The third pipeline stage: rejects isolated points.
//
// A valid point survives only when enough spatially neighbouring valid
// points agree with it in range and Doppler, and when the pairing confidence
// of itself and its Doppler-consistent neighbours adds up to enough. It
// decides its blocks in the same 37-slot window and over the same neighbour
// slots as the combiner, with the same range/Doppler tolerances.
//
// Rejected points keep their values and get drop reason 51 or 52; the frame
// assembler leaves them out of normal frames. Every decision reads the
// points as the combiner made them, so a block's outcome does not depend on
// whether its neighbours were decided before or after it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestin_dsp/dsp_config.hpp"
#include "kestin_pipeline/linear_tolerance.hpp"
#include "kestin_pipeline/points_stream.hpp"
#include "kestin_pipeline/sliding_window_buffer.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_support/json_config.hpp"

namespace kestin_pipeline {

// The client configuration's "spatial_filter" section.
struct SpatialOutlierConfig {
  bool enabled = true;
  std::uint8_t min_valid_neighbors = 1; // valid neighbour samples (within 4 rows) a point needs
  std::uint8_t point_cluster_size = 1;  // range- and Doppler-close neighbours a point needs
  float support_threshold = 1.0f;       // own confidence + close neighbours' confidence needed

  // First failing check as an error. A disabled filter only needs a sane
  // threshold; the neighbour counts matter once it runs.
  [[nodiscard]] ostrel_support::Status validate() const;

  friend bool operator==(const SpatialOutlierConfig &, const SpatialOutlierConfig &) = default;
};

// JSON reading ("spatial_filter" rules: every member optional, unknown keys
// rejected, array form in declaration order) and the debug text.
ostrel_support::Status read_json(const ostrel_support::Json &value, SpatialOutlierConfig &out,
                                 std::string_view path);
[[nodiscard]] std::string debug_text(const SpatialOutlierConfig &config);

// Drop reasons the filter decides.
inline constexpr std::uint8_t kDropIsolated = 51;            // too few valid or close neighbours
inline constexpr std::uint8_t kDropInsufficientSupport = 52; // too little confidence around it

// How far a point's pairing is trusted, by its combine_method: a twin the
// sensor paired (10, 12) fully, a twin confirmed under outlier removal (11)
// half, a peak combined with a neighbour's Doppler (13, 14) little.
[[nodiscard]] float pairing_confidence(std::uint8_t combine_method);

struct SpatialOutlierCounters {
  std::uint64_t points_validated = 0;
  std::uint64_t rejected_cluster = 0;
  std::uint64_t rejected_support = 0;
  std::uint64_t dropped_blocks = 0; // positions lost upstream (gaps)
};

class SpatialOutlierFilter {
public:
  // Logs its settings. Expects validated configurations.
  SpatialOutlierFilter(const SpatialOutlierConfig &config, const kestin_dsp::RdOutlierConfig &rd_outlier);
  SpatialOutlierFilter(const SpatialOutlierFilter &) = delete;
  SpatialOutlierFilter &operator=(const SpatialOutlierFilter &) = delete;
  // Logs "SpatialOutlierFilter shutting down" and the counters.
  ~SpatialOutlierFilter();

  // One stage message. A point block enters the window and the block
  // reaching the centre comes out decided; a gap shifts the window and is
  // consumed here; a frame end comes out after the blocks its flush decided.
  void process(PointsStreamMessage &&message, StageOutput &out);

  [[nodiscard]] const SpatialOutlierCounters &counters() const { return counters_; }

private:
  // A block in the window, with its valid points also laid out by row for
  // the neighbour search. Usually they sit on rows base + 32 * q (base below
  // 32, q from 0 to 7, one point per q), wherever the channels start; then
  // slot q + 1 of the arrays holds the point on row base + 32 * q, and
  // slots 0 and 9 stay empty so that a block's slots shifted by one either
  // way still line up with another's.
  struct WindowBlock {
    explicit WindowBlock(PointsBlock &&points);

    PointsBlock block;
    int column = 0;    // azimuth_idx of the first point, the block's column
    int base = 0;      // rows base + 32 * q; kIrregular when they are not so
    bool empty = true; // no valid point
    static constexpr int kIrregular = -1;
    std::array<float, 10> range_m{};
    std::array<float, 10> doppler_mps{};  // NaN in a slot without a valid point
    std::array<float, 10> confidence{};   // pairing confidence
    std::array<std::int32_t, 10> valid{}; // 1 where a valid point sits
    std::array<std::int8_t, 8> channel{}; // the point's channel by q, -1 for none
  };

  // Appends the block that reached the centre, decided, to `out`.
  void decide_block(const WindowBlock &centre, StageOutput &out);
  // The same for a centre whose points do not sit on the usual rows.
  void decide_any_rows(const WindowBlock &centre, PointsBlock &decided);
  // Marks one centre point by its neighbourhood's tally.
  void judge(ostrel_types::PointDataV1 &point, std::uint64_t valid_neighbors, std::uint64_t close_neighbors,
             float support);

  CentredWindow<WindowBlock> window_;
  SpatialOutlierConfig config_;
  kestin_dsp::RdOutlierConfig rd_outlier_;
  LinearTolerance range_tol_;
  LinearTolerance doppler_tol_;
  SpatialOutlierCounters counters_;
};

} // namespace kestin_pipeline
