#include "kestin_pipeline/peak_combiner.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_dsp/drop_reason.hpp"
#include "kestin_pipeline/peak_sequencer.hpp"
#include "kestin_pipeline/spatial_outlier_filter.hpp"
#include "logging_utils/capture.hpp"

namespace kestin_pipeline {
namespace {

using kestin_dsp::PeakCombineConfig;
using kestin_dsp::PeakPairBlock;
using kestin_dsp::RdOutlierConfig;
using kestin_interface_contract::PeaksMessage;
using logging_utils::Level;
using logging_utils::LogCapture;
using ostrel_types::PointDataV1;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint16_t kCentreRamp = 100;
constexpr std::uint16_t kColumn = 10;
constexpr std::uint8_t kRow = 20;

// Range and Doppler of an up/down pair at the test bandwidth of 1 GHz.
constexpr float range_of(double up_hz, double down_hz) {
  return static_cast<float>((up_hz - down_hz) * 4911.7993 / 2.0e9 * 0.5);
}
constexpr float doppler_of(double up_hz, double down_hz) {
  return static_cast<float>((up_hz + down_hz) * 7.75e-7 * 0.5);
}

// A well-formed block whose eight channels carry the same usable peaks; a
// missing frequency leaves that ramp out of the block altogether. The raw
// messages carry only the headers: the neighbourhood mode reads the
// processed peaks.
PeakPairBlock make_block(std::uint16_t ramp, std::optional<float> up_hz, std::optional<float> down_hz,
                         std::uint16_t column = kColumn, std::uint8_t row = kRow) {
  PeakPairBlock b;
  b.ramp_count = ramp;
  b.azimuth_idx = column;
  b.elevation_idx = row;
  b.timestamp_secs = 1000 + ramp;
  b.timestamp_nanos = 7u * ramp;
  PeaksMessage m;
  m.ramp_count = ramp;
  m.elevation_group = static_cast<std::uint8_t>(row / 2);
  if (up_hz) {
    m.ramp_type = 0;
    b.raw_up = m;
    for (auto &p : b.up) p = {*up_hz, 1000.0f, 1.0f, kestin_dsp::drop::kValid};
  }
  if (down_hz) {
    m.ramp_type = 1;
    m.ramp_count = static_cast<std::uint16_t>(ramp + 1);
    b.raw_down = m;
    for (auto &p : b.down) p = {*down_hz, 1000.0f, 1.0f, kestin_dsp::drop::kValid};
  }
  return b;
}

// Blocks that fill the window positions a test does not care about: far
// away in azimuth, so never anyone's neighbour but each other's.
PeakPairBlock filler(std::uint16_t ramp) { return make_block(ramp, 30e6f, -30e6f, 500); }

class Combiner {
public:
  explicit Combiner(PeakCombineConfig config = {}, RdOutlierConfig rd = {}) : combiner(config, rd) {
    params.bandwidth_hz = 1.0e9f;
  }

  // Everything that comes out for the messages, in order.
  std::vector<PointsStreamMessage> feed(std::vector<PointsStreamMessage> in) {
    std::vector<PointsStreamMessage> result;
    for (auto &m : in) {
      StageOutput out;
      combiner.process(std::move(m), params, state, lut, pair, out);
      out.for_each([&](PointsStreamMessage &o) { result.push_back(std::move(o)); });
    }
    return result;
  }

  // The centre block decided among the given neighbours (offsets -18..18
  // from it; the other positions hold fillers), the frame ended after them.
  PointsBlock decide(const PeakPairBlock &centre, const std::map<int, PeakPairBlock> &around = {}) {
    std::vector<PointsStreamMessage> in;
    for (int offset = -18; offset <= 18; ++offset) {
      if (offset == 0) {
        in.emplace_back(centre);
      } else if (auto it = around.find(offset); it != around.end()) {
        in.emplace_back(it->second);
      } else {
        in.emplace_back(filler(static_cast<std::uint16_t>(2000 + offset)));
      }
    }
    in.emplace_back(EndOfFrame{});
    for (auto &m : feed(std::move(in)))
      if (auto *b = std::get_if<PointsBlock>(&m); b != nullptr && b->ramp_count == centre.ramp_count)
        return *b;
    ADD_FAILURE() << "the centre block never came out";
    return {};
  }

