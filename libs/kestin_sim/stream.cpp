/*
 * Builds the data stream of one frame. FramePlan::make turns SDL settings into a sweep period, a
 * ramp window centred in it and a mirror profile. FrameSynthesizer then runs each frame as
 * begin_frame, one pair call per ramp pair, and finish_frame, which sorts the ground truth and
 * hands it over. Each pair call either casts one beam per channel into the scene at the mirror
 * position of the pair's middle, or, while the window is covered, takes the background noise
 * instead. encode_datagram wraps a message as a header, the record's bytes and a CRC.
 */
#include "kestin_sim/stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestin_sim {

using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::Opcode;
using kestin_interface_contract::PeaksMessage;

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Header bytes are zeroed and then carry the opcode in byte 0 and the sequence low byte first in
// bytes 1–2. The static_assert rejects, at compile time, any record whose datagram would overrun
// the buffer.
template <class Record>
void encode_record_datagram(OutDatagram &out, Opcode opcode, const Record &record, std::uint16_t sequence) {
  static_assert(kestin_interface_contract::kHeaderSize + Record::kWireSize +
                    kestin_interface_contract::kCrcSize <=
                OutDatagram::kCapacity);
  std::uint8_t *p = out.bytes.data();
  std::memset(p, 0, kestin_interface_contract::kHeaderSize);
  p[0] = static_cast<std::uint8_t>(opcode);
  p[1] = static_cast<std::uint8_t>(sequence);
  p[2] = static_cast<std::uint8_t>(sequence >> 8);
  // The record is copied as it lies in memory, so its first kWireSize bytes must already be its
  // wire form.
  std::memcpy(p + kestin_interface_contract::kHeaderSize, &record, Record::kWireSize);
  const std::size_t body = kestin_interface_contract::kHeaderSize + Record::kWireSize;
  // The CRC covers header and record but not itself, and is appended low byte first.
  const std::uint16_t crc = kestin_interface_contract::crc16_xmodem(std::span<const std::uint8_t>(p, body));
  p[body] = static_cast<std::uint8_t>(crc);
  p[body + 1] = static_cast<std::uint8_t>(crc >> 8);
  out.size = static_cast<std::uint16_t>(body + kestin_interface_contract::kCrcSize);
}

std::int32_t center_position(const SdlSettings &settings) {
  // The cast truncates toward zero, so a centre between two position units lands on the one nearer
  // zero.
  return static_cast<std::int32_t>(settings.center_deg() / kPositionUnitDeg);
}

kestin_interface_contract::Timestamp stamp_of_ramp(std::int64_t frame_stamp_ns, std::uint32_t ramp) {
  // Ramp r is stamped r × 16 384 ns after ramp 0; for example, ramp 3 is at the frame stamp + 49
  // 152 ns.
  return timestamp_from_ns(frame_stamp_ns + static_cast<std::int64_t>(ramp) * kRampNs);
}

} // namespace

const TruthPoint *FrameTruth::find(std::uint16_t azimuth_idx, std::uint8_t elevation_idx) const {
  // The binary search is only valid on points sorted by (azimuth_idx, elevation_idx), as
  // finish_frame leaves them; when keys repeat, it returns the first.
  const auto it =
      std::lower_bound(points.begin(), points.end(), std::pair{azimuth_idx, elevation_idx},
                       [](const TruthPoint &p, const std::pair<std::uint16_t, std::uint8_t> &key) {
                         return std::pair{p.azimuth_idx, p.elevation_idx} < key;
                       });
  if (it == points.end() || it->azimuth_idx != azimuth_idx || it->elevation_idx != elevation_idx)
    return nullptr;
  return &*it;
}

std::uint16_t azimuth_index(std::uint16_t ramp_count, std::uint8_t scan_direction,
                            std::uint32_t peaks_per_frame) {
  // 32 ramps per column, so ramp 100 is in column 3. On a reverse sweep (direction 1) with 640
  // peaks, last = 640/32 − 1 = 19 and ramp 100 maps to 16. A column past the last clamps to 0.
  // Peak counts outside 1..65535 fall back to forward numbering.
  const std::uint32_t column = ramp_count / kRampsPerColumn;
  if (scan_direction == 1 && peaks_per_frame >= 1 && peaks_per_frame <= 65'535) {
    const std::uint32_t last = std::max<std::int64_t>(static_cast<std::int64_t>(peaks_per_frame / 32) - 1, 0);
    return static_cast<std::uint16_t>(last >= column ? last - column : 0);
  }
  return static_cast<std::uint16_t>(column);
}

