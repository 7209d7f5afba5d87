/*
 * Checks SpatialOutlierFilter, which holds point blocks in a window of positions and decides each
 * undropped point once enough later blocks have arrived. A point is marked isolated
 * (kDropIsolated, written 51 in the cases) when it has too few valid or too few close neighbour
 * samples. It is marked 52 (kDropInsufficientSupport) when pairing-confidence support falls short,
 * and 1 otherwise. Tests push PointsBlock, Gap and EndOfFrame messages one at a time through run,
 * then read verdicts by ramp count with block_of and drops. A randomised test compares every
 * verdict and counter with a literal reimplementation of the rule.
 */
#include "kestin_pipeline/spatial_outlier_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"

namespace kestin_pipeline {
namespace {

using logging_utils::Level;
using logging_utils::LogCapture;
using ostrel_types::PointDataV1;

// Centre ramp 100 leaves room for the 18 positions on either side used by the neighbourhood test,
// so no ramp count goes below zero.
constexpr std::uint16_t kCentreRamp = 100;
constexpr std::uint16_t kColumn = 10;
// Row 20 places the channels on rows 20, 52, ..., 244, all below 256.
constexpr int kRow = 20;

// A block whose eight channels hold the same point, each on its own row
// (32 apart, as the channels of one block are).
PointsBlock make_points(std::uint16_t ramp, float range_m, float doppler_mps, std::uint8_t method,
                        std::uint16_t column = kColumn, int row = kRow, std::uint8_t drop = 1) {
  // Drop code 1 marks a point the filter decides; any other code comes out as it went in.
  PointsBlock b;
  b.ramp_count = ramp;
  for (std::size_t c = 0; c < b.points.size(); ++c) {
    PointDataV1 &p = b.points[c];
    p.range_m = range_m;
    p.doppler_mps = doppler_mps;
    p.snr = 5.0f;
    p.azimuth_idx = column;
    p.elevation_idx = static_cast<std::uint16_t>(row + 32 * static_cast<int>(c));
    p.drop_reason = drop;
    p.combine_method = method;
  }
  return b;
}

// Positions a test does not care about: far away in azimuth.
PointsBlock filler(std::uint16_t ramp) { return make_points(ramp, 30.0f, 0.0f, 10, 500); }

std::vector<PointsStreamMessage> run(SpatialOutlierFilter &filter, std::vector<PointsStreamMessage> in) {
  // Each message gets its own StageOutput, and whatever the filter emits is appended in order
  // across all inputs.
  std::vector<PointsStreamMessage> result;
  for (auto &m : in) {
    StageOutput out;
    filter.process(std::move(m), out);
    out.for_each([&](PointsStreamMessage &o) { result.push_back(std::move(o)); });
  }
  return result;
}

// "P<ramp>" for a point block, "E<frame>" for a frame end, "?" otherwise.
std::string describe(const std::vector<PointsStreamMessage> &out) {
  std::string s;
  for (const auto &m : out) {
    if (!s.empty()) s += ' ';
    if (const auto *b = std::get_if<PointsBlock>(&m)) {
      s += fmt::format("P{}", b->ramp_count);
    } else if (const auto *e = std::get_if<EndOfFrame>(&m)) {
      s += fmt::format("E{}", e->frame_index);
    } else {
      s += '?';
    }
  }
  return s;
}

const PointsBlock &block_of(const std::vector<PointsStreamMessage> &out, std::uint16_t ramp) {
  for (const auto &m : out)
    if (const auto *b = std::get_if<PointsBlock>(&m); b != nullptr && b->ramp_count == ramp) return *b;
  // A failed lookup records the failure and returns a shared empty block, so the caller's
  // comparison still runs.
  static const PointsBlock none;
  ADD_FAILURE() << "block " << ramp << " never came out";
  return none;
}

std::vector<std::uint8_t> drops(const PointsBlock &b) {
  std::vector<std::uint8_t> d;
  for (const auto &p : b.points) d.push_back(p.drop_reason);
  return d;
}

// Eight codes, one per channel of a block.
std::vector<std::uint8_t> all(std::uint8_t code) { return std::vector<std::uint8_t>(8, code); }

class SpatialOutlierFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
  }
  LogCapture *logs_ = nullptr;
};

