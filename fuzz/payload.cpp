// Payload decoding: the first byte picks the opcode, the rest is the
// payload. Whatever decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kestin_interface_contract/interface_messages.hpp"

namespace kic = kestin_interface_contract;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const auto opcode = static_cast<kic::Opcode>(data[0]);
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  auto decoded = kic::parse_message_payload(opcode, payload);
  if (decoded) {
    std::vector<std::uint8_t> again;
    kic::append_payload_bytes(again, *decoded);
    if (!std::equal(again.begin(), again.end(), payload.begin(), payload.end())) std::abort();
  }
  // The fixed records also decode on their own from any image.
  (void)kic::PeaksMessage::from_bytes(payload);
  (void)kic::HeartbeatMessage::from_bytes(payload);
  if (auto command = kic::SdlCommand::from_bytes(payload)) (void)command->to_string();
  return 0;
}
