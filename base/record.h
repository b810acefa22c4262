// Field lists for plain records, shared by the text formatter (%v, %+v) and the JSON
// writer and decoder, so that a record's member order is declared once.
//
// A record opts in with a function found by argument-dependent lookup:
//
//   struct Device { std::string id; int64_t ts; std::optional<std::string> note; };
//   constexpr auto DescribeFields(const Device*) {
//     return std::make_tuple(base::Field("ID", "id", &Device::id),
//                            base::Field("Ts", "ts", &Device::ts),
//                            base::Field("Note", "note", &Device::note, base::kOmitEmpty));
//   }
//
// `name` is what %+v prints; `key` is the JSON key (empty: never written nor read as JSON).
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace base {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  // JSON: leave the member out when it holds its zero value (empty text, 0, false, empty
  // list or map, absent optional).
  kOmitEmpty = 1u << 0,
  // JSON: the number is written as a JSON string and read back from one.
  kAsString = 1u << 1,
};

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view name;
  std::string_view key;
  M C::*ptr;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, std::string_view key, M C::*ptr,
                                unsigned flags = kNoFlags) {
  return FieldDesc<C, M>{name, key, ptr, flags};
}

template <class T>
concept Record = requires(const T* p) {
  DescribeFields(p);
};

template <Record T>
constexpr auto FieldsOf() {
  return DescribeFields(static_cast<const T*>(nullptr));
}

// Calls f(desc) for each field descriptor of T, in declared order.
template <Record T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, FieldsOf<T>());
}

}  // namespace base