  kestin_dsp::DspParams params;
  ostrel_types::SensorState state;
  kestin_dsp::MirrorVelocityLut lut = kestin_dsp::MirrorVelocityLut::zero();
  kestin_dsp::DopplerCalibrationPair pair;
  PeakCombiner combiner;
};

// All fourteen neighbour positions holding the same block.
std::map<int, PeakPairBlock> full_neighborhood(const PeakPairBlock &b) {
  std::map<int, PeakPairBlock> around;
  std::uint16_t ramp = 3000;
  for (std::size_t slot : kNeighborSlots) {
    PeakPairBlock n = b;
    n.ramp_count = ramp;
    n.raw_up->ramp_count = ramp;
    n.raw_down->ramp_count = static_cast<std::uint16_t>(ramp + 1);
    ramp = static_cast<std::uint16_t>(ramp + 2);
    around.emplace(static_cast<int>(slot) - static_cast<int>(kCentreSlot), std::move(n));
  }
  return around;
}

struct Expect {
  std::uint8_t drop;
  std::uint8_t method;
  float range_m = kNaN; // NaN: not checked
  float doppler_mps = kNaN;
};

void expect_all_channels(const PointsBlock &block, const Expect &e, const std::string &name) {
  for (std::size_t c = 0; c < kestin_dsp::kChannels; ++c) {
    const PointDataV1 &p = block.points[c];
    EXPECT_EQ(p.drop_reason, e.drop) << name << ", channel " << c;
    EXPECT_EQ(p.combine_method, e.method) << name << ", channel " << c;
    if (!std::isnan(e.range_m)) {
      EXPECT_NEAR(p.range_m, e.range_m, 1e-3) << name;
    }
    if (!std::isnan(e.doppler_mps)) {
      EXPECT_NEAR(p.doppler_mps, e.doppler_mps, 1e-4) << name;
    }
  }
}

class PeakCombinerTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
  }
  LogCapture *logs_ = nullptr;
};

PeakCombineConfig removal(bool on, std::uint64_t cluster_min_size = 1) {
  PeakCombineConfig c;
  c.beat_outlier_removal = on;
  c.cluster_min_size = cluster_min_size;
  return c;
}

TEST_F(PeakCombinerTest, BlockWithoutNeighbours) {
  struct Case {
    const char *name;
    PeakCombineConfig config;
    std::optional<float> up, down;
    Expect expect;
  };
  // clang-format off
  const Case cases[] = {
      {"outlier removal finds no inliers", removal(true), 20e6f, -10e6f, {kDropTooFewInliers, combine::kNone}},
      {"without outlier removal the own twin is confirmed", removal(false), 20e6f, -10e6f, {1, combine::kConfirmedTwin, range_of(20e6, -10e6), doppler_of(20e6, -10e6)}},
      {"a cluster size of 0 needs no inliers", removal(true, 0), 20e6f, -10e6f, {1, combine::kConfirmedTwinFiltered}},
      {"a twin giving a negative range is no partner", removal(false), -10e6f, 20e6f, {kDropNoPartner, combine::kNone}},
      // No inliers either side: the missing down-ramp anchors first, and the
      // retry on the up-ramp finds no partner.
      {"a lone up-ramp has no partner", removal(false), 20e6f, std::nullopt, {kDropNoPartner, combine::kNone}},
  };
  // clang-format on
  for (const auto &c : cases) {
    Combiner k(c.config);
    expect_all_channels(k.decide(make_block(kCentreRamp, c.up, c.down)), c.expect, c.name);
  }
}

TEST_F(PeakCombinerTest, BlockAmongNeighbours) {
  struct Case {
    const char *name;
    PeakCombineConfig config;
    std::optional<float> up, down;
    float neighbor_up, neighbor_down;
    std::uint16_t neighbor_column;
    std::uint8_t neighbor_row;
    Expect expect;
  };
  const float range = range_of(20e6, -10e6);
  const float doppler = doppler_of(20e6, -10e6);
  // clang-format off
  const Case cases[] = {
      {"agreeing neighbours confirm the own twin", removal(true), 20e6f, -10e6f, 20e6f, -10e6f, kColumn, kRow, {1, combine::kConfirmedTwinFiltered, range, doppler}},
      {"the same without outlier removal", removal(false), 20e6f, -10e6f, 20e6f, -10e6f, kColumn, kRow, {1, combine::kConfirmedTwin, range, doppler}},
      // The own twin is supported by all 14; a neighbour's partner only by
      // the 13 others.
      {"fourteen inliers meet a cluster size of 14", removal(true, 14), 20e6f, -10e6f, 20e6f, -10e6f, kColumn, kRow, {1, combine::kConfirmedTwinFiltered}},
      {"a cluster size of 15 can never be met", removal(true, 15), 20e6f, -10e6f, 20e6f, -10e6f, kColumn, kRow, {kDropTooFewInliers, combine::kNone}},
      {"a lone up-ramp takes the neighbours' Doppler", removal(true), 20e6f, std::nullopt, 20e6f, -10e6f, kColumn, kRow, {1, combine::kNeighborDopplerHighBeat, range, doppler}},
      {"a lone down-ramp takes the neighbours' Doppler", removal(true), std::nullopt, -10e6f, 20e6f, -10e6f, kColumn, kRow, {1, combine::kNeighborDopplerHighBeat, range, doppler}},
      {"a stray own down-ramp peak is replaced by the neighbours' Doppler", removal(true), 20e6f, -14e6f, 20e6f, -10e6f, kColumn, kRow, {1, combine::kNeighborDopplerHighBeat, range, doppler}},
      {"an anchor at 6 MHz", removal(true), 6e6f, std::nullopt, 6e6f, -2e6f, kColumn, kRow, {1, combine::kNeighborDopplerHighBeat, range_of(6e6, -2e6), doppler_of(6e6, -2e6)}},
      {"an anchor at 4 MHz", removal(true), 4e6f, std::nullopt, 4e6f, -2e6f, kColumn, kRow, {1, combine::kNeighborDopplerLowBeat, range_of(4e6, -2e6), doppler_of(4e6, -2e6)}},
      {"neighbours one column away count", removal(true), 20e6f, -10e6f, 20e6f, -10e6f, kColumn + 1, kRow, {1, combine::kConfirmedTwinFiltered}},
      {"blocks two columns away are no neighbours", removal(true), 20e6f, -10e6f, 20e6f, -10e6f, kColumn + 2, kRow, {kDropTooFewInliers, combine::kNone}},
      {"neighbours four rows away count", removal(true), 20e6f, -10e6f, 20e6f, -10e6f, kColumn, kRow + 4, {1, combine::kConfirmedTwinFiltered}},
      {"blocks five rows away are no neighbours", removal(true), 20e6f, -10e6f, 20e6f, -10e6f, kColumn, kRow - 5, {kDropTooFewInliers, combine::kNone}},
  };
  // clang-format on
  for (const auto &c : cases) {
    Combiner k(c.config);
    const auto around =
        full_neighborhood(make_block(0, c.neighbor_up, c.neighbor_down, c.neighbor_column, c.neighbor_row));
    expect_all_channels(k.decide(make_block(kCentreRamp, c.up, c.down), around), c.expect, c.name);
  }
}

