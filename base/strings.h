// Small text helpers shared by the connector's pieces.
#pragma once

#include <string_view>

namespace base {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r): how ids and
// topics from the configuration and from scripts are compared.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace base
