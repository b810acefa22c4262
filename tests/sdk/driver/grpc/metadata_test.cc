/*
 * Checks the hex text that carries ids in stream metadata, in both directions, and then the
 * metadata built from it. Encoding works on bytes, so names outside ASCII become plain hex digits
 * that decode to the same bytes.
 */
#include "sdk/driver/grpc/metadata.h"

#include <gtest/gtest.h>

namespace sdk::driver::grpc {
namespace {

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
  struct Case {
    std::string in, want;
  };
  // The case with a zero byte passes its length, since a plain literal would end at that byte.
  const std::vector<Case> cases = {
      {"", ""},
      {"svc1", "73766331"},
      {"驱动", "e9a9b1e58aa8"},  // two Chinese characters: six bytes, twelve digits
      {std::string("\x00\xff\x10", 3), "00ff10"},
      {"default", "64656661756c74"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.in), c.want) << c.in;
    std::string back;
    ASSERT_TRUE(HexDecode(c.want, back));
    EXPECT_EQ(back, c.in);
  }
}

TEST(HexDecode, RefusesWhatIsNotHex) {
  // A refused input must leave the output as it was, so the old text has to survive each round.
  std::string out = "kept";
  for (const char* bad : {"a", "zz", "0g", "abc"}) {
    EXPECT_FALSE(HexDecode(bad, out)) << bad;
    EXPECT_EQ(out, "kept");
  }
}

TEST(StreamMetadata, FourEntriesWithLowerCaseKeys) {
  auto md = StreamMetadata("svc1", "p1", "mqtt1", "驱动");
  ASSERT_EQ(md.size(), 4u);
  EXPECT_EQ(md[0], (std::pair<std::string, std::string>{"serviceid", "73766331"}));
  EXPECT_EQ(md[1], (std::pair<std::string, std::string>{"projectid", "7031"}));
  EXPECT_EQ(md[2], (std::pair<std::string, std::string>{"driverid", "6d71747431"}));
  EXPECT_EQ(md[3], (std::pair<std::string, std::string>{"drivername", "e9a9b1e58aa8"}));
  // Empty ids still yield their entries, with empty values.
  auto empty = StreamMetadata("", "", "", "");
  for (const auto& [key, value] : empty) EXPECT_EQ(value, "") << key;
}

}  // namespace
}  // namespace sdk::driver::grpc
