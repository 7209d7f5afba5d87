/*
 * Encodes and decodes the sensor's UDP datagrams: an 11-byte packed header copied byte for byte to
 * and from WireHeader, a payload chosen by the opcode, and a two-byte CRC trailer. parse() checks
 * the length and the opcode byte, hands the middle bytes to parse_message_payload, and copies the
 * header and trailer out unchecked; parse_peaks() is a shortcut for one opcode. to_bytes() and the
 * request builders all follow the same order: start_datagram writes the header, the payload bytes
 * are appended, and append_crc closes the datagram over everything before it. name() doubles as
 * the opcode table, so opcode_try_from and the formatter reject exactly the bytes it has no case
 * for.
 */
#include "kestin_interface_contract/kestin_udp_packet.hpp"

#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace kestin_interface_contract {

using ostrel_support::failf;
using ostrel_support::Result;

namespace {

#pragma pack(push, 1)
// Wire image of the header. Packing removes padding so the offsets match the datagram, and memcpy
// copies the multi-byte fields in host byte order.
struct WireHeader {
  std::uint8_t opcode = 0;
  std::uint16_t sequence = 0;
  std::uint8_t reserved = 0;
  std::uint16_t width_bits = 0;
  std::uint8_t space = 0;
  std::uint16_t address = 0;
  std::uint16_t word_count = 0;
};
#pragma pack(pop)

// Pins the layout: if a field moved or padding crept in, every memcpy to or from the header would
// misplace bytes with no error.
static_assert(std::is_trivially_copyable_v<WireHeader> && sizeof(WireHeader) == kHeaderSize);
static_assert(offsetof(WireHeader, opcode) == 0);
static_assert(offsetof(WireHeader, sequence) == 1);
static_assert(offsetof(WireHeader, reserved) == 3);
static_assert(offsetof(WireHeader, width_bits) == 4);
static_assert(offsetof(WireHeader, space) == 6);
static_assert(offsetof(WireHeader, address) == 7);
static_assert(offsetof(WireHeader, word_count) == 9);

// Header, `payload_size` bytes of room, trailer still to come.
std::vector<std::uint8_t> start_datagram(const WireHeader &header, std::size_t payload_size) {
  // Sized to the header so the memcpy has room. The reserve covers the payload and CRC, so later
  // appends do not reallocate.
  std::vector<std::uint8_t> out(kHeaderSize);
  out.reserve(kHeaderSize + payload_size + kCrcSize);
  std::memcpy(out.data(), &header, kHeaderSize);
  return out;
}

// Must run last: the CRC covers every byte already in out, header and payload, and is pushed low
// byte first.
void append_crc(std::vector<std::uint8_t> &out) {
  const std::uint16_t crc = crc16_xmodem(out);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// Header for a host request. reserved is always 0 here, unlike to_bytes(), which writes the stored
// value.
WireHeader request_header(Opcode opcode, std::uint16_t sequence, std::uint16_t width_bits, std::uint8_t space,
                          std::uint16_t address, std::uint16_t word_count) {
  return WireHeader{.opcode = std::to_underlying(opcode),
                    .sequence = sequence,
                    .reserved = 0,
                    .width_bits = width_bits,
                    .space = space,
                    .address = address,
                    .word_count = word_count};
}

} // namespace

// Every enumerator has a case and there is no default, so a value outside the table falls through
// to the empty view at the end.
std::string_view name(Opcode opcode) {
  switch (opcode) {
  case Opcode::Undecoded0: return "Undecoded0";
  case Opcode::Read: return "Read";
  case Opcode::Write: return "Write";
  case Opcode::Response: return "Response";
  case Opcode::Peaks: return "Peaks";
  case Opcode::Heartbeat: return "Heartbeat";
  case Opcode::SdlCommand: return "SdlCommand";
  case Opcode::McuBootimageWrite: return "McuBootimageWrite";
  case Opcode::Undecoded8: return "Undecoded8";
  case Opcode::Undecoded9: return "Undecoded9";
  case Opcode::McuBootimageHostread: return "McuBootimageHostread";
  case Opcode::QspiMailboxWrite: return "QspiMailboxWrite";
  case Opcode::DebugConfigMailboxWrite: return "DebugConfigMailboxWrite";
  case Opcode::KestinWhoami: return "KestinWhoami";
  case Opcode::Undecoded44: return "Undecoded44";
  case Opcode::Undecoded45: return "Undecoded45";
  case Opcode::Undecoded46: return "Undecoded46";
  case Opcode::Undecoded128: return "Undecoded128";
  case Opcode::Undecoded137: return "Undecoded137";
  case Opcode::Undecoded173: return "Undecoded173";
  }
  return {};
}

// The cast is defined for any byte because the underlying type is uint8_t, and name() then decides
// validity. For example, 0x0e has no case and fails, while 44 passes as Undecoded44.
Result<Opcode> opcode_try_from(std::uint8_t raw) {
  const auto opcode = static_cast<Opcode>(raw);
  if (name(opcode).empty()) return failf("Invalid opcode: {:#04x}", raw);
  return opcode;
}

Opcode payload_opcode(const MessagePayload &payload) {
  // One overload per payload alternative; std::visit does not compile if MessagePayload holds a
  // type with no matching overload here.
  struct Visitor {
    Opcode operator()(const ReadMessage &) const { return Opcode::Read; }
    Opcode operator()(const WriteMessage &) const { return Opcode::Write; }
    Opcode operator()(const ResponseMessage &) const { return Opcode::Response; }
    Opcode operator()(const PeaksMessage &) const { return Opcode::Peaks; }
    Opcode operator()(const HeartbeatMessage &) const { return Opcode::Heartbeat; }
    Opcode operator()(const kestin_interface_contract::SdlCommand &) const { return Opcode::SdlCommand; }
    Opcode operator()(const McuBootimageWrite &) const { return Opcode::McuBootimageWrite; }
    Opcode operator()(const McuBootimageHostread &) const { return Opcode::McuBootimageHostread; }
    Opcode operator()(const QspiMailboxWrite &) const { return Opcode::QspiMailboxWrite; }
    Opcode operator()(const DebugConfigMailboxWrite &) const { return Opcode::DebugConfigMailboxWrite; }
    Opcode operator()(const KestinWhoami &) const { return Opcode::KestinWhoami; }
    Opcode operator()(const Unrecognized &m) const { return m.opcode; }
  };
  return std::visit(Visitor{}, payload);
}

KestinUdpPacket KestinUdpPacket::with_payload(MessagePayload payload, std::uint16_t sequence) {
  KestinUdpPacket packet;
  // The opcode is read from payload before payload is moved into the packet.
  packet.opcode = payload_opcode(payload);
  packet.sequence = sequence;
  packet.payload = std::move(payload);
  return packet;
}

Result<KestinUdpPacket> KestinUdpPacket::parse(std::span<const std::uint8_t> bytes) {
  // A datagram shorter than header plus CRC cannot be framed; one of exactly 13 bytes passes with
  // an empty payload.
  if (bytes.size() < kMinPacketSize) {
    return failf("Packet too small: expected at least {} bytes, got {}", kMinPacketSize, bytes.size());
  }
  // Only the opcode byte is validated before the payload; the other header fields are taken as
  // they come.
  auto opcode = opcode_try_from(bytes[0]);
  if (!opcode) return std::unexpected(std::move(opcode.error()));

  // The payload is everything between header and trailer: a 20-byte datagram gives 20 - 13 = 7
  // payload bytes starting at offset 11.
  const auto payload_bytes = bytes.subspan(kHeaderSize, bytes.size() - kMinPacketSize);
  auto payload = parse_message_payload(*opcode, payload_bytes);
  if (!payload) return std::unexpected(std::move(payload.error()));

  // Header fields are copied only after the payload decodes, so a failure returns before any
  // packet is built.
  WireHeader header;
  std::memcpy(&header, bytes.data(), kHeaderSize);
  KestinUdpPacket packet;
  packet.opcode = *opcode;
  packet.sequence = header.sequence;
  packet.reserved = header.reserved;
  packet.width_bits = header.width_bits;
  packet.space = header.space;
  packet.address = header.address;
  packet.word_count = header.word_count;
  packet.payload = std::move(*payload);
  // The trailer is read little-endian and stored, never compared with a computed CRC: bytes 0x34
  // 0x12 give crc 0x1234.
  const std::size_t trailer = bytes.size() - kCrcSize;
  packet.crc = static_cast<std::uint16_t>(bytes[trailer] | (bytes[trailer + 1] << 8));
  return packet;
}

std::optional<std::uint16_t> KestinUdpPacket::parse_peaks(std::span<const std::uint8_t> bytes,
                                                          PeaksMessage &out) {
  // parse()'s rules for this one opcode: a known opcode byte, and a payload
  // of exactly the record's size between the header and the CRC.
  if (bytes.size() != kMinPacketSize + PeaksMessage::kWireSize ||
      bytes[0] != std::to_underlying(Opcode::Peaks)) {
    return std::nullopt;
  }
  // The size check guarantees that both the header and the record are present; sequence is the
  // only header field handed back.
  WireHeader header;
  std::memcpy(&header, bytes.data(), kHeaderSize);
  std::memcpy(&out, bytes.data() + kHeaderSize, PeaksMessage::kWireSize);
  const std::uint16_t sequence = header.sequence; // by value: the packed field may be misaligned
  return sequence;
}

std::vector<std::uint8_t> KestinUdpPacket::to_bytes() const {
  const WireHeader header{.opcode = std::to_underlying(opcode),
                          .sequence = sequence,
                          .reserved = reserved,
                          .width_bits = width_bits,
                          .space = space,
                          .address = address,
                          .word_count = word_count};
  // payload_wire_size only sizes the reservation; append_payload_bytes must write the payload
  // before the CRC is taken over it.
  auto out = start_datagram(header, payload_wire_size(payload));
  append_payload_bytes(out, payload);
  append_crc(out);
  return out;
}

// Reads one register: word_count 1 and no payload, so the datagram is always 13 bytes, header then
// CRC.
std::vector<std::uint8_t> build_register_read(const RegisterDescriptor &reg, std::uint16_t sequence) {
  auto out =
      start_datagram(request_header(Opcode::Read, sequence, reg.width_bits, reg.space, reg.address, 1), 0);
  append_crc(out);
  return out;
}

Result<std::vector<std::uint8_t>> build_register_write(const RegisterDescriptor &reg,
                                                       std::span<const std::uint8_t> value,
                                                       std::uint16_t sequence) {
  // The value must match the register image exactly. For example, a 96-bit register needs 12
  // bytes, and any other length fails before a datagram is built.
  const std::size_t word_bytes = reg.word_bytes();
  if (value.size() != word_bytes) {
    return failf("build_register_write: value is {} bytes but register is {}-bit ({} bytes)", value.size(),
                 reg.width_bits, word_bytes);
  }
  auto out = start_datagram(
      request_header(Opcode::Write, sequence, reg.width_bits, reg.space, reg.address, 1), value.size());
  out.insert(out.end(), value.begin(), value.end());
  // Bits above the register's width must go out as zero; only the last byte
  // of the little-endian image can hold any.
  if (const unsigned spare = reg.width_bits % 8u; spare != 0) {
    // Worked case: width_bits 12 gives 2 bytes and spare 4, so the mask is (1 << 4) - 1 = 0x0F and
    // a last byte of 0xFF goes out as 0x0F. Widths that are multiples of 8 skip this.
    out.back() = static_cast<std::uint8_t>(out.back() & ((1u << spare) - 1u));
  }
  append_crc(out);
  return out;
}

// Reads word_count consecutive words starting at address; the count is sent as given and no
// payload follows.
std::vector<std::uint8_t> build_ram_read(const RamRegion &region, std::uint16_t address,
                                         std::uint16_t word_count, std::uint16_t sequence) {
  auto out = start_datagram(
      request_header(Opcode::Read, sequence, region.width_bits, region.space, address, word_count), 0);
  append_crc(out);
  return out;
}

Result<std::vector<std::uint8_t>> build_ram_write(const RamRegion &region, std::uint16_t address,
                                                  std::span<const std::uint8_t> words,
                                                  std::uint16_t sequence) {
  // With 4-byte words, 12 bytes become word_count 3 and 10 bytes fail. More than 65535 words
  // cannot fit the u16 header field.
  const std::size_t word_bytes = region.word_bytes();
  std::size_t word_count = 0;
  // A zero-width region skips both checks: word_count stays 0 while every byte of words is still
  // appended.
  if (word_bytes != 0) {
    if (words.size() % word_bytes != 0) {
      return failf("build_ram_write: words length {} is not a multiple of word_bytes {}", words.size(),
                   word_bytes);
    }
    word_count = words.size() / word_bytes;
    if (word_count > std::numeric_limits<std::uint16_t>::max()) {
      return failf("build_ram_write: word count {} overflows u16", word_count);
    }
  }
  // RAM words go out exactly as the caller laid them out; only single
  // register writes are masked to their width.
  auto out = start_datagram(request_header(Opcode::Write, sequence, region.width_bits, region.space, address,
                                           static_cast<std::uint16_t>(word_count)),
                            words.size());
  // The CRC is appended after the words so that it covers both header and data.
  out.insert(out.end(), words.begin(), words.end());
  append_crc(out);
  return out;
}

} // namespace kestin_interface_contract
