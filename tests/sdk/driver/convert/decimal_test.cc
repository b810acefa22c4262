#include "sdk/driver/convert/decimal.h"

#include <limits>

#include <gtest/gtest.h>

namespace sdk::driver::convert {
namespace {

TEST(Decimal, FloatsEnterByTheirShortestDecimal) {
  EXPECT_EQ(Decimal::FromFloat64(0.1).String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat32(0.1f).String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat64(static_cast<double>(0.1f)).String(), "0.10000000149011612");
  EXPECT_EQ(Decimal::FromFloat64(-1234.5).String(), "-1234.5");
  EXPECT_EQ(Decimal::FromFloat64(1e20).String(), "100000000000000000000");
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<int64_t>::min()).String(),
            "-9223372036854775808");
  EXPECT_EQ(Decimal::FromFloat64(0.1).Add(Decimal::FromFloat64(0.2)).String(), "0.3");
}

struct RoundCase {
  double in;
  int places;
  std::string want;
};

TEST(Decimal, RoundsHalfAwayFromZero) {
  const std::vector<RoundCase> cases = {
      {2.345, 2, "2.35"},   {-2.345, 2, "-2.35"}, {545, -1, "550"},   {-545, -1, "-550"},
      {544.9, -1, "540"},   {2.5, 0, "3"},        {-2.5, 0, "-3"},    {0.004, 2, "0"},
      {1.25, 5, "1.25"},    {49, -2, "0"},        {50, -2, "100"},    {123.45, 1, "123.5"},
      {7, -40, "0"},        {1e300, -301, "0"},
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
  EXPECT_EQ(Decimal::FromFloat64(1e-20).Div(Decimal::FromInt(1)).String(), "0");
}

TEST(Decimal, ComparesExactlyAcrossExponents) {
  auto d = [](double v) { return Decimal::FromFloat64(v); };
  EXPECT_TRUE(d(10) == Decimal::FromInt(10));
  EXPECT_TRUE(d(10.5) > d(10));
  EXPECT_TRUE(d(-1e300) < d(1e-300));
  EXPECT_TRUE(d(1e300) > d(9.99e299));
  EXPECT_TRUE(d(-1e300) < d(-9.99e299));
  EXPECT_TRUE(Decimal(Decimal::Int(100), -2) == Decimal::FromInt(1));
  EXPECT_EQ(Decimal().Cmp(d(-0.0)), 0);
}

TEST(Decimal, ConvertsToTheNearestFloat) {
  for (double v : {0.1, 2.345, -1e-300, 123456789.123, 1.7976931348623157e308, 5e-324}) {
    EXPECT_EQ(Decimal::FromFloat64(v).Float64(), v);
  }
  EXPECT_EQ(Decimal::FromFloat64(1234.6).Mul(Decimal::FromFloat64(0.01)).Float64(), 12.346);
  Decimal huge = Decimal::FromFloat64(1e300).Mul(Decimal::FromFloat64(1e300));
  EXPECT_EQ(huge.Float64(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Decimal::FromFloat64(std::numeric_limits<double>::infinity()).Float64(),
            std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace sdk::driver::convert

namespace sdk::driver::convert {
namespace {

// Coefficients beyond 128 bits take the arbitrary-precision path and come back.
TEST(Decimal, WideCoefficientsStayExact) {
  Decimal big = Decimal::FromFloat64(1e30).Add(Decimal::FromFloat64(1e-30));
  EXPECT_EQ(big.String(), "1000000000000000000000000000000.000000000000000000000000000001");
  EXPECT_EQ(big.Sub(Decimal::FromFloat64(1e30)).String(), "0." + std::string(29, '0') + "1");
  EXPECT_TRUE(big > Decimal::FromFloat64(1e30));
  EXPECT_TRUE(Decimal::FromFloat64(1e30) < big);
  EXPECT_EQ(big.Round(2).String(), "1000000000000000000000000000000");
  EXPECT_EQ(big.Round(-29).String(), "1000000000000000000000000000000");
  EXPECT_EQ(big.Div(Decimal::FromInt(3)).String(), "333333333333333333333333333333.3333333333333333");
  EXPECT_EQ(big.Mul(big).Float64(), 1e60);
  Decimal m = Decimal::FromInt(std::numeric_limits<int64_t>::max());
  Decimal sq = m.Mul(m).Mul(m);
  EXPECT_EQ(sq.String(), "784637716923335095224261902710254454442933591094742482943");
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
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int64_t exp = std::stoll(s.substr(e + 1));
  size_t dot = mant.find('.');
  if (dot != std::string::npos) {
    exp -= static_cast<int64_t>(mant.size() - dot - 1);
    mant.erase(dot, 1);
  }
  return Decimal(Decimal::Int(mant), exp);
}

TEST(Decimal, FromFloat64AgreesWithTheShortestTextOnManyValues) {
  std::mt19937_64 rng(12345);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    // Short decimals of every scale, the common case.
    int64_t c = static_cast<int64_t>(rng() % 2000000001) - 1000000000;
    int k = static_cast<int>(rng() % 20);
    values.push_back(static_cast<double>(c) / std::pow(10.0, k));
    // Arbitrary bit patterns.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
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