// A neighbour relative to the centre point (range 50 m, 1 m/s unless the
// case says otherwise), where the tolerances are 0.2 m and 0.12 m/s.
struct Neighbor {
  // offset counts positions from the centre; d_column and d_row move the neighbour's column and
  // rows; drop sets its drop code.
  int offset;
  float d_range = 0.0f;
  float d_doppler = 0.0f;
  std::uint8_t method = 10;
  int d_column = 0;
  int d_row = 0;
  std::uint8_t drop = 1;
};

TEST_F(SpatialOutlierFilterTest, DecidesEachPointByItsNeighbourhood) {
  struct Case {
    const char *name;
    SpatialOutlierConfig config;
    std::uint8_t own_method;
    std::vector<Neighbor> neighbors;
    std::uint8_t expected;
    float range_m = 50.0f;
  };
  SpatialOutlierConfig loose_cluster;
  // With zero close samples needed, only the valid-count and support checks remain.
  loose_cluster.point_cluster_size = 0;
  SpatialOutlierConfig two_needed;
  two_needed.min_valid_neighbors = 2;
  SpatialOutlierConfig high_support;
  // With threshold 2, the point's own pairing confidence plus its neighbours' support must reach 2
  // together.
  high_support.support_threshold = 2.0f;
  // clang-format off
  const Case cases[] = {
      {"a close twin-paired neighbour supports a weak point", {}, 13, {{-1, 0.05f, 0.05f, 10}}, 1},
      {"a method-14 neighbour cannot carry a method-13 point", {}, 13, {{-1, 0.05f, 0.05f, 14}}, 52},
      {"a method-11 point needs more than a method-14 neighbour", {}, 11, {{-1, 0.05f, 0.05f, 14}}, 52},
      {"a method-12 point needs no support", {}, 12, {{-1, 0.05f, 0.05f, 14}}, 1},
      {"a method-10 point needs no support", {}, 10, {{-1, 0.05f, 0.05f, 0}}, 1},
      {"no neighbour at all", {}, 10, {}, 51},
      {"a position outside the neighbour slots", {}, 10, {{5}}, 51},
      {"one column away", {}, 10, {{16, 0, 0, 10, 1}}, 1},
      {"two columns away", {}, 10, {{16, 0, 0, 10, 2}}, 51},
      {"four rows away", {}, 10, {{-1, 0, 0, 10, 0, -4}}, 1},
      {"five rows away", {}, 10, {{-1, 0, 0, 10, 0, 5}}, 51},
      {"too far in Doppler", {}, 10, {{-1, 0.0f, 0.15f}}, 51},
      {"too far in range", {}, 10, {{-1, 0.25f, 0.0f}}, 51},
      {"too far in range, but no cluster needed: its support still counts", loose_cluster, 13, {{-1, 0.25f}}, 1},
      {"too far in range and Doppler: no support either", loose_cluster, 13, {{-1, 0.25f, 0.15f}}, 52},
      {"the range tolerance grows with range", {}, 10, {{-1, 0.3f}}, 1, 140.0f},
      {"and is tight near the sensor", {}, 10, {{-1, 0.3f}}, 51, 10.0f},
      {"so does the Doppler tolerance", {}, 10, {{-1, 0.0f, 0.15f}}, 1, 140.0f},
      {"a dropped neighbour is no sample", {}, 10, {{-1, 0, 0, 10, 0, 0, 31}}, 51},
      {"two valid neighbours needed, one present", two_needed, 10, {{-1}}, 51},
      // Any valid sample within four rows counts towards the neighbours,
      // close or not.
      {"two valid neighbours needed, one of them far in Doppler", two_needed, 10, {{-1}, {1, 0.0f, 3.0f}}, 1},
      {"a higher threshold: a strong point with one twin neighbour", high_support, 10, {{-1}}, 1},
      {"a higher threshold: a weak point with one twin neighbour", high_support, 13, {{-1}}, 52},
      {"a higher threshold: a weak point with two", high_support, 13, {{-1}, {1}}, 1},
  };
  // clang-format on
  for (const auto &c : cases) {
    // A fresh filter per case keeps earlier blocks out of its window.
    SpatialOutlierFilter filter(c.config, {});
    std::vector<PointsStreamMessage> in;
    // Positions -18 to 18 fill the window on both sides of the centre, so only the case's
    // neighbours can affect the verdict.
    for (int offset = -18; offset <= 18; ++offset) {
      const auto ramp = static_cast<std::uint16_t>(kCentreRamp + offset);
      if (offset == 0) {
        in.emplace_back(make_points(ramp, c.range_m, 1.0f, c.own_method));
        continue;
      }
      // Fillers sit in column 500, far more than one column from 10, so they do not count as
      // samples.
      PointsBlock b = filler(ramp);
      for (const auto &n : c.neighbors) {
        if (n.offset != offset) continue;
        // A neighbour replaces the filler at its offset; its range and Doppler are the centre's
        // values plus the case's deltas.
        b = make_points(ramp, c.range_m + n.d_range, 1.0f + n.d_doppler, n.method,
                        static_cast<std::uint16_t>(kColumn + n.d_column), kRow + n.d_row, n.drop);
      }
      in.emplace_back(b);
    }
    // The frame end flushes the window, so the centre comes out decided.
    in.emplace_back(EndOfFrame{});
    const auto out = run(filter, std::move(in));
    // Example, "too far in range": 0.25 m exceeds the 0.2 m tolerance at 50 m, so the sample is
    // valid but not close, and with cluster size 1 the centre is 51. Under loose_cluster, the same
    // sample is still Doppler-close and its support lets the method-13 point pass.
    EXPECT_EQ(drops(block_of(out, kCentreRamp)), all(c.expected)) << c.name;
  }
}

