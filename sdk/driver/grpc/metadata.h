// Call metadata the driver attaches to every stream it opens: who is calling, each value
// hex-encoded so that any text (Chinese names included) travels as plain ASCII.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdk::driver::grpc {

// Lower-case hexadecimal form of the bytes, two digits a byte ("" for "").
std::string HexEncode(std::string_view bytes);

// The four entries in their order, keys lower-cased as gRPC metadata requires:
// serviceid, projectid, driverid, drivername.
std::vector<std::pair<std::string, std::string>> StreamMetadata(std::string_view service_id,
                                                                std::string_view project_id,
                                                                std::string_view driver_id,
                                                                std::string_view driver_name);

// The inverse of HexEncode; false when the text is not an even run of hex digits.
bool HexDecode(std::string_view hex, std::string& out);

}  // namespace sdk::driver::grpc