FramePlan FramePlan::make(const SdlSettings &settings) {
  FramePlan plan;
  plan.settings = settings;
  const float fps = settings.fps();
  plan.peaks_per_frame = ostrel_types::peaks_per_frame(settings.frame_rate_code, fps, settings.hfov_deg());
  // A static line has a fixed 1/900 s period (1 111 111 ns after integer division) and a mirror
  // standing at the centre.
  if (settings.is_static_line()) {
    plan.period_ns = kNsPerSecond / 900;
    plan.mirror = std::make_shared<const MirrorProfile>(MirrorProfile::standing(center_position(settings)));
  } else {
    // The sweep lasts at least one mirror step. With fps of zero or less, it lasts
    // kMirrorStepsPerSecond steps, which is one second.
    const double steps = fps > 0 ? std::max<double>(ostrel_types::mirror_steps_per_frame(fps), 1.0)
                                 : ostrel_types::kMirrorStepsPerSecond;
    plan.period_ns =
        static_cast<std::int64_t>(std::llround(steps * 1e9 / ostrel_types::kMirrorStepsPerSecond));
    auto sweep = MirrorProfile::sweep(fps, settings.hfov_deg(), settings.center_deg());
    // If no sweep profile can be built for these settings, the mirror stands at the centre
    // instead.
    plan.mirror = std::make_shared<const MirrorProfile>(
        sweep ? std::move(*sweep) : MirrorProfile::standing(center_position(settings)));
  }
  const std::int64_t window = static_cast<std::int64_t>(plan.peaks_per_frame) * kRampNs;
  // Centres the window. For 640 peaks the window is 10 485 760 ns, and the offset is half of what
  // remains of the period. A window longer than the period starts at 0 and runs past the sweep's
  // end.
  plan.window_offset_ns = std::max<std::int64_t>((plan.period_ns - window) / 2, 0);
  return plan;
}

std::int16_t FramePlan::mirror_position(std::uint32_t pair, std::uint8_t direction) const {
  // The middle of the pair is the start of its down-ramp. That time in ns is turned into mirror
  // steps, rounded, and clamped to int16.
  const std::int64_t middle_ns = ramp_start_ns(2 * pair + 1);
  const double step = static_cast<double>(middle_ns) * ostrel_types::kMirrorStepsPerSecond / 1e9;
  const double position = std::round(mirror->position_at(step, direction));
  return static_cast<std::int16_t>(std::clamp(position, -32768.0, 32767.0));
}

void FrameSynthesizer::begin_frame(const FramePlan &plan, std::uint8_t direction,
                                   const ostrel_types::SensorState &state, std::int64_t stamp_ns,
                                   std::int64_t scene_time_ns, std::uint64_t frame_count,
                                   bool collect_truth) {
  // Only a pointer to the plan is kept, so the plan must outlive every pair call of this frame.
  // begin_frame must precede pair, which dereferences plan_ and synth_.
  plan_ = &plan;
  synth_.emplace(config_, state.calibration);
  mirror_calibration_ = MirrorDopplerCalibration::from_state(
      state.calibration.doppler_calibration_mirror_bias, state.calibration.doppler_calibration_mirror_offset);
  direction_ = direction;
  stamp_ns_ = stamp_ns;
  scene_time_ns_ = scene_time_ns;
  collect_truth_ = collect_truth;
  truth_ = FrameTruth{.frame_count = frame_count,
                      .scan_direction = direction,
                      .peaks_per_frame = plan.peaks_per_frame,
                      .stream_time_ns = scene_time_ns,
                      .points = {}};
  // Reserves room for one point per channel for each of the frame's peaks_per_frame / 2 ramp
  // pairs.
  if (collect_truth_)
    truth_.points.reserve(plan.peaks_per_frame / 2 * kestin_interface_contract::kLaserChannels);
}

