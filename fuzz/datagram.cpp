// Datagram parsing as the receiver does it, on whatever arrives: parse()
// must answer every byte string with a packet or an error. The CRC is never
// checked by the parser, so raw inputs reach every branch already.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestin_interface_contract/kestin_udp_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto packet = kestin_interface_contract::KestinUdpPacket::parse(bytes);
  if (packet) (void)packet->to_bytes();
  return 0;
}
