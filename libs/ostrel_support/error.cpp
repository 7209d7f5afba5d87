/*
 * Turns an ErrorKind into its printed name, and joins an Error's messages, which are stored
 * innermost first, in reverse so the outermost comes first.
 */
#include "ostrel_support/error.hpp"

namespace ostrel_support {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::Runtime: return "runtime";
  case ErrorKind::InvalidInput: return "invalid input";
  case ErrorKind::Io: return "I/O";
  }
  return "runtime";
}

std::string Error::chain() const {
  std::string out;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it != messages_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

} // namespace ostrel_support