// Blocks from the combiner put their channels 32 rows apart; points on
// rows that crowd closer, or lie beyond the usual 256, find their
// neighbours by the same four-row rule.
TEST_F(SpatialOutlierFilterTest, UnusualRowsFollowTheSameRule) {
  struct Case {
    const char *name;
    int first_row, row_step, neighbor_row;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"all on row 300, neighbours on 303", 300, 0, 303, all(1)},
      {"all on row 300, neighbours on 305", 300, 0, 305, all(51)},
      {"two rows apart, neighbours on row 24", 20, 2, 24, {1, 1, 1, 1, 1, 51, 51, 51}},
      {"across row 255", 250, 2, 256, {51, 1, 1, 1, 1, 1, 51, 51}},
  };
  for (const auto &c : cases) {
    SpatialOutlierFilter filter({}, {});
    // Positions 1 and 2 are adjacent, so each lies in the other's neighbour slots.
    PointsBlock centre = make_points(1, 50.0f, 1.0f, 10);
    PointsBlock neighbor = make_points(2, 50.0f, 1.0f, 10);
    for (std::size_t i = 0; i < 8; ++i) {
      // Centre channel i goes to first_row + row_step * i, while the neighbour's eight samples
      // share one row.
      centre.points[i].elevation_idx =
          static_cast<std::uint16_t>(c.first_row + c.row_step * static_cast<int>(i));
      neighbor.points[i].elevation_idx = static_cast<std::uint16_t>(c.neighbor_row);
    }
    std::vector<PointsStreamMessage> in;
    in.emplace_back(centre);
    in.emplace_back(neighbor);
    in.emplace_back(EndOfFrame{});
    // For "across row 255", the centre rows are 250, 252, ..., 264 and the neighbour row is 256.
    // Only rows 252 to 260 lie within four, so channels 1 to 5 pass and 250, 262 and 264 fail:
    // rows are compared as plain numbers, with no wrap at 256.
    EXPECT_EQ(drops(block_of(run(filter, std::move(in)), 1)), c.expected) << c.name;
  }
}

