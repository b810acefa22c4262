// The dynamically typed value a driver hands over with a point or a warning, and the
// converters that turn it into a reportable number or text.
//
// Word-size integers (a driver's plain `int` / `unsigned`) are the 64-bit alternatives on
// every platform we build for, so they are not kept apart from int64 / uint64.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace json {
class Writer;
struct ReadPath;
}  // namespace json

namespace sdk::utils::numberx {

class Value;

// A byte string (reported as "hex__" text by the point writer).
struct Bytes {
  std::vector<uint8_t> data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A pointer to another value; a null target is a pointer that points nowhere.
struct Pointer {
  std::shared_ptr<const Value> target;
};

// Anything else a driver may hand over (lists, objects): kept as JSON.
struct Other {
  nlohmann::json data;
};

class Value {
 public:
  using Storage =
      std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                   uint64_t, float, double, bool, std::string, Bytes, Pointer, Other>;

  Value() = default;  // no value at all
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)&&(!std::is_same_v<T, char>)
      Value(T v) {  // NOLINT: implicit on purpose, like the driver's own literals
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        s_ = static_cast<int8_t>(v);
      else if constexpr (sizeof(T) == 2)
        s_ = static_cast<int16_t>(v);
      else if constexpr (sizeof(T) == 4)
        s_ = static_cast<int32_t>(v);
      else
        s_ = static_cast<int64_t>(v);
    } else {
      if constexpr (sizeof(T) == 1)
        s_ = static_cast<uint8_t>(v);
      else if constexpr (sizeof(T) == 2)
        s_ = static_cast<uint16_t>(v);
      else if constexpr (sizeof(T) == 4)
        s_ = static_cast<uint32_t>(v);
      else
        s_ = static_cast<uint64_t>(v);
    }
  }
  Value(float v) : s_(v) {}                          // NOLINT
  Value(double v) : s_(v) {}                         // NOLINT
  Value(bool v) : s_(v) {}                           // NOLINT
  Value(std::string v) : s_(std::move(v)) {}         // NOLINT
  Value(const char* v) : s_(std::string(v)) {}       // NOLINT
  Value(std::string_view v) : s_(std::string(v)) {}  // NOLINT
  Value(Bytes v) : s_(std::move(v)) {}               // NOLINT
  Value(Pointer v) : s_(std::move(v)) {}             // NOLINT
  Value(Other v) : s_(std::move(v)) {}               // NOLINT

  // A pointer to a copy of `v`.
  static Value PointerTo(Value v) {
    return Value(Pointer{std::make_shared<const Value>(std::move(v))});
  }
  static Value NilPointer() { return Value(Pointer{}); }
  static Value FromBytes(std::vector<uint8_t> b) { return Value(Bytes{std::move(b)}); }

  bool has_value() const { return !std::holds_alternative<std::monostate>(s_); }
  const Storage& storage() const { return s_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&s_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(s_);
  }

 private:
  Storage s_;
};

// ---- FieldType ------------------------------------------------------------------------------

// The name of a reported value's type: "string", "boolean", "integer" or "float".
class FieldType {
 public:
  FieldType() = default;
  FieldType(std::string v) : v_(std::move(v)) {}         // NOLINT
  FieldType(const char* v) : v_(v) {}                    // NOLINT
  FieldType(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  const std::string& text() const { return v_; }
  // The value itself for the four known types, "UNKNOWN" otherwise.
  std::string_view String() const;
  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  std::string v_;
};

inline const FieldType kString{"string"};
inline const FieldType kBoolean{"boolean"};
inline const FieldType kInteger{"integer"};
inline const FieldType kFloat{"float"};

// ---- converters -----------------------------------------------------------------------------

// The whole text as a float: an optional sign, digits with an optional fraction and
// exponent, or the spellings of infinity and not-a-number. Underflow rounds to the nearest
// representable value; overflow fails ("parsing \"1e999\": value out of range"), and so
// does anything else ("parsing \"abc\": invalid syntax").
base::Result<double> ParseFloat(const std::string& s);

base::Result<std::string> GetString(const Value& v);
base::Result<double> GetFloat(const Value& v);
// Floats are truncated toward zero. A float that is not a number gives 0; one outside the
// signed 64-bit range saturates to the nearest end of that range (never undefined).
base::Result<int64_t> GetInt(const Value& v);
// 0 or 1.
base::Result<int64_t> GetBool(const Value& v);

// Converts by `value_type` ("string", "boolean", "integer", "float"); any other type turns
// numbers and booleans into a float and keeps texts. A pointer is followed one level.
base::Result<Value> GetValueByType(const FieldType& value_type, const Value& v);

// ---- JSON -----------------------------------------------------------------------------------

// Numbers as their own kind (float32 in its own shortest form), bytes as base64 text (the
// standard encoder's form), a pointer as its target (null when it points nowhere), none as
// null, anything else as its JSON.
void JsonWrite(json::Writer& w, const Value& v);
// Numbers read as 64-bit floats, texts as texts, booleans, null as none, lists and objects
// as Other.
base::Error JsonRead(const nlohmann::json& j, Value& out, json::ReadPath& path);

// %v: the plain text form of the value ("<nil>" for none).
void FormatValue(std::string& out, const Value& v, const base::FmtSpec& spec);

}  // namespace sdk::utils::numberx
