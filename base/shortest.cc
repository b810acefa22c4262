#include "base/shortest.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace base {
namespace {

constexpr double kExactPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

void SetCoefficient(ShortestDigits& d, uint64_t c, int exponent) {
  char rev[20];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + c % 10);
    c /= 10;
  } while (c != 0);
  int skip = 0;  // trailing zeros of the coefficient move into the exponent
  while (skip < n - 1 && rev[skip] == '0') ++skip;
  d.count = n - skip;
  for (int i = 0; i < d.count; ++i) d.digits[i] = rev[n - 1 - i];
  d.point = n + exponent;
}

// Most values met in practice (readings, scaled and rounded settings) are decimals of at
// most 15 significant digits. Distinct decimals of that length map to distinct doubles, so
// the one with the fewest places that reads back as v (c / 10^k, a single correctly rounded
// division of exact values, is how a parser reads it) is the shortest form, found without
// the general algorithm. False when there is none.
bool FewDigits(double v, ShortestDigits& d) {
  for (int k = 0; k < 16; ++k) {
    const double scaled = v * kExactPow10[k];
    if (!(std::fabs(scaled) < 1e15)) return false;
    // Within a quarter of a unit of the decimal when it exists: the nearest integer is it.
    // Adding a half is exact below 2^52, and truncation avoids the rounding-mode-aware call.
    const auto c = static_cast<int64_t>(scaled + std::copysign(0.5, scaled));
    if (static_cast<double>(c) / kExactPow10[k] != v) continue;
    SetCoefficient(d, c < 0 ? -static_cast<uint64_t>(c) : static_cast<uint64_t>(c), -k);
    return true;
  }
  return false;
}

// The general case: to_chars' shortest round-trip form, "d[.ddd]e±xx".
template <class F>
void FromChars(F v, ShortestDigits& d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  d.count = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exp = 0;
  ++p;  // 'e'
  const bool neg = *p == '-';
  std::from_chars(p + 1, r.ptr, exp);
  d.point = (neg ? -exp : exp) + 1;
}

template <class F>
ShortestDigits Shortest(F v) {
  ShortestDigits d;
  d.negative = std::signbit(v);
  if (v == 0) {
    d.count = 1;
    d.digits[0] = '0';
    d.point = 1;
    return d;
  }
  if constexpr (std::is_same_v<F, double>) {
    if (FewDigits(v, d)) return d;
  }
  FromChars(v, d);
  return d;
}

}  // namespace

ShortestDigits ShortestDigitsOf(double v) { return Shortest(v); }
ShortestDigits ShortestDigitsOf(float v) { return Shortest(v); }

void AppendPlain(std::string& out, const ShortestDigits& d) {
  if (d.negative) out += '-';
  const std::string_view digits = d.Digits();
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(d.point) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(d.point) - digits.size(), '0');
  } else {
    out.append(digits.substr(0, static_cast<size_t>(d.point)));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(d.point)));
  }
}

void AppendExponent(std::string& out, const ShortestDigits& d, int min_exp_digits) {
  if (d.negative) out += '-';
  const std::string_view digits = d.Digits();
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  const int exp = d.point - 1;
  out += exp < 0 ? "e-" : "e+";
  const std::string text = std::to_string(exp < 0 ? -exp : exp);
  if (static_cast<int>(text.size()) < min_exp_digits) {
    out.append(static_cast<size_t>(min_exp_digits) - text.size(), '0');
  }
  out += text;
}

}  // namespace base
