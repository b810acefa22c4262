/*
 * Builds JSON text piece by piece in one string and walks dynamic nlohmann values on to it. Writer
 * keeps a stack with one flag per open container, and Separate uses it before each key or value to
 * decide whether a comma is due. Callers must pair each Begin with its End and write a Key before
 * each value in an object. A number JSON cannot hold records an error and becomes null, so writing
 * carries on.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/shortest.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "json/raw.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Plain decimals, with an exponent only below `low` and from `high` on ("1e-7", "1e+21").
template <class F>
void AppendShortest(std::string& out, F v, F low, F high) {
  const F a = std::fabs(v);
  // Zero is below `low` but must stay in plain form, hence its own test. The magnitude is
  // compared, so -1e-7 gets an exponent just as 1e-7 does.
  if (a != 0 && (a < low || a >= high)) {
    base::AppendExponent(out, base::ShortestDigitsOf(v), 1);
  } else {
    base::AppendPlain(out, base::ShortestDigitsOf(v));
  }
}

}  // namespace

void AppendDouble(std::string& out, double v) { AppendShortest(out, v, 1e-6, 1e21); }
// The float limits matter: 1e-6f widened to double is slightly below 1e-6, so double limits would
// give it an exponent.
void AppendFloat(std::string& out, float v) { AppendShortest(out, v, 1e-6f, 1e21f); }

namespace {

// Per byte: whether it can be copied as it is (bit 0 with HTML escaping, bit 1 without).
// Control characters, the quote, the backslash and every byte of a multi-byte sequence
// need a closer look.
constexpr std::array<uint8_t, 256> kPlainByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    if (c == '"' || c == '\\') continue;
    t[c] = (c == '<' || c == '>' || c == '&') ? 2 : 3;
  }
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html_escape) {
  out += '"';
  // First byte not yet copied. Plain bytes only move `i`, and a whole run is appended when an
  // escape or the end comes.
  size_t start = 0;
  size_t i = 0;
  const uint8_t plain = html_escape ? 1 : 2;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c] & plain) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      if (!base::AppendCommonEscape(out, c)) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      ++i;
      start = i;
      continue;
    }
    size_t n = base::Utf8SequenceAt(s, i);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      // The last byte is 0xA8 or 0xA9, so its low four bits are the final digit, 8 or 9.
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0x0F];
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

void Writer::Separate() {
  // A key has already placed the comma for its pair. In {"a":1,"b":2} the comma comes from
  // Key("b"), and neither number adds one.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

void Writer::BeginObject() {
  // Must run before the push, so that the comma and flag belong to the enclosing container.
  Separate();
  out_ += '{';
  has_member_.push_back(false);
}

void Writer::EndObject() {
  out_ += '}';
  has_member_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  has_member_.push_back(false);
}

void Writer::EndArray() {
  out_ += ']';
  has_member_.pop_back();
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key, html_escape_);
  out_ += ':';
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s, html_escape_);
}

void Writer::Int(int64_t v) {
  Separate();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    Fail(base::NewError("json: unsupported value: " + base::ShortestFloat(v)));
    out_ += "null";
    return;
  }
  AppendDouble(out_, v);
}

void Writer::Float(float v) {
  Separate();
  if (!std::isfinite(v)) {
    Fail(base::NewError("json: unsupported value: " + base::ShortestFloat(v, 32)));
    out_ += "null";
    return;
  }
  AppendFloat(out_, v);
}

void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
}

namespace {
// Marks binaries made by RawJson; JsonWrite copies only binaries with this subtype as text.
constexpr uint8_t kRawJsonSubtype = 0x6a;
}  // namespace

nlohmann::json RawJson(std::string_view encoded) {
  return nlohmann::json::binary(std::vector<uint8_t>(encoded.begin(), encoded.end()),
                                kRawJsonSubtype);
}

void JsonWrite(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& x : v) JsonWrite(w, x);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann's object is a std::map: keys already in ascending byte order.
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        JsonWrite(w, it.value());
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      if (bin.has_subtype() && bin.subtype() == kRawJsonSubtype) {
        w.Raw(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
        break;
      }
      // Other binaries become a list of byte values: the bytes 01 ff are written [1,255].
      w.BeginArray();
      for (auto b : v.get_binary()) w.Uint(b);
      w.EndArray();
      break;
    }
  }
}

}  // namespace json
