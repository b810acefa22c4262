/*
 * Checks helpers around the message buses without connecting to a broker: splitting and joining
 * topics, matching MQTT filters, printing addresses, choosing RabbitMQ names and counting
 * publications. Calls that can fail return a result, whose value is read with * and whose error
 * text is compared word for word. The metrics test reads counters that belong to the whole
 * process, which is why it uses a bus label of its own.
 */
#include "sdk/conn/mq/mq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/metrics.h"
#include "sdk/conn/mq/bus_metrics.h"
#include "sdk/conn/mq/rabbit_names.h"
#include "sdk/conn/mq/topic.h"

namespace {

using sdk::conn::mq::SplitN;

TEST(SplitNTest, FollowsTheSplitCountRule) {
  struct Case {
    std::string in;
    int n;
    std::vector<std::string> want;
  };
  // A positive n caps the number of parts and the last one keeps the rest unsplit; 0 gives no
  // parts at all, and a negative n splits at each separator.
  const std::vector<Case> cases = {
      {"a/b/c", 2, {"a", "b/c"}},
      {"a/b/c", -1, {"a", "b", "c"}},
      {"a/b/c", 0, {}},
      {"a/b/c", 1, {"a/b/c"}},
      {"a/b/c", 9, {"a", "b", "c"}},
      {"a//b", -1, {"a", "", "b"}},
      {"", -1, {""}},
      {"/a/", -1, {"", "a", ""}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(SplitN(tc.in, "/", tc.n), tc.want) << tc.in << " n=" << tc.n;
  }
  EXPECT_EQ(SplitN("data.p1.t1", ".", 2), (std::vector<std::string>{"data", "p1.t1"}));
}

TEST(NewMQTest, UnknownKindIsRefused) {
  // Names are taken literally: the trailing space in the last one is not trimmed away.
  for (std::string kind : {"amqp", "", "mqtt5", "kafka "}) {
    sdk::conn::mq::Config cfg;
    cfg.Type = kind;
    auto r = sdk::conn::mq::NewMQ(cfg);
    ASSERT_FALSE(r.ok()) << kind;
    EXPECT_EQ(r.error().Text(), "未知mq类型") << kind;
  }
}

TEST(ConfigTest, DNSTexts) {
  sdk::conn::mq::MQTTConfig m;
  m.Host = "mqtt";
  m.Port = 1883;
  EXPECT_EQ(m.DNS(), "tcp://mqtt:1883");
  sdk::conn::mq::RabbitMQConfig r;
  r.Host = "rabbit";
  r.Port = 5672;
  r.Username = "admin";
  r.Password = "p@ss/word";
  r.VHost = "v";
  // Inserted as they are, for display only.
  EXPECT_EQ(r.DNS(), "amqp://admin:p@ss/word@rabbit:5672/v");
}

TEST(TopicTest, JoinParts) {
  EXPECT_EQ(sdk::conn::mq::JoinParts({"data", "p1", "t1", "d1"}, "/"), "data/p1/t1/d1");
  EXPECT_EQ(sdk::conn::mq::JoinParts({"data", "p1", "t1", "d1"}, "."), "data.p1.t1.d1");
  EXPECT_EQ(sdk::conn::mq::JoinParts({}, "/"), "");
}

TEST(TopicTest, MQTTFilterMatchesLikeABroker) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  // a/# also covers a itself, + needs exactly one level but accepts an empty one as in a//c, and a
  // leading # does not reach topics that begin with $.
  const std::vector<Case> cases = {
      {"a/b", "a/b", true},    {"a/b", "a/c", false},  {"a/+", "a/b", true},
      {"a/+", "a/b/c", false}, {"a/#", "a/b/c", true}, {"a/#", "a", true},
      {"#", "a/b", true},      {"+/+", "a/b", true},   {"+", "a/b", false},
      {"a/+/c", "a//c", true}, {"#", "$SYS/x", false}, {"a/b/c", "a/b", false},
      {"a/+/#", "a/b", true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(sdk::conn::mq::MQTTFilterMatches(tc.filter, tc.topic), tc.want)
        << tc.filter << " vs " << tc.topic;
  }
}

TEST(RabbitNamesTest, ContextComesBeforeSettings) {
  sdk::conn::mq::RabbitMQConfig settings;
  base::Context none = base::Context::Background();
  EXPECT_EQ(sdk::conn::mq::ResolveExchange(none, settings).error().Text(),
            "context exchange not found");
  EXPECT_EQ(sdk::conn::mq::ResolveQueue(none, settings).error().Text(), "context queue not found");

  settings.Exchange = "from-settings";
  settings.Queue = "q-settings";
  EXPECT_EQ(*sdk::conn::mq::ResolveExchange(none, settings), "from-settings");
  EXPECT_EQ(*sdk::conn::mq::ResolveQueue(none, settings), "q-settings");

  // Both values live in one context: adding the queue must not hide the exchange set before it.
  base::Context ctx =
      sdk::conn::mq::WithQueue(sdk::conn::mq::WithExchange(none, "from-ctx"), "q-ctx");
  EXPECT_EQ(*sdk::conn::mq::ResolveExchange(ctx, settings), "from-ctx");
  EXPECT_EQ(*sdk::conn::mq::ResolveQueue(ctx, settings), "q-ctx");
  // A value in the context wins even when it is empty: the caller chose it.
  base::Context empty = sdk::conn::mq::WithExchange(none, "");
  EXPECT_EQ(*sdk::conn::mq::ResolveExchange(empty, settings), "");
}

TEST(PublishMetricsTest, CountsByBusKind) {
  auto m = sdk::conn::mq::PublishMetrics::For("unit-bus");
  auto start = std::chrono::steady_clock::now();
  // An empty error counts as published. The failed call raises only the error count, yet its
  // duration is recorded too, hence three latencies for two publications.
  m.Record(start, {});
  m.Record(start, {});
  m.Record(start, base::NewError("x"));
  EXPECT_EQ(m.published.Value(), 2u);
  EXPECT_EQ(m.errors.Value(), 1u);
  EXPECT_EQ(m.latency.Count(), 3u);
  std::string text = base::metrics::RenderPrometheus();
  EXPECT_NE(text.find("bus_messages_published_total{bus=\"unit-bus\"} 2"), std::string::npos);
  EXPECT_NE(text.find("bus_publish_errors_total{bus=\"unit-bus\"} 1"), std::string::npos);
}

}  // namespace