// Blocks of every row layout at once, decided against the rule taken
// literally: every valid point takes every valid sample of a neighbour block
// (in the neighbour slots' order, in the same or an adjacent column) within
// four rows. The layouts: the channels' usual rows, from any first row
// (wrapping past 255 or not); rows crowding closer or beyond 255; and
// dropped points among them. Near-threshold ranges and Doppler make the
// tolerances decide.
TEST_F(SpatialOutlierFilterTest, EveryRowLayoutFollowsTheFourRowRule) {
  // A fixed seed keeps the random frames, and so any failure, reproducible.
  std::mt19937 random(7);
  const auto uniform = [&](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(random);
  };
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  constexpr std::uint8_t kMethods[] = {0, 10, 11, 12, 13, 14};

  const auto random_block = [&](std::uint16_t ramp) {
    PointsBlock b;
    b.ramp_count = ramp;
    // Layouts 0 to 7 use the usual rows, 8 scatters rows over 0 to 300, and 9 packs them three
    // apart.
    const int layout = pick(0, 9);
    const int first = pick(0, 255);
    // Columns 10 to 12: blocks one column apart are neighbours, while 10 and 12 are not.
    const auto column = static_cast<std::uint16_t>(pick(10, 12));
    const bool near_sensor = pick(0, 3) == 0; // close to the zeros of an empty point
    for (std::size_t c = 0; c < b.points.size(); ++c) {
      PointDataV1 &p = b.points[c];
      // Offsets of ±0.3 m and ±0.2 m/s around 50 m and 1 m/s straddle the 0.2 m and 0.12 m/s
      // tolerances, so the tolerances decide.
      p.range_m = near_sensor ? uniform(0.0f, 0.1f) : 50.0f + uniform(-0.3f, 0.3f);
      p.doppler_mps = near_sensor ? uniform(-0.1f, 0.1f) : 1.0f + uniform(-0.2f, 0.2f);
      // About one point in 51 gets a NaN Doppler. Comparisons with it are false, so in the
      // reference below it is never Doppler-close, yet it still counts as valid.
      if (pick(0, 50) == 0) p.doppler_mps = std::numeric_limits<float>::quiet_NaN();
      p.azimuth_idx = column;
      p.combine_method = kMethods[pick(0, 5)];
      // Roughly one point in six is already dropped with code 31 and must come out with that code.
      p.drop_reason = pick(0, 5) == 0 ? 31 : 1;
      // Modulo 256 wraps the usual rows of a late first row; for example, first row 240 puts
      // channel 1 on row 16.
      int row = (first + 32 * static_cast<int>(c)) % 256;     // the usual rows
      if (layout == 8) row = pick(0, 300);                    // anywhere
      if (layout == 9) row = first + 3 * static_cast<int>(c); // crowded
      p.elevation_idx = static_cast<std::uint16_t>(row);
    }
    // About one block in 21 is dropped on every channel.
    if (pick(0, 20) == 0)
      for (PointDataV1 &p : b.points) p.drop_reason = 31;
    return b;
  };

  SpatialOutlierConfig tight;
  // Three valid samples, two close ones and a threshold of 2 push more points to rejection than
  // the defaults do.
  tight.min_valid_neighbors = 3;
  tight.point_cluster_size = 2;
  tight.support_threshold = 2.0f;
  for (const SpatialOutlierConfig &config : {SpatialOutlierConfig{}, tight}) {
    // Positions of one frame; an empty one is a lost ramp pair.
    std::vector<std::optional<PointsBlock>> positions;
    for (std::uint16_t ramp = 0; ramp < 400; ++ramp) {
      // About one position in 31 is empty and goes in as Gap{1}, keeping later blocks at their
      // true distance.
      if (pick(0, 30) == 0) {
        positions.emplace_back();
      } else {
        positions.emplace_back(random_block(ramp));
      }
    }

    SpatialOutlierFilter filter(config, {});
    std::vector<PointsStreamMessage> in;
    for (const auto &p : positions) {
      if (p) {
        in.emplace_back(*p);
      } else {
        in.emplace_back(Gap{1});
      }
    }
    in.emplace_back(EndOfFrame{});
    const auto out = run(filter, std::move(in));

    const LinearTolerance range_tol = LinearTolerance::range_m({});
    const LinearTolerance doppler_tol = LinearTolerance::doppler_mps({});
    SpatialOutlierCounters expected_counters;
    // Each lost position is a gap of one pair, so the dropped-block count equals the number of
    // empty positions.
    expected_counters.dropped_blocks =
        static_cast<std::uint64_t>(std::count(positions.begin(), positions.end(), std::nullopt));
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (!positions[i]) continue;
      const PointsBlock &centre = *positions[i];
      std::vector<std::uint8_t> expected;
      for (const PointDataV1 &point : centre.points) {
        if (point.drop_reason != 1) {
          expected.push_back(point.drop_reason);
          continue;
        }
        std::uint64_t valid = 0;
        std::uint64_t close = 0;
        float support = 0.0f;
        // A slot's position is the centre index shifted by slot minus kCentreSlot; positions
        // outside the frame or empty are skipped.
        for (const std::size_t slot : kNeighborSlots) {
          const auto at = static_cast<std::ptrdiff_t>(i) + static_cast<std::ptrdiff_t>(slot) -
                          static_cast<std::ptrdiff_t>(kCentreSlot);
          if (at < 0 || at >= static_cast<std::ptrdiff_t>(positions.size()) || !positions[at]) continue;
          const PointsBlock &n = *positions[at];
          // All channels of a block share one column, so channel 0 stands for the whole block.
          if (std::abs(n.points[0].azimuth_idx - centre.points[0].azimuth_idx) > 1) continue;
          for (const PointDataV1 &sample : n.points) {
            // Only undropped samples within four rows count; both differences are taken on
            // promoted ints, so there is no unsigned wrap.
            if (sample.drop_reason != 1 || std::abs(sample.elevation_idx - point.elevation_idx) > 4) continue;
            const bool doppler_close =
                std::fabs(sample.doppler_mps - point.doppler_mps) <= doppler_tol.at(point.range_m);
            const bool range_close = std::fabs(sample.range_m - point.range_m) <= range_tol.at(point.range_m);
            ++valid;
            // Support depends on Doppler closeness alone; a close sample must also match in range.
            if (doppler_close) support += pairing_confidence(sample.combine_method);
            if (doppler_close && range_close) ++close;
          }
        }
        // The cluster test comes first, so a point failing both tests is counted as isolated, not
        // as unsupported.
        if (valid < config.min_valid_neighbors || close < config.point_cluster_size) {
          expected.push_back(kDropIsolated);
          ++expected_counters.rejected_cluster;
        } else if (support <
                   std::max(config.support_threshold - pairing_confidence(point.combine_method), 0.0f)) {
          expected.push_back(kDropInsufficientSupport);
          ++expected_counters.rejected_support;
        } else {
          expected.push_back(1);
          ++expected_counters.points_validated;
        }
      }
      EXPECT_EQ(drops(block_of(out, centre.ramp_count)), expected) << "block " << centre.ramp_count;
    }
    const SpatialOutlierCounters &n = filter.counters();
    EXPECT_EQ(n.points_validated, expected_counters.points_validated);
    EXPECT_EQ(n.rejected_cluster, expected_counters.rejected_cluster);
    EXPECT_EQ(n.rejected_support, expected_counters.rejected_support);
    EXPECT_EQ(n.dropped_blocks, expected_counters.dropped_blocks);
    // The cases above reach every verdict.
    EXPECT_GT(n.points_validated, 0u);
    EXPECT_GT(n.rejected_cluster, 0u);
    EXPECT_GT(n.rejected_support, 0u);
  }
}

