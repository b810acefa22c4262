/*
 * Converts a dynamically typed value to text, float, integer or a 0/1 flag, and moves it to and
 * from JSON and log text. Each conversion visits the stored alternative and picks its branch at
 * compile time; numbers convert directly, while texts go through strict parsers that must consume
 * the whole input. GetValueByType sits on top: it unwraps a pointer, rejects an empty value, then
 * chooses the converter from the type name. Failures come back as error results, and the input
 * value is never changed.
 */
#include "sdk/utils/numberx/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/shortest.h"
#include "json/decode.h"
#include "json/writer.h"

namespace sdk::utils::numberx {
namespace {

// Joins several lambdas into one visitor. A lambda naming the exact type wins over a generic one,
// so the generic lambda gets just the alternatives that nobody else names.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// bool is integral in C++, so it is excluded here to let the visitors give it a branch of its own.
template <class T>
constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
constexpr bool kIsFloat = std::is_floating_point_v<T>;

// Plain digits, the shortest that identify the value at its own width; the same texts for
// non-finite values whatever the width.
template <class F>
std::string FixedShortest(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  // The digits are taken at F's own width: 0.1f gives 0.1, whereas widening it to double first
  // would give 0.10000000149011612.
  base::AppendPlain(out, base::ShortestDigitsOf(f));
  return out;
}

std::string SyntaxError(std::string_view s) {
  return base::Format("parsing %q: invalid syntax", s);
}
std::string RangeError(std::string_view s) {
  return base::Format("parsing %q: value out of range", s);
}

// Reads a whole base-10 text into `out`, which is written only on success. from_chars takes a
// minus but no plus, so the plus is stripped by hand; "+5" gives 5, and "+-5" has to be refused
// explicitly because from_chars would accept the rest.
bool ParseIntText(const std::string& s, int64_t& out, std::string& err) {
  std::string_view body = s;
  bool plus = !body.empty() && body[0] == '+';
  if (plus) body.remove_prefix(1);
  if (body.empty() || body[0] == '+' || (plus && body[0] == '-')) {
    err = SyntaxError(s);
    return false;
  }
  int64_t v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, 10);
  // from_chars moves past all the digits even when they overflow, so trailing text is detected
  // first: "99999999999999999999x" is a syntax error, and the same digits without the x are a
  // range error.
  if (r.ptr != body.data() + body.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    err = SyntaxError(s);
    return false;
  }
  if (r.ec == std::errc::result_out_of_range) {
    err = RangeError(s);
    return false;
  }
  out = v;
  return true;
}

// Truncation toward zero without undefined behaviour: NaN gives 0, values beyond the
// signed 64-bit range saturate.
int64_t TruncateToInt(double f) {
  if (std::isnan(f)) return 0;
  // 2^63 is exact as a double but the largest int64 is not, hence >= at the top. At the bottom
  // -2^63 is itself a valid int64, so only smaller values saturate.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (f >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (f < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// Returned by GetValueByType when the type name is not one of the four and the value is not a
// number, boolean or text.
const char kUnknownType[] =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

}  // namespace

// For a known name the view points into this object, so it must not outlive it. The match is
// case-sensitive.
std::string_view FieldType::String() const {
  if (v_ == "string" || v_ == "boolean" || v_ == "integer" || v_ == "float") return v_;
  return "UNKNOWN";
}

// Bytes, pointers, lists, objects and an empty value are errors here; a pointer has to be
// unwrapped by the caller, as GetValueByType does.
base::Result<std::string> GetString(const Value& v) {
  return std::visit(
      [](const auto& x) -> base::Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsInt<T>) {
          // The longest 64-bit integer text is 20 characters, sign included, so to_chars cannot
          // run out of room.
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          return std::string(buf, r.ptr);
        } else if constexpr (kIsFloat<T>) {
          return FixedShortest(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(x ? "1" : "0");
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return base::NewError("不能转字符串,数据类型未知或错误");
        }
      },
      v.storage());
}

