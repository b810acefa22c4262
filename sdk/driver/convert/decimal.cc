#include "sdk/driver/convert/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sdk::driver::convert {
namespace {

using Int = Decimal::Int;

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
  if (a < Int(std::numeric_limits<uint64_t>::max())) {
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

Decimal ParseShortest(const char* first, const char* last) {
  // Scientific form from to_chars: [-]d[.ddd]e(+|-)dd
  bool neg = false;
  if (first < last && *first == '-') {
    neg = true;
    ++first;
  }
  uint64_t digits = 0;
  int64_t frac = 0;
  bool in_frac = false;
  const char* p = first;
  for (; p < last && *p != 'e'; ++p) {
    if (*p == '.') {
      in_frac = true;
      continue;
    }
    digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    if (in_frac) ++frac;
  }
  int64_t e = 0;
  if (p < last) {
    ++p;  // 'e'
    bool eneg = *p == '-';
    ++p;
    std::from_chars(p, last, e);
    if (eneg) e = -e;
  }
  Int c(digits);
  if (neg) c = -c;
  return Decimal(std::move(c), e - frac);
}

}  // namespace

Decimal Decimal::FromFloat64(double v) {
  if (std::isnan(v)) return Decimal();
  if (std::isinf(v)) v = v > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
  if (v == 0) return Decimal();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ParseShortest(buf, r.ptr);
}

Decimal Decimal::FromFloat32(float v) {
  if (std::isnan(v)) return Decimal();
  if (std::isinf(v)) v = v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  if (v == 0) return Decimal();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ParseShortest(buf, r.ptr);
}

int Decimal::Cmp(const Decimal& o) const {
  int sa = coef_.sign(), sb = o.coef_.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  if (exp_ == o.exp_) return coef_.compare(o.coef_) < 0 ? -1 : (coef_ == o.coef_ ? 0 : 1);
  // Same sign: compare magnitudes by their leading digit positions before scaling, so that
  // far-apart exponents never build huge coefficients.
  int64_t ta = DigitCount(coef_) + exp_, tb = DigitCount(o.coef_) + o.exp_;
  if (ta != tb) return (ta < tb) == (sa > 0) ? -1 : 1;
  int c;
  if (exp_ > o.exp_) {
    c = Scale(coef_, exp_ - o.exp_).compare(o.coef_);
  } else {
    c = coef_.compare(Scale(o.coef_, o.exp_ - exp_));
  }
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Decimal Decimal::Add(const Decimal& o) const {
  if (exp_ == o.exp_) return Decimal(coef_ + o.coef_, exp_);
  if (coef_.is_zero()) return o;
  if (o.coef_.is_zero()) return *this;
  if (exp_ > o.exp_) return Decimal(Scale(coef_, exp_ - o.exp_) + o.coef_, o.exp_);
  return Decimal(coef_ + Scale(o.coef_, o.exp_ - exp_), exp_);
}

Decimal Decimal::Sub(const Decimal& o) const { return Add(Decimal(-o.coef_, o.exp_)); }

Decimal Decimal::Mul(const Decimal& o) const {
  if (coef_.is_zero() || o.coef_.is_zero()) return Decimal();
  return Decimal(coef_ * o.coef_, exp_ + o.exp_);
}

Decimal Decimal::Div(const Decimal& o) const {
  if (o.coef_.is_zero() || coef_.is_zero()) return Decimal();
  // a·10^ea / (b·10^eb) = (a / b)·10^(ea-eb); we want the quotient with exponent -16:
  // q = a·10^(ea-eb+16) / b.
  int64_t shift = exp_ - o.exp_ + kDivPlaces;
  Int n = coef_, d = o.coef_;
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
  // Dropping more digits than there are leaves less than a tenth of the unit: 0.
  if (shift > DigitCount(coef_)) return Decimal(Int(0), -places);
  return Decimal(DivRoundHalfAway(coef_, Pow10(shift)), -places);
}

double Decimal::Float64() const {
  if (coef_.is_zero()) return 0.0;
  // Exact in binary: coefficient and power of ten both representable, one rounding.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int64_t kExact = int64_t{1} << 53;
  if (exp_ >= -22 && exp_ <= 22 && coef_ < kExact && coef_ > -kExact) {
    double c = static_cast<double>(static_cast<int64_t>(coef_));
    return exp_ >= 0 ? c * kPow10[exp_] : c / kPow10[-exp_];
  }
  // Far outside the float range: no need to print the digits.
  int64_t top = DigitCount(coef_) + exp_;
  if (top > 400) return coef_.sign() > 0 ? HUGE_VAL : -HUGE_VAL;
  if (top < -400) return coef_.sign() > 0 ? 0.0 : -0.0;
  std::string s = coef_.str();
  s += 'e';
  s += std::to_string(exp_);
  return std::strtod(s.c_str(), nullptr);
}

std::string Decimal::String() const {
  std::string digits = Int(abs(coef_)).str();
  std::string out = coef_.sign() < 0 ? "-" : "";
  if (exp_ >= 0) {
    out += digits;
    if (!coef_.is_zero()) out.append(static_cast<size_t>(exp_), '0');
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
