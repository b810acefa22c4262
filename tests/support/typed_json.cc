/*
 * Builds the text recursively, prefixing each value with its type name, so nested differences show
 * up too.
 */
#include "tests/support/typed_json.h"

namespace testsupport {

std::string Typed(const nlohmann::json& j) {
  std::string out = std::string(j.type_name()) + ":";
  // Must come before the integer test, which also accepts unsigned: 1u gives "number:u1", 1.0
  // "number:f1.0".
  if (j.is_number_unsigned()) return out + "u" + j.dump();
  if (j.is_number_integer()) return out + "i" + j.dump();
  if (j.is_number_float()) return out + "f" + j.dump();
  if (j.is_array()) {
    out += "[";
    for (const auto& e : j) out += Typed(e) + ",";
    return out + "]";
  }
  if (j.is_object()) {
    out += "{";
    for (const auto& [k, v] : j.items()) out += nlohmann::json(k).dump() + "=" + Typed(v) + ",";
    return out + "}";
  }
  return out + j.dump();
}

}  // namespace testsupport