base::Result<double> ParseFloat(const std::string& s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign is already removed, so a second one is an error; without this test from_chars would
  // accept "+-5" or "--5".
  if (body.empty() || body[0] == '+' || body[0] == '-') return base::NewError(SyntaxError(s));
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ptr != body.data() + body.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return base::NewError(SyntaxError(s));
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow rounds to the nearest representable value; only overflow is an error.
    std::string copy(body);
    // from_chars reports both ends of the range with one code and leaves v alone, so strtod tells
    // them apart: 1e999 becomes infinity and fails, 1e-400 becomes 0 and passes.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return base::NewError(RangeError(s));
  }
  // Negating last also turns "-0" into negative zero.
  return neg ? -v : v;
}

base::Result<double> GetFloat(const Value& v) {
  return std::visit(
      [](const auto& x) -> base::Result<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsInt<T> || kIsFloat<T>) {
          // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          base::Result<double> f = ParseFloat(x);
          if (!f.ok())
            return base::NewError(
                base::Format("转换值 %s 到 %s 错误,%s", x, kFloat.text(), f.error()));
          return *f;
        } else {
          return base::NewError("不能转浮点数,数据类型未知或错误");
        }
      },
      v.storage());
}

base::Result<int64_t> GetInt(const Value& v) {
  return std::visit(
      [](const auto& x) -> base::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsInt<T>) {
          // uint64 values of 2^63 and more wrap to negative, by design.
          return static_cast<int64_t>(x);
        } else if constexpr (kIsFloat<T>) {
          return TruncateToInt(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          return int64_t{x ? 1 : 0};
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Texts are read as integers, not as floats: "12.5" and "1e3" fail here although the
          // float 12.5 gives 12.
          int64_t out = 0;
          std::string err;
          if (!ParseIntText(x, out, err))
            return base::NewError(base::Format("转换值 %s 到 %s 错误,%s", x, kInteger.text(), err));
          return out;
        } else {
          return base::NewError("不能转整型,数据类型未知或错误");
        }
      },
      v.storage());
}

base::Result<int64_t> GetBool(const Value& v) {
  return std::visit(
      [](const auto& x) -> base::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsInt<T>) {
          return int64_t{x != 0 ? 1 : 0};
        } else if constexpr (kIsFloat<T>) {
          // Nothing is truncated first, so 0.4 gives 1 here but 0 from GetInt; NaN also counts as
          // 1.
          return int64_t{(x != 0 || std::isnan(x)) ? 1 : 0};
        } else if constexpr (std::is_same_v<T, bool>) {
          return int64_t{x ? 1 : 0};
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Only these exact lowercase words are recognised. Other texts must parse as a number:
          // "2" gives 1, while "True" and an empty text fail.
          if (x == "true") return int64_t{1};
          if (x == "false") return int64_t{0};
          base::Result<double> f = ParseFloat(x);
          if (!f.ok())
            return base::NewError(
                base::Format("转换值 %s 解析浮点到 %s 错误,%s", x, kBoolean.text(), f.error()));
          return int64_t{(*f != 0 || std::isnan(*f)) ? 1 : 0};
        } else {
          return base::NewError("不能转布尔类型,数据类型未知或错误");
        }
      },
      v.storage());
}

base::Result<Value> GetValueByType(const FieldType& value_type, const Value& v) {
  const Value* p = &v;
  // Unwrapped before the emptiness test, so that the test applies to the target. A pointer to a
  // pointer stays a pointer after this step and fails in the conversion.
  if (const auto* ptr = v.get_if<Pointer>()) {
    if (!ptr->target) return base::NewError("数据指针为空,无法转换");
    p = ptr->target.get();
  }
  if (!p->has_value()) return base::NewError("数据值为空,无法转换");
  const std::string& t = value_type.text();
  if (t == "string") {
    auto r = GetString(*p);
    if (!r.ok()) return r.error();
    return Value(std::move(*r));
  }
  // The result holds an int64 of 0 or 1, not a bool, so JsonWrite emits 1 rather than true.
  if (t == "boolean") {
    auto r = GetBool(*p);
    if (!r.ok()) return r.error();
    return Value(*r);
  }
  if (t == "integer") {
    auto r = GetInt(*p);
    if (!r.ok()) return r.error();
    return Value(*r);
  }
  if (t == "float") {
    auto r = GetFloat(*p);
    if (!r.ok()) return r.error();
    return Value(*r);
  }
  // Other type names, the empty one included, go by what the value holds: int32 7 becomes 7.0,
  // true becomes 1.0, and the text "12" stays text without being parsed.
  return std::visit(
      [&](const auto& x) -> base::Result<Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsInt<T> || kIsFloat<T> || std::is_same_v<T, bool>) {
          auto r = GetFloat(*p);
          if (!r.ok()) return r.error();
          return Value(*r);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Value(x);
        } else {
          return base::NewError(kUnknownType);
        }
      },
      p->storage());
}

