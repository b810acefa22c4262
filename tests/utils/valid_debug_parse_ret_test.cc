// The schema check of debug parse results: violations named by their path from the item.
#include "utils/valid_debug_parse_ret.h"

#include <gtest/gtest.h>

#include "internal/services/jsvm.h"

namespace utils {
namespace {

using internal::services::ParseResult;
using internal::services::ParseResults;

TEST(ValidDebugParseRet, Documents) {
  const std::string kType = "Value type not permitted by 'type' constraint.";
  struct Case {
    const char* name;
    std::string document;
    bool valid;
    std::vector<std::string> desc;
  };
  // Each description starts with the item's index, followed by the keys leading to the value:
  // "0.values.d1" is d1 in the values of the first item. Descriptions are compared in order: those
  // of the item's own keys come sorted by name, then the one for the item itself, as in cid, id,
  // time and last the extra key x. The time 1.5 is a type violation because a fraction is not
  // accepted.
  const std::vector<Case> cases = {
      {"all four keys",
       R"([{"id":"node01","cid":"c","values":{"d1":100,"s":"x","b":false},"time":1697075971000}])",
       true,
       {}},
      {"empty list", "[]", true, {}},
      {"a null value", R"([{"id":"n","values":{"d1":null}}])", false, {"0.values.d1: " + kType}},
      {"values that are neither text, number nor boolean",
       R"([{"id":"n","values":{"a":[1],"b":{"c":1}}}])",
       false,
       {"0.values.a: " + kType, "0.values.b: " + kType}},
      {"missing id", R"([{"values":{"d1":1}}])", false, {"0: Missing required property 'id'."}},
      {"missing values, second item",
       R"([{"id":"a","values":{"d":1}},{"id":"b"}])",
       false,
       {"1: Missing required property 'values'."}},
      {"wrong types and an extra key",
       R"([{"id":1,"values":{},"time":1.5,"cid":true,"x":0}])",
       false,
       {"0.cid: " + kType, "0.id: " + kType, "0.time: " + kType,
        "0: Object contains a property that could not be validated using 'properties' or "
        "'additionalProperties' constraints: 'x'."}},
      {"an item that is no object", "[null]", false, {"0: " + kType}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ret = ValidDebugParseRetJson(c.document);
    // A document that breaks the schema is still a successful call; the violations are in Desc. An
    // error is kept for text that cannot be parsed.
    ASSERT_TRUE(ret.ok()) << ret.error().Text();
    EXPECT_EQ(ret->Valid, c.valid);
    EXPECT_EQ(ret->Desc, c.desc);
  }
}

TEST(ValidDebugParseRet, EmptyKeysOfAResultCountAsMissing) {
  ParseResult empty;
  // The second member is empty and the third is 0, yet no complaint about item 0 is expected: id
  // and values are the keys that must be filled.
  ParseResult full{"d1", "", 0, {{"t", 1}}};
  auto ret = ValidDebugParseRet(ParseResults{full, empty});
  ASSERT_TRUE(ret.ok()) << ret.error().Text();
  EXPECT_FALSE(ret->Valid);
  EXPECT_EQ(ret->Desc, (std::vector<std::string>{"1: Missing required property 'id'.",
                                                 "1: Missing required property 'values'."}));
}

TEST(ValidDebugParseRet, UnreadableDocumentIsAnError) {
  EXPECT_FALSE(ValidDebugParseRetJson("[{").ok());
}

}  // namespace
}  // namespace utils
