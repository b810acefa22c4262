// The shortest decimal digits that read back as the same float: the one core under every
// float text we write (the %v form, JSON numbers, exact decimals), each laying the digits
// out in its own convention.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// v = ±0.d1d2…dn × 10^point: d1 stands at 10^(point-1). No trailing zeros (zero is the
// single digit "0" with point 1).
struct ShortestDigits {
  bool negative = false;
  int count = 0;
  int point = 0;
  char digits[17] = {};

  std::string_view Digits() const { return {digits, static_cast<size_t>(count)}; }
};

// For finite values only: not-a-number and the infinities have no digits, and each caller
// spells (or refuses) them in its own way.
ShortestDigits ShortestDigitsOf(double v);
ShortestDigits ShortestDigitsOf(float v);

// The digits as a plain decimal, without exponent ("-0.00012", "1500", "100000000000000000000").
void AppendPlain(std::string& out, const ShortestDigits& d);
// The digits as d[.ddd]e±x, the exponent with at least `min_exp_digits` digits ("1e+21" with
// one, "1e-05" with two).
void AppendExponent(std::string& out, const ShortestDigits& d, int min_exp_digits);

}  // namespace base