namespace {

std::string Base64(const std::vector<uint8_t>& in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: 77, 97, 110 give 19,
    // 22, 5, 46, which is "TWFu".
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kTable[(n >> 18) & 63];
    out += kTable[(n >> 12) & 63];
    out += kTable[(n >> 6) & 63];
    out += kTable[n & 63];
  }
  if (i + 1 == in.size()) {
    // One byte left fills two characters, its missing low bits being zero: 77 gives "TQ==".
    uint32_t n = uint32_t{in[i]} << 16;
    out += kTable[(n >> 18) & 63];
    out += kTable[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left fill three characters: 77, 97 give "TWE=".
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += kTable[(n >> 18) & 63];
    out += kTable[(n >> 12) & 63];
    out += kTable[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

void JsonWrite(json::Writer& w, const Value& v) {
  std::visit(Overloaded{
                 [&](std::monostate) { w.Null(); },
                 [&](float f) { w.Float(f); },
                 [&](double f) { w.Double(f); },
                 [&](bool b) { w.Bool(b); },
                 [&](const std::string& s) { w.String(s); },
                 [&](const Bytes& b) { w.String(Base64(b.data)); },
                 [&](const Pointer& p) {
                   // Recursion follows a chain of pointers to its end, unlike GetValueByType.
                   if (p.target) {
                     JsonWrite(w, *p.target);
                   } else {
                     w.Null();
                   }
                 },
                 [&](const Other& o) { json::JsonWrite(w, o.data); },
                 [&](auto i) {
                   // Only integers get here. The unsigned branch keeps values from 2^63 upwards
                   // positive, where GetInt would wrap them.
                   if constexpr (std::is_signed_v<decltype(i)>) {
                     w.Int(i);
                   } else {
                     w.Uint(i);
                   }
                 },
             },
             v.storage());
}

// Replaces `out` whatever the JSON type and reports no error of its own. A round trip through
// JsonWrite does not restore the type: integers come back as doubles and bytes as their base64
// text.
base::Error JsonRead(const nlohmann::json& j, Value& out, json::ReadPath&) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out = Value();
      break;
    case nlohmann::json::value_t::boolean:
      out = Value(j.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out = Value(j.get<double>());
      break;
    case nlohmann::json::value_t::string:
      out = Value(j.get<std::string>());
      break;
    default:
      out = Value(Other{j});
      break;
  }
  return {};
}

// Appends to `out`. An empty value, a null pointer and JSON data have a fixed form that ignores
// `spec`.
void FormatValue(std::string& out, const Value& v, const base::FmtSpec& spec) {
  std::visit(Overloaded{
                 [&](std::monostate) { out += "<nil>"; },
                 [&](const Bytes& b) { base::FormatAny(out, b.data, spec); },
                 [&](const Pointer& p) {
                   if (!p.target) {
                     out += "<nil>";
                     return;
                   }
                   // One mark per level, so a pointer to a null pointer prints "&<nil>".
                   out += '&';
                   FormatValue(out, *p.target, spec);
                 },
                 [&](const Other& o) { out += o.data.dump(); },
                 [&](const auto& x) { base::FormatAny(out, x, spec); },
             },
             v.storage());
}

}  // namespace sdk::utils::numberx