TEST_F(PeakCombinerTest, CentresThatCannotPairThemselves) {
  Combiner k;
  PeakPairBlock centre = make_block(kCentreRamp, 20e6f, -10e6f);
  centre.mark_all_dropped(kDropStaticLineLead);
  const auto around = full_neighborhood(make_block(0, 20e6f, -10e6f));
  expect_all_channels(k.decide(centre, around), {kDropStaticLineLead, combine::kNone}, "static-line lead");

  // Neither peak usable: the down-ramp anchors first (no inliers either
  // side), and the retry on the up-ramp has the last word.
  centre = make_block(kCentreRamp, 20e6f, -10e6f);
  for (auto &p : centre.up) p.status = kestin_dsp::drop::kBelowSnrThreshold;
  for (auto &p : centre.down) p.status = kestin_dsp::drop::kNearDc;
  expect_all_channels(k.decide(centre, around), {kestin_dsp::drop::kBelowSnrThreshold, combine::kNone},
                      "both peaks unusable");

  // Two ramps that do not belong together are no twin to confirm, however
  // well the neighbourhood agrees with them: the anchor is paired with the
  // neighbours' Doppler instead.
  centre = make_block(kCentreRamp, 20e6f, -10e6f);
  centre.raw_down->mirror_position = 5;
  expect_all_channels(k.decide(centre, around),
                      {1, combine::kNeighborDopplerHighBeat, range_of(20e6, -10e6), doppler_of(20e6, -10e6)},
                      "a broken pair");
}

// One neighbour whose two peaks are both off the centre's by `delta`: an
// inlier on both ramps when delta is within the tolerance at the centre's
// frequency, else none.
TEST_F(PeakCombinerTest, BeatToleranceGrowsWithFrequencyUnlessStatic) {
  struct Case {
    std::optional<float> beat_thresh_hz;
    float freq_hz;
    float delta_hz;
    bool inlier;
  };
  // With the default tolerances at 1 GHz the tolerance is about 148 kHz at
  // 1 MHz and 325 kHz at 40 MHz.
  const Case cases[] = {
      {std::nullopt, 1e6f, 140e3f, true},  {std::nullopt, 1e6f, 160e3f, false},
      {std::nullopt, 40e6f, 300e3f, true}, {std::nullopt, 40e6f, 350e3f, false},
      {50e3f, 1e6f, 49e3f, true},          {50e3f, 1e6f, 51e3f, false},
      {50e3f, 40e6f, 49e3f, true},         {50e3f, 40e6f, 51e3f, false},
  };
  for (const auto &c : cases) {
    PeakCombineConfig config;
    config.beat_thresh_hz = c.beat_thresh_hz;
    Combiner k(config);
    const float f = c.freq_hz;
    const auto block =
        k.decide(make_block(kCentreRamp, f, -f), {{-1, make_block(0, f + c.delta_hz, -f + c.delta_hz)}});
    const auto name =
        fmt::format("threshold {}, {} Hz off at {} Hz",
                    c.beat_thresh_hz ? fmt::format("{}", *c.beat_thresh_hz) : "derived", c.delta_hz, f);
    expect_all_channels(block,
                        c.inlier ? Expect{1, combine::kConfirmedTwinFiltered}
                                 : Expect{kDropTooFewInliers, combine::kNone},
                        name);
  }
}

