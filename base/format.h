// printf-style formatting for the log and error texts, with the verbs the texts use:
//   %s  text (an error: its text)          %d  decimal integer
//   %f  number with six decimals (%.Nf)    %x / %X  hexadecimal (integers, texts, bytes)
//   %q  quoted text                        %t  true/false
//   %v  a value in its plain form: an error its text, a list "[a b]", a map "map[k:v]"
//       with keys in ascending order, a record "{a b}", nil "<nil>"
//   %+v the same with record field names "{Name:a Other:b}"; an error its detailed text
//   %w  an error's text; Errorf keeps that error as the cause of the new one
//   %%  a percent sign
// A verb that does not fit its argument prints "%!d(string=abc)", a missing argument
// "%!d(MISSING)", and unused arguments "%!(EXTRA type=value)", so a wrong format never
// throws and never loses what was passed.
//
// New types join in with an overload found by argument-dependent lookup:
//   void FormatValue(std::string& out, const T& v, const base::FmtSpec& spec);
// Records with DescribeFields (base/record.h) are formatted field by field automatically.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace base {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool sharp = false;  // '#'
  bool minus = false;  // '-': pad on the right
  bool zero = false;   // '0': pad numbers with zeros
  bool space = false;  // ' '
  int width = -1;
  int precision = -1;
};

// Type name used in "%!verb(type=value)" diagnostics.
template <class T>
std::string_view FmtTypeName();

// ---- formatting of the basic kinds -------------------------------------------------------
void FormatText(std::string& out, std::string_view s, const FmtSpec& spec);
void FormatSigned(std::string& out, long long v, const FmtSpec& spec, std::string_view type);
void FormatUnsigned(std::string& out, unsigned long long v, const FmtSpec& spec,
                    std::string_view type);
void FormatFloat(std::string& out, double v, const FmtSpec& spec, int bits);
void FormatBool(std::string& out, bool v, const FmtSpec& spec);
void FormatErrorValue(std::string& out, const Error& e, const FmtSpec& spec);
void FormatBadVerb(std::string& out, const FmtSpec& spec, std::string_view type,
                   std::string_view value);
void PadTo(std::string& out, size_t start, const FmtSpec& spec);

// Shortest decimal text of a float that reads back as the same value, with an exponent
// only when the decimal exponent is < -4 or >= 21 ("1e+21", "1e-05"): the %v form.
std::string ShortestFloat(double v, int bits = 64);

inline void FormatValue(std::string& out, std::string_view v, const FmtSpec& s) {
  FormatText(out, v, s);
}
inline void FormatValue(std::string& out, const std::string& v, const FmtSpec& s) {
  FormatText(out, v, s);
}
inline void FormatValue(std::string& out, const char* v, const FmtSpec& s) {
  FormatText(out, v ? std::string_view(v) : std::string_view("<nil>"), s);
}
inline void FormatValue(std::string& out, bool v, const FmtSpec& s) { FormatBool(out, v, s); }
inline void FormatValue(std::string& out, const Error& v, const FmtSpec& s) {
  FormatErrorValue(out, v, s);
}
// Durations print as "1m30s" (defined with the duration parser).
void FormatValue(std::string& out, std::chrono::nanoseconds d, const FmtSpec& s);
inline void FormatValue(std::string& out, std::nullptr_t, const FmtSpec&) { out += "<nil>"; }
inline void FormatValue(std::string& out, std::monostate, const FmtSpec&) { out += "<nil>"; }

template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)void FormatValue(std::string& out, T v, const FmtSpec& s) {
  if constexpr (std::is_signed_v<T>) {
    FormatSigned(out, static_cast<long long>(v), s, FmtTypeName<T>());
  } else {
    FormatUnsigned(out, static_cast<unsigned long long>(v), s, FmtTypeName<T>());
  }
}

template <class T>
requires std::is_floating_point_v<T>
void FormatValue(std::string& out, T v, const FmtSpec& s) {
  FormatFloat(out, static_cast<double>(v), s, sizeof(T) == 4 ? 32 : 64);
}

template <class T>
void FormatAny(std::string& out, const T& v, const FmtSpec& s);

template <class T>
void FormatValue(std::string& out, const std::optional<T>& v, const FmtSpec& s) {
  if (!v) {
    out += "<nil>";
    return;
  }
  FormatAny(out, *v, s);
}

template <class T>
void FormatValue(std::string& out, const std::shared_ptr<T>& v, const FmtSpec& s) {
  if (!v) {
    out += "<nil>";
    return;
  }
  if constexpr (Record<std::remove_cv_t<T>>) out += '&';
  FormatAny(out, *v, s);
}

template <class T>
void FormatValue(std::string& out, const T* v,
                 const FmtSpec& s) requires(!std::is_same_v<std::remove_cv_t<T>, char>) {
  if (!v) {
    out += "<nil>";
    return;
  }
  if constexpr (Record<std::remove_cv_t<T>>) out += '&';
  FormatAny(out, *v, s);
}

