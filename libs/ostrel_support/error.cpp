#include "ostrel_support/error.hpp"

namespace ostrel_support {

std::string Error::chain() const {
  std::string out;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it != messages_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

} // namespace ostrel_support