// The centre's up-ramp peak agrees with neighbour A, its down-ramp peak with
// neighbour B. Whichever ramp anchors, two partners survive (the own twin
// and the neighbour's), and the one whose pair is slower wins: B's pair is
// slower than the own twin, A's faster.
TEST_F(PeakCombinerTest, AnchorChoiceAndEvenCountTieBreak) {
  PeakCombineConfig config = removal(false);
  const float up = 10e6f;
  const float down = -6e6f;                               // own twin: 1.55 m/s
  const PeakPairBlock a = make_block(0, 10.05e6f, -1e6f); // 3.5 m/s
  const PeakPairBlock b = make_block(2, 7e6f, -6.05e6f);  // 0.37 m/s
  PeakPairBlock a2 = make_block(4, 10.02e6f, -1e6f);      // agrees with the up-ramp only
  for (auto &p : a2.down) p.status = kestin_dsp::drop::kBelowSnrThreshold;

  {
    // One inlier on each ramp: the down-ramp anchors, B's partner wins over
    // the own twin, and the point is the anchor with B's Doppler.
    Combiner k(config);
    const auto block = k.decide(make_block(kCentreRamp, up, down), {{-1, a}, {1, b}});
    const float d = doppler_of(7e6, -6.05e6);
    const float range = static_cast<float>((d * 1290322.6 - down) * 4911.7993 / 2.0e9);
    expect_all_channels(block, {1, combine::kNeighborDopplerHighBeat, range, d}, "tie goes to the down-ramp");
  }
  {
    // A second up-ramp inlier: the up-ramp anchors, and against A's faster
    // pair the own twin wins.
    Combiner k(config);
    const auto block = k.decide(make_block(kCentreRamp, up, down), {{-1, a}, {1, b}, {2, a2}});
    expect_all_channels(block, {1, combine::kConfirmedTwin, range_of(up, down), doppler_of(up, down)},
                        "more up-ramp inliers");
  }
}

// With outlier removal a partner must be backed by another neighbour's peak
// on its ramp; the partner's own block does not count.
TEST_F(PeakCombinerTest, OutlierRemovalWantsPartnersOthersAgreeWith) {
  struct Case {
    const char *name;
    std::optional<float> down;
    std::vector<float> neighbor_downs; // at offsets -1, +1, ...
    Expect expect;
  };
  // clang-format off
  const Case cases[] = {
      // No partner for the up-ramp; the retry on the missing down-ramp
      // reports its code.
      {"a lone up-ramp and one neighbour", std::nullopt, {-10e6f}, {kestin_dsp::drop::kNoPeak, combine::kNone}},
      {"a lone up-ramp and two agreeing neighbours", std::nullopt, {-10e6f, -10.05e6f}, {1, combine::kNeighborDopplerHighBeat}},
      // The up-ramp has an inlier but its partners lack backing (32); the
      // retry anchors on the down-ramp, which has no inlier at all.
      {"a twin whose down-ramp peak nobody shares", -10e6f, {-14e6f}, {kDropTooFewInliers, combine::kNone}},
  };
  // clang-format on
  for (const auto &c : cases) {
    Combiner k;
    std::map<int, PeakPairBlock> around;
    const int offsets[] = {-1, 1, -16, 16};
    for (std::size_t i = 0; i < c.neighbor_downs.size(); ++i)
      around.emplace(offsets[i], make_block(static_cast<std::uint16_t>(2 * i), 20e6f, c.neighbor_downs[i]));
    expect_all_channels(k.decide(make_block(kCentreRamp, 20e6f, c.down), around), c.expect, c.name);
  }
}

// A lone up-ramp between two neighbours whose pairs move at the given
// Dopplers: of the two middle partners the slower one is taken, the one
// with the lower frequency on a tie.
TEST_F(PeakCombinerTest, EvenCountTakesTheSlowerMiddlePartner) {
  struct Case {
    float first_mps, second_mps, expected_mps;
  };
  const Case cases[] = {
      {-0.3f, 0.2f, 0.2f}, {0.2f, -0.3f, 0.2f}, {-0.25f, 0.25f, -0.25f}, {0.25f, -0.25f, -0.25f}};
  const float up = 20e6f;
  const auto partner = [&](float mps) { return static_cast<float>(mps / (7.75e-7 * 0.5) - up); };
  for (const auto &c : cases) {
    Combiner k(removal(false));
    const auto block =
        k.decide(make_block(kCentreRamp, up, std::nullopt), {{-1, make_block(0, up, partner(c.first_mps))},
                                                             {1, make_block(2, up, partner(c.second_mps))}});
    expect_all_channels(block, {1, combine::kNeighborDopplerHighBeat, kNaN, c.expected_mps},
                        fmt::format("{} and {} m/s", c.first_mps, c.second_mps));
  }
}

// Partners of equal frequency keep the order their neighbours are examined
// in (-1 before +1), so the median is the same whatever else happens to be
// equal: here the +1 neighbour's pair, not the -1 neighbour's.
TEST_F(PeakCombinerTest, EqualPartnerFrequenciesKeepNeighbourOrder) {
  Combiner k(removal(false));
  const auto block =
      k.decide(make_block(kCentreRamp, 20e6f, std::nullopt), {{-1, make_block(0, 20.0e6f, -10e6f)},
                                                              {1, make_block(2, 20.05e6f, -10e6f)},
                                                              {-16, make_block(4, 20.0e6f, -9e6f)}});
  expect_all_channels(block, {1, combine::kNeighborDopplerHighBeat, kNaN, doppler_of(20.05e6, -10e6)},
                      "middle of three");
}