// Lists print "[a b c]"; bytes with %s/%x/%q print as text or hexadecimal.
template <class T, class A>
void FormatValue(std::string& out, const std::vector<T, A>& v, const FmtSpec& s) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (s.verb == 's' || s.verb == 'x' || s.verb == 'X' || s.verb == 'q') {
      FormatText(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), s);
      return;
    }
  }
  FmtSpec inner = s;
  inner.width = -1;
  out += '[';
  bool first = true;
  for (const auto& item : v) {
    if (!first) out += ' ';
    first = false;
    FormatAny(out, item, inner);
  }
  out += ']';
}

template <class T, size_t N>
void FormatValue(std::string& out, const std::array<T, N>& v, const FmtSpec& s) {
  out += '[';
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ' ';
    FormatAny(out, v[i], s);
  }
  out += ']';
}

template <class K, class V, class C, class A>
void FormatValue(std::string& out, const std::map<K, V, C, A>& m, const FmtSpec& s) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    FormatAny(out, k, s);
    out += ':';
    FormatAny(out, v, s);
  }
  out += ']';
}

template <class K, class V, class H, class E, class A>
void FormatValue(std::string& out, const std::unordered_map<K, V, H, E, A>& m, const FmtSpec& s) {
  std::map<K, const V*> sorted;
  for (const auto& [k, v] : m) sorted.emplace(k, &v);
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ' ';
    first = false;
    FormatAny(out, k, s);
    out += ':';
    FormatAny(out, *v, s);
  }
  out += ']';
}

template <class... T>
void FormatValue(std::string& out, const std::variant<T...>& v, const FmtSpec& s) {
  std::visit([&](const auto& x) { FormatAny(out, x, s); }, v);
}

// Records: "{a b}" or, with %+v, "{Name:a Other:b}".
template <Record T>
void FormatRecord(std::string& out, const T& v, const FmtSpec& s) {
  out += '{';
  bool first = true;
  ForEachField<T>([&](const auto& d) {
    if (!first) out += ' ';
    first = false;
    if (s.plus) {
      out += d.name;
      out += ':';
    }
    FormatAny(out, v.*(d.ptr), s);
  });
  out += '}';
}

template <class T>
concept HasFormatValue = requires(std::string& o, const T& v, const FmtSpec& s) {
  FormatValue(o, v, s);
};

template <class T>
void FormatAny(std::string& out, const T& v, const FmtSpec& s) {
  if constexpr (std::is_enum_v<T>) {
    FormatValue(out, static_cast<std::underlying_type_t<T>>(v), s);
  } else if constexpr (HasFormatValue<T>) {
    FormatValue(out, v, s);
  } else if constexpr (Record<T>) {
    if (s.verb == 'v') {
      FormatRecord(out, v, s);
    } else {
      std::string inner;
      FmtSpec vs = s;
      vs.verb = 'v';
      FormatRecord(inner, v, vs);
      FormatBadVerb(out, s, "record", inner);
    }
  } else {
    static_assert(HasFormatValue<T>, "no FormatValue overload for this type");
  }
}

// A type-erased argument.
struct FmtArg {
  const void* ptr;
  void (*fn)(std::string&, const void*, const FmtSpec&);
  const Error* error;  // set when the argument is an Error, for %w
  std::string_view type;
};

template <class T>
FmtArg MakeFmtArg(const T& v) {
  const Error* e = nullptr;
  if constexpr (std::is_same_v<T, Error>) e = &v;
  return FmtArg{&v,
                [](std::string& out, const void* p, const FmtSpec& s) {
                  FormatAny(out, *static_cast<const T*>(p), s);
                },
                e, FmtTypeName<T>()};
}

// Appends the formatted text; returns the first argument consumed by %w (nil if none).
Error AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
void AppendFormat(std::string& out, std::string_view fmt, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> arr{MakeFmtArg(args)...};
  AppendFormatArgs(out, fmt, arr);
}

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  std::string out;
  AppendFormat(out, fmt, args...);
  return out;
}

// The arguments printed with %v and separated by one blank (the "ln" form of the logger).
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  bool first = true;
  FmtSpec s;
  ((out += first ? "" : " ", first = false, FormatAny(out, args, s)), ...);
  return out;
}

// A new error whose text is the formatted text; an Error argument consumed by %w stays
// attached as its cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> arr{MakeFmtArg(args)...};
  std::string out;
  Error cause = AppendFormatArgs(out, fmt, arr);
  return WrapError(std::move(out), std::move(cause));
}

template <class T>
std::string_view FmtTypeName() {
  using U = std::remove_cvref_t<T>;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_same_v<U, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<U, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<U, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, long long>)
    return "int64";
  else if constexpr (std::is_same_v<U, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<U, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<U, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<U, uint64_t> || std::is_same_v<U, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<U, float>)
    return "float32";
  else if constexpr (std::is_same_v<U, double>)
    return "float64";
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<D, const char*> || std::is_same_v<D, char*>)
    return "string";
  else if constexpr (std::is_same_v<U, Error>)
    return "error";
  else
    return "value";
}

}  // namespace base
