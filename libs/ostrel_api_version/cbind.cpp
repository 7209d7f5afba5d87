// C entries for the version identity.
#include "ostrel.h"

#include "ostrel_api_version/version.hpp"
#include "ostrel_support/c_text.hpp"

extern "C" size_t ostrel_api_version_string(char *buf, size_t len) {
  static const std::string text = ostrel_api_version::kVersion.text();
  return ostrel_support::copy_c_text(text, buf, len);
}

extern "C" size_t ostrel_interface_contract_version_string(char *buf, size_t len) {
  return ostrel_support::copy_c_text(ostrel_api_version::kInterfaceContractVersionText, buf, len);
}