void FrameSynthesizer::pair(std::uint32_t pair, PeaksMessage &up, PeaksMessage &down, Rng &rng) {
  const FramePlan &plan = *plan_;
  const PeakSynthesizer &synth = *synth_;
  const auto up_ramp = static_cast<std::uint16_t>(2 * pair);
  const auto group = static_cast<std::uint8_t>(pair % kElevationGroups);
  // Both ramps of the pair share the mirror position, the azimuth, the mirror Doppler and the
  // column, all taken from the up-ramp's pair.
  const std::int16_t position = plan.mirror_position(pair, direction_);
  const float azimuth = synth.azimuth_rad(position);
  const float mirror_doppler = mirror_doppler_mps(position, direction_, *plan.mirror, mirror_calibration_);
  const double t_s = static_cast<double>(scene_time_ns_ + plan.ramp_start_ns(2 * pair + 1)) / 1e9;
  const std::uint16_t column = azimuth_index(up_ramp, direction_, plan.peaks_per_frame);

  for (PeaksMessage *m : {&up, &down}) {
    const bool is_up = m == &up;
    m->timestamp = stamp_of_ramp(stamp_ns_, up_ramp + (is_up ? 0u : 1u));
    m->ramp_count = static_cast<std::uint16_t>(up_ramp + (is_up ? 0 : 1));
    m->ramp_type = is_up ? 0 : 1;
    m->mirror_position = position;
    m->elevation_group = group;
    m->scan_direction = direction_;
  }

  // While covered, each ramp takes the next noise index. covered_ramps_ grows per ramp, not per
  // pair, and it carries on across frames. The early return leaves the frame without truth points.
  if (noise_ != nullptr && weights_ != nullptr) {
    for (PeaksMessage *m : {&up, &down}) {
      for (unsigned channel = 0; channel < kestin_interface_contract::kLaserChannels; ++channel)
        m->peaks[channel] = noise_->peak(channel, (*weights_)[channel], covered_ramps_, config_.noise_raw);
      ++covered_ramps_;
    }
    return;
  }

  for (unsigned channel = 0; channel < kestin_interface_contract::kLaserChannels; ++channel) {
    // For example, group 5 on channel 2 gives row 10 + 64 = 74. Channel 7's highest row is 30 +
    // 224 = 254, which still fits a uint8.
    const auto row = static_cast<std::uint8_t>(2 * group + 32 * channel);
    const float elevation = synth.elevation_rad(row);
    const Vec3 beam = beam_direction(azimuth, elevation);
    std::optional<ReturnPeaks> peaks;
    const auto hit = scene_.cast(beam, t_s, synth.max_range_m());
    if (hit) {
      // Reflectivity falls with the cosine of incidence (sign ignored). Doppler is the hit's
      // velocity projected on the beam.
      const double incidence = std::abs(dot(hit->normal, beam));
      const double reflectivity = hit->reflectivity * incidence;
      const double doppler = dot(hit->velocity, beam);
      peaks = synth.synthesize(hit->distance, doppler, mirror_doppler, reflectivity, channel, rng);
      // A hit becomes a truth point only when synthesize yields peaks. Points are pushed in pair
      // order and sorted only at finish_frame.
      if (peaks && collect_truth_) {
        truth_.points.push_back(TruthPoint{.azimuth_idx = column,
                                           .elevation_idx = row,
                                           .channel = static_cast<std::uint8_t>(channel),
                                           .ramp_count = up_ramp,
                                           .range_m = static_cast<float>(hit->distance),
                                           .doppler_mps = static_cast<float>(doppler),
                                           .azimuth_rad = azimuth,
                                           .elevation_rad = elevation,
                                           .reflectivity = static_cast<float>(reflectivity),
                                           .object = static_cast<std::uint16_t>(hit->object),
                                           .moving = scene_.objects()[hit->object].is_moving()});
      }
    }
    if (peaks) {
      up.peaks[channel] = peaks->up;
      down.peaks[channel] = peaks->down;
    } else {
      // With no return, the up-ramp and the down-ramp each draw their own clutter decision, so the
      // two may differ.
      up.peaks[channel] = synth.wants_clutter(rng) ? synth.clutter_peak(rng) : synth.empty_peak();
      down.peaks[channel] = synth.wants_clutter(rng) ? synth.clutter_peak(rng) : synth.empty_peak();
    }
  }
}

FrameTruth FrameSynthesizer::finish_frame() {
  // Sorting makes find's binary search valid. std::sort is not stable, so points with equal keys
  // end up in no set order.
  std::sort(truth_.points.begin(), truth_.points.end(), [](const TruthPoint &a, const TruthPoint &b) {
    return std::pair{a.azimuth_idx, a.elevation_idx} < std::pair{b.azimuth_idx, b.elevation_idx};
  });
  // Moving out leaves truth_ unspecified until the next begin_frame assigns it again.
  return std::move(truth_);
}

PeaksMessage idle_ramp(const SdlSettings &settings, std::uint8_t direction, std::int64_t stamp_ns,
                       std::uint16_t noise_raw) {
  // Only the timestamp, the centre mirror position, the direction and each peak's noise are set;
  // every other field keeps its default.
  PeaksMessage ramp;
  ramp.timestamp = timestamp_from_ns(stamp_ns);
  ramp.mirror_position = static_cast<std::int16_t>(std::clamp(center_position(settings), -32768, 32767));
  ramp.scan_direction = direction;
  for (auto &peak : ramp.peaks) peak.noise = noise_raw;
  return ramp;
}

void encode_datagram(OutDatagram &out, const PeaksMessage &peaks, std::uint16_t sequence) {
  encode_record_datagram(out, Opcode::Peaks, peaks, sequence);
  // The kind is set after encoding, because encode_record_datagram writes only the bytes and the
  // size.
  out.kind = DatagramKind::Peaks;
}

void encode_datagram(OutDatagram &out, const HeartbeatMessage &heartbeat, std::uint16_t sequence) {
  encode_record_datagram(out, Opcode::Heartbeat, heartbeat, sequence);
  out.kind = DatagramKind::Heartbeat;
}

} // namespace kestin_sim