// A lone up-ramp with one neighbour offering its down-ramp peak as the
// partner: only a neighbour whose own two ramps belong together, and give a
// positive range, may lend its Doppler.
TEST_F(PeakCombinerTest, PartnersComeOnlyFromWellFormedPairs) {
  struct Case {
    const char *name;
    void (*spoil)(PeakPairBlock &);
    bool lends;
  };
  const Case cases[] = {
      {"a well-formed pair", [](PeakPairBlock &) {}, true},
      {"mirror positions differ", [](PeakPairBlock &b) { b.raw_down->mirror_position = 5; }, false},
      {"elevation groups differ", [](PeakPairBlock &b) { b.raw_down->elevation_group = 3; }, false},
      {"ramp counts not consecutive", [](PeakPairBlock &b) { b.raw_down->ramp_count = 7; }, false},
      {"down-ramp of the wrong type", [](PeakPairBlock &b) { b.raw_down->ramp_type = 0; }, false},
      {"no down-ramp message", [](PeakPairBlock &b) { b.raw_down.reset(); }, false},
      {"its up-ramp below its down-ramp",
       [](PeakPairBlock &b) {
         for (auto &p : b.down) p.freq_hz = 21e6f;
       },
       false},
  };
  for (const auto &c : cases) {
    Combiner k(removal(false));
    PeakPairBlock neighbor = make_block(0, 20e6f, -10e6f);
    c.spoil(neighbor);
    const auto block = k.decide(make_block(kCentreRamp, 20e6f, std::nullopt), {{-1, neighbor}});
    // A refused partner leaves the up-ramp without one; the retry on the
    // missing down-ramp then reports that ramp's code.
    expect_all_channels(block,
                        c.lends ? Expect{1, combine::kNeighborDopplerHighBeat, range_of(20e6, -10e6)}
                                : Expect{kestin_dsp::drop::kNoPeak, combine::kNone},
                        c.name);
  }
}

// A twin whose up-ramp peak lies below its down-ramp peak (a negative range)
// is no partner of its own anchor, yet neighbours' partners can still
// confirm it: then the twin is the point, and it is dropped for its range.
// A neighbour's partner needs another neighbour's backing, and one that
// disagrees with the twin makes the median decide.
TEST_F(PeakCombinerTest, TwinWithANegativeRange) {
  struct Case {
    const char *name;
    int neighbors;
    float neighbor_up, neighbor_down;
    Expect expect;
  };
  // clang-format off
  const Case cases[] = {
      {"one confirming neighbour, nobody backs it", 1, 10.15e6f, 10.05e6f,
       {kDropNoPartner, combine::kNone}},
      {"two confirming neighbours", 2, 10.15e6f, 10.05e6f,
       {kestin_dsp::drop::kRangeNegative, combine::kConfirmedTwinFiltered}},
      {"two neighbours whose partner disagrees", 2, 10.5e6f, 10.05e6f,
       {1, combine::kNeighborDopplerHighBeat, kNaN, doppler_of(10.05e6, 10.5e6)}},
  };
  // clang-format on
  for (const auto &c : cases) {
    Combiner k;
    std::map<int, PeakPairBlock> around;
    const int offsets[] = {-1, 1};
    for (int i = 0; i < c.neighbors; ++i)
      around.emplace(offsets[i],
                     make_block(static_cast<std::uint16_t>(2 * i), c.neighbor_up, c.neighbor_down));
    expect_all_channels(k.decide(make_block(kCentreRamp, 10.0e6f, 10.1e6f), around), c.expect, c.name);
  }
}

