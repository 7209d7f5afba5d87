// Datagram parsing with a correct CRC trailer written over the input first:
// a packet the parser accepts must re-serialise to exactly the bytes it came
// from (the header is kept as received, the CRC is computed afresh), which is
// what forwarding a packet relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kestin_interface_contract/kestin_udp_packet.hpp"

namespace kic = kestin_interface_contract;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  if (bytes.size() >= kic::kCrcSize) {
    const std::size_t body = bytes.size() - kic::kCrcSize;
    const std::uint16_t crc = kic::crc16_xmodem(std::span(bytes).first(body));
    bytes[body] = static_cast<std::uint8_t>(crc & 0xFF);
    bytes[body + 1] = static_cast<std::uint8_t>(crc >> 8);
  }
  auto packet = kic::KestinUdpPacket::parse(bytes);
  if (!packet) return 0;
  if (packet->to_bytes() != bytes) std::abort(); // a forwarded packet would change
  return 0;
}