// Each decision reads the points as they arrived: two weak points that only
// have each other both fail on support. (Had the first verdict been written
// back, the second point would have found no neighbour at all.)
TEST_F(SpatialOutlierFilterTest, VerdictsDoNotDependOnWhichNeighbourWasDecidedFirst) {
  SpatialOutlierFilter filter({}, {});
  std::vector<PointsStreamMessage> in;
  in.emplace_back(make_points(1, 50.0f, 1.0f, 13));
  in.emplace_back(make_points(2, 50.0f, 1.0f, 13));
  in.emplace_back(EndOfFrame{});
  const auto out = run(filter, std::move(in));
  // Both points are method 13 and each is the other's only sample; a method-13 neighbour's support
  // falls short for a method-13 point.
  EXPECT_EQ(drops(block_of(out, 1)), all(52));
  EXPECT_EQ(drops(block_of(out, 2)), all(52));
}

TEST_F(SpatialOutlierFilterTest, LeavesDroppedPointsAloneAndCountsTheRest) {
  {
    SpatialOutlierFilter filter({}, {});
    PointsBlock a = make_points(1, 50.0f, 1.0f, 10);
    a.points[0].drop_reason = 31;
    // Channel 0 of block 1 is dropped and given a negative range, and it must come out exactly as
    // it went in.
    a.points[0].range_m = -0.05f;
    const PointDataV1 untouched = a.points[0];
    std::vector<PointsStreamMessage> in;
    in.emplace_back(a);
    in.emplace_back(make_points(2, 50.0f, 1.0f, 10));
    in.emplace_back(EndOfFrame{3, 0});
    const auto out = run(filter, std::move(in));
    ASSERT_EQ(describe(out), "P1 P2 E3");
    EXPECT_EQ(block_of(out, 1).points[0], untouched);
    // Channel 0 of the second block lost its only neighbour sample.
    EXPECT_EQ(block_of(out, 2).points[0].drop_reason, 51);
    const auto &n = filter.counters();
    // Sixteen points minus the dropped one leaves 15 decided: 14 validated and 1 isolated, which
    // is the 6.67% of the log line (1 / 15).
    EXPECT_EQ(n.points_validated, 14u);
    EXPECT_EQ(n.rejected_cluster, 1u);
    EXPECT_EQ(n.rejected_support, 0u);
    EXPECT_EQ(n.dropped_blocks, 0u);
  }
  // The summary is logged when the filter is destroyed at the end of the scope.
  EXPECT_TRUE(logs_->contains(Level::Info, "SpatialOutlierFilter shutting down"));
  EXPECT_TRUE(
      logs_->contains(Level::Info, "  Points validated: 14, rejected: 1 (cluster: 1, support: 0) [6.67%]"));
  EXPECT_TRUE(logs_->contains(Level::Info, "  No dropped blocks from upstream"));
}

