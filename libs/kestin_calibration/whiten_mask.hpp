#pragma once
// The per-device whitening masks compiled into the library, and the sensor
// RAMs they are written to.
//
// A mask holds one weight (0-255) per FFT bin for each of the eight laser
// channels: 32 768 bytes, channel 0's 4096 bins first. Byte k of channel c
// goes to word k of whitening RAM c.
//
// Device data comes with the build (the OSTREL_WHITEN_MASK_DIR option, see
// the README). A build without it carries neutral placeholder masks, every
// weight 0xFF, which leave the sensor's whitening practically flat; looking
// one up says so in the log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "kestin_interface_contract/sensor_registers.hpp"

namespace kestin_calibration {

inline constexpr std::size_t kMaskChannels = 8;
inline constexpr std::size_t kBinsPerChannel = 4096;
inline constexpr std::size_t kMaskBytes = kMaskChannels * kBinsPerChannel;
// "KST-70-" and a three-digit serial number.
inline constexpr std::size_t kIdentifierLength = 10;
inline constexpr std::size_t kMaskTableSize = 17;

using ChannelWeights = std::span<const std::uint8_t, kBinsPerChannel>;

// A read-only view of one compiled-in mask.
class WhitenMask {
public:
  explicit WhitenMask(std::span<const std::uint8_t, kMaskBytes> bytes) : bytes_(bytes) {}

  // The weights of channel `index` (0..7).
  [[nodiscard]] ChannelWeights channel(std::size_t index) const {
    return bytes_.subspan(index * kBinsPerChannel).first<kBinsPerChannel>();
  }
  [[nodiscard]] std::span<const std::uint8_t, kMaskBytes> bytes() const { return bytes_; }

private:
  std::span<const std::uint8_t, kMaskBytes> bytes_;
};

// The mask of the device with exactly this identifier (case-sensitive);
// none for any other text.
[[nodiscard]] std::optional<WhitenMask> whiten_mask(std::string_view identifier);

// The identifiers that have a mask, in table order.
[[nodiscard]] const std::array<std::string_view, kMaskTableSize> &mask_identifiers();

// True when this build carries the neutral placeholders instead of device
// data.
[[nodiscard]] bool masks_are_placeholders();

// Whitening RAM of channel c: 4096 one-byte words, read back to verify.
// The descriptions themselves belong to the sensor's register map.
inline constexpr std::size_t kWhiteningRamDepth = kestin_interface_contract::registers::kWhiteningWords;
inline constexpr const auto &kWhiteningRams = kestin_interface_contract::registers::kWhiteningRams;
static_assert(kWhiteningRams.size() == kMaskChannels && kWhiteningRamDepth == kBinsPerChannel,
              "a mask holds one weight per word of each whitening RAM");

// The RAM of channel `index`; none for a channel the sensor does not have.
[[nodiscard]] std::optional<kestin_interface_contract::RamRegion> whitening_ram(std::size_t index);

} // namespace kestin_calibration
