// C entries of the UDP helpers: raw datagrams without a client.
//
// Nothing escapes into C: every failure becomes a null handle, false or an
// empty result.
#include "ostrel.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel_capi/boundary.hpp"
#include "udp_base/config.hpp"
#include "udp_base/udp_receiver.hpp"
#include "udp_base/udp_sender.hpp"

// The opaque handle types of the C header wrap the library's objects.
struct UdpReceiver {
  udp_base::UdpReceiver inner;
};

struct UdpSender {
  udp_base::UdpSender inner;
};

namespace {

// Null handles and bad texts get an error line each; a failing socket call
// does not (a C caller polling a dead socket would otherwise flood the log).
constexpr ostrel_capi::Call call(std::string_view function, std::string_view handle) {
  return {.target = "udp_base::cbind", .function = function, .handle = handle};
}

// The largest payload a UDP datagram can carry over IPv6 (65 535 less the
// 8-byte UDP header); IPv4's largest, 65 507, fits in it too.
constexpr std::size_t kMaxDatagram = 65'527;
// What a zero-length datagram points at: non-null, so it is told apart from
// a failure, and never freed because its length is 0.
std::uint8_t g_empty_datagram = 0;

template <class Handle, class Inner>
Handle *into_handle(ostrel_support::Result<Inner> made) {
  if (!made) return nullptr;
  return new (std::nothrow) Handle{std::move(*made)};
}

} // namespace

extern "C" UdpReceiver *new_unicast_receiver_c(const char *bind_addr) {
  const auto c = call(__func__, "receiver");
  return ostrel_capi::guarded(c, static_cast<UdpReceiver *>(nullptr), [&]() -> UdpReceiver * {
    auto bind = ostrel_capi::text_argument(c, bind_addr, "bind address");
    if (!bind) return nullptr;
    return into_handle<UdpReceiver>(
        udp_base::UdpReceiver::create(udp_base::UnicastReceiverConfig{std::move(*bind)}));
  });
}

extern "C" UdpReceiver *new_multicast_receiver_c(const char *bind_addr, const char *group_addr,
                                                 const char *interface_addr) {
  const auto c = call(__func__, "receiver");
  return ostrel_capi::guarded(c, static_cast<UdpReceiver *>(nullptr), [&]() -> UdpReceiver * {
    auto bind = ostrel_capi::text_argument(c, bind_addr, "bind address");
    auto group = ostrel_capi::text_argument(c, group_addr, "group address");
    auto interface = ostrel_capi::text_argument(c, interface_addr, "interface address");
    if (!bind || !group || !interface) return nullptr;
    return into_handle<UdpReceiver>(
        udp_base::UdpReceiver::create(udp_base::MulticastReceiverConfig::with_interface(
            std::move(*bind), std::move(*group), std::move(*interface))));
  });
}

extern "C" UdpSender *new_unicast_sender_c(const char *bind_addr, const char *target_addr) {
  const auto c = call(__func__, "sender");
  return ostrel_capi::guarded(c, static_cast<UdpSender *>(nullptr), [&]() -> UdpSender * {
    auto bind = ostrel_capi::text_argument(c, bind_addr, "bind address");
    auto target = ostrel_capi::text_argument(c, target_addr, "target address");
    if (!bind || !target) return nullptr;
    return into_handle<UdpSender>(
        udp_base::UdpSender::create(udp_base::UnicastSenderConfig{std::move(*bind), std::move(*target)}));
  });
}

extern "C" UdpSender *new_multicast_sender_c(const char *bind_addr, const char *group_addr, uint32_t ttl) {
  const auto c = call(__func__, "sender");
  return ostrel_capi::guarded(c, static_cast<UdpSender *>(nullptr), [&]() -> UdpSender * {
    auto bind = ostrel_capi::text_argument(c, bind_addr, "bind address");
    auto group = ostrel_capi::text_argument(c, group_addr, "group address");
    if (!bind || !group) return nullptr;
    // C callers have no way to leave the hop limit unset; 0 stands for that.
    return into_handle<UdpSender>(udp_base::UdpSender::create(
        udp_base::MulticastSenderConfig{std::move(*bind), std::move(*group), ttl == 0 ? 5U : ttl}));
  });
}

extern "C" UdpReceiveResult receive_c(UdpReceiver *receiver) {
  const UdpReceiveResult nothing{nullptr, 0, false};
  return ostrel_capi::with_handle(call(__func__, "receiver"), receiver, nothing, [&](UdpReceiver &r) {
    // Reused per thread: one datagram-sized scratch buffer instead of an
    // allocation of the largest size on every call.
    thread_local std::vector<std::uint8_t> scratch(kMaxDatagram);
    const auto received = r.inner.receive(scratch);
    if (!received) return nothing;
    if (*received == 0) return UdpReceiveResult{&g_empty_datagram, 0, true};
    auto *data = new std::uint8_t[*received];
    std::memcpy(data, scratch.data(), *received);
    return UdpReceiveResult{data, *received, true};
  });
}

extern "C" bool send_c(UdpSender *const *sender, const uint8_t *data, size_t len) {
  const auto c = call(__func__, "sender");
  return ostrel_capi::with_handle(c, sender, false, [&](UdpSender &s) {
    if (len != 0 && !ostrel_capi::present(c, data, "data")) return false;
    return s.inner.send(std::span<const std::uint8_t>(data, len)).has_value();
  });
}

extern "C" void free_buffer(uint8_t *data, size_t len) {
  if (data != nullptr && len != 0) delete[] data;
}

extern "C" void free_receiver(UdpReceiver *receiver) { delete receiver; }

extern "C" void free_sender(UdpSender *sender) { delete sender; }
