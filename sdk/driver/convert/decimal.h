// Exact decimal numbers for tag value conversion: an arbitrary-precision integer coefficient
// and a base-10 exponent (value = coefficient × 10^exponent).
//
// Floats enter by their shortest round-trip decimal, so 0.1 is exactly 0.1 and not its binary
// expansion. Add, subtract, multiply and compare are exact; division keeps 16 places; all
// rounding is half away from zero. Values are immutable.
//
// Almost every coefficient met in tag conversion fits in 128 bits, so that is how it is
// kept, with overflow-checked machine arithmetic; only a result that would overflow moves
// to the arbitrary-precision integer (and back once it fits again).
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace sdk::driver::convert {

class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;

  using Small = __int128;

  Decimal() = default;  // 0
  Decimal(const Int& coefficient, int64_t exponent);
  Decimal(Small coefficient, int64_t exponent) : small_(coefficient), exp_(exponent) {}

  static Decimal FromInt(int64_t v) { return Decimal(Small{v}, 0); }
  // Shortest decimal that reads back as the same float. Not-a-number gives 0 and the
  // infinities the largest finite float of their sign: callers check for them first, so
  // this only keeps such a value from faulting.
  static Decimal FromFloat64(double v);
  static Decimal FromFloat32(float v);

  // -1, 0 or 1.
  int Cmp(const Decimal& o) const;
  int Sign() const;
  bool IsZero() const { return !big_ && small_ == 0; }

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

  Int coefficient() const;
  int64_t exponent() const { return exp_; }

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.Cmp(b) < 0; }
  friend bool operator>(const Decimal& a, const Decimal& b) { return a.Cmp(b) > 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return a.Cmp(b) <= 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return a.Cmp(b) >= 0; }

 private:
  // The coefficient is small_ unless big_ is set.
  Small small_ = 0;
  std::shared_ptr<const Int> big_;
  int64_t exp_ = 0;
};

}  // namespace sdk::driver::convert
