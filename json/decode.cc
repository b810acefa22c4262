/*
 * Turns JSON text into a parsed tree and reads single values out of that tree into C++ variables.
 * Parse produces the tree; the templates in json/decode.h walk it and call the JsonRead overloads
 * here for the leaves, with integers and durations going through ReadSigned and ReadUnsigned. A
 * reader writes its output only when it succeeds, so a failed value keeps what it had. Type
 * mismatches end in TypeError, which takes the location from the ReadPath that ReadRecord
 * maintains.
 */
#include "json/decode.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace json {

// Folds A-Z only, by adding 32 ('A' 65 becomes 'a' 97); other bytes, including those of accented
// letters, must match exactly. "userID" equals "UserId".
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

base::Result<nlohmann::json> Parse(std::string_view text) {
  // Also kept to word errors below: a failure at the first non-blank character means that no value
  // began at all.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return base::NewError("unexpected end of JSON input");
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte is 1-based and points just past the offending character.
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    // Text that is cut short fails at or past its end, where there is no character to show.
    if (at >= text.size()) return base::NewError("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(text[at]);
    std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                              : base::Format("\\x%02x", static_cast<int>(c));
    // "  x" gives "invalid character 'x' looking for beginning of value (offset 2)", while "[1,x]"
    // gives "invalid character 'x' in JSON document (offset 3)".
    const char* where = at == first ? "looking for beginning of value" : "in JSON document";
    return base::NewError(base::Format("invalid character '%s' %s (offset %d)", shown, where,
                                       static_cast<int64_t>(at)));
  } catch (const std::exception& e) {
    // Reached by library errors other than syntax errors, such as a number too large for a double.
    return base::NewError(e.what());
  }
}

std::string JsonKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      // The number itself is included so that a range error shows the offending value, as in
      // "number 300".
      Writer w;
      JsonWrite(w, j);
      return "number " + w.str();
    }
    default:
      return "value";
  }
}

base::Error TypeError(const nlohmann::json& j, std::string_view type_name, const ReadPath& path) {
  // An empty field means the value is the document itself, not a record's member. With record
  // "Config" and field "tables.topic", the text names Config.tables.topic.
  if (!path.field.empty()) {
    return base::NewError(
        base::Format("json: cannot unmarshal %s into Go struct field %s.%s of type %s", JsonKind(j),
                     path.record, path.field, type_name));
  }
  return base::NewError(
      base::Format("json: cannot unmarshal %s into Go value of type %s", JsonKind(j), type_name));
}

base::Error JsonRead(const nlohmann::json& j, std::string& out, ReadPath& path) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, "string", path);
  out = j.get_ref<const std::string&>();
  return {};
}

base::Error JsonRead(const nlohmann::json& j, bool& out, ReadPath& path) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return TypeError(j, "bool", path);
  out = j.get<bool>();
  return {};
}

base::Error JsonRead(const nlohmann::json& j, double& out, ReadPath& path) {
  if (j.is_null()) return {};
  if (!j.is_number()) return TypeError(j, "float64", path);
  // Integers are accepted too and converted, with rounding beyond 2^53.
  out = j.get<double>();
  return {};
}

base::Error JsonRead(const nlohmann::json& j, float& out, ReadPath& path) {
  if (j.is_null()) return {};
  if (!j.is_number()) return TypeError(j, "float32", path);
  double d = j.get<double>();
  // The bound is the largest finite float. It is tested as a double because narrowing a value
  // outside float's range is undefined; 1e39 fails here.
  if (std::fabs(d) > 3.4028234663852886e38) return TypeError(j, "float32", path);
  out = static_cast<float>(d);
  return {};
}

base::Error JsonRead(const nlohmann::json& j, nlohmann::json& out, ReadPath&) {
  // Null is copied like any other value here, unlike in the other readers.
  out = j;
  return {};
}

base::Error JsonRead(const nlohmann::json& j, std::chrono::nanoseconds& out, ReadPath& path) {
  if (j.is_null()) return {};
  // The JSON value is a whole count of nanoseconds: 1500000000 is 1.5 seconds, and a text such as
  // "1s" is a type error.
  int64_t v = out.count();
  auto e = ReadSigned(j, INT64_MIN, INT64_MAX, v, "time.Duration", path);
  if (!e) out = std::chrono::nanoseconds(v);
  return e;
}

// Both bounds are inclusive and come from the target type, so one function serves every signed
// width: 300 read into an int8_t exceeds 127 and fails.
base::Error ReadSigned(const nlohmann::json& j, int64_t min, int64_t max, int64_t& out,
                       std::string_view type, ReadPath& path) {
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v < min || v > max) return TypeError(j, type, path);
    out = v;
    return {};
  }
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(max)) return TypeError(j, type, path);
    out = static_cast<int64_t>(v);
    return {};
  }
  // Numbers written with a fraction or exponent are parsed as floats and end here, even 1.0.
  return TypeError(j, type, path);
}

base::Error ReadUnsigned(const nlohmann::json& j, uint64_t max, uint64_t& out,
                         std::string_view type, ReadPath& path) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > max) return TypeError(j, type, path);
    out = v;
    return {};
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and pass
    // the largest max.
    if (v < 0 || static_cast<uint64_t>(v) > max) return TypeError(j, type, path);
    out = static_cast<uint64_t>(v);
    return {};
  }
  return TypeError(j, type, path);
}

}  // namespace json
