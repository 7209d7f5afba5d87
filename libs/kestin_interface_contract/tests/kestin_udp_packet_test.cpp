/*
 * Tests the datagram framing: an 11-byte little-endian header (opcode, sequence, reserved,
 * width_bits, space, address, word_count), an opcode-selected payload and a 2-byte CRC-16/XMODEM
 * trailer. The helpers build datagrams without the library, using a bitwise CRC and a header of
 * distinct values, so parse, to_bytes, the peaks shortcut and the request builders are each
 * checked against bytes assembled by hand. The robustness tests truncate and corrupt valid stream
 * datagrams one byte at a time, showing that parse either decodes them, carrying the content
 * through unchanged, or fails with a length or opcode error.
 */
#include "kestin_interface_contract/kestin_udp_packet.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace {

namespace kic = kestin_interface_contract;
using Bytes = std::vector<std::uint8_t>;

// Bit-at-a-time CRC-16/XMODEM, written independently of the table-driven one
// so the two can check each other.
std::uint16_t reference_crc(std::span<const std::uint8_t> bytes) {
  // XMODEM starts the register at zero and feeds bits most significant first, with polynomial
  // 0x1021.
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    // The byte goes into the high half of the register, so its top bit is tested first.
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

Bytes with_crc(Bytes body) {
  const std::uint16_t crc = reference_crc(body);
  // The trailer is stored low byte first, like every other multi-byte field in the datagram.
  body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  body.push_back(static_cast<std::uint8_t>(crc >> 8));
  return body;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // 37 is odd, so stepping by it cycles through all 256 byte values and neighbouring bytes differ;
  // a shifted or misplaced byte then changes the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 37);
  return bytes;
}

// A datagram with a correct trailer and a header whose every field differs
// from the others, so a field read from the wrong offset shows.
Bytes datagram(std::uint8_t opcode, const Bytes &payload) {
  // The header decodes as sequence 0x1234, reserved 0xA5, width_bits 0x0060 = 96, space 7, address
  // 0x1100 and word_count 2, all little-endian; these 11 bytes plus the 2-byte trailer make the
  // 13-byte minimum.
  Bytes body{opcode, 0x34, 0x12, 0xA5, 0x60, 0x00, 0x07, 0x00, 0x11, 0x02, 0x00};
  body.insert(body.end(), payload.begin(), payload.end());
  return with_crc(body);
}

// append_payload_bytes appends only the payload's wire image, with no header or trailer.
Bytes bytes_of(const kic::MessagePayload &payload) {
  Bytes out;
  kic::append_payload_bytes(out, payload);
  return out;
}

TEST(Crc16Xmodem, MatchesPublishedCheckValue) {
  constexpr std::array<std::uint8_t, 9> kCheck{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The static_assert proves crc16_xmodem is usable in a constant expression; 0x31C3 is the
  // standard check value for "123456789".
  static_assert(kic::crc16_xmodem(kCheck) == 0x31C3);
  EXPECT_EQ(kic::crc16_xmodem(kCheck), 0x31C3);
  // Empty input leaves the initial value 0.
  EXPECT_EQ(kic::crc16_xmodem({}), 0x0000);
}

TEST(Crc16Xmodem, AgreesWithBitwiseDefinition) {
  Bytes every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // The inputs cover every byte value, a single byte with its top bit set, a long run and an
  // all-ones block.
  for (const Bytes &input : {every_byte, pattern(1, 0x80), pattern(1000, 3), Bytes(64, 0xFF)}) {
    EXPECT_EQ(kic::crc16_xmodem(input), reference_crc(input)) << "length " << input.size();
  }
}

TEST(KestinUdpPacketParse, RejectsDatagramsShorterThanTheFrame) {
  // No length from 0 to 12 bytes can hold the header plus trailer, so each one is refused, with
  // the length in the message.
  for (std::size_t length = 0; length <= 12; ++length) {
    const Bytes input(length, 0x03); // a valid opcode, so only the length is wrong
    const auto packet = kic::KestinUdpPacket::parse(input);
    ASSERT_FALSE(packet) << "length " << length;
    EXPECT_EQ(packet.error().outermost(),
              fmt::format("Packet too small: expected at least 13 bytes, got {}", length));
  }
}

TEST(KestinUdpPacketParse, HeaderAndTrailerAloneIsAnEmptyResponse) {
  // 13 bytes with opcode 3 leave a zero-length payload, which a response accepts.
  const auto packet = kic::KestinUdpPacket::parse(datagram(0x03, {}));
  ASSERT_TRUE(packet) << packet.error().chain();
  ASSERT_TRUE(std::holds_alternative<kic::ResponseMessage>(packet->payload));
  EXPECT_TRUE(std::get<kic::ResponseMessage>(packet->payload).bytes.empty());
}

TEST(KestinUdpPacketParse, AcceptsExactlyTheListedOpcodes) {
  // 20 opcodes: 0 to 13 plus the sparse values 44 to 46, 128, 137 and 173.
  const std::set<int> accepted{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 44, 45, 46, 128, 137, 173};
  for (int raw = 0; raw < 256; ++raw) {
    const auto byte = static_cast<std::uint8_t>(raw);
    const auto opcode = kic::opcode_try_from(byte);
    EXPECT_EQ(opcode.has_value(), accepted.contains(raw)) << "opcode " << raw;
    if (opcode) {
      EXPECT_EQ(static_cast<int>(*opcode), raw);
      continue;
    }
    // The parser reports the same error before looking at the payload.
    const auto packet = kic::KestinUdpPacket::parse(datagram(byte, {}));
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error(), opcode.error());
  }

  // The message shows the byte as two lower-case hex digits.
  const std::vector<std::pair<std::uint8_t, std::string>> texts{{14, "Invalid opcode: 0x0e"},
                                                                {43, "Invalid opcode: 0x2b"},
                                                                {174, "Invalid opcode: 0xae"},
                                                                {255, "Invalid opcode: 0xff"}};
  for (const auto &[byte, text] : texts) {
    const auto packet = kic::KestinUdpPacket::parse(datagram(byte, pattern(5, byte)));
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().outermost(), text);
  }
}

