// Small text helpers shared by the connector's pieces.
#pragma once

#include <string>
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

// The backslash escapes every quoted form we write shares (a log line's %q and logfmt text,
// a JSON string): appends the escape of `c` and says whether `c` was one of ", \, \n, \r, \t.
// Each caller escapes the other control bytes in its own form.
inline bool AppendCommonEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

// One byte of a quoted log text: the common escapes, \xHH for the other control bytes, any
// other byte as it is (UTF-8 sequences pass whole).
inline void AppendTextByte(std::string& out, unsigned char c) {
  if (AppendCommonEscape(out, c)) return;
  if (c < 0x20 || c == 0x7f) {
    constexpr const char* kHex = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
    return;
  }
  out += static_cast<char>(c);
}

}  // namespace base
