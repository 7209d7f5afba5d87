// Datagram parsing as the receiver does it, on whatever arrives: parse()
// must answer every byte string with a packet or an error. The CRC is never
// checked by the parser, so raw inputs reach every branch already. The
// receiver's shortcut for peaks must take exactly the datagrams parse()
// makes peaks packets of, with the same sequence and record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "kestin_interface_contract/kestin_udp_packet.hpp"

namespace kic = kestin_interface_contract;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto packet = kic::KestinUdpPacket::parse(bytes);
  if (packet) (void)packet->to_bytes();

  kic::PeaksMessage peaks{};
  const auto sequence = kic::KestinUdpPacket::parse_peaks(bytes, peaks);
  const auto *parsed = packet ? std::get_if<kic::PeaksMessage>(&packet->payload) : nullptr;
  if (sequence.has_value() != (parsed != nullptr)) std::abort();
  if (parsed != nullptr && (*sequence != packet->sequence || !(peaks == *parsed))) std::abort();
  return 0;
}