TEST(KestinUdpPacketParse, FixedSizePayloadsMustHaveTheirExactSize) {
  struct Case {
    std::uint8_t opcode;
    std::string_view type;
    std::size_t size;
  };
  const Case cases[] = {
      {4, "PeaksMessage", 147},
      {5, "HeartbeatMessage", 280},
      {6, "SdlCommand", 9},
      {7, "McuBootimageWrite", 27},
      {10, "McuBootimageHostread", 27},
      {11, "QspiMailboxWrite", 69},
      {12, "DebugConfigMailboxWrite", 39},
      {13, "KestinWhoami", 22},
  };
  for (const Case &c : cases) {
    // An empty payload, one a byte short and one a byte long are each refused, with the type name
    // and both sizes in the message.
    for (const std::size_t length : {std::size_t{0}, c.size - 1, c.size + 1}) {
      const auto packet = kic::KestinUdpPacket::parse(datagram(c.opcode, pattern(length, 1)));
      ASSERT_FALSE(packet) << c.type << " with " << length << " bytes";
      EXPECT_EQ(
          packet.error().outermost(),
          fmt::format("Payload size mismatch for {}: expected {} bytes, got {}", c.type, c.size, length));
    }
    const auto exact = kic::KestinUdpPacket::parse(datagram(c.opcode, pattern(c.size, 1)));
    ASSERT_TRUE(exact) << exact.error().chain();
    EXPECT_EQ(kic::payload_type_name(exact->payload), c.type);
  }
}