// A gap keeps the blocks on either side of it at their true distance: 15
// positions apart they are neighbours, 13 apart they are not. The gap
// itself goes no further.
TEST_F(SpatialOutlierFilterTest, GapShiftsTheWindowByTheLostPositions) {
  struct Case {
    std::uint16_t pairs;
    std::uint8_t expected;
  };
  // Gap 14 puts block 2 fifteen positions after block 1, which is a neighbour slot; gap 12 puts it
  // thirteen after, which is not.
  for (const Case c : {Case{14, 1}, Case{12, 51}}) {
    {
      SpatialOutlierFilter filter({}, {});
      std::vector<PointsStreamMessage> in;
      in.emplace_back(make_points(1, 50.0f, 1.0f, 10));
      in.emplace_back(Gap{c.pairs});
      in.emplace_back(make_points(2, 50.0f, 1.0f, 10));
      in.emplace_back(EndOfFrame{4, 0});
      const auto out = run(filter, std::move(in));
      ASSERT_EQ(describe(out), "P1 P2 E4") << c.pairs;
      EXPECT_EQ(drops(block_of(out, 1)), all(c.expected)) << c.pairs;
      EXPECT_EQ(drops(block_of(out, 2)), all(c.expected)) << c.pairs;
      // Each lost pair counts as one dropped block.
      EXPECT_EQ(filter.counters().dropped_blocks, c.pairs);
    }
    // The warning is read after the filter's scope has closed, when its summary has been logged.
    EXPECT_TRUE(logs_->contains(Level::Warn, fmt::format("  Dropped blocks (from upstream): {}", c.pairs)));
  }
}

