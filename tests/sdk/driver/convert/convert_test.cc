/*
 * Pins down how a raw reading becomes the value to keep: Value scales, rounds and multiplies it by
 * the tag's settings, and Range then accepts, replaces or drops the result. Tags and ranges are
 * written as JSON and decoded before each call, so the tables can also leave fields out or set
 * them to null. The Range tables all run through Check, which compares the four parts of the
 * result. The last test chains the two functions with a number too large for a double.
 */
#include "sdk/driver/convert/convert.h"

#include <gtest/gtest.h>

#include "json/decode.h"

namespace sdk::driver::convert {
namespace {

// A decoding error is recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value; the caller then goes on with whatever was decoded.
entity::Tag TagFrom(const std::string& text) {
  entity::Tag t;
  auto err = json::Unmarshal(text, t);
  EXPECT_FALSE(err) << err.Text();
  return t;
}

Decimal D(double v) { return Decimal::FromFloat64(v); }

struct ValueCase {
  std::string tag;
  double raw;
  std::string want;
};

TEST(Value, ScalesRoundsAndMultipliesInOrder) {
  // The last row fixes the order: 123.45 scales to 12.345, rounds to 12.3 and doubles to 24.6,
  // whereas multiplying before rounding would give 24.7. Halves round away from zero, so 545 at
  // fixed -1 becomes 550. A lone minRaw or maxRaw acts as a plain limit, turning 4 into 10 and 40
  // into 10. Equal raw bounds yield that bound instead of a division by zero.
  const std::vector<ValueCase> cases = {
      // Extrapolated along the line, not clamped.
      {R"({"tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100}})", 1500, "150"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100}})", -10, "-1"},
      {R"({"tagValue":{"minRaw":10}})", 4, "10"},
      {R"({"tagValue":{"maxRaw":10}})", 40, "10"},
      {R"({"tagValue":{"minRaw":10, "maxRaw":20}})", 15, "15"},
      {R"({"tagValue":{"minRaw":5,"maxRaw":5,"minValue":0,"maxValue":100}})", 9, "5"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":3,"minValue":0,"maxValue":1}})", 1,
       "0.3333333333333333"},
      {R"({"fixed":2})", 2.345, "2.35"},
      {R"({"fixed":2})", -2.345, "-2.35"},
      {R"({"fixed":-1})", 545, "550"},
      {R"({"fixed":1,"mod":0.01})", 1234.56, "12.346"},
      {R"({"mod":10})", 0.1, "1"},
      {R"({"tagValue":null,"fixed":null,"mod":null})", 0.1, "0.1"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100},"fixed":1,"mod":2})",
       123.45, "24.6"},
  };
  for (const auto& c : cases) {
    // Compared as text, so that the exact decimal digits count and not just a nearby double.
    EXPECT_EQ(Value(TagFrom(c.tag), D(c.raw)).String(), c.want) << c.tag << " raw " << c.raw;
  }
}

// One call of Range and its expected result. An empty new_value means the reading is dropped. A
// filled raw_value keeps the rejected reading beside its replacement, which in these tables
// happens only under a method's conditions with invalidAction spelled exactly "save".
struct RangeCase {
  std::string name;
  std::string range;  // JSON of the range, "null" for none
  std::optional<double> P;
  std::optional<double> raw;
  std::optional<double> new_value;
  std::optional<double> raw_value;
  std::string invalid_type;
  // True in the rows where the valid or invalid method was applied, even if the value was dropped;
  // false when there is no value, no range, an unknown method or a plain bounds check.
  bool is_save;
};

void Check(const RangeCase& c) {
  // JSON null leaves this empty, which becomes the null pointer passed to Range below.
  std::optional<entity::Range> range;
  auto err = json::Unmarshal(c.range, range);
  ASSERT_FALSE(err) << err.Text();
  // Absent inputs stay empty and do not become 0, because the two differ: a P of 0 and a missing P
  // are separate rows.
  std::optional<Decimal> p, raw;
  if (c.P) p = D(*c.P);
  if (c.raw) raw = D(*c.raw);
  RangeResult r = Range(range ? &*range : nullptr, p, raw);
  // Both sides are optionals, so a dropped value matches only an expected none and is not confused
  // with 0.
  EXPECT_EQ(r.new_value, c.new_value) << c.name;
  EXPECT_EQ(r.raw_value, c.raw_value) << c.name;
  EXPECT_EQ(r.invalid_type, c.invalid_type) << c.name;
  EXPECT_EQ(r.is_save, c.is_save) << c.name;
}

const std::nullopt_t none = std::nullopt;

TEST(Range, NoValueOrNoRange) {
  // Without a reading the result is empty even though P is 1; P does not stand in for it. With an
  // unknown method, -1 passes unchanged although it would meet the listed condition.
  for (const auto& c : std::vector<RangeCase>{
           {"no value", R"({"method":"valid"})", 1, none, none, none, "", false},
           {"no range", "null", none, 3.5, 3.5, none, "", false},
           {"unknown method",
            R"({"method":"other","conditions":[{"mode":"number","condition":"less","value":0}]})",
            none, -1, -1, none, "", false},
       })
    Check(c);
}