TEST(KestinUdpPacketParse, RoundTripsEveryPayloadKind) {
  struct Case {
    std::uint8_t opcode;
    std::size_t size;
    std::string_view type;
  };
  // Opcodes 1 to 3 are not among the fixed-size cases, and opcodes 0, 8, 9, 44 to 46, 128, 137 and
  // 173 decode as Unrecognized, here at sizes from 0 to 300 bytes.
  const Case cases[] = {
      {1, 13, "ReadMessage"},       {2, 0, "WriteMessage"},
      {3, 12, "ResponseMessage"},   {4, 147, "PeaksMessage"},
      {5, 280, "HeartbeatMessage"}, {6, 9, "SdlCommand"},
      {7, 27, "McuBootimageWrite"}, {10, 27, "McuBootimageHostread"},
      {11, 69, "QspiMailboxWrite"}, {12, 39, "DebugConfigMailboxWrite"},
      {13, 22, "KestinWhoami"},     {0, 3, "Unrecognized"},
      {8, 0, "Unrecognized"},       {9, 300, "Unrecognized"},
      {44, 5, "Unrecognized"},      {45, 1, "Unrecognized"},
      {46, 2, "Unrecognized"},      {128, 147, "Unrecognized"},
      {137, 280, "Unrecognized"},   {173, 9, "Unrecognized"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(fmt::format("opcode {}", c.opcode));
    const Bytes payload = pattern(c.size, c.opcode);
    const Bytes input = datagram(c.opcode, payload);
    const auto packet = kic::KestinUdpPacket::parse(input);
    ASSERT_TRUE(packet) << packet.error().chain();
    EXPECT_EQ(kic::payload_type_name(packet->payload), c.type);
    // The payload bytes must come back unchanged, and the opcode must be recoverable from the
    // payload alone, so an Unrecognized payload keeps its own opcode.
    EXPECT_EQ(bytes_of(packet->payload), payload);
    EXPECT_EQ(kic::payload_opcode(packet->payload), static_cast<kic::Opcode>(c.opcode));
    EXPECT_EQ(packet->to_bytes(), input);
  }
}

TEST(KestinUdpPacketParse, KeepsTheHeaderAndTheTrailerAsReceived) {
  Bytes input = datagram(0x03, {0xAA, 0xBB, 0xCC, 0xDD});
  const Bytes correct = input;
  // 0xEF 0xBE read little-endian is 0xBEEF, the value expected in crc below.
  input[input.size() - 2] = 0xEF; // a wrong trailer: received, kept, never checked
  input[input.size() - 1] = 0xBE;

  const auto packet = kic::KestinUdpPacket::parse(input);
  ASSERT_TRUE(packet) << packet.error().chain();
  EXPECT_EQ(packet->opcode, kic::Opcode::Response);
  EXPECT_EQ(packet->sequence, 0x1234);
  EXPECT_EQ(packet->reserved, 0xA5);
  EXPECT_EQ(packet->width_bits, 0x0060);
  EXPECT_EQ(packet->space, 0x07);
  EXPECT_EQ(packet->address, 0x1100);
  EXPECT_EQ(packet->word_count, 0x0002);
  EXPECT_EQ(packet->crc, 0xBEEF);

  // Re-serialising changes nothing but the trailer, which is made right.
  EXPECT_EQ(packet->to_bytes(), correct);
}

TEST(KestinUdpPacketParse, ThePeaksShortcutAcceptsExactlyWhatTheParserTakesForPeaks) {
  // Every opcode byte at the peaks size, and peaks at every size near its
  // own, each through both: the shortcut must take a datagram exactly when
  // the parser makes a peaks packet of it, with the same sequence and
  // record, and leave its output alone otherwise.
  std::vector<Bytes> datagrams;
  // All 256 opcode bytes at the 147-byte peaks size, so only opcode 4 may pass the shortcut.
  for (int opcode = 0; opcode < 256; ++opcode)
    datagrams.push_back(datagram(static_cast<std::uint8_t>(opcode), pattern(147, 3)));
  // Opcode 4 with payloads near 147 bytes and far from it, plus a lone opcode byte and an empty
  // buffer, both shorter than the 13-byte frame.
  for (const std::size_t size : {0, 1, 146, 148, 280}) datagrams.push_back(datagram(4, pattern(size, 5)));
  datagrams.push_back(Bytes{4});
  datagrams.push_back(Bytes{});
  // A distinctive record in out shows whether parse_peaks wrote to it on a rejected datagram.
  const kic::PeaksMessage untouched = *kic::PeaksMessage::from_bytes(pattern(147, 9));
  for (const Bytes &bytes : datagrams) {
    const std::string what = fmt::format("{} bytes, opcode {}", bytes.size(), bytes.empty() ? -1 : bytes[0]);
    kic::PeaksMessage out = untouched;
    const auto sequence = kic::KestinUdpPacket::parse_peaks(bytes, out);
    const auto packet = kic::KestinUdpPacket::parse(bytes);
    const auto *peaks = packet ? std::get_if<kic::PeaksMessage>(&packet->payload) : nullptr;
    // parse_peaks must return a sequence exactly when the full parser yields a PeaksMessage.
    ASSERT_EQ(sequence.has_value(), peaks != nullptr) << what;
    if (peaks != nullptr) {
      EXPECT_EQ(*sequence, packet->sequence) << what;
      EXPECT_EQ(out, *peaks) << what;
    } else {
      EXPECT_EQ(out, untouched) << what;
    }
  }
}

TEST(KestinUdpPacket, WithPayloadSendsEachPayloadUnderItsOpcode) {
  kic::HeartbeatMessage heartbeat;
  heartbeat.serial_number = 4242;
  heartbeat.embedded_peaks.ramp_count = 77;
  kic::PeaksMessage peaks;
  peaks.peaks[3].mag_peak = 900;
  const std::vector<std::pair<kic::MessagePayload, std::uint8_t>> cases{
      {kic::ReadMessage{{1, 2}}, 1},
      {kic::WriteMessage{{3}}, 2},
      {kic::ResponseMessage{{4, 5, 6}}, 3},
      {peaks, 4},
      {heartbeat, 5},
      {kic::SdlCommand{}, 6},
      {kic::McuBootimageWrite{}, 7},
      {kic::McuBootimageHostread{}, 10},
      {kic::QspiMailboxWrite{}, 11},
      {kic::DebugConfigMailboxWrite{}, 12},
      {kic::KestinWhoami{}, 13},
      {kic::Unrecognized{kic::Opcode::Undecoded137, {9, 9}}, 137},
  };
  for (const auto &[payload, opcode] : cases) {
    SCOPED_TRACE(fmt::format("opcode {}", opcode));
    // The sequence 0xABCD must appear as the bytes 0xCD then 0xAB at offsets 1 and 2.
    const auto packet = kic::KestinUdpPacket::with_payload(payload, 0xABCD);
    const Bytes bytes = packet.to_bytes();
    // The datagram length must be kMinPacketSize plus the payload's wire size.
    ASSERT_EQ(bytes.size(), kic::kMinPacketSize + kic::payload_wire_size(payload));
    EXPECT_EQ(bytes[0], opcode);
    EXPECT_EQ(bytes[1], 0xCD);
    EXPECT_EQ(bytes[2], 0xAB);
    const auto parsed = kic::KestinUdpPacket::parse(bytes);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ(parsed->payload, payload);
    // The stored crc must equal the reference CRC of every byte before the trailer.
    EXPECT_EQ(parsed->crc, reference_crc(std::span(bytes).first(bytes.size() - 2)));
  }
}

// ---------------------------------------------------------------------------
// Request builders
// ---------------------------------------------------------------------------

constexpr kic::RegisterDescriptor kInternalSysTime{.block = "system_time",
                                                   .name = "internal_sys_time",
                                                   .readable = true,
                                                   .address = 0x1100,
                                                   .width_bits = 96,
                                                   .space = 1};

TEST(RequestBuilders, RegisterReadIsTheHeaderAndCrc) {
  // Read request: opcode 1, sequence 0x0102, reserved 0, width 96 = 0x60, space 1, address 0x1100,
  // word count 1 and no payload.
  const Bytes expected = with_crc({0x01, 0x02, 0x01, 0x00, 0x60, 0x00, 0x01, 0x00, 0x11, 0x01, 0x00});
  EXPECT_EQ(kic::build_register_read(kInternalSysTime, 0x0102), expected);
}

TEST(RequestBuilders, RegisterWriteSendsTheImageMaskedToTheRegisterWidth) {
  struct Case {
    std::uint16_t width_bits;
    Bytes value;
    Bytes payload; // expected on the wire
  };
  // The value is masked to width_bits: 12 bits keep 0x0FFF, so 0xFF 0xFF becomes 0xFF 0x0F, while
  // widths of whole bytes pass unchanged.
  const Case cases[] = {
      {12, {0xFF, 0xFF}, {0xFF, 0x0F}},
      {1, {0xFF}, {0x01}},
      {15, {0xFF, 0xFF}, {0xFF, 0x7F}},
      {16, {0xFF, 0xFF}, {0xFF, 0xFF}},
      {32, {0x0A, 0x00, 0x01, 0xC0}, {0x0A, 0x00, 0x01, 0xC0}},
      {96, Bytes(12, 0xFF), Bytes(12, 0xFF)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(fmt::format("{}-bit", c.width_bits));
    const kic::RegisterDescriptor reg{.block = "b",
                                      .name = "r",
                                      .writable = true,
                                      .address = 0x24E0,
                                      .width_bits = c.width_bits,
                                      .space = 3};
    const auto bytes = kic::build_register_write(reg, c.value, 0x0908);
    ASSERT_TRUE(bytes) << bytes.error().chain();
    // A write request carries opcode 2 and word count 1, with the masked value as its payload.
    Bytes expected{0x02, 0x08, 0x09, 0x00, static_cast<std::uint8_t>(c.width_bits), 0x00, 0x03,
                   0xE0, 0x24, 0x01, 0x00};
    expected.insert(expected.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(*bytes, with_crc(expected));
  }
}

TEST(RequestBuilders, RegisterWriteRefusesAValueOfTheWrongLength) {
  // A 12-bit register takes 2 bytes, as the messages state; a value of any other length is
  // refused.
  const kic::RegisterDescriptor twelve_bit{.block = "b", .name = "r", .writable = true, .width_bits = 12};
  const std::vector<std::pair<Bytes, std::string>> cases{
      {{1, 2, 3}, "build_register_write: value is 3 bytes but register is 12-bit (2 bytes)"},
      {{1}, "build_register_write: value is 1 bytes but register is 12-bit (2 bytes)"},
      {{}, "build_register_write: value is 0 bytes but register is 12-bit (2 bytes)"},
  };
  for (const auto &[value, text] : cases) {
    const auto bytes = kic::build_register_write(twelve_bit, value, 1);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().outermost(), text);
  }
}

TEST(RequestBuilders, RamReadAddressesTheGivenWords) {
  const kic::RamRegion whitening{
      .block = "dsp", .name = "whitening_filter_weights_2", .width_bits = 8, .space = 17};
  // The arguments are region, address 0x0100, word count 0x1000 and sequence 0xFFFF; space 17 is
  // 0x11, and the request carries no payload.
  const Bytes expected = with_crc({0x01, 0xFF, 0xFF, 0x00, 0x08, 0x00, 0x11, 0x00, 0x01, 0x00, 0x10});
  EXPECT_EQ(kic::build_ram_read(whitening, 0x0100, 0x1000, 0xFFFF), expected);
}

TEST(RequestBuilders, RamWriteCountsWholeWordsAndSendsThemUnchanged) {
  struct Case {
    std::uint16_t width_bits;
    std::size_t length;
    std::uint16_t word_count;
  };
  // The word count is the length divided by the word size in whole bytes: 12-bit words take 2
  // bytes, so 4 bytes make 2 words, and 262,140 bytes of 32-bit words make 65,535, the largest
  // u16.
  const Case cases[] = {
      {8, 3, 3},  {12, 4, 2}, // no masking of RAM words, unlike a register write
      {32, 8, 2}, {32, 262'140, 65'535},
      {0, 3, 0}, // zero-width words: nothing to count, bytes still carried
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(fmt::format("{}-bit, {} bytes", c.width_bits, c.length));
    const kic::RamRegion region{.block = "dsp", .name = "ram", .width_bits = c.width_bits, .space = 15};
    const Bytes words(c.length, 0xFF);
    const auto bytes = kic::build_ram_write(region, 0x0010, words, 7);
    ASSERT_TRUE(bytes) << bytes.error().chain();
    Bytes expected{0x02,
                   0x07,
                   0x00,
                   0x00,
                   static_cast<std::uint8_t>(c.width_bits),
                   0x00,
                   0x0F,
                   0x10,
                   0x00,
                   static_cast<std::uint8_t>(c.word_count & 0xFF),
                   static_cast<std::uint8_t>(c.word_count >> 8)};
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(*bytes, with_crc(expected));
  }
}

TEST(RequestBuilders, RamWriteRefusesPartialWordsAndTooManyWords) {
  const kic::RamRegion region{.block = "dsp", .name = "ram", .width_bits = 32, .space = 15};
  // 10 bytes is 2.5 four-byte words, and 262,144 bytes is 65,536 words, one more than the u16
  // word_count can hold.
  const std::vector<std::pair<std::size_t, std::string>> cases{
      {10, "build_ram_write: words length 10 is not a multiple of word_bytes 4"},
      {262'144, "build_ram_write: word count 65536 overflows u16"},
  };
  for (const auto &[length, text] : cases) {
    const auto bytes = kic::build_ram_write(region, 0, Bytes(length, 0), 1);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().outermost(), text);
  }
}

// ---------------------------------------------------------------------------
// Robustness against damaged datagrams
// ---------------------------------------------------------------------------

std::vector<Bytes> valid_stream_datagrams() {
  // Builds one heartbeat, one peaks and one SDL datagram, all with fixed-size payloads, so any cut
  // after the header shows up as a size mismatch.
  kic::HeartbeatMessage heartbeat;
  heartbeat.serial_number = 1234;
  heartbeat.sdl_state = 7;
  heartbeat.total_frame_count = 99;
  heartbeat.embedded_peaks.ramp_count = 31;
  kic::PeaksMessage peaks;
  peaks.ramp_count = 5;
  peaks.ramp_type = 1;
  peaks.peaks[7].bin = 2047;
  return {
      kic::KestinUdpPacket::with_payload(heartbeat, 10).to_bytes(),
      kic::KestinUdpPacket::with_payload(peaks, 11).to_bytes(),
      kic::KestinUdpPacket::with_payload(kic::SdlCommand{}, 12).to_bytes(),
  };
}

// Each candidate is copied into a buffer of exactly its own length so that a
// read past the end lands outside the allocation (caught under ASan).
TEST(KestinUdpPacketRobustness, EveryTruncationFailsWithTheRightReason) {
  for (const Bytes &valid : valid_stream_datagrams()) {
    for (std::size_t length = 0; length < valid.size(); ++length) {
      const Bytes truncated(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
      const auto packet = kic::KestinUdpPacket::parse(truncated);
      ASSERT_FALSE(packet) << "length " << length;
      // Below 13 bytes the frame check fails first; from 13 on, the header parses and the
      // fixed-size payload is short.
      const std::string_view expected = length < 13 ? "Packet too small" : "Payload size mismatch";
      EXPECT_TRUE(packet.error().outermost().starts_with(expected)) << packet.error().outermost();
    }
  }
}

TEST(KestinUdpPacketRobustness, EverySingleByteCorruptionParsesOrFailsCleanly) {
  for (const Bytes &valid : valid_stream_datagrams()) {
    for (std::size_t position = 0; position < valid.size(); ++position) {
      for (int value = 0; value < 256; ++value) {
        // The original value is skipped, so every iteration makes a real change.
        if (value == valid[position]) continue;
        Bytes damaged = valid;
        damaged[position] = static_cast<std::uint8_t>(value);
        const auto packet = kic::KestinUdpPacket::parse(damaged);
        if (!packet) {
          // Only the opcode byte decides whether a full-length datagram parses.
          ASSERT_EQ(position, 0u) << packet.error().outermost();
          continue;
        }
        // Whatever the content, it is carried through unchanged.
        const Bytes again = packet->to_bytes();
        ASSERT_EQ(again.size(), damaged.size());
        // Only the last two bytes may differ, since to_bytes recomputes the trailer while parse
        // keeps the one received.
        ASSERT_TRUE(std::equal(again.begin(), again.end() - 2, damaged.begin()))
            << "position " << position << " value " << value;
      }
    }
  }
}

} // namespace
