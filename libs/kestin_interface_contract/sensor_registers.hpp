#pragma once
// The sensor registers and memories the host reads and writes, as static
// descriptions for the request builders and the register I/O actor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestin_interface_contract/kestin_udp_packet.hpp"

namespace kestin_interface_contract::registers {

// The host writes its wall-clock time here; the FPGA clock jumps to it.
inline constexpr RegisterDescriptor kSetSysTime{.block = "system_time",
                                                .name = "set_sys_time",
                                                .writable = true,
                                                .address = 0x1000,
                                                .width_bits = 96,
                                                .space = 1};
// The FPGA clock as it runs now.
inline constexpr RegisterDescriptor kInternalSysTime{.block = "system_time",
                                                     .name = "internal_sys_time",
                                                     .readable = true,
                                                     .address = 0x1100,
                                                     .width_bits = 96,
                                                     .space = 1};
// The measured host-minus-FPGA offset the sensor applies to its timestamps.
inline constexpr RegisterDescriptor kOffset{.block = "system_time",
                                            .name = "offset",
                                            .writable = true,
                                            .address = 0x1200,
                                            .width_bits = 96,
                                            .space = 1};
// Where the sensor pushes its data stream: 0 for "back to the writer", or
// an IPv4 address (a multicast group), little-endian.
inline constexpr RegisterDescriptor kPushDestIp{.block = "network",
                                                .name = "push_dest_ip",
                                                .writable = true,
                                                .address = 0x24E0,
                                                .width_bits = 32,
                                                .space = 1};
// Read to probe the link while the sensor streams nothing.
inline constexpr RegisterDescriptor kMajorFpga{.block = "yaml_version",
                                               .name = "major_fpga",
                                               .readable = true,
                                               .address = 0x0000,
                                               .width_bits = 8,
                                               .space = 1};

inline constexpr std::array<RegisterDescriptor, 5> kAll{kSetSysTime, kInternalSysTime, kOffset, kPushDestIp,
                                                        kMajorFpga};

// The whitening-filter weights of the eight laser channels: one byte per FFT
// bin, channel c in address space 15 + c.
inline constexpr std::size_t kWhiteningChannels = 8;
inline constexpr std::size_t kWhiteningWords = 4096;
inline constexpr std::uint8_t kWhiteningFirstSpace = 15;

namespace detail {
inline constexpr std::array<std::string_view, kWhiteningChannels> kWhiteningNames{
    "whitening_filter_weights_0", "whitening_filter_weights_1", "whitening_filter_weights_2",
    "whitening_filter_weights_3", "whitening_filter_weights_4", "whitening_filter_weights_5",
    "whitening_filter_weights_6", "whitening_filter_weights_7"};
} // namespace detail

// Channel 0..7; the caller checks the range.
[[nodiscard]] constexpr RamRegion whitening_ram(std::size_t channel) {
  return {.block = "dsp",
          .name = detail::kWhiteningNames[channel],
          .width_bits = 8,
          .space = static_cast<std::uint8_t>(kWhiteningFirstSpace + channel),
          .readable = true};
}

inline constexpr std::array<RamRegion, kWhiteningChannels> kWhiteningRams{
    whitening_ram(0), whitening_ram(1), whitening_ram(2), whitening_ram(3),
    whitening_ram(4), whitening_ram(5), whitening_ram(6), whitening_ram(7)};

} // namespace kestin_interface_contract::registers
