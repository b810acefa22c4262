/*
 * Decodes JSON text into plain structs with json::Unmarshal and checks both the values stored and
 * the exact error texts. Each struct has a DescribeFields overload that pairs its JSON keys with
 * member pointers, and the decoder works from that description. The cases cover how keys are
 * matched, what null does to different kinds of member, and what is reported for mismatched or
 * malformed input.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

struct Inner {
  int64_t n = 0;
};
// The pointer parameter is unnamed and serves only to pick the overload by type, so no object is
// needed to describe one. The second string is the JSON key; a new member has to be listed here to
// be decoded.
constexpr auto DescribeFields(const Inner*) {
  return std::make_tuple(base::Field("N", "n", &Inner::n));
}

// Its members differ in kind, so one document can exercise numbers of several widths, an optional,
// a nested list, a map and free-form JSON.
struct Doc {
  std::string serial_no;
  int32_t count = 0;
  uint8_t small = 0;
  double ratio = 0;
  bool on = false;
  std::optional<std::string> opt;
  std::vector<Inner> items;
  std::map<std::string, double> values;
  nlohmann::json any;
};
constexpr auto DescribeFields(const Doc*) {
  return std::make_tuple(
      base::Field("SerialNo", "serialNo", &Doc::serial_no),
      base::Field("Count", "count", &Doc::count), base::Field("Small", "small", &Doc::small),
      base::Field("Ratio", "ratio", &Doc::ratio), base::Field("On", "on", &Doc::on),
      base::Field("Opt", "opt", &Doc::opt), base::Field("Items", "items", &Doc::items),
      base::Field("Values", "values", &Doc::values), base::Field("Any", "any", &Doc::any));
}

TEST(JsonDecodeTest, CaseInsensitiveKeysUnknownIgnoredNullKeeps) {
  Doc d;
  // Set beforehand so that the null for "Count" can be seen to leave the old value in place.
  d.count = 9;
  auto e = json::Unmarshal(
      R"({"SERIALNO":"s1","Count":null,"ratio":1.5,"on":true,"opt":"x","items":[{"N":3}],
          "values":{"a":1},"any":{"k":[1,"2"]},"unknown":{"deep":1}})",
      d);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(d.serial_no, "s1");
  EXPECT_EQ(d.count, 9);
  EXPECT_EQ(d.ratio, 1.5);
  EXPECT_TRUE(d.on);
  EXPECT_EQ(d.opt, "x");
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].n, 3);
  EXPECT_EQ(d.values["a"], 1);
  EXPECT_EQ(d.any["k"][1], "2");
  // Decodes into the same, already filled object: null empties an optional and a vector, whereas
  // it left the number above alone.
  ASSERT_FALSE(json::Unmarshal(R"({"opt":null,"items":null})", d));
  EXPECT_FALSE(d.opt.has_value());
  EXPECT_TRUE(d.items.empty());
}

struct TwoKeys {
  int lower = 0, upper = 0;
};
// The two keys differ only in case, so matching without case alone could not tell them apart.
constexpr auto DescribeFields(const TwoKeys*) {
  return std::make_tuple(base::Field("Lower", "value", &TwoKeys::lower),
                         base::Field("Upper", "Value", &TwoKeys::upper));
}

TEST(JsonDecodeTest, ExactKeyPreferredOverFoldedOne) {
  TwoKeys t;
  // "Value" comes first in the text and would also match `lower`, the first declared field, if
  // case were ignored; the exact match sends it to `upper`.
  ASSERT_FALSE(json::Unmarshal(R"({"Value":1,"value":2})", t));
  EXPECT_EQ(t.upper, 1);
  EXPECT_EQ(t.lower, 2);
  // No exact match: the first field in declared order that matches without case.
  TwoKeys u;
  ASSERT_FALSE(json::Unmarshal(R"({"VALUE":3})", u));
  EXPECT_EQ(u.lower, 3);
  EXPECT_EQ(u.upper, 0);
}

// The texts are compared whole. 1.5 and 3000000000 are numbers but do not fit an int32 (at most
// 2147483647), so the message quotes the number instead of just its type. A nested failure names
// the path without an index, as in items.n.
TEST(JsonDecodeTest, WrongTypesFail) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"count":"5"})",
       "json: cannot unmarshal string into Go struct field record.count of type int32"},
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field record.count of type int32"},
      {R"({"count":3000000000})",
       "json: cannot unmarshal number 3000000000 into Go struct field record.count of type int32"},
      {R"({"small":-1})",
       "json: cannot unmarshal number -1 into Go struct field record.small of type uint8"},
      {R"({"ratio":"x"})",
       "json: cannot unmarshal string into Go struct field record.ratio of type float64"},
      {R"({"on":1})",
       "json: cannot unmarshal number 1 into Go struct field record.on of type bool"},
      {R"({"items":[{"n":"x"}]})",
       "json: cannot unmarshal string into Go struct field record.items.n of type int64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type record"},
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Doc d;
    auto e = json::Unmarshal(c.doc, d);
    ASSERT_TRUE(e) << c.doc;
    EXPECT_EQ(e.Text(), c.want) << c.doc;
  }
  Doc d;
  auto e = json::Unmarshal("xyz", d);
  ASSERT_TRUE(e);
  // rfind with position 0 can match only at the start, so this checks a prefix and lets the
  // message go on after it.
  EXPECT_EQ(e.Text().rfind("invalid character 'x' looking for beginning of value", 0), 0u)
      << e.Text();
}

}  // namespace
