/*
 * Appends a readable form of a dynamic JSON value to a string, choosing by the value's type.
 * Scalars go to base::FormatAny with the caller's spec; arrays and objects write their own
 * brackets and recurse, passing the same spec down to each element, key and member.
 */
#include "json/fmt.h"

NLOHMANN_JSON_NAMESPACE_BEGIN

void FormatValue(std::string& out, const json& v, const base::FmtSpec& s) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "<nil>";
      return;
    case json::value_t::boolean:
      base::FormatAny(out, v.get<bool>(), s);
      return;
    case json::value_t::number_integer:
      base::FormatAny(out, v.get<int64_t>(), s);
      return;
    case json::value_t::number_unsigned:
      base::FormatAny(out, v.get<uint64_t>(), s);
      return;
    case json::value_t::number_float:
      base::FormatAny(out, v.get<double>(), s);
      return;
    case json::value_t::string:
      base::FormatAny(out, v.get_ref<const std::string&>(), s);
      return;
    case json::value_t::binary:
      // Copying into a plain byte vector leaves the subtype behind, so tagged and untagged
      // binaries format alike.
      base::FormatAny(out, std::vector<uint8_t>(v.get_binary().begin(), v.get_binary().end()), s);
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // The space goes before each element but the first, so an empty array is just "[]".
        if (!first) out += ' ';
        first = false;
        FormatValue(out, e, s);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        base::FormatAny(out, it.key(), s);
        out += ':';
        FormatValue(out, it.value(), s);
      }
      out += ']';
      return;
    }
  }
}

NLOHMANN_JSON_NAMESPACE_END