TEST_F(SpatialOutlierFilterTest, BlocksLeaveEighteenLaterAndFramesFlush) {
  SpatialOutlierFilter filter({}, {});
  std::vector<PointsStreamMessage> in;
  // Each block leaves once eighteen later ones have arrived, so of twenty blocks only 0 and 1 are
  // out.
  for (std::uint16_t r = 0; r < 20; ++r) in.emplace_back(make_points(r, 50.0f, 1.0f, 10));
  EXPECT_EQ(describe(run(filter, std::move(in))), "P0 P1");

  // Five lost positions decide five more blocks.
  in.clear();
  // Gap{5} advances the window five positions, releasing blocks 2 to 6 without adding any.
  in.emplace_back(Gap{5});
  EXPECT_EQ(describe(run(filter, std::move(in))), "P2 P3 P4 P5 P6");

  in.clear();
  // The frame end releases the thirteen held blocks and then passes itself on.
  in.emplace_back(EndOfFrame{9, 2});
  EXPECT_EQ(describe(run(filter, std::move(in))), "P7 P8 P9 P10 P11 P12 P13 P14 P15 P16 P17 P18 P19 E9");

  // The next frame starts with an empty window.
  in.clear();
  in.emplace_back(make_points(0, 50.0f, 1.0f, 10));
  in.emplace_back(EndOfFrame{10, 0});
  const auto out = run(filter, std::move(in));
  ASSERT_EQ(describe(out), "P0 E10");
  // Block 0 of the new frame has no neighbours, since the old frame's blocks are gone, so all
  // eight channels are isolated.
  EXPECT_EQ(drops(block_of(out, 0)), all(51));
  // The frame end passes through with its fields unchanged.
  EXPECT_EQ(std::get<EndOfFrame>(out[1]), (EndOfFrame{10, 0}));
}

TEST_F(SpatialOutlierFilterTest, DisabledPassesBlocksThroughUnchanged) {
  SpatialOutlierConfig config;
  config.enabled = false;
  SpatialOutlierFilter filter(config, {});
  // Alone and method 13, this block would fail if the filter were enabled; channel 5 carries a
  // drop code of its own.
  PointsBlock lonely = make_points(1, 50.0f, 1.0f, 13);
  lonely.points[5].drop_reason = 42;
  std::vector<PointsStreamMessage> in;
  in.emplace_back(lonely);
  in.emplace_back(EndOfFrame{});
  const auto out = run(filter, std::move(in));
  ASSERT_EQ(describe(out), "P1 E0");
  EXPECT_EQ(block_of(out, 1).points, lonely.points);
  // Even when disabled, the filter counts the seven undropped points as validated; the channel
  // with code 42 is not counted.
  EXPECT_EQ(filter.counters().points_validated, 7u);
}

TEST_F(SpatialOutlierFilterTest, RefusesRampPairBlocks) {
  SpatialOutlierFilter filter({}, {});
  std::vector<PointsStreamMessage> in;
  in.emplace_back(kestin_dsp::PeakPairBlock{});
  // A PeakPairBlock yields no output at all.
  EXPECT_TRUE(run(filter, std::move(in)).empty());
  EXPECT_TRUE(logs_->contains(
      Level::Error,
      "SpatialOutlierFilter received unexpected PeakPairBlock — should have been converted upstream"));
}

TEST_F(SpatialOutlierFilterTest, LogsItsSettingsAndAnEmptySummary) {
  { SpatialOutlierFilter filter({}, {}); }
  // The filter is built and destroyed at once, so both the settings line from construction and the
  // summary of nothing decided, printed as 0.00%, are logged.
  EXPECT_TRUE(logs_->contains(Level::Info,
                              "SpatialOutlierFilter: enabled=true, rd_outlier=(range [0.10, 0.40]m, "
                              "doppler [0.08, 0.20]m/s, ref_range 150.0m), min_valid_neighbors=1, "
                              "point_cluster_size=1, support_threshold=1.000"));
  EXPECT_TRUE(
      logs_->contains(Level::Info, "  Points validated: 0, rejected: 0 (cluster: 0, support: 0) [0.00%]"));
}

