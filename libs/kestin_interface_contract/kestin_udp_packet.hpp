#pragma once
// The datagram frame shared by the data stream and the register link: an
// 11-byte header, the payload the opcode selects, and a CRC-16 trailer.
//
// The host computes the CRC on everything it sends but never checks the CRC
// of what it receives: the parser keeps the trailer as it came and to_bytes()
// always writes a fresh one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h> // formatter<string_view>::format is defined here, not in core.h

#include "kestin_interface_contract/interface_messages.hpp"
#include "ostrel_support/error.hpp"

namespace kestin_interface_contract {

// Message kind; the numeric value is the wire value. Bytes not listed here
// are rejected by the parser. The UndecodedN opcodes are accepted but their
// payload is kept raw as Unrecognized.
enum class Opcode : std::uint8_t {
  Undecoded0 = 0,
  Read = 1,     // host -> sensor register or RAM read request
  Write = 2,    // host -> sensor register or RAM write request
  Response = 3, // sensor -> host, the words read
  Peaks = 4,
  Heartbeat = 5,
  SdlCommand = 6,
  McuBootimageWrite = 7,
  Undecoded8 = 8,
  Undecoded9 = 9,
  McuBootimageHostread = 10,
  QspiMailboxWrite = 11,
  DebugConfigMailboxWrite = 12,
  KestinWhoami = 13,
  Undecoded44 = 44,
  Undecoded45 = 45,
  Undecoded46 = 46,
  Undecoded128 = 128,
  Undecoded137 = 137,
  Undecoded173 = 173,
};

// Fails with "Invalid opcode: 0x0e" style messages for unlisted bytes.
[[nodiscard]] ostrel_support::Result<Opcode> opcode_try_from(std::uint8_t raw);
// The enumerator name; empty for a value outside the table.
[[nodiscard]] std::string_view name(Opcode opcode);
// The opcode that carries this payload (an Unrecognized keeps its own).
[[nodiscard]] Opcode payload_opcode(const MessagePayload &payload);

namespace detail {

constexpr std::array<std::uint16_t, 256> make_crc16_xmodem_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    auto crc = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000u) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021u)
                                 : static_cast<std::uint16_t>(crc << 1);
    }
    table[byte] = crc;
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> kCrc16XmodemTable = make_crc16_xmodem_table();

} // namespace detail

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// XOR. Goes little-endian into the trailer.
[[nodiscard]] constexpr std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes) noexcept {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ detail::kCrc16XmodemTable[((crc >> 8) ^ byte) & 0xFFu]);
  }
  return crc;
}

inline constexpr std::size_t kHeaderSize = 11;
inline constexpr std::size_t kCrcSize = 2;
inline constexpr std::size_t kMinPacketSize = kHeaderSize + kCrcSize;

// One datagram. The header is kept exactly as received so that forwarding or
// re-serialising a packet changes nothing but the CRC.
struct KestinUdpPacket {
  Opcode opcode{};
  // Per-kind message counter in stream traffic; the transaction number a
  // response echoes in register traffic.
  std::uint16_t sequence = 0;
  std::uint8_t reserved = 0;    // written as 0 by the host
  std::uint16_t width_bits = 0; // word width of the addressed register or RAM
  std::uint8_t space = 0;       // address-space selector
  std::uint16_t address = 0;    // register address or first RAM word
  std::uint16_t word_count = 0; // 1 for a single register
  MessagePayload payload;
  std::uint16_t crc = 0; // the trailer as received; never compared

  // A packet carrying `payload` under its own opcode, other header fields 0:
  // how a stream message is sent.
  [[nodiscard]] static KestinUdpPacket with_payload(MessagePayload payload, std::uint16_t sequence);

  [[nodiscard]] static ostrel_support::Result<KestinUdpPacket> parse(std::span<const std::uint8_t> bytes);
  // A peaks datagram decoded straight into `out`, for the data receiver:
  // the stream is almost all peaks, and the general payload variant costs
  // several copies of each. The packet's sequence number when `bytes` is
  // what parse() would accept as a peaks packet; nothing otherwise (`out`
  // untouched), and parse() then says what the datagram is.
  [[nodiscard]] static std::optional<std::uint16_t> parse_peaks(std::span<const std::uint8_t> bytes,
                                                                PeaksMessage &out);
  // Header and payload as stored, then a freshly computed CRC.
  [[nodiscard]] std::vector<std::uint8_t> to_bytes() const;

  friend bool operator==(const KestinUdpPacket &, const KestinUdpPacket &) = default;
};

// A sensor register, as static data:
//   constexpr RegisterDescriptor kSysTime{.block = "system_time", .name = "set_sys_time",
//                                         .writable = true, .address = 0x1000, .width_bits = 96, .space = 1};
struct RegisterDescriptor {
  std::string_view block;
  std::string_view name;
  bool readable = false;
  bool writable = false;
  std::uint16_t address = 0;
  std::uint16_t width_bits = 0;
  std::uint8_t space = 0;

  // Bytes of one register image: ceil(width_bits / 8).
  [[nodiscard]] constexpr std::size_t word_bytes() const { return (std::size_t{width_bits} + 7) / 8; }
  friend constexpr bool operator==(const RegisterDescriptor &, const RegisterDescriptor &) = default;
};

// A sensor RAM area. Only width_bits and space go on the wire; the word
// address is chosen per request.
struct RamRegion {
  std::string_view block;
  std::string_view name; // what messages about the region show
  std::uint16_t width_bits = 0;
  std::uint8_t space = 0;
  bool readable = false;

  // Bytes of one word: ceil(width_bits / 8).
  [[nodiscard]] constexpr std::size_t word_bytes() const { return (std::size_t{width_bits} + 7) / 8; }
  friend constexpr bool operator==(const RamRegion &, const RamRegion &) = default;
};

// Request builders for the register link. Pure: the caller picks the
// transaction sequence number and owns the datagram.
[[nodiscard]] std::vector<std::uint8_t> build_register_read(const RegisterDescriptor &reg,
                                                            std::uint16_t sequence);
// `value` is the little-endian register image, exactly word_bytes() long.
[[nodiscard]] ostrel_support::Result<std::vector<std::uint8_t>>
build_register_write(const RegisterDescriptor &reg, std::span<const std::uint8_t> value,
                     std::uint16_t sequence);
[[nodiscard]] std::vector<std::uint8_t> build_ram_read(const RamRegion &region, std::uint16_t address,
                                                       std::uint16_t word_count, std::uint16_t sequence);
// `words` is a whole number of words, each word_bytes() long.
[[nodiscard]] ostrel_support::Result<std::vector<std::uint8_t>>
build_ram_write(const RamRegion &region, std::uint16_t address, std::span<const std::uint8_t> words,
                std::uint16_t sequence);

} // namespace kestin_interface_contract

// `{}` prints the opcode name, or the byte in hex for a value outside the table.
template <>
struct fmt::formatter<kestin_interface_contract::Opcode> : fmt::formatter<std::string_view> {
  auto format(kestin_interface_contract::Opcode opcode, fmt::format_context &ctx) const {
    const std::string_view text = kestin_interface_contract::name(opcode);
    if (!text.empty()) return fmt::formatter<std::string_view>::format(text, ctx);
    return fmt::format_to(ctx.out(), "{:#04x}", static_cast<unsigned>(opcode));
  }
};
