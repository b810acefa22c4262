/*
 * Checks the rules behind the Kafka bus with tables of inputs and expected results: version
 * parsing, key hashing, the choice of a partition, and turning topic filters into regular
 * expressions. Nothing here connects to a broker. The hash functions have a test of their own, so
 * a wrong hash can be told from a wrong partition formula.
 */
#include "sdk/conn/mq/kafka_rules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace {

namespace kafka = sdk::conn::mq::kafka;

TEST(KafkaVersionTest, Parses) {
  struct Case {
    std::string in;
    std::string text;  // empty: invalid
    bool at_least010;
  };
  const std::vector<Case> cases = {
      {"2.8.0", "2.8.0", true},
      {"0.10.2.0", "0.10.2.0", true},
      {"0.9.0.1", "0.9.0.1", false},
      {"1.0.0", "1.0.0", true},
      {"abc", "", false},
      {"2.8", "", false},
      {"0.10.2", "", false},
      {"1.2.3.4", "", false},
      {"2.8.x", "", false},
      {"", "", false},
      {"2..8.0", "", false},
      {"-1.2.3", "", false},
  };
  for (const auto& tc : cases) {
    auto v = kafka::ParseVersion(tc.in);
    if (tc.text.empty()) {
      ASSERT_FALSE(v.ok()) << tc.in;
      EXPECT_EQ(v.error().Text(), "invalid version `" + tc.in + "`");
    } else {
      ASSERT_TRUE(v.ok()) << tc.in;
      EXPECT_EQ(v->Text(), tc.text);
      EXPECT_EQ(v->AtLeast(0, 10, 0), tc.at_least010) << tc.in;
    }
  }
  EXPECT_TRUE(kafka::ParseVersion(kafka::kDefaultVersion).ok());
}

// Published check values of the two hash functions.
TEST(KafkaHashTest, KnownValues) {
  EXPECT_EQ(kafka::Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(kafka::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(kafka::Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(kafka::Crc32IEEE("123456789"), 0xcbf43926u);
  EXPECT_EQ(kafka::Crc32IEEE(""), 0u);
}

TEST(KafkaPartitionTest, FormulasPerBalancer) {
  struct Case {
    std::string key;
    int32_t count, hash, crc, ref;
  };
  // hash = fnv % n; ref = (fnv & 0x7fffffff) % n; crc = crc32 % n.
  const std::vector<Case> cases = {
      {"a", 7, 5, 4, 3},         // 0xe40c292c: the sign bit changes the result
      {"foobar", 7, 0, 6, 5},    // 0xbf9cf968
      {"p1/t1/d1", 7, 2, 3, 0},  // 0xa644100e / 0x16072173
      {"a", 1, 0, 0, 0},
  };
  // For key a and n = 7: 0xe40c292c is 3826002220, remainder 5; with the top bit cleared it is
  // 1678518572, remainder 3. A key keeps its partition only as long as these formulas stay as they
  // are.
  for (const auto& tc : cases) {
    EXPECT_EQ(kafka::HashPartition(tc.key, tc.count), tc.hash) << tc.key;
    EXPECT_EQ(kafka::Crc32Partition(tc.key, tc.count), tc.crc) << tc.key;
    EXPECT_EQ(kafka::ReferenceHashPartition(tc.key, tc.count), tc.ref) << tc.key;
  }
}

TEST(KafkaMatchTest, WildcardsAsRegularExpression) {
  EXPECT_EQ(kafka::TopicPattern("data/+/t1/#"), "^data/[^/]+/t1/.*$");
  struct Case {
    std::string sub, topic;
    bool want;
  };
  const std::vector<Case> cases = {
      {"data/+/t1/#", "data/p1/t1/d1", true},
      {"data/+/t1/#", "data/p1/t2/d1", false},
      {"data/+", "data/p1", true},
      {"data/+", "data/p1/x", false},
      {"data/+", "data/", false},
      {"data/#", "data/", true},
      {"data", "data/data", false},
      {"a.b", "axb", true},  // taken as regular-expression syntax
  };
  for (const auto& tc : cases) {
    RE2 re(kafka::TopicPattern(tc.sub));
    ASSERT_TRUE(re.ok()) << tc.sub;
    // PartialMatch looks anywhere in the topic, so it is the ^ and $ of the pattern that keep data
    // from matching data/data.
    EXPECT_EQ(RE2::PartialMatch(tc.topic, re), tc.want) << tc.sub << " vs " << tc.topic;
  }
  RE2::Options quiet;
  quiet.set_log_errors(false);
  // The filter becomes ^data/([^/]+$, whose group is not closed.
  EXPECT_FALSE(RE2(kafka::TopicPattern("data/(+"), quiet).ok());
}

}  // namespace
