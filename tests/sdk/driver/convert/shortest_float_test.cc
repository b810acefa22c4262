// The one shortest-digits core (base/shortest.h) as each of its users lays it out: the %v
// text of logs and errors, JSON numbers, and exact decimals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "json/writer.h"
#include "sdk/driver/convert/decimal.h"

namespace {

using sdk::driver::convert::Decimal;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

struct Case {
  double in;
  std::string text;     // %v
  std::string json;     // written number, or the writer's error for a non-finite value
  std::string decimal;  // Decimal::FromFloat64
};

std::string Zeros(size_t n) { return std::string(n, '0'); }

std::string Json(double v) {
  json::Writer w;
  w.Double(v);
  return w.error() ? w.error().Text() : w.str();
}

TEST(ShortestFloat, EachUserLaysOutTheSameDigits) {
  const std::vector<Case> cases = {
      {0, "0", "0", "0"},
      {-0.0, "-0", "-0", "0"},
      {-1.5, "-1.5", "-1.5", "-1.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1e-5, "1e-05", "0.00001", "0.00001"},
      {1e-6, "1e-06", "0.000001", "0.000001"},
      {1e-7, "1e-07", "1e-7", "0.0000001"},
      {1.25e-7, "1.25e-07", "1.25e-7", "0.000000125"},
      {4095, "4095", "4095", "4095"},
      {1e20, "100000000000000000000", "100000000000000000000", "100000000000000000000"},
      // Above 2^53 the shortest digits are padded with zeros, never the exact binary value's.
      {123456789012345678901.0, "123456789012345680000", "123456789012345680000",
       "123456789012345680000"},
      {1e21, "1e+21", "1e+21", "1" + Zeros(21)},
      {5e-324, "5e-324", "5e-324", "0." + Zeros(323) + "5"},
      {kMax, "1.7976931348623157e+308", "1.7976931348623157e+308",
       "17976931348623157" + Zeros(292)},
      // Not numbers in JSON; a decimal is never made of one (0 and the largest float keep it
      // from faulting).
      {kNaN, "NaN", "json: unsupported value: NaN", "0"},
      {kInf, "+Inf", "json: unsupported value: +Inf", "17976931348623157" + Zeros(292)},
      {-kInf, "-Inf", "json: unsupported value: -Inf", "-17976931348623157" + Zeros(292)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::ShortestFloat(c.in), c.text) << c.text;
    EXPECT_EQ(base::Format("%v", c.in), c.text) << c.text;
    EXPECT_EQ(Json(c.in), c.json) << c.text;
    EXPECT_EQ(Decimal::FromFloat64(c.in).String(), c.decimal) << c.text;
  }
}

struct Case32 {
  float in;
  std::string text;
  std::string json;
  std::string decimal;
};

TEST(ShortestFloat, ThirtyTwoBitFloatsUseTheirOwnShortestDigits) {
  const std::vector<Case32> cases = {
      {0.1f, "0.1", "0.1", "0.1"},
      {-0.0f, "-0", "-0", "0"},
      {16777217.0f, "16777216", "16777216", "16777216"},
      {1e20f, "100000000000000000000", "100000000000000000000", "100000000000000000000"},
      {1e-7f, "1e-07", "1e-7", "0.0000001"},
      {std::numeric_limits<float>::denorm_min(), "1e-45", "1e-45", "0." + Zeros(44) + "1"},
  };
  for (const Case32& c : cases) {
    EXPECT_EQ(base::ShortestFloat(c.in, 32), c.text) << c.text;
    EXPECT_EQ(base::Format("%v", c.in), c.text) << c.text;
    std::string json;
    json::AppendFloat(json, c.in);
    EXPECT_EQ(json, c.json) << c.text;
    EXPECT_EQ(Decimal::FromFloat32(c.in).String(), c.decimal) << c.text;
  }
}

}  // namespace