// A point that borrows a neighbour's Doppler is, with doppler_consensus on,
// dropped when the anchor's own pair or any partner its neighbourhood
// offered moves differently (beyond the rd_outlier Doppler tolerance); the
// other ramp's anchor may still make the point. Off, nothing changes.
TEST_F(PeakCombinerTest, DopplerConsensusDropsBorrowedDopplersTheNeighbourhoodDisagreesOn) {
  struct Neighbor {
    int offset;
    float up, down;
  };
  struct Case {
    const char *name;
    PeakCombineConfig config;
    std::optional<float> up, down;
    bool broken_pair; // the centre's two ramps do not belong together
    std::vector<Neighbor> neighbors;
    Expect off, on;
  };
  const float v = doppler_of(20e6, -10e6);           // 3.875 m/s
  const float v_other = doppler_of(20.05e6, -14e6);  // 2.34 m/s: another surface
  const float v_other2 = doppler_of(20.03e6, -14e6); // 2.34 m/s
  const float r_other =
      static_cast<float>((20e6 - v_other * 1290322.6) * 4911.7993 / 2.0e9); // anchor + v_other
  // clang-format off
  const Case cases[] = {
      {"neighbours that agree lend their Doppler", removal(false), 20e6f, std::nullopt, false,
       {{-1, 20e6f, -10e6f}, {1, 20.05e6f, -10e6f}},
       {1, combine::kNeighborDopplerHighBeat}, {1, combine::kNeighborDopplerHighBeat}},
      // Of the two middle partners the slower, the other surface's, wins;
      // the retry on the missing down-ramp makes nothing either.
      {"neighbours on two surfaces", removal(false), 20e6f, std::nullopt, false,
       {{-1, 20e6f, -10e6f}, {1, 20.05e6f, -14e6f}},
       {1, combine::kNeighborDopplerHighBeat, r_other, v_other},
       {kDropDopplerDisagreement, combine::kNeighborDopplerHighBeat, r_other, v_other}},
      // Nobody backs the own down-ramp peak, so it is no partner; but its
      // pair is the anchor's own, and at an outline the only one of its
      // surface. The retry on the down-ramp finds no inlier: 33 stays.
      {"the own twin against a unanimous neighbourhood", removal(true), 20e6f, -14e6f, false,
       {{-1, 20e6f, -10e6f}, {1, 20.05e6f, -10e6f}},
       {1, combine::kNeighborDopplerHighBeat}, {kDropDopplerDisagreement, combine::kNeighborDopplerHighBeat}},
      {"a broken own pair has no say", removal(true), 20e6f, -14e6f, true,
       {{-1, 20e6f, -10e6f}, {1, 20.05e6f, -10e6f}},
       {1, combine::kNeighborDopplerHighBeat}, {1, combine::kNeighborDopplerHighBeat}},
      // Two neighbours of another surface share the up-ramp peak and outvote
      // the own twin; the down-ramp's neighbourhood confirms it.
      {"the other ramp's anchor makes the point", removal(false), 20e6f, -10e6f, false,
       {{-1, 20.05e6f, -14e6f}, {1, 20.03e6f, -14e6f}, {-16, 25e6f, -10e6f}},
       {1, combine::kNeighborDopplerHighBeat, kNaN, v_other2},
       {1, combine::kConfirmedTwin, range_of(20e6, -10e6), v}},
  };
  // clang-format on
  for (const auto &c : cases) {
    std::map<int, PeakPairBlock> around;
    std::uint16_t ramp = 0;
    for (const auto &n : c.neighbors) around.emplace(n.offset, make_block(ramp += 2, n.up, n.down));
    PeakPairBlock centre = make_block(kCentreRamp, c.up, c.down);
    if (c.broken_pair) centre.raw_down->mirror_position = 5;
    for (bool on : {false, true}) {
      PeakCombineConfig config = c.config;
      config.doppler_consensus = on;
      Combiner k(config);
      expect_all_channels(k.decide(centre, around), on ? c.on : c.off,
                          fmt::format("{}, consensus {}", c.name, on ? "on" : "off"));
    }
  }
}

// Twin-only mode works from the raw messages, the way the sequencer builds
// blocks.
TEST_F(PeakCombinerTest, TwinOnlyPairsEachBlockDirectly) {
  const auto ramp = [](std::uint8_t type, std::uint16_t count, std::uint16_t bin) {
    PeaksMessage m;
    m.ramp_type = type;
    m.ramp_count = count;
    m.elevation_group = 10;
    for (auto &p : m.peaks) {
      p.noise = 768;
      p.bin = bin;
      p.mag_left = 512;
      p.mag_peak = 1024;
      p.mag_right = 512;
    }
    return m;
  };
  const kestin_dsp::SnrPreThreshold snr;
  // Bin 320 is 19.53125 MHz, bin 3936 is -9.765625 MHz.
  const auto up = ramp(0, kCentreRamp, 320);
  const auto down = ramp(1, kCentreRamp + 1, 3936);
  struct Case {
    const char *name;
    PeakPairBlock block;
    Expect expect;
  };
  auto marked = PeakPairBlock::create(up, down, 0, snr);
  marked.mark_all_dropped(kDropStaticLineLead);
  auto moved = down;
  moved.mirror_position = 9;
  // clang-format off
  const Case cases[] = {
      {"a full pair", PeakPairBlock::create(up, down, 0, snr), {1, combine::kTwin, range_of(19531250.0, -9765625.0)}},
      {"a lone up-ramp", PeakPairBlock::create(up, std::nullopt, 0, snr), {kestin_dsp::drop::kNoPeak, combine::kNone}},
      {"a lone down-ramp", PeakPairBlock::create(std::nullopt, down, 0, snr), {kestin_dsp::drop::kNoPeak, combine::kNone}},
      {"mirror positions differ", PeakPairBlock::create(up, moved, 0, snr), {kestin_dsp::drop::kMirrorPosition, combine::kTwin}},
      // Pairing from the raw peaks must not undo the sequencer's verdict.
      {"a static-line lead block", marked, {kDropStaticLineLead, combine::kTwin}},
  };
  // clang-format on
  for (const auto &c : cases) {
    PeakCombineConfig config;
    config.twin_only = true;
    Combiner k(config);
    auto block = c.block;
    block.ramp_count = kCentreRamp;
    expect_all_channels(k.decide(block), c.expect, c.name);
  }
}

// Describes the output: "P<ramp>" a point block, "G<pairs>", "E<frame>".
std::string describe(const std::vector<PointsStreamMessage> &out) {
  std::string s;
  for (const auto &m : out) {
    if (!s.empty()) s += ' ';
    if (const auto *b = std::get_if<PointsBlock>(&m)) s += fmt::format("P{}", b->ramp_count);
    if (const auto *g = std::get_if<Gap>(&m)) s += fmt::format("G{}", g->pairs);
    if (const auto *e = std::get_if<EndOfFrame>(&m)) s += fmt::format("E{}", e->frame_index);
    if (std::holds_alternative<PeakPairBlock>(m)) s += "B?";
  }
  return s;
}

