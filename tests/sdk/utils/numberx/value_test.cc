/*
 * Checks the conversion of a Value, which may hold a number, boolean, text, bytes, pointer or
 * nothing, into a string, float, integer or 0/1 boolean. The four converters refuse kinds that are
 * not scalars, each with its own message. GetValueByType follows at most one pointer and then
 * converts according to the FieldType, and JsonWrite puts a Value into a JSON array. Conversions
 * return a value or an error, so the tests check ok() before reading a value.
 */
#include "sdk/utils/numberx/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace sdk::utils::numberx {
namespace {

struct StringCase {
  Value in;
  std::string want;
};

// Numbers are written without an exponent, so 1e21 becomes a 1 with 21 zeros. A float uses its own
// shortest digits: 0.1f gives 0.1, not the longer digits it would show after widening to double.
TEST(GetString, RendersEveryScalarKind) {
  // The int64 minimum is spelled as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal.
  const std::vector<StringCase> cases = {
      {Value(int8_t{-8}), "-8"},
      {Value(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Value(uint8_t{255}), "255"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(0.1f), "0.1"},
      {Value(3.141592653589793), "3.141592653589793"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1e-7), "0.0000001"},
      // The shortest digits that identify the value, padded: not the binary value's digits.
      {Value(1e20f), "100000000000000000000"},
      {Value(123456789012345678901.0), "123456789012345680000"},
      {Value(-0.0), "-0"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value("abc"), "abc"},
      {Value(std::nan("")), "NaN"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
  };
  for (const auto& c : cases) {
    auto r = GetString(c.in);
    ASSERT_TRUE(r.ok()) << c.want;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Converters, RejectUnknownKindsWithTheirOwnTexts) {
  // The pointer to 3 belongs here because the converters do not follow pointers; GetValueByType
  // does that before calling on them.
  const std::vector<Value> unknown = {Value(), Value::FromBytes({1}), Value::PointerTo(Value(3)),
                                      Value(Other{nlohmann::json::array({1})})};
  for (const auto& v : unknown) {
    EXPECT_EQ(GetString(v).error().Text(), "不能转字符串,数据类型未知或错误");
    EXPECT_EQ(GetFloat(v).error().Text(), "不能转浮点数,数据类型未知或错误");
    EXPECT_EQ(GetInt(v).error().Text(), "不能转整型,数据类型未知或错误");
    EXPECT_EQ(GetBool(v).error().Text(), "不能转布尔类型,数据类型未知或错误");
  }
}

struct FloatCase {
  Value in;
  double want;
};

// The largest uint64, 2^64 - 1, has no exact double and rounds to 2^64. Text too small for a
// double, such as 1e-400, becomes 0 without an error, while 1e400 is refused in the next test.
TEST(GetFloat, ConvertsNumbersBooleansAndTexts) {
  const std::vector<FloatCase> cases = {
      {Value(int16_t{-300}), -300},
      {Value(uint64_t{18446744073709551615ULL}), 18446744073709551616.0},
      {Value(0.1f), static_cast<double>(0.1f)},
      {Value(true), 1},
      {Value("1.5e3"), 1500},
      {Value("+2.5"), 2.5},
      {Value("-inf"), -std::numeric_limits<double>::infinity()},
      {Value("1e-400"), 0},
  };
  for (const auto& c : cases) {
    auto r = GetFloat(c.in);
    ASSERT_TRUE(r.ok()) << c.want;
    EXPECT_EQ(*r, c.want);
  }
  // Kept out of the table because NaN never compares equal, not even to itself.
  auto nan = GetFloat(Value("NaN"));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(GetFloat, ParseFailuresNameTextTypeAndCause) {
  EXPECT_EQ(GetFloat(Value("abc")).error().Text(),
            "转换值 abc 到 float 错误,parsing \"abc\": invalid syntax");
  EXPECT_EQ(GetFloat(Value("1e400")).error().Text(),
            "转换值 1e400 到 float 错误,parsing \"1e400\": value out of range");
  // The whole text must be a decimal number: blanks at either end, a doubled sign, a second point
  // and hex are refused.
  for (const char* bad : {"", " 1", "1 ", "+-1", "1.2.3", "0x10"}) {
    EXPECT_FALSE(GetFloat(Value(bad)).ok()) << bad;
  }
}

struct IntCase {
  Value in;
  int64_t want;
};

// Fractions are cut toward zero, so -2.9 gives -2. Floating values beyond the int64 range stop at
// its nearest limit and NaN gives 0, but the unsigned integer 2^63 wraps around to the minimum.
TEST(GetInt, TruncatesAndDefinesNaNAndOverflow) {
  const std::vector<IntCase> cases = {
      {Value(uint64_t{9223372036854775808ULL}), std::numeric_limits<int64_t>::min()},
      {Value(-2.9), -2},
      {Value(2.9f), 2},
      {Value(std::nan("")), 0},
      {Value(1e300), std::numeric_limits<int64_t>::max()},
      {Value(-1e300), std::numeric_limits<int64_t>::min()},
      {Value(std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::max()},
      {Value(true), 1},
      {Value("-42"), -42},
      {Value("+7"), 7},
  };
  for (const auto& c : cases) {
    auto r = GetInt(c.in);
    ASSERT_TRUE(r.ok()) << c.want;
    EXPECT_EQ(*r, c.want);
  }
  // Text is stricter than numbers: "1.5" is refused and not cut to 1, and the next check shows
  // that text out of range is an error and not a clamped value.
  EXPECT_EQ(GetInt(Value("1.5")).error().Text(),
            "转换值 1.5 到 integer 错误,parsing \"1.5\": invalid syntax");
  EXPECT_EQ(GetInt(Value("9223372036854775808")).error().Text(),
            "转换值 9223372036854775808 到 integer 错误,parsing \"9223372036854775808\": value "
            "out of range");
}

// IntCase fits here because the result is compared as a number, 0 or 1. Anything that is not equal
// to zero counts as 1, which includes NaN and -3.
TEST(GetBool, ReadsOnlyLowerCaseWordsAndOtherwiseParsesAFloat) {
  const std::vector<IntCase> cases = {
      {Value("true"), 1},     {Value("false"), 0}, {Value("0.0"), 0}, {Value("1"), 1},
      {Value("NaN"), 1},      {Value(-3), 1},      {Value(0.0), 0},   {Value(std::nan("")), 1},
      {Value(uint8_t{0}), 0}, {Value(false), 0},
  };
  for (const auto& c : cases) {
    auto r = GetBool(c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(GetBool(Value("yes")).error().Text(),
            "转换值 yes 解析浮点到 boolean 错误,parsing \"yes\": invalid syntax");
  // Other spellings go on to the float parser, which cannot read them either.
  EXPECT_FALSE(GetBool(Value("TRUE")).ok());
  EXPECT_FALSE(GetBool(Value("True")).ok());
}

// With an empty type, integers and booleans become double, while text stays text even if it looks
// like a number, as "7" does.
TEST(GetValueByType, EmptyTypeMakesNumbersFloatsAndKeepsTexts) {
  auto seven = GetValueByType(FieldType(""), Value(7));
  ASSERT_TRUE(seven.ok());
  ASSERT_TRUE(seven->is<double>());
  EXPECT_EQ(*seven->get_if<double>(), 7.0);

  auto t = GetValueByType(FieldType(""), Value(true));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t->get_if<double>(), 1.0);

  auto text = GetValueByType(FieldType(""), Value("7"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text->get_if<std::string>(), "7");

  // The pointer is followed first, so the 3 behind it becomes 3.0 like a direct number.
  auto ptr = GetValueByType(FieldType(""), Value::PointerTo(Value(3)));
  ASSERT_TRUE(ptr.ok());
  EXPECT_EQ(*ptr->get_if<double>(), 3.0);

  EXPECT_EQ(
      GetValueByType(FieldType(""), Value(Other{nlohmann::json::array({1, 2})})).error().Text(),
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, "
      "float32, float64, string, bool");
  // Only one pointer level is followed.
  EXPECT_FALSE(GetValueByType(FieldType(""), Value::PointerTo(Value::PointerTo(Value(1)))).ok());
  EXPECT_FALSE(GetValueByType(FieldType("unknown"), Value::FromBytes({1})).ok());
}

TEST(GetValueByType, NamedTypesUseTheirConverter) {
  auto b = GetValueByType(kBoolean, Value("0.0"));
  ASSERT_TRUE(b.ok());
  // Booleans come back as int64_t 0 or 1, not as bool.
  EXPECT_EQ(*b->get_if<int64_t>(), 0);
  // Two steps in one call: the pointer is followed, then -2.7 is cut to -2.
  auto i = GetValueByType(kInteger, Value::PointerTo(Value(-2.7)));
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(*i->get_if<int64_t>(), -2);
  auto s = GetValueByType(kString, Value(0.1f));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s->get_if<std::string>(), "0.1");
  auto f = GetValueByType(kFloat, Value("2"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f->get_if<double>(), 2.0);
  EXPECT_EQ(GetValueByType(kInteger, Value("x")).error().Text(),
            "转换值 x 到 integer 错误,parsing \"x\": invalid syntax");
}

// An absent value and a nil pointer are errors and do not turn into a zero.
TEST(GetValueByType, RejectsNoValueAndPointersToNothing) {
  EXPECT_FALSE(GetValueByType(FieldType(""), Value()).ok());
  EXPECT_FALSE(GetValueByType(kFloat, Value::NilPointer()).ok());
}

TEST(FieldType, TextForm) {
  EXPECT_EQ(kBoolean.String(), "boolean");
  // Type names are matched with their letter case, so the capitalised spelling is not recognised.
  EXPECT_EQ(FieldType("Float").String(), "UNKNOWN");
}

TEST(ValueJson, WritesEachKindInItsOwnForm) {
  json::Writer w;
  w.BeginArray();
  JsonWrite(w, Value(0.1f));
  JsonWrite(w, Value(uint64_t{18446744073709551615ULL}));
  // Bytes are written as base64 text: 01 ab ff becomes "Aav/".
  JsonWrite(w, Value::FromBytes({0x01, 0xab, 0xff}));
  JsonWrite(w, Value::NilPointer());
  JsonWrite(w, Value("<&>"));
  // A Value holding nothing is written as null, the same as the nil pointer above.
  JsonWrite(w, Value());
  w.EndArray();
  EXPECT_EQ(w.str(), R"([0.1,18446744073709551615,"Aav/",null,"\u003c\u0026\u003e",null])");
}

}  // namespace
}  // namespace sdk::utils::numberx