TEST(Range, SimpleBoundsCheck) {
  // Gives each row both bounds, 0 and 10, which selects the plain check.
  const std::string b = R"("minValue":0,"maxValue":10)";
  // The fallbacks differ from those under conditions. Here fixed without a fixedValue keeps 10.5,
  // latest without P drops it, and an unrecognised active keeps the value. In the valid table
  // below each of these three goes the other way.
  for (
      const auto& c : std::vector<RangeCase>{
          {"upper bound inclusive", "{" + b + R"(,"active":"boundary"})", none, 10, 10, none, "",
           false},
          {"lower bound inclusive", "{" + b + R"(,"active":"discard"})", none, 0, 0, none, "",
           false},
          {"boundary above", "{" + b + R"(,"active":"boundary"})", none, 10.5, 10, none, "", false},
          {"boundary below", "{" + b + R"(,"active":"boundary"})", none, -3, 0, none, "", false},
          {"fixed without fixedValue keeps", "{" + b + R"(,"active":"fixed"})", none, 10.5, 10.5,
           none, "", false},
          {"fixed with fixedValue", "{" + b + R"(,"active":"fixed","fixedValue":7})", none, 10.5, 7,
           none, "", false},
          {"latest without P drops", "{" + b + R"(,"active":"latest"})", none, 10.5, none, none, "",
           false},
          {"latest with P", "{" + b + R"(,"active":"latest"})", 4, 10.5, 4, none, "", false},
          {"discard", "{" + b + R"(,"active":"discard"})", 4, 11, none, none, "", false},
          {"unknown active keeps", "{" + b + R"(,"active":"Fixed"})", none, 11, 11, none, "",
           false},
          {"save is ignored here", "{" + b + R"(,"active":"discard","invalidAction":"save"})", none,
           11, none, none, "", false},
          // Both bounds set: the method and its conditions are not looked at.
          {"conditions ignored",
           "{" + b +
               R"(,"method":"invalid","conditions":[{"mode":"number","condition":"greater","value":1}]})",
           none, 5, 5, none, "", false},
      })
    Check(c);
}

// With method valid, one met condition is enough to let the value through, and an empty list
// accepts it too. Only when none is met does active decide what happens.
TEST(Range, ValidConditions) {
  // Accepts values below 0 or above 100, so 50 is the reading that meets neither.
  const std::string two =
      R"("conditions":[{"mode":"number","condition":"less","value":0},{"mode":"number","condition":"greater","value":100}])";
  // The rate is the change from P in percent. Against 200, a reading of 250 is +25, over the limit
  // of 10, and is pulled back to 200 + 10% = 220; 100 is -50 and becomes 180; 210 is +5 and
  // passes.
  const std::string rate =
      R"("conditions":[{"mode":"rate","condition":"range","minValue":-10,"maxValue":10,"defaultCondition":true}])";
  // The replacement for boundary comes from the condition marked as default, and without one the
  // value is dropped. Delta limits are added to P: with P 10 and greater 5, a reading of 12 rose
  // by only 2 and becomes 15. A range condition lacking one bound is not met and offers no
  // boundary either.
  for (
      const auto& c : std::vector<RangeCase>{
          {"empty list", R"({"method":"valid","active":"discard"})", none, 5, 5, none, "", true},
          {"first met", R"({"method":"valid","active":"discard",)" + two + "}", none, -5, -5, none,
           "", true},
          {"second met", R"({"method":"valid","active":"discard",)" + two + "}", none, 101, 101,
           none, "", true},
          {"none met discard", R"({"method":"valid","active":"discard",)" + two + "}", none, 50,
           none, none, "", true},
          {"none met fixed unset", R"({"method":"valid","active":"fixed",)" + two + "}", none, 50,
           none, none, "", true},
          {"none met fixed", R"({"method":"valid","active":"fixed","fixedValue":1,)" + two + "}",
           none, 50, 1, none, "", true},
          {"none met latest no P keeps", R"({"method":"valid","active":"latest",)" + two + "}",
           none, 50, 50, none, "", true},
          {"none met latest P", R"({"method":"valid","active":"latest",)" + two + "}", 3, 50, 3,
           none, "", true},
          {"none met unknown", R"({"method":"valid","active":"x",)" + two + "}", none, 50, none,
           none, "", true},
          {"none met save",
           R"({"method":"valid","active":"discard","invalidAction":"save",)" + two + "}", none, 50,
           none, 50, "", true},
          {"boundary without default", R"({"method":"valid","active":"boundary",)" + two + "}",
           none, 50, none, none, "", true},
          {"rate boundary above",
           R"({"method":"valid","active":"boundary","invalidAction":"save",)" + rate + "}", 200,
           250, 220, 250, "", true},
          {"rate boundary below", R"({"method":"valid","active":"boundary",)" + rate + "}", 200,
           100, 180, none, "", true},
          {"rate within", R"({"method":"valid","active":"boundary",)" + rate + "}", 200, 210, 210,
           none, "", true},
          // Rate against 0 is never met; the boundary is the value itself.
          {"rate P zero", R"({"method":"valid","active":"boundary",)" + rate + "}", 0, 250, 250,
           none, "", true},
          {"rate no P", R"({"method":"valid","active":"boundary",)" + rate + "}", none, 250, 250,
           none, "", true},
          {"delta default no P",
           R"({"method":"valid","active":"boundary","conditions":[{"mode":"delta","condition":"greater","value":5,"defaultCondition":true}]})",
           none, 3, 3, none, "", true},
          {"delta greater boundary",
           R"({"method":"valid","active":"boundary","conditions":[{"mode":"delta","condition":"greater","value":5,"defaultCondition":true}]})",
           10, 12, 15, none, "", true},
          {"delta range boundary",
           R"({"method":"valid","active":"boundary","conditions":[{"mode":"delta","condition":"range","minValue":-1,"maxValue":1,"defaultCondition":true}]})",
           10, 7.5, 9, none, "", true},
          {"number less boundary",
           R"({"method":"valid","active":"boundary","conditions":[{"mode":"number","condition":"less","value":5,"defaultCondition":true}]})",
           none, 9, 5, none, "", true},
          {"number range boundary",
           R"({"method":"valid","active":"boundary","conditions":[{"mode":"number","condition":"range","minValue":1,"maxValue":5,"defaultCondition":true}]})",
           none, 9, 5, none, "", true},
          {"range missing bound",
           R"({"method":"valid","active":"boundary","conditions":[{"mode":"number","condition":"range","minValue":1,"defaultCondition":true}]})",
           none, 9, none, none, "", true},
          {"last default wins",
           R"({"method":"valid","active":"boundary","conditions":[{"mode":"number","condition":"less","value":1,"defaultCondition":true},{"mode":"number","condition":"less","value":2,"defaultCondition":true}]})",
           none, 9, 2, none, "", true},
          {"unknown mode never met",
           R"({"method":"valid","active":"discard","conditions":[{"mode":"Number","condition":"less","value":100}]})",
           none, 9, none, none, "", true},
      })
    Check(c);
}