std::vector<PointsStreamMessage> blocks(std::uint16_t from, std::uint16_t to) {
  std::vector<PointsStreamMessage> in;
  for (std::uint32_t r = from; r <= to; ++r)
    in.emplace_back(make_block(static_cast<std::uint16_t>(r), 20e6f, -10e6f));
  return in;
}

std::string ramps_text(std::uint16_t from, std::uint16_t to) {
  std::string s;
  for (std::uint32_t r = from; r <= to; ++r) s += fmt::format("{}P{}", s.empty() ? "" : " ", r);
  return s;
}

TEST_F(PeakCombinerTest, BlocksLeaveEighteenBlocksLaterOrAtAFlush) {
  Combiner k;
  EXPECT_EQ(describe(k.feed(blocks(0, 17))), "");
  auto out = k.feed(blocks(18, 18));
  ASSERT_EQ(describe(out), "P0");
  const auto &first = std::get<PointsBlock>(out[0]);
  EXPECT_EQ(first.timestamp_secs, 1000u);
  EXPECT_EQ(first.timestamp_nanos, 0u);

  // Point blocks pass straight through, ahead of the waiting ones.
  PointsBlock passing;
  passing.ramp_count = 999;
  passing.points[3].range_m = 12.5f;
  std::vector<PointsStreamMessage> in;
  in.emplace_back(passing);
  out = k.feed(std::move(in));
  ASSERT_EQ(describe(out), "P999");
  EXPECT_EQ(std::get<PointsBlock>(out[0]).points[3].range_m, 12.5f);

  // The frame end brings out the 18 waiting blocks, then itself.
  in.clear();
  in.emplace_back(EndOfFrame{7, 0});
  EXPECT_EQ(describe(k.feed(std::move(in))), ramps_text(1, 18) + " E7");

  // Nothing of the old frame is left to be a neighbour: a lone block of the
  // next frame finds no inliers.
  in.clear();
  in.emplace_back(make_block(50, 20e6f, -10e6f));
  in.emplace_back(EndOfFrame{8, 0});
  out = k.feed(std::move(in));
  ASSERT_EQ(describe(out), "P50 E8");
  expect_all_channels(std::get<PointsBlock>(out[0]), {kDropTooFewInliers, combine::kNone},
                      "after a frame end");
}

TEST_F(PeakCombinerTest, GapFlushesTheWaitingBlocksAndIsForwarded) {
  for (const std::uint16_t pairs : {std::uint16_t{1}, std::uint16_t{100}}) {
    Combiner k;
    EXPECT_EQ(describe(k.feed(blocks(0, 29))), ramps_text(0, 11));
    std::vector<PointsStreamMessage> in;
    in.emplace_back(Gap{pairs});
    EXPECT_EQ(describe(k.feed(std::move(in))), ramps_text(12, 29) + fmt::format(" G{}", pairs));
    // Blocks on the far side of the gap find none of the old ones.
    in.clear();
    in.emplace_back(make_block(200, 20e6f, -10e6f));
    in.emplace_back(EndOfFrame{1, 0});
    const auto out = k.feed(std::move(in));
    ASSERT_EQ(describe(out), "P200 E1");
    expect_all_channels(std::get<PointsBlock>(out[0]), {kDropTooFewInliers, combine::kNone},
                        fmt::format("after a gap of {}", pairs));
  }
}

TEST_F(PeakCombinerTest, LogsItsSettings) {
  { Combiner k; }
  EXPECT_TRUE(logs_->contains(
      Level::Info,
      "PeakCombiner: twin_only=false, beat_outlier_removal=true, cluster_min_size=1, "
      "rd_outlier=(range [0.100, 0.400]m, doppler [0.080, 0.200]m/s, ref_range 150.0m), "
      "beat_thresh=range-dependent (derived from rd_outlier), snr_pre_threshold=enabled (max=13.0dB, "
      "min=10.0dB, slope=6.00e-7 dB/Hz)"));
  PeakCombineConfig config;
  config.twin_only = true;
  config.cluster_min_size = 3;
  config.beat_thresh_hz = 50000.0f;
  config.snr_pre_threshold_enabled = false;
  { Combiner k(config); }
  EXPECT_TRUE(logs_->contains(
      Level::Info, "PeakCombiner: twin_only=true, beat_outlier_removal=true, cluster_min_size=3, "
                   "rd_outlier=(range [0.100, 0.400]m, doppler [0.080, 0.200]m/s, ref_range 150.0m), "
                   "beat_thresh=50000.0Hz (static override), snr_pre_threshold=disabled"));
}

// A raw peak at `freq_hz` as the FPGA reports it: the bin nearest the
// frequency and the two magnitudes beside it on a Gaussian, so that
// interpolation recovers the exact frequency.
kestin_interface_contract::PeakRecord peak_at(double freq_hz) {
  const double position = (freq_hz < 0 ? freq_hz + 2.5e8 : freq_hz) / 61035.15625;
  const double bin = std::round(position);
  const double offset = position - bin;
  const auto magnitude = [&](double x) {
    return static_cast<std::uint32_t>(std::lround(1.0e6 * std::exp(-(x - offset) * (x - offset))));
  };
  kestin_interface_contract::PeakRecord p;
  p.noise = 768;
  p.bin = static_cast<std::uint16_t>(bin);
  p.mag_left = magnitude(-1);
  p.mag_peak = magnitude(0);
  p.mag_right = magnitude(1);
  return p;
}

