// JSON input into records, with the platform's decoding rules:
// - object keys match record keys without regard to letter case, an exact match preferred;
// - keys that have no field are ignored; missing keys leave the field as it was;
// - null leaves a field as it was, except that it empties an optional, a list or a map;
// - a value of the wrong JSON type (a text for a number, a fraction or an out-of-range value
//   for an integer) fails the whole decode with an error naming the field.
//
// New types join in with an overload found by argument-dependent lookup:
//   base::Error JsonRead(const nlohmann::json& j, T& out, json::ReadPath& path);
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/record.h"

namespace json {

// Where in the document a value sits, for error texts ("Config.tables.topic").
struct ReadPath {
  std::string record;  // the innermost record's name, which the error texts name first
  std::string field;   // dotted field path within it
};

// Parses a document. Error texts: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value" style.
base::Result<nlohmann::json> Parse(std::string_view text);

// The error for a value of the wrong JSON type.
base::Error TypeError(const nlohmann::json& j, std::string_view type_name, const ReadPath& path);
// The JSON kind as the texts name it: "string", "number", "number 1.5", "bool", ...
std::string JsonKind(const nlohmann::json& j);

base::Error JsonRead(const nlohmann::json& j, std::string& out, ReadPath& path);
base::Error JsonRead(const nlohmann::json& j, bool& out, ReadPath& path);
base::Error JsonRead(const nlohmann::json& j, double& out, ReadPath& path);
base::Error JsonRead(const nlohmann::json& j, float& out, ReadPath& path);
base::Error JsonRead(const nlohmann::json& j, nlohmann::json& out, ReadPath& path);
base::Error JsonRead(const nlohmann::json& j, std::chrono::nanoseconds& out, ReadPath& path);
base::Error ReadSigned(const nlohmann::json& j, int64_t min, int64_t max, int64_t& out,
                       std::string_view type, ReadPath& path);
base::Error ReadUnsigned(const nlohmann::json& j, uint64_t max, uint64_t& out,
                         std::string_view type, ReadPath& path);

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)base::Error
    JsonRead(const nlohmann::json& j, T& out, ReadPath& path) {
  if (j.is_null()) return {};
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    auto e = ReadSigned(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v,
                        base::FmtTypeName<T>(), path);
    if (!e) out = static_cast<T>(v);
    return e;
  } else {
    uint64_t v = 0;
    auto e = ReadUnsigned(j, std::numeric_limits<T>::max(), v, base::FmtTypeName<T>(), path);
    if (!e) out = static_cast<T>(v);
    return e;
  }
}

template <class T>
base::Error ReadValue(const nlohmann::json& j, T& out, ReadPath& path);

template <class T>
base::Error JsonRead(const nlohmann::json& j, std::optional<T>& out, ReadPath& path) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return ReadValue(j, *out, path);
}

template <class T>
base::Error JsonRead(const nlohmann::json& j, std::shared_ptr<T>& out, ReadPath& path) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out = std::make_shared<T>();
  return ReadValue(j, *out, path);
}

template <class T, class A>
base::Error JsonRead(const nlohmann::json& j, std::vector<T, A>& out, ReadPath& path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return TypeError(j, "[]", path);
  out.clear();
  out.reserve(j.size());
  for (const auto& item : j) {
    out.emplace_back();
    if (auto e = ReadValue(item, out.back(), path)) return e;
  }
  return {};
}

template <class V, class C, class A>
base::Error JsonRead(const nlohmann::json& j, std::map<std::string, V, C, A>& out, ReadPath& path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return TypeError(j, "map", path);
  for (auto it = j.begin(); it != j.end(); ++it) {
    V v{};
    if (auto e = ReadValue(it.value(), v, path)) return e;
    out.insert_or_assign(it.key(), std::move(v));
  }
  return {};
}

template <class V, class H, class E, class A>
base::Error JsonRead(const nlohmann::json& j, std::unordered_map<std::string, V, H, E, A>& out,
                     ReadPath& path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return TypeError(j, "map", path);
  for (auto it = j.begin(); it != j.end(); ++it) {
    V v{};
    if (auto e = ReadValue(it.value(), v, path)) return e;
    out.insert_or_assign(it.key(), std::move(v));
  }
  return {};
}

bool EqualFoldAscii(std::string_view a, std::string_view b);

template <base::Record T>
base::Error ReadRecord(const nlohmann::json& j, T& out, ReadPath& path,
                       std::string_view record_name = "record") {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, record_name, path);
  base::Error err;
  ReadPath saved = path;
  for (auto it = j.begin(); it != j.end() && !err; ++it) {
    const std::string& key = it.key();
    // Exact match first, then the first key equal without regard to case.
    bool matched = false;
    auto try_field = [&](const auto& d, bool exact) {
      if (matched || err || d.key.empty()) return;
      if (exact ? d.key != key : !EqualFoldAscii(d.key, key)) return;
      matched = true;
      path.record = saved.record.empty() ? std::string(record_name) : saved.record;
      path.field =
          saved.field.empty() ? std::string(d.key) : saved.field + "." + std::string(d.key);
      auto& member = out.*(d.ptr);
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (std::is_arithmetic_v<M> && !std::is_same_v<M, bool>) {
        if ((d.flags & base::kAsString) && it.value().is_string()) {
          auto inner = Parse(it.value().template get_ref<const std::string&>());
          if (!inner.ok()) {
            err = TypeError(it.value(), base::FmtTypeName<M>(), path);
            return;
          }
          err = ReadValue(*inner, member, path);
          return;
        }
      }
      err = ReadValue(it.value(), member, path);
    };
    base::ForEachField<T>([&](const auto& d) { try_field(d, true); });
    base::ForEachField<T>([&](const auto& d) { try_field(d, false); });
    if (!err) path = saved;
  }
  if (!err) path = saved;
  return err;
}

template <class T>
concept HasJsonRead = requires(const nlohmann::json& j, T& v, ReadPath& p) {
  { JsonRead(j, v, p) } -> std::same_as<base::Error>;
};

template <class T>
base::Error ReadValue(const nlohmann::json& j, T& out, ReadPath& path) {
  if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> v{};
    auto e = JsonRead(j, v, path);
    if (!e && !j.is_null()) out = static_cast<T>(v);
    return e;
  } else if constexpr (HasJsonRead<T>) {
    return JsonRead(j, out, path);
  } else if constexpr (base::Record<T>) {
    return ReadRecord(j, out, path);
  } else {
    static_assert(HasJsonRead<T>, "no JsonRead overload for this type");
    return {};
  }
}

// Decodes a parsed document into `out`.
template <class T>
base::Error FromJson(const nlohmann::json& j, T& out) {
  ReadPath path;
  return ReadValue(j, out, path);
}

// Parses and decodes a document into `out`.
template <class T>
base::Error Unmarshal(std::string_view text, T& out) {
  auto doc = Parse(text);
  if (!doc.ok()) return doc.error();
  return FromJson(*doc, out);
}

}  // namespace json