// With method invalid the sense is reversed: a met condition rejects the value, and an empty list
// rejects nothing. Boundary has no replacement here, so 120 is dropped and not lowered to 100.
TEST(Range, InvalidConditions) {
  // The "L" is handed back only when this condition is met; 80 passes with an empty type.
  const std::string gt =
      R"("conditions":[{"mode":"number","condition":"greater","value":100,"invalidType":"L"}])";
  // An empty type does not prove that the value passed: 111 against 100 is a rate of 11, above 10,
  // and is dropped, but its condition names no type. The threshold of -1000 makes the zero P row
  // telling, since a reading of 5 would pass it if a rate were computed at all.
  for (
      const auto& c : std::vector<RangeCase>{
          {"met boundary drops", R"({"method":"invalid","active":"boundary",)" + gt + "}", none,
           120, none, none, "L", true},
          {"not met", R"({"method":"invalid","active":"boundary",)" + gt + "}", none, 80, 80, none,
           "", true},
          {"empty list", R"({"method":"invalid","active":"boundary"})", none, 80, 80, none, "",
           true},
          {"fixed save",
           R"({"method":"invalid","active":"fixed","fixedValue":100,"invalidAction":"save",)" + gt +
               "}",
           none, 123.5, 100, 123.5, "L", true},
          {"fixed unset", R"({"method":"invalid","active":"fixed",)" + gt + "}", none, 120, none,
           none, "L", true},
          {"latest no P keeps", R"({"method":"invalid","active":"latest",)" + gt + "}", none, 120,
           120, none, "L", true},
          {"latest P", R"({"method":"invalid","active":"latest",)" + gt + "}", 90, 120, 90, none,
           "L", true},
          {"save exactly",
           R"({"method":"invalid","active":"discard","invalidAction":"Save",)" + gt + "}", none,
           120, none, none, "L", true},
          {"rate P zero never met",
           R"({"method":"invalid","active":"discard","conditions":[{"mode":"rate","condition":"greater","value":-1000}]})",
           0, 5, 5, none, "", true},
          {"rate met",
           R"({"method":"invalid","active":"discard","conditions":[{"mode":"rate","condition":"greater","value":10}]})",
           100, 111, none, none, "", true},
      })
    Check(c);
}

TEST(Range, ConvertedValueBeyondFloatRangeDoesNotFault) {
  entity::Tag t = TagFrom(R"({"mod":1e300})");
  // The product is 1e600, which Decimal can hold but a double, ending near 1.8e308, cannot.
  Decimal v = Value(t, D(1e300));
  // With no range the value goes straight through, leaving the conversion to double as the step
  // under test; it has to give infinity and not an error or an empty result.
  RangeResult r = Range(nullptr, std::nullopt, v);
  ASSERT_TRUE(r.new_value);
  EXPECT_TRUE(std::isinf(*r.new_value));
}

}  // namespace
}  // namespace sdk::driver::convert
