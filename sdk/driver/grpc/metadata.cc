/*
 * Builds the identity entries of a stream and converts bytes to and from hexadecimal text.
 * StreamMetadata encodes its four values but leaves the keys plain, and HexDecode recovers the
 * bytes of one value.
 */
#include "sdk/driver/grpc/metadata.h"

namespace sdk::driver::grpc {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps both indexes within 0 to 15: byte 0xe4 gives 14 and 4, written e4. A
  // negative char would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> StreamMetadata(std::string_view service_id,
                                                                std::string_view project_id,
                                                                std::string_view driver_id,
                                                                std::string_view driver_name) {
  return {{"serviceid", HexEncode(service_id)},
          {"projectid", HexEncode(project_id)},
          {"driverid", HexEncode(driver_id)},
          {"drivername", HexEncode(driver_name)}};
}

namespace {
// Gives -1 for anything but a hex digit. Capitals are accepted too, although HexEncode writes
// none.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  // Bytes are gathered locally, so out changes only on success. Empty text succeeds and makes out
  // empty.
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>((hi << 4) | lo);
  }
  out = std::move(bytes);
  return true;
}

}  // namespace sdk::driver::grpc