// The first three stages over a frame of a flat wall at 25 m moving away at
// 0.5 m/s, with the faults a noisy return brings: a stray peak on one ramp,
// a lost up-ramp, and a lone twin at a range nothing else sees. Every block
// leaves, in order; the wall comes out at its range whatever happened to
// its ramps; the lone twin does not.
TEST_F(PeakCombinerTest, WallThroughSequencerCombinerAndFilter) {
  constexpr std::uint16_t kRamps = 640; // 20 columns of 16 pairs
  constexpr double kRange = 25.0;
  constexpr double kDoppler = 0.5;
  const double beat = 2.0e9 * kRange / 4911.7993;
  const double doppler_beat = kDoppler * 1290322.6;

  ostrel_types::SensorState state;
  state.peaks_per_frame = kRamps;
  state.counters.total_frame_count = 5;
  state.sdl.device_state = kestin_interface_contract::SdlState::PointCloud;
  kestin_dsp::DspParams params;
  params.bandwidth_hz = 1.0e9f;
  const auto lut = kestin_dsp::MirrorVelocityLut::zero();
  const kestin_dsp::DopplerCalibrationPair pair;

  PeakSequencer sequencer;
  PeakCombiner combiner({}, {});
  SpatialOutlierFilter filter({}, {});
  std::vector<PointsStreamMessage> out;
  const auto run = [&](const kestin_receiver::ReceiverMessage &message) {
    StageOutput sequenced;
    sequencer.process(message, state, params.snr, sequenced);
    sequenced.for_each([&](PointsStreamMessage &s) {
      StageOutput combined;
      combiner.process(std::move(s), params, state, lut, pair, combined);
      combined.for_each([&](PointsStreamMessage &c) {
        StageOutput filtered;
        filter.process(std::move(c), filtered);
        filtered.for_each([&](PointsStreamMessage &f) { out.push_back(std::move(f)); });
      });
    });
  };

  constexpr std::uint16_t kStrayDown = 200; // channel 3 of this pair's down-ramp is noise
  constexpr std::uint16_t kLostUp = 300;    // this pair's up-ramp never arrives
  constexpr std::uint16_t kLoneTwin = 400;  // channel 5 of this pair sees 60 m
  run(ostrel_types::SensorStateRawV1{});
  for (std::uint16_t ramp = 0; ramp < kRamps; ++ramp) {
    const bool up = ramp % 2 == 0;
    const std::uint16_t pair_ramp = up ? ramp : static_cast<std::uint16_t>(ramp - 1);
    if (up && pair_ramp == kLostUp) continue;
    PeaksMessage m;
    m.ramp_count = ramp;
    m.ramp_type = up ? 0 : 1;
    m.elevation_group = static_cast<std::uint8_t>((pair_ramp / 2) % 16);
    m.timestamp = kestin_interface_contract::Timestamp(1, ramp);
    for (std::size_t c = 0; c < kestin_dsp::kChannels; ++c)
      m.peaks[c] = peak_at(up ? doppler_beat + beat : doppler_beat - beat);
    if (!up && pair_ramp == kStrayDown) m.peaks[3] = peak_at(-31.0e6);
    if (pair_ramp == kLoneTwin) {
      const double far = 2.0e9 * 60.0 / 4911.7993;
      m.peaks[5] = peak_at(up ? doppler_beat + far : doppler_beat - far);
    }
    run(m);
  }

  ASSERT_FALSE(out.empty());
  EXPECT_EQ(std::get<EndOfFrame>(out.back()), (EndOfFrame{5, 1}));
  out.pop_back();
  ASSERT_EQ(out.size(), kRamps / 2u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto &block = std::get<PointsBlock>(out[i]);
    ASSERT_EQ(block.ramp_count, 2 * i);
    for (std::size_t c = 0; c < kestin_dsp::kChannels; ++c) {
      const PointDataV1 &p = block.points[c];
      const auto where = fmt::format("ramp {}, channel {}", block.ramp_count, c);
      if (block.ramp_count == kLoneTwin && c == 5) {
        EXPECT_NE(p.drop_reason, 1) << where;
        continue;
      }
      ASSERT_EQ(p.drop_reason, 1) << where;
      EXPECT_NEAR(p.range_m, kRange, 0.002) << where;
      EXPECT_NEAR(p.doppler_mps, kDoppler, 0.002) << where;
      std::uint8_t method = combine::kConfirmedTwinFiltered;
      if (block.ramp_count == kLostUp || (block.ramp_count == kStrayDown && c == 3))
        method = combine::kNeighborDopplerHighBeat;
      EXPECT_EQ(p.combine_method, method) << where;
    }
  }
  EXPECT_EQ(filter.counters().rejected_cluster + filter.counters().rejected_support, 0u);
}

} // namespace
} // namespace kestin_pipeline
