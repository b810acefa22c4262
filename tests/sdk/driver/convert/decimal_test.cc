/*
 * Checks decimal arithmetic first against literal texts and then against two independent oracles.
 * FromShortestText rebuilds a decimal from the standard library's shortest digits, and the Ref
 * functions repeat each operation on unbounded integers. Both meet the type at Decimal(c, e),
 * which stands for c times ten to the power e. Ref::String prints through Decimal itself, so
 * agreement there proves equal values, while the literal texts are what pin the printed form.
 * DivHalfAway carries the rounding rule for both RefDiv and RefRound, and RefCmp rests on RefAdd.
 */
#include "sdk/driver/convert/decimal.h"

#include <gtest/gtest.h>

#include <limits>

namespace sdk::driver::convert {
namespace {

TEST(Decimal, FloatsEnterByTheirShortestDecimal) {
  EXPECT_EQ(Decimal::FromFloat64(0.1).String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat32(0.1f).String(), "0.1");
  // Widening keeps the float's binary value, which as a double needs 17 digits to be told from its
  // neighbours; FromFloat32 needs only one digit for the same number.
  EXPECT_EQ(Decimal::FromFloat64(static_cast<double>(0.1f)).String(), "0.10000000149011612");
  EXPECT_EQ(Decimal::FromFloat64(-1234.5).String(), "-1234.5");
  EXPECT_EQ(Decimal::FromFloat64(1e20).String(), "100000000000000000000");
  // This value has no positive counterpart in int64_t, so taking its magnitude in a signed word
  // would overflow.
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
  // Doubles would give 0.30000000000000004 here; 1e-1 plus 2e-1 is exactly 3e-1.
  EXPECT_EQ(Decimal::FromFloat64(0.1).Add(Decimal::FromFloat64(0.2)).String(), "0.3");
}

struct RoundCase {
  double in;
  // Digits kept after the point. A negative count rounds to the left of it: -1 means tens, so 545
  // becomes 550.
  int places;
  std::string want;
};

TEST(Decimal, RoundsHalfAwayFromZero) {
  // Rounding happens once, from the full value: 544.9 to tens is 540, whereas going through 545
  // would give 550. Extra places add no zeros, so 1.25 to 5 places stays 1.25. For 1e300 at -301
  // the unit is 1e301 and its half 5e300, so the result is 0.
  const std::vector<RoundCase> cases = {
      {2.345, 2, "2.35"}, {-2.345, 2, "-2.35"}, {545, -1, "550"}, {-545, -1, "-550"},
      {544.9, -1, "540"}, {2.5, 0, "3"},        {-2.5, 0, "-3"},  {0.004, 2, "0"},
      {1.25, 5, "1.25"},  {49, -2, "0"},        {50, -2, "100"},  {123.45, 1, "123.5"},
      {7, -40, "0"},      {1e300, -301, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decimal::FromFloat64(c.in).Round(c.places).String(), c.want)
        << c.in << " at " << c.places;
  }
}

TEST(Decimal, DividesTo16PlacesHalfAwayFromZero) {
  EXPECT_EQ(Decimal::FromInt(1).Div(Decimal::FromInt(3)).String(), "0.3333333333333333");
  EXPECT_EQ(Decimal::FromInt(2).Div(Decimal::FromInt(3)).String(), "0.6666666666666667");
  EXPECT_EQ(Decimal::FromInt(-2).Div(Decimal::FromInt(3)).String(), "-0.6666666666666667");
  EXPECT_EQ(Decimal::FromFloat64(1500).Div(Decimal::FromFloat64(1e-3)).String(), "1500000");
  // 1e-20 lies below half of the last kept place, 5e-17, so the quotient rounds to zero.
  EXPECT_EQ(Decimal::FromFloat64(1e-20).Div(Decimal::FromInt(1)).String(), "0");
}

TEST(Decimal, ComparesExactlyAcrossExponents) {
  auto d = [](double v) { return Decimal::FromFloat64(v); };
  EXPECT_TRUE(d(10) == Decimal::FromInt(10));
  EXPECT_TRUE(d(10.5) > d(10));
  EXPECT_TRUE(d(-1e300) < d(1e-300));
  // The coefficients are 1 and 999 with exponents 300 and 297; comparing coefficients alone would
  // put these the wrong way round.
  EXPECT_TRUE(d(1e300) > d(9.99e299));
  EXPECT_TRUE(d(-1e300) < d(-9.99e299));
  // 100 times 10^-2 and 1 times 10^0 are one value in two forms, so equality must not compare the
  // fields directly.
  EXPECT_TRUE(Decimal(Decimal::Int(100), -2) == Decimal::FromInt(1));
  // A default-constructed decimal is zero, and negative zero enters without its sign.
  EXPECT_EQ(Decimal().Cmp(d(-0.0)), 0);
}

TEST(Decimal, ConvertsToTheNearestFloat) {
  // The list reaches the largest finite double and the smallest denormal. Equality is exact
  // because shortest digits must read back to the same double.
  for (double v : {0.1, 2.345, -1e-300, 123456789.123, 1.7976931348623157e308, 5e-324}) {
    EXPECT_EQ(Decimal::FromFloat64(v).Float64(), v);
  }
  // The decimal product is exactly 12.346, so the only rounding is the final conversion, and it
  // must match the compiler's reading of the literal.
  EXPECT_EQ(Decimal::FromFloat64(1234.6).Mul(Decimal::FromFloat64(0.01)).Float64(), 12.346);
  Decimal huge = Decimal::FromFloat64(1e300).Mul(Decimal::FromFloat64(1e300));
  // The product 1e600 is held exactly as a decimal and overflows only when converted.
  EXPECT_EQ(huge.Float64(), std::numeric_limits<double>::infinity());
  // An infinite input is held as the largest finite double, so it does not come back as infinity
  // the way the overflowing product above does.
  EXPECT_EQ(Decimal::FromFloat64(std::numeric_limits<double>::infinity()).Float64(),
            std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace sdk::driver::convert

namespace sdk::driver::convert {
namespace {

// Coefficients beyond 128 bits take the arbitrary-precision path and come back.
TEST(Decimal, WideCoefficientsStayExact) {
  // The sum spans 61 digits, with coefficient 10^60 + 1, while 128 bits hold about 38.
  Decimal big = Decimal::FromFloat64(1e30).Add(Decimal::FromFloat64(1e-30));
  EXPECT_EQ(big.String(), "1000000000000000000000000000000.000000000000000000000000000001");
  // The subtraction cancels down to coefficient 1, so a wide value has to shrink back correctly.
  EXPECT_EQ(big.Sub(Decimal::FromFloat64(1e30)).String(), "0." + std::string(29, '0') + "1");
  EXPECT_TRUE(big > Decimal::FromFloat64(1e30));
  EXPECT_TRUE(Decimal::FromFloat64(1e30) < big);
  EXPECT_EQ(big.Round(2).String(), "1000000000000000000000000000000");
  EXPECT_EQ(big.Round(-29).String(), "1000000000000000000000000000000");
  EXPECT_EQ(big.Div(Decimal::FromInt(3)).String(),
            "333333333333333333333333333333.3333333333333333");
  // The exact square is 1e60 + 2 + 1e-60, and the small terms vanish in the nearest double.
  EXPECT_EQ(big.Mul(big).Float64(), 1e60);
  Decimal m = Decimal::FromInt(std::numeric_limits<int64_t>::max());
  Decimal sq = m.Mul(m).Mul(m);
  EXPECT_EQ(sq.String(), "784637716923335095224261902710254454442933591094742482943");
  // Both quotients are whole numbers, so rounding to 16 places loses nothing and the cube divides
  // back to its root.
  EXPECT_EQ(sq.Div(m).Div(m).String(), "9223372036854775807");
}

}  // namespace
}  // namespace sdk::driver::convert

#include <charconv>
#include <cstring>
#include <random>

namespace sdk::driver::convert {
namespace {

// The decimal of the shortest round-trip text, built independently of the type's own path.
Decimal FromShortestText(double v) {
  // The longest text, such as -1.7976931348623157e+308, takes 24 characters, so the conversion
  // cannot run out of room. The input must be finite, since the parsing below relies on an
  // exponent part.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int64_t exp = std::stoll(s.substr(e + 1));
  size_t dot = mant.find('.');
  if (dot != std::string::npos) {
    // Removing the point multiplies the mantissa by ten per fraction digit, and the exponent pays
    // for it: 1.25e-07 becomes 125 with exponent -7 - 2 = -9.
    exp -= static_cast<int64_t>(mant.size() - dot - 1);
    mant.erase(dot, 1);
  }
  return Decimal(Decimal::Int(mant), exp);
}

TEST(Decimal, FromFloat64AgreesWithTheShortestTextOnManyValues) {
  // The fixed seed repeats the same values on every run, so a failing one can be reproduced.
  std::mt19937_64 rng(12345);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    // Short decimals of every scale, the common case.
    int64_t c = static_cast<int64_t>(rng() % 2000000001) - 1000000000;
    // With k from 0 to 19, a c of 125 and a k of 2 give 1.25.
    int k = static_cast<int>(rng() % 20);
    values.push_back(static_cast<double>(c) / std::pow(10.0, k));
    // Arbitrary bit patterns.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Patterns with all exponent bits set are infinities or NaNs, which have no decimal text to
    // compare with.
    if (std::isfinite(d)) values.push_back(d);
    // Long decimals near the 15/16-digit border.
    values.push_back(static_cast<double>(rng() % 100000000000000000ULL) / 1e7);
  }
  for (double v : values) {
    ASSERT_TRUE(Decimal::FromFloat64(v) == FromShortestText(v)) << v;
  }
}

}  // namespace
}  // namespace sdk::driver::convert

namespace sdk::driver::convert {
namespace {

using Int = Decimal::Int;

// Reference arithmetic on arbitrary-precision integers alone, for checking the machine-word
// and 128-bit paths of the type where they hand over to each other.
const Int& Pow10(int64_t n) {
  // Built once, on the first call, and shared from then on; the returned references stay valid
  // because the table never changes.
  static const std::vector<Int> table = [] {
    std::vector<Int> t(120);
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  // at() throws outside 0 to 119. The largest power used below is 55, from dividing exponent 19 by
  // exponent -20 with 16 places.
  return table.at(static_cast<size_t>(n));
}

Int DivHalfAway(const Int& n, const Int& d) {
  Int q = n / d, r = n % d;  // truncating
  // The sign is taken from the operands because q may already be 0: for -2/3, q is 0 and r is -2,
  // 4 >= 3 holds, and the result is -1. For -25/10, q is -2, 10 >= 10 holds, and the half goes to
  // -3.
  if (r != 0 && abs(r) * 2 >= abs(d)) q += ((n < 0) != (d < 0)) ? -1 : 1;
  return q;
}

struct Ref {
  Int c;
  int64_t e;
  std::string String() const { return Decimal(c, e).String(); }
};

Ref RefAdd(const Ref& a, const Ref& b) {
  // Aligning to the smaller exponent only ever multiplies, so nothing is lost: 5e0 + 1e-1 becomes
  // 50 + 1 with exponent -1.
  int64_t e = std::min(a.e, b.e);
  return {a.c * Pow10(a.e - e) + b.c * Pow10(b.e - e), e};
}
Ref RefMul(const Ref& a, const Ref& b) { return {a.c * b.c, a.e + b.e}; }
Ref RefDiv(const Ref& a, const Ref& b) {
  // Div is expected to give zero for a zero divisor, and this branch keeps that case away from the
  // integer division.
  if (a.c == 0 || b.c == 0) return {0, 0};
  // The result has exponent -16, so the integer quotient needs the factor 10^(a.e - b.e + 16): for
  // 1/3 that is 10^16 / 3 = 3333333333333333. A negative shift scales the divisor instead, which
  // avoids rounding twice.
  int64_t shift = a.e - b.e + 16;
  Int n = a.c, d = b.c;
  if (shift >= 0) {
    n *= Pow10(shift);
  } else {
    d *= Pow10(-shift);
  }
  return {DivHalfAway(n, d), -16};
}
Ref RefRound(const Ref& a, int64_t places) {
  // There are no digits below the requested place, so the value keeps its own exponent.
  if (a.e >= -places) return a;
  return {DivHalfAway(a.c, Pow10(-places - a.e)), -places};
}
int RefCmp(const Ref& a, const Ref& b) {
  Ref d = RefAdd(a, {-b.c, b.e});
  return d.c.sign();
}

TEST(Decimal, WordAnd128BitPathsAgreeWithWideArithmetic) {
  // Neighbours of the powers of two where a coefficient stops fitting a word or 128 bits, plus
  // multiples of five that produce exact halves.
  std::vector<Int> magnitudes = {0,
                                 1,
                                 5,
                                 7,
                                 15,
                                 25,
                                 999,
                                 1000,
                                 12345,
                                 Int(1) << 62,
                                 (Int(1) << 62) - 1,
                                 (Int(1) << 63) - 1,
                                 Int(1) << 63,
                                 (Int(1) << 64) - 1,
                                 Int(1) << 64,
                                 (Int(1) << 64) + 1,
                                 Pow10(18),
                                 Pow10(18) * 5,
                                 Pow10(19),
                                 Pow10(19) * 5,
                                 (Int(1) << 124) + 3,
                                 (Int(1) << 125) - 1,
                                 Int(1) << 125,
                                 (Int(1) << 127) - 1,
                                 Int(1) << 127,
                                 Pow10(38) * 5,
                                 Pow10(40) + 1};
  std::vector<Int> coefficients;
  for (const Int& m : magnitudes) {
    coefficients.push_back(m);
    // Negating zero would only repeat the same case.
    if (m != 0) coefficients.push_back(-m);
  }
  // Exponents far apart force wide alignment: 19 against -20 scales by 10^39, which takes even a
  // coefficient of 1 past 128 bits.
  const std::vector<int64_t> exponents = {-20, -16, -1, 0, 19};
  std::vector<Ref> values;
  for (const Int& c : coefficients) {
    for (int64_t e : exponents) values.push_back({c, e});
  }
  for (const Ref& a : values) {
    const Decimal da(a.c, a.e);
    ASSERT_EQ(da.String(), a.String());
    // No exponent here is below -20, so 25 places must leave each value unchanged.
    for (int64_t places : {-3, -1, 0, 1, 2, 16, 25}) {
      ASSERT_EQ(da.Round(places).String(), RefRound(a, places).String())
          << a.String() << " to " << places;
    }
    ASSERT_EQ(da.Float64(), std::strtod((a.c.str() + "e" + std::to_string(a.e)).c_str(), nullptr))
        << a.String();
    // Pairs every value with every other and with itself, in both orders, so operands of different
    // widths meet on either side. ASSERT stops at the first mismatch.
    for (const Ref& b : values) {
      const Decimal db(b.c, b.e);
      ASSERT_EQ(da.Add(db).String(), RefAdd(a, b).String()) << a.String() << " + " << b.String();
      ASSERT_EQ(da.Sub(db).String(), RefAdd(a, {-b.c, b.e}).String())
          << a.String() << " - " << b.String();
      ASSERT_EQ(da.Mul(db).String(), RefMul(a, b).String()) << a.String() << " * " << b.String();
      ASSERT_EQ(da.Div(db).String(), RefDiv(a, b).String()) << a.String() << " / " << b.String();
      ASSERT_EQ(da.Cmp(db), RefCmp(a, b)) << a.String() << " <=> " << b.String();
    }
  }
}

// Halves round away from zero on both sides of every path: in a machine word, in 128 bits,
// and beyond.
TEST(Decimal, HalvesRoundAwayFromZeroAtEveryWidth) {
  struct Case {
    Int c;
    int64_t e;
    int64_t places;
    std::string want;
  };
  const Int w64 = Int(1) << 64;
  auto text = [](const Int& v) { return v.str(); };
  // Each value is c times 10^e. A tenth of 2^64 * 10 + 5 is 2^64 and a half, so it rounds to 2^64
  // + 1, while + 4 falls back to 2^64. -2449999 with exponent -6 is -2.449999 and rounds to -2.45.
  const std::vector<Case> cases = {
      {Int(25), -1, 0, "3"},
      {Int(-25), -1, 0, "-3"},
      {Int(249), -2, 1, "2.5"},
      {Int(-2449999), -6, 2, "-2.45"},
      {Int(Pow10(19) * 5 + 5), -1, 0, "5000000000000000001"},  // a coefficient beyond a word
      {Int(-(Pow10(19) * 5 + 5)), -1, 0, "-5000000000000000001"},
      {Int(w64 * 10 + 5), -1, 0, text(Int(w64 + 1))},
      {Int(-(w64 * 10 + 5)), -1, 0, "-" + text(Int(w64 + 1))},
      {Int(w64 * 10 + 4), -1, 0, text(w64)},
      {Int((Int(1) << 126) * 10 + 5), -1, 0, text(Int((Int(1) << 126) + 1))},  // the wide path
      {Int(15), 0, -1, "20"},
      {Int(-15), 0, -1, "-20"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(Decimal(c.c, c.e).Round(c.places).String(), c.want) << c.c << "e" << c.e;
  }
  // Division halves: 1/(2·10^16) is exactly half of the last place.
  EXPECT_EQ(Decimal::FromInt(1).Div(Decimal(Int(2), 16)).String(), "0.0000000000000001");
  EXPECT_EQ(Decimal::FromInt(-1).Div(Decimal(Int(2), 16)).String(), "-0.0000000000000001");
  // A third of the last place is less than half of it, so nothing remains.
  EXPECT_EQ(Decimal::FromInt(1).Div(Decimal(Int(3), 16)).String(), "0");
}

TEST(Decimal, WholeFloatsEnterExactly) {
  // Straddles 1e15 and includes 2^53 and 1e22, the largest power of ten a double holds exactly.
  // The values with a half are there as the contrast to whole ones.
  for (double v : {1.0, -1.0, 4095.0, -40.0, 999999999999999.0, -999999999999999.0, 1e15, -1e15,
                   9007199254740992.0, 1e22, 123456789012345.0, 0.5, -0.5, 4095.5}) {
    EXPECT_TRUE(Decimal::FromFloat64(v) == FromShortestText(v)) << v;
    EXPECT_EQ(Decimal::FromFloat64(v).Float64(), v);
  }
}

}  // namespace
}  // namespace sdk::driver::convert
