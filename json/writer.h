// JSON output with the platform's conventions, byte for byte:
// - record members in declared order (base/record.h), map members in ascending byte order;
// - absent optionals as null (use std::optional<std::vector<T>> for a list that may be null);
// - floats in the shortest form that reads back as the same value, with an exponent only
//   below 1e-6 and from 1e21 on ("1e+21", "1e-7"); integers as integers;
// - <, > and & as \u003c, \u003e, \u0026 (unless html escaping is turned off, as the log
//   lines do), U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
// Non-finite floats cannot be written: the writer records an error and writes null.
//
// New types join in with an overload found by argument-dependent lookup:
//   void JsonWrite(json::Writer& w, const T& v);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace json {

class Writer {
 public:
  explicit Writer(bool html_escape = true) : html_escape_(html_escape) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);
  void Bool(bool v);
  void Null();
  // Appends already-encoded JSON as one value.
  void Raw(std::string_view json);

  // Room for n bytes of output, when the caller knows roughly how much it will write.
  void Reserve(size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The first encoding error (a non-finite number), nil if none.
  const base::Error& error() const { return err_; }
  void Fail(base::Error e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  void Separate();
  bool html_escape_;
  std::string out_;
  // One flag per open container: whether a member has been written (for commas).
  std::vector<bool> has_member_;
  bool after_key_ = false;
  base::Error err_;
};

// The number forms, usable on their own (log lines, metrics).
void AppendDouble(std::string& out, double v);
void AppendFloat(std::string& out, float v);
// A JSON string literal with the escaping rules above.
void AppendString(std::string& out, std::string_view s, bool html_escape = true);

// ---- typed writing ---------------------------------------------------------------------
inline void JsonWrite(Writer& w, const std::string& v) { w.String(v); }
inline void JsonWrite(Writer& w, std::string_view v) { w.String(v); }
inline void JsonWrite(Writer& w, const char* v) { w.String(v); }
inline void JsonWrite(Writer& w, bool v) { w.Bool(v); }
inline void JsonWrite(Writer& w, double v) { w.Double(v); }
inline void JsonWrite(Writer& w, float v) { w.Float(v); }
inline void JsonWrite(Writer& w, std::nullptr_t) { w.Null(); }
// Durations travel as integer nanoseconds.
inline void JsonWrite(Writer& w, std::chrono::nanoseconds d) { w.Int(d.count()); }
void JsonWrite(Writer& w, const nlohmann::json& v);

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)void JsonWrite(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Uint(static_cast<uint64_t>(v));
  }
}

template <class T>
void WriteValue(Writer& w, const T& v);

template <class T>
void JsonWrite(Writer& w, const std::optional<T>& v) {
  if (v) {
    WriteValue(w, *v);
  } else {
    w.Null();
  }
}

template <class T>
void JsonWrite(Writer& w, const std::shared_ptr<T>& v) {
  if (v) {
    WriteValue(w, *v);
  } else {
    w.Null();
  }
}

template <class T, class A>
void JsonWrite(Writer& w, const std::vector<T, A>& v) {
  w.BeginArray();
  for (const auto& x : v) WriteValue(w, x);
  w.EndArray();
}

template <class V, class C, class A>
void JsonWrite(Writer& w, const std::map<std::string, V, C, A>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteValue(w, v);
  }
  w.EndObject();
}

template <class V, class H, class E, class A>
void JsonWrite(Writer& w, const std::unordered_map<std::string, V, H, E, A>& m) {
  std::vector<const typename std::unordered_map<std::string, V, H, E, A>::value_type*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto a, auto b) { return a->first < b->first; });
  w.BeginObject();
  for (auto* kv : items) {
    w.Key(kv->first);
    WriteValue(w, kv->second);
  }
  w.EndObject();
}

// Whether a value counts as empty for kOmitEmpty.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    return false;
  }
}

template <base::Record T>
void WriteRecord(Writer& w, const T& v) {
  w.BeginObject();
  base::ForEachField<T>([&](const auto& d) {
    if (d.key.empty()) return;
    const auto& member = v.*(d.ptr);
    if ((d.flags & base::kOmitEmpty) && IsEmptyValue(member)) return;
    w.Key(d.key);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_arithmetic_v<M>) {
      if (d.flags & base::kAsString) {
        Writer inner;
        JsonWrite(inner, member);
        w.String(inner.str());
        return;
      }
    }
    WriteValue(w, member);
  });
  w.EndObject();
}

template <class T>
concept HasJsonWrite = requires(Writer& w, const T& v) {
  JsonWrite(w, v);
};

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_enum_v<T>) {
    JsonWrite(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (HasJsonWrite<T>) {
    JsonWrite(w, v);
  } else if constexpr (base::Record<T>) {
    WriteRecord(w, v);
  } else {
    static_assert(HasJsonWrite<T>, "no JsonWrite overload for this type");
  }
}

// Encodes a value; fails only on values JSON cannot hold (non-finite numbers).
template <class T>
base::Result<std::string> Marshal(const T& v) {
  Writer w;
  WriteValue(w, v);
  if (w.error()) return w.error();
  return w.Take();
}

}  // namespace json
