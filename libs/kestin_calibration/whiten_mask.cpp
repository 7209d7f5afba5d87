/*
 * Resolves a device identifier to its compiled-in whitening mask and describes the per-channel
 * whitening RAMs. An identifier is checked for length, then searched in a fixed table, and its
 * position there picks the mask's bytes. Which bytes those are is fixed at build time: with
 * OSTREL_VENDOR_WHITEN_MASKS the masks lie back to back in an external array, otherwise every
 * identifier shares one all-0xFF array and each lookup logs a warning. A WhitenMask is only a
 * view, so both storages have static lifetime.
 */
#include "kestin_calibration/whiten_mask.hpp"

#include <algorithm>

#include "logging_utils/log.hpp"

#if defined(OSTREL_VENDOR_WHITEN_MASKS)
// The vendor's masks, one after another in table order; placed in the
// library by the generated vendor_masks.cpp (see CMakeLists.txt).
extern "C" const std::uint8_t kestin_calibration_vendor_masks[];
#endif

namespace kestin_calibration {

namespace {

constexpr std::string_view kLog = "kestin_calibration::whiten_mask";

// The position of an identifier here is the entry number passed to mask_bytes, so the vendor array
// must list its masks in this same order.
constexpr std::array<std::string_view, kMaskTableSize> kIdentifiers = {
    "KST-70-000", "KST-70-002", "KST-70-004", "KST-70-005", "KST-70-006", "KST-70-008",
    "KST-70-009", "KST-70-010", "KST-70-011", "KST-70-012", "KST-70-013", "KST-70-014",
    "KST-70-015", "KST-70-016", "KST-70-017", "KST-70-018", "KST-70-019",
};

#if defined(OSTREL_VENDOR_WHITEN_MASKS)
constexpr bool kPlaceholders = false;

// Entry 2, for example, starts 65 536 bytes into the vendor array. The only caller passes the
// offset of an identifier it found in kIdentifiers, so entry is below 17.
std::span<const std::uint8_t, kMaskBytes> mask_bytes(std::size_t entry) {
  return std::span<const std::uint8_t, kMaskBytes>(kestin_calibration_vendor_masks + entry * kMaskBytes,
                                                   kMaskBytes);
}
#else
constexpr bool kPlaceholders = true;

// Unity everywhere: the whitening filter passes every bin (almost)
// unchanged. Every identifier shares it.
constexpr std::array<std::uint8_t, kMaskBytes> kNeutralMask = [] {
  std::array<std::uint8_t, kMaskBytes> mask{};
  mask.fill(0xFF);
  return mask;
}();

// The entry is ignored: every identifier gets the same neutral bytes.
std::span<const std::uint8_t, kMaskBytes> mask_bytes(std::size_t) { return kNeutralMask; }
#endif

} // namespace

std::optional<WhitenMask> whiten_mask(std::string_view identifier) {
  // The length check rejects any text that is not ten characters, the empty string included,
  // before the linear search runs.
  if (identifier.size() != kIdentifierLength) return std::nullopt;
  const auto found = std::find(kIdentifiers.begin(), kIdentifiers.end(), identifier);
  if (found == kIdentifiers.end()) return std::nullopt;
  // The warning is logged on every successful lookup, not once per process.
  if (kPlaceholders) {
    OSTREL_WARN(kLog,
                "Background-noise mask for box {} is a neutral placeholder (every weight 0xFF): this build "
                "carries no device calibration data; rebuild with OSTREL_WHITEN_MASK_DIR to use the vendor's "
                "masks",
                identifier);
  }
  return WhitenMask(mask_bytes(static_cast<std::size_t>(found - kIdentifiers.begin())));
}

const std::array<std::string_view, kMaskTableSize> &mask_identifiers() { return kIdentifiers; }

bool masks_are_placeholders() { return kPlaceholders; }

// An index of eight or more gives none instead of reading past kWhiteningRams.
std::optional<kestin_interface_contract::RamRegion> whitening_ram(std::size_t index) {
  if (index >= kWhiteningRams.size()) return std::nullopt;
  return kWhiteningRams[index];
}

} // namespace kestin_calibration