TEST(SpatialOutlierConfig, Validate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Negative zero passes, since -0.0 >= 0 holds, while NaN and infinity fail the finiteness check.
  // The threshold is checked even when the filter is off, but the neighbour counts are checked
  // only when it is on, and 14 is the highest count accepted.
  struct Case {
    SpatialOutlierConfig config;
    const char *error; // nullptr: valid
  };
  // clang-format off
  const Case cases[] = {
      {{}, nullptr},
      {{.support_threshold = -0.0f}, nullptr},
      {{.support_threshold = -0.5f}, "spatial_filter.support_threshold must be finite and >= 0, got -0.5"},
      {{.support_threshold = nan}, "spatial_filter.support_threshold must be finite and >= 0, got NaN"},
      {{.support_threshold = inf}, "spatial_filter.support_threshold must be finite and >= 0, got inf"},
      // A bad threshold is refused even when the filter is off.
      {{.enabled = false, .support_threshold = -1.0f}, "spatial_filter.support_threshold must be finite and >= 0, got -1"},
      {{.enabled = false, .min_valid_neighbors = 200}, nullptr},
      {{.min_valid_neighbors = 14, .point_cluster_size = 14}, nullptr},
      {{.min_valid_neighbors = 200}, "spatial_filter.min_valid_neighbors (200) exceeds the maximum reachable neighbor count (14); every " "point " "would be rejected"},
      {{.point_cluster_size = 15}, "spatial_filter.point_cluster_size (15) exceeds the maximum reachable neighbor count (14); every " "point " "would be rejected"},
  };
  // clang-format on
  for (const auto &c : cases) {
    // Each case either validates or yields an error chain equal to the expected text.
    const auto result = c.config.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << debug_text(c.config);
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().chain(), c.error);
    }
  }
}

TEST(SpatialOutlierConfig, ReadsFromJson) {
  using ostrel_support::from_json_text;
  // An empty object gives the defaults.
  EXPECT_EQ(*from_json_text<SpatialOutlierConfig>("{}"), SpatialOutlierConfig{});
  EXPECT_EQ(
      *from_json_text<SpatialOutlierConfig>(
          R"({"enabled": false, "min_valid_neighbors": 3, "point_cluster_size": 2, "support_threshold": 0.5})"),
      (SpatialOutlierConfig{false, 3, 2, 0.5f}));
  // The array form fills fields in declaration order and leaves the rest at their defaults: [true,
  // 4] sets enabled and min_valid_neighbors.
  EXPECT_EQ(*from_json_text<SpatialOutlierConfig>("[true, 4]"), (SpatialOutlierConfig{true, 4, 1, 1.0f}));
  EXPECT_EQ(debug_text(SpatialOutlierConfig{}),
            "SpatialOutlierConfig { enabled: true, min_valid_neighbors: 1, point_cluster_size: 1, "
            "support_threshold: 1.0 }");

  struct Bad {
    const char *json;
    const char *error;
  };
  // Unknown fields are refused rather than ignored, so a misspelt name fails. Integers beyond u8
  // and integers given for booleans are refused as well.
  const Bad bad[] = {
      {R"({"min_valid_neighbours": 2})",
       "unknown field `min_valid_neighbours`, expected one of `enabled`, `min_valid_neighbors`, "
       "`point_cluster_size`, `support_threshold`"},
      {R"({"point_cluster_size": 256})", "point_cluster_size: invalid value: integer `256`, expected u8"},
      {R"({"enabled": 1})", "enabled: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto &b : bad) {
    const auto result = from_json_text<SpatialOutlierConfig>(b.json);
    ASSERT_FALSE(result) << b.json;
    EXPECT_EQ(result.error().chain(), b.error);
  }
}

} // namespace
} // namespace kestin_pipeline
