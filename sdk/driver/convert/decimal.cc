#include "sdk/driver/convert/decimal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/shortest.h"

namespace sdk::driver::convert {
namespace {

using Int = Decimal::Int;
using Small = Decimal::Small;

// Small coefficients stay below 2^125 in magnitude, so that negation, doubling and the
// rounding comparisons below can never overflow.
constexpr Small kSmallLimit = Small{1} << 125;
bool Safe(Small v) { return v < kSmallLimit && v > -kSmallLimit; }

constexpr std::array<Small, 39> kSmallPow10 = [] {
  std::array<Small, 39> t{};
  t[0] = 1;
  for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

using Unsigned = unsigned __int128;

// Magnitudes below 2^62: their product, and a sum of two of them, stay far below the limit
// of a small coefficient, so machine arithmetic needs no overflow check (and no call into
// the 128-bit helpers of the compiler's runtime).
constexpr Small kWordLimit = Small{1} << 62;
bool Word(Small v) { return v < kWordLimit && v > -kWordLimit; }

constexpr int64_t kWordPow10Count = 19;  // 10^18 < 2^62

// c·10^k when it stays small.
bool ScaleSmall(Small c, int64_t k, Small& out) {
  if (k < 0 || k >= static_cast<int64_t>(kSmallPow10.size())) return false;
  if (k < kWordPow10Count && Word(c)) {
    // |c| < 2^62 and 10^k < 2^62: the product is below 2^124 and cannot overflow.
    out = static_cast<Small>(static_cast<int64_t>(c)) *
          static_cast<int64_t>(kSmallPow10[static_cast<size_t>(k)]);
    return true;
  }
  Small r;
  if (__builtin_mul_overflow(c, kSmallPow10[static_cast<size_t>(k)], &r) || !Safe(r)) return false;
  out = r;
  return true;
}

// n / d rounded half away from zero; n and d safe, d != 0.
Small DivRoundSmall(Small n, Small d) {
  const bool neg = (n < 0) != (d < 0);
  const Unsigned un = n < 0 ? -static_cast<Unsigned>(n) : static_cast<Unsigned>(n);
  const Unsigned ud = d < 0 ? -static_cast<Unsigned>(d) : static_cast<Unsigned>(d);
  Unsigned q;
  if ((un >> 64) == 0 && (ud >> 64) == 0) {
    // Both magnitudes fit a machine word: one hardware division instead of the 128-bit
    // runtime routines.
    const auto n64 = static_cast<uint64_t>(un), d64 = static_cast<uint64_t>(ud);
    uint64_t q64 = n64 / d64;
    const uint64_t r64 = n64 - q64 * d64;
    if (r64 >= d64 - r64 && r64 != 0) ++q64;
    q = q64;
  } else {
    q = un / ud;
    const Unsigned r = un - q * ud;
    if (r != 0 && r >= ud - r) ++q;
  }
  // q <= |n| < 2^125: the sign change cannot overflow.
  return neg ? -static_cast<Small>(q) : static_cast<Small>(q);
}

Int ToInt(Small v) {
  bool neg = v < 0;
  unsigned __int128 a =
      neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  Int r = Int(static_cast<uint64_t>(a >> 64));
  r <<= 64;
  r += static_cast<uint64_t>(a);
  return neg ? Int(-r) : r;
}

const Int& BigLimit() {
  static const Int limit = ToInt(kSmallLimit);
  return limit;
}

constexpr int kDivPlaces = 16;

const Int& Pow10(int64_t n) {
  static const std::array<Int, 64> table = [] {
    std::array<Int, 64> t;
    Int p = 1;
    for (auto& x : t) {
      x = p;
      p *= 10;
    }
    return t;
  }();
  if (n < static_cast<int64_t>(table.size())) return table[static_cast<size_t>(n)];
  thread_local Int big;
  big = boost::multiprecision::pow(Int(10), static_cast<unsigned>(n));
  return big;
}

Int Scale(const Int& c, int64_t n) {
  if (n == 0) return c;
  return c * Pow10(n);
}

// Number of decimal digits of |c| (1 for 0).
int64_t DigitCount(const Int& c) {
  if (c.is_zero()) return 1;
  Int a = abs(c);
  if (boost::multiprecision::msb(a) < 64) {
    auto v = static_cast<uint64_t>(a);
    int64_t n = 0;
    while (v) {
      v /= 10;
      ++n;
    }
    return n;
  }
  return static_cast<int64_t>(a.str().size());
}

// q = n / d rounded half away from zero (d != 0).
Int DivRoundHalfAway(const Int& n, const Int& d) {
  Int q, r;
  boost::multiprecision::divide_qr(n, d, q, r);
  if (!r.is_zero()) {
    Int twice = abs(r) * 2;
    if (twice >= abs(d)) {
      if ((n.sign() < 0) != (d.sign() < 0)) {
        q -= 1;
      } else {
        q += 1;
      }
    }
  }
  return q;
}

// The shortest decimal that reads back as the same float.
Decimal FromDigits(const base::ShortestDigits& d) {
  uint64_t c = 0;
  for (char digit : d.Digits()) c = c * 10 + static_cast<uint64_t>(digit - '0');
  const Small coefficient = c;
  return Decimal(d.negative ? -coefficient : coefficient, d.point - d.count);
}

}  // namespace

Decimal::Decimal(const Int& coefficient, int64_t exponent) : exp_(exponent) {
  if (abs(coefficient) < BigLimit()) {
    Int a = abs(coefficient);
    unsigned __int128 u = static_cast<uint64_t>(a >> 64);
    u = (u << 64) | static_cast<uint64_t>(a & Int(std::numeric_limits<uint64_t>::max()));
    small_ = coefficient.sign() < 0 ? -static_cast<Small>(u) : static_cast<Small>(u);
  } else {
    big_ = std::make_shared<const Int>(coefficient);
  }
}

Decimal::Int Decimal::coefficient() const { return big_ ? *big_ : ToInt(small_); }

int Decimal::Sign() const {
  if (big_) return big_->sign();
  return (small_ > 0) - (small_ < 0);
}

Decimal Decimal::FromFloat64(double v) {
  if (std::isnan(v)) return Decimal();
  if (std::isinf(v))
    v = v > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
  if (v == 0) return Decimal();
  // Whole numbers (most settings are) keep their zeros in the coefficient: 1500 is 1500 × 10^0.
  if (std::fabs(v) < 1e15) {
    const auto i = static_cast<int64_t>(v);
    if (static_cast<double>(i) == v) return Decimal(Small{i}, 0);
  }
  return FromDigits(base::ShortestDigitsOf(v));
}

Decimal Decimal::FromFloat32(float v) {
  if (std::isnan(v)) return Decimal();
  if (std::isinf(v))
    v = v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  if (v == 0) return Decimal();
  return FromDigits(base::ShortestDigitsOf(v));
}

namespace {

int CmpBig(const Int& a, int64_t ea, const Int& b, int64_t eb) {
  int sa = a.sign(), sb = b.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int c;
  if (ea == eb) {
    c = a.compare(b);
  } else {
    // Same sign: compare the leading digit positions first, so that far-apart exponents
    // never build huge coefficients.
    int64_t ta = DigitCount(a) + ea, tb = DigitCount(b) + eb;
    if (ta != tb) return (ta < tb) == (sa > 0) ? -1 : 1;
    c = ea > eb ? Scale(a, ea - eb).compare(b) : a.compare(Scale(b, eb - ea));
  }
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int Decimal::Cmp(const Decimal& o) const {
  if (!big_ && !o.big_) {
    Small a = small_, b = o.small_;
    bool aligned = exp_ == o.exp_ || (exp_ > o.exp_ ? ScaleSmall(a, exp_ - o.exp_, a)
                                                    : ScaleSmall(b, o.exp_ - exp_, b));
    if (aligned) return (a > b) - (a < b);
    // Only the signs matter when one side is zero or they differ.
    int sa = Sign(), sb = o.Sign();
    if (sa != sb || sa == 0) return sa < sb ? -1 : (sa > sb ? 1 : 0);
  }
  return CmpBig(coefficient(), exp_, o.coefficient(), o.exp_);
}

namespace {

// a·10^ea + b·10^eb on small coefficients, both non-zero; false when the sum leaves them.
bool AddSmall(Small a, int64_t ea, Small b, int64_t eb, Small& sum, int64_t& e) {
  e = std::min(ea, eb);
  if (ea != eb && !(ScaleSmall(a, ea - e, a) && ScaleSmall(b, eb - e, b))) return false;
  return !__builtin_add_overflow(a, b, &sum) && Safe(sum);
}

}  // namespace

Decimal Decimal::Add(const Decimal& o) const {
  if (IsZero()) return o;
  if (o.IsZero()) return *this;
  Small sum;
  int64_t e;
  if (!big_ && !o.big_ && AddSmall(small_, exp_, o.small_, o.exp_, sum, e)) return Decimal(sum, e);
  e = std::min(exp_, o.exp_);
  return Decimal(Int(Scale(coefficient(), exp_ - e) + Scale(o.coefficient(), o.exp_ - e)), e);
}

Decimal Decimal::Sub(const Decimal& o) const {
  if (o.big_) return Add(Decimal(Int(-*o.big_), o.exp_));
  if (!big_ && !IsZero() && !o.IsZero()) {
    // Safe coefficients negate without overflow.
    Small sum;
    int64_t e;
    if (AddSmall(small_, exp_, -o.small_, o.exp_, sum, e)) return Decimal(sum, e);
  }
  return Add(Decimal(Small{-o.small_}, o.exp_));
}

Decimal Decimal::Mul(const Decimal& o) const {
  if (IsZero() || o.IsZero()) return Decimal();
  if (!big_ && !o.big_) {
    if (Word(small_) && Word(o.small_)) {
      return Decimal(
          static_cast<Small>(static_cast<int64_t>(small_)) * static_cast<int64_t>(o.small_),
          exp_ + o.exp_);
    }
    Small p;
    if (!__builtin_mul_overflow(small_, o.small_, &p) && Safe(p)) return Decimal(p, exp_ + o.exp_);
  }
  return Decimal(Int(coefficient() * o.coefficient()), exp_ + o.exp_);
}

Decimal Decimal::Div(const Decimal& o) const {
  if (o.IsZero() || IsZero()) return Decimal();
  // a·10^ea / (b·10^eb) with exponent -16: q = a·10^(ea-eb+16) / b.
  int64_t shift = exp_ - o.exp_ + kDivPlaces;
  if (!big_ && !o.big_) {
    Small n = small_, d = o.small_;
    if (shift >= 0 ? ScaleSmall(n, shift, n) : ScaleSmall(d, -shift, d))
      return Decimal(DivRoundSmall(n, d), -kDivPlaces);
  }
  Int n = coefficient(), d = o.coefficient();
  if (shift >= 0) {
    n = Scale(n, shift);
  } else {
    d = Scale(d, -shift);
  }
  return Decimal(DivRoundHalfAway(n, d), -kDivPlaces);
}

Decimal Decimal::Round(int64_t places) const {
  if (exp_ >= -places) return *this;
  int64_t shift = -places - exp_;  // digits to drop, > 0
  if (!big_) {
    // |coefficient| < 2^125 < 0.5·10^38: dropping 38 digits or more leaves 0.
    if (shift >= 38) return Decimal(Small{0}, -places);
    return Decimal(DivRoundSmall(small_, kSmallPow10[static_cast<size_t>(shift)]), -places);
  }
  // Dropping more digits than there are leaves less than a tenth of the unit: 0.
  if (shift > DigitCount(*big_)) return Decimal(Small{0}, -places);
  return Decimal(DivRoundHalfAway(*big_, Pow10(shift)), -places);
}

double Decimal::Float64() const {
  if (IsZero()) return 0.0;
  // Exact in binary: coefficient and power of ten both representable, one rounding.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr Small kExact = Small{1} << 53;
  if (!big_ && exp_ >= -22 && exp_ <= 22 && small_ < kExact && small_ > -kExact) {
    double c = static_cast<double>(static_cast<int64_t>(small_));
    return exp_ >= 0 ? c * kPow10[exp_] : c / kPow10[-exp_];
  }
  Int coef = coefficient();
  // Far outside the float range: no need to print the digits.
  int64_t top = DigitCount(coef) + exp_;
  if (top > 400) return coef.sign() > 0 ? HUGE_VAL : -HUGE_VAL;
  if (top < -400) return coef.sign() > 0 ? 0.0 : -0.0;
  std::string s = coef.str();
  s += 'e';
  s += std::to_string(exp_);
  return std::strtod(s.c_str(), nullptr);
}

std::string Decimal::String() const {
  Int coef = coefficient();
  std::string digits = Int(abs(coef)).str();
  std::string out = coef.sign() < 0 ? "-" : "";
  if (exp_ >= 0) {
    out += digits;
    if (!coef.is_zero()) out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  auto frac = static_cast<size_t>(-exp_);
  if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
  std::string ip = digits.substr(0, digits.size() - frac);
  std::string fp = digits.substr(digits.size() - frac);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  out += ip;
  if (!fp.empty()) out += "." + fp;
  if (out == "-0") out = "0";
  return out;
}

}  // namespace sdk::driver::convert
