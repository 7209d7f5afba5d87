// C entries for the version identity.
#include "ostrel.h"

#include "ostrel_api_version/version.hpp"
#include "ostrel_capi/boundary.hpp"
#include "ostrel_support/c_text.hpp"

namespace {

// Every entry here logs under the same target, with the C function's name taken from __func__.
constexpr ostrel_capi::Call call(std::string_view function) {
  return {.target = "ostrel_api_version::cbind", .function = function};
}

} // namespace

extern "C" size_t ostrel_api_version_string(char *buf, size_t len) {
  return ostrel_capi::guarded(call(__func__), size_t{0}, [&] {
    // Built once, on the first call. copy_c_text then copies it into the caller's buffer of len
    // bytes.
    static const std::string text = ostrel_api_version::kVersion.text();
    return ostrel_support::copy_c_text(text, buf, len);
  });
}

extern "C" size_t ostrel_interface_contract_version_string(char *buf, size_t len) {
  return ostrel_support::copy_c_text(ostrel_api_version::kInterfaceContractVersionText, buf, len);
}
