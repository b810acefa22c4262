// Exact decimal numbers for tag value conversion: an arbitrary-precision integer coefficient
// and a base-10 exponent (value = coefficient × 10^exponent).
//
// Floats enter by their shortest round-trip decimal, so 0.1 is exactly 0.1 and not its binary
// expansion. Add, subtract, multiply and compare are exact; division keeps 16 places; all
// rounding is half away from zero. Values are immutable; copies are cheap while the
// coefficient fits in a few machine words (the integer type keeps small values inline).
#pragma once

#include <cstdint>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

namespace sdk::driver::convert {

class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;

  Decimal() = default;  // 0
  Decimal(Int coefficient, int64_t exponent) : coef_(std::move(coefficient)), exp_(exponent) {}

  static Decimal FromInt(int64_t v) { return Decimal(Int(v), 0); }
  // Shortest decimal that reads back as the same float. Not-a-number gives 0 and the
  // infinities the largest finite float of their sign: callers check for them first, so
  // this only keeps such a value from faulting.
  static Decimal FromFloat64(double v);
  static Decimal FromFloat32(float v);

  // -1, 0 or 1.
  int Cmp(const Decimal& o) const;
  int Sign() const { return coef_.sign(); }
  bool IsZero() const { return coef_.is_zero(); }

  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Decimal Mul(const Decimal& o) const;
  // The quotient rounded to 16 decimal places, halves away from zero. Division by zero
  // gives 0 (the conversion rules never divide by zero).
  Decimal Div(const Decimal& o) const;
  // Rounded to `places` decimal places (negative: to tens, hundreds, ...), halves away
  // from zero.
  Decimal Round(int64_t places) const;
  // The nearest 64-bit float; values beyond its range become infinite.
  double Float64() const;

  // Plain decimal text without exponent ("-12.5", "550"), for tests and logs.
  std::string String() const;

  const Int& coefficient() const { return coef_; }
  int64_t exponent() const { return exp_; }

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.Cmp(b) < 0; }
  friend bool operator>(const Decimal& a, const Decimal& b) { return a.Cmp(b) > 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return a.Cmp(b) <= 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return a.Cmp(b) >= 0; }

 private:
  Int coef_;
  int64_t exp_ = 0;
};

}  // namespace sdk::driver::convert
