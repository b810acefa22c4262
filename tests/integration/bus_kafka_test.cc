// The Kafka bus client against librdkafka's mock cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/kafka_rules.h"
#include "sdk/conn/mq/mq.h"
#include "tests/support/kafka_mock.h"

namespace {

using namespace std::chrono_literals;
using sdk::conn::mq::Client;
using sdk::conn::mq::KafkaConfig;

// Polls every 20 ms until the condition holds or time runs out. The last call after the deadline
// catches a condition that became true during the final sleep. The condition may run many times,
// so any side effects must be repeatable.
template <class F>
bool Eventually(F f, std::chrono::milliseconds t = 60s) {
  auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class KafkaBusTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a cluster.
  void SetUp() override { ASSERT_TRUE(cluster_.ok()); }

  // Returns an empty Client when creation fails, so callers assert c.mq before using it. The group
  // matters to the tests that consume; those give their own names.
  Client Open(const std::string& balancer = "", const std::string& group = "g") {
    KafkaConfig c;
    c.Brokers = {cluster_.bootstraps()};
    c.Balancer = balancer;
    c.GroupID = group;
    auto r = sdk::conn::mq::NewKafkaClient(c);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : Client{};
  }

  testsupport::KafkaMock cluster_;
};

// The first part names the topic and the rest, joined with slashes, form the key, so data, p1, t1,
// d1 gives the key p1/t1/d1. With a topic alone, the topic is also the key. No parts at all is an
// error.
TEST_F(KafkaBusTest, PublishMapsPartsToTopicAndKey) {
  ASSERT_TRUE(cluster_.CreateTopic("data", 1));
  Client c = Open();
  ASSERT_TRUE(c.mq);
  ASSERT_FALSE(c.mq->Publish({}, {"data", "p1", "t1", "d1"}, "v1"));
  ASSERT_FALSE(c.mq->Publish({}, {"data"}, "v2"));
  base::Error err = c.mq->Publish({}, {}, "v3");
  EXPECT_EQ(err.Text(), "topic为空");
  // The topic has one partition, which keeps the sending order, so indexes can be compared
  // directly.
  auto recs = cluster_.Read("data", 1, 2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].key, "p1/t1/d1");
  EXPECT_EQ(recs[0].value, "v1");
  EXPECT_EQ(recs[1].key, "data");
  EXPECT_EQ(recs[1].value, "v2");
  c.close();
}

TEST_F(KafkaBusTest, Murmur2BalancerTakesPartitionsInTurn) {
  constexpr int kParts = 4, kMsgs = 12;
  ASSERT_TRUE(cluster_.CreateTopic("rr", kParts));
  Client c = Open("Murmur2Balancer");
  ASSERT_TRUE(c.mq);
  for (int i = 0; i < kMsgs; ++i) {
    // The same key every time: a key hash would put them all on one partition.
    ASSERT_FALSE(c.mq->Publish({}, {"rr", "same", "key"}, std::to_string(i)));
  }
  auto recs = cluster_.Read("rr", kParts, kMsgs);
  ASSERT_EQ(recs.size(), size_t{kMsgs});
  for (const auto& r : recs) {
    // The value is the sending index, so the check works whatever order Read returns. Message 5 of
    // 12, for example, belongs on partition 5 % 4 = 1.
    EXPECT_EQ(r.partition, std::stoi(r.value) % kParts) << "message " << r.value;
  }
  c.close();
}

TEST_F(KafkaBusTest, KeyedBalancersAgreeWithTheirFormulas) {
  constexpr int kParts = 7;
  const std::vector<std::string> keys = {"p1/t1/d1", "p1/t1/d2", "p2/t9/d3", "a", "x/y"};
  // Pairs a balancer name with the function that predicts its partition. The empty name must
  // behave like Hash.
  struct Case {
    std::string balancer;
    int32_t (*formula)(std::string_view, int32_t);
  };
  const std::vector<Case> cases = {
      {"Hash", &sdk::conn::mq::kafka::HashPartition},
      {"", &sdk::conn::mq::kafka::HashPartition},
      {"CRC32Balancer", &sdk::conn::mq::kafka::Crc32Partition},
      {"ReferenceHash", &sdk::conn::mq::kafka::ReferenceHashPartition},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.balancer);
    // Each case gets its own topic, so records left by an earlier balancer cannot enter its count.
    std::string topic = "keyed" + std::to_string(n++);
    ASSERT_TRUE(cluster_.CreateTopic(topic, kParts));
    Client c = Open(tc.balancer);
    ASSERT_TRUE(c.mq);
    // The second round sends every key again, to show that a key stays on its partition.
    for (int round = 0; round < 2; ++round) {
      for (const auto& k : keys) {
        std::vector<std::string> parts = {topic};
        // Splits the key fully so that Publish can join it again. The value is the untouched key,
        // so comparing key and value below checks the round trip.
        for (const auto& p : sdk::conn::mq::SplitN(k, "/", -1)) parts.push_back(p);
        ASSERT_FALSE(c.mq->Publish({}, parts, k));
      }
    }
    auto recs = cluster_.Read(topic, kParts, keys.size() * 2);
    ASSERT_EQ(recs.size(), keys.size() * 2);
    std::map<std::string, std::set<int32_t>> seen;
    for (const auto& r : recs) {
      EXPECT_EQ(r.key, r.value);
      EXPECT_EQ(r.partition, tc.formula(r.key, kParts)) << r.key;
      seen[r.key].insert(r.partition);
    }
    for (const auto& [k, ps] : seen) EXPECT_EQ(ps.size(), 1u) << k;
    c.close();
  }
}

// Filled by the subscription's handler and read by the test, hence the lock.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> msgs;  // guarded by mu
  // Takes the lock itself, so it must not be called while mu is held.
  bool Has(const std::string& topic) {
    std::lock_guard l(mu);
    for (auto& m : msgs)
      if (m.first == topic) return true;
    return false;
  }
};

TEST_F(KafkaBusTest, SubscriptionMatchesWildcardsAndCommitsEverything) {
  ASSERT_TRUE(cluster_.CreateTopic("data", 1));
  Client c = Open("", "sub-group");
  ASSERT_TRUE(c.mq);
  Received got;
  // The + stands for one level and the # for the rest, so data/p1/t1/d1 matches and data/p1/t2/d1
  // fails at its third level. A count of -1 asks for all the parts.
  ASSERT_FALSE(c.mq->Consume(
      {}, {"data", "+", "t1", "#"}, -1,
      [&](const std::string& t, const std::vector<std::string>& p, const std::string&) {
        std::lock_guard l(got.mu);
        got.msgs.emplace_back(t, p);
      }));
  // The group starts at the newest offset: send markers until one comes through.
  int sent = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        ++sent;
        EXPECT_FALSE(c.mq->Publish({}, {"data", "m", "t1", "marker"}, "m"));
        // Waits half a second for each marker before sending another; the outer limit covers the
        // time the group needs to settle.
        return Eventually([&] { return got.Has("data/m/t1/marker"); }, 500ms);
      },
      120s));
  ASSERT_FALSE(c.mq->Publish({}, {"data", "p1", "t2", "d1"}, "skip"));
  ASSERT_FALSE(c.mq->Publish({}, {"data", "p1", "t1", "d1"}, "take"));
  // sent counts every message on the only partition, early markers included. A committed offset is
  // the next one to read, so after three markers and these two it would be 5, equal to sent.
  sent += 2;
  ASSERT_TRUE(Eventually([&] { return got.Has("data/p1/t1/d1"); }));
  // Needs no extra wait: the skipped message precedes the taken one on the same partition, so it
  // has already been passed over.
  EXPECT_FALSE(got.Has("data/p1/t2/d1"));
  {
    std::lock_guard l(got.mu);
    for (auto& [t, p] : got.msgs) {
      if (t == "data/p1/t1/d1") {
        EXPECT_EQ(p, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
      }
    }
  }
  c.close();  // the consumer commits what it marked as it leaves
  // Both the matched and the skipped message count as consumed.
  EXPECT_EQ(cluster_.Committed("sub-group", "data", 0), sent);
}

// Records how often and in what sequence the client notifies it, and reports success each time so
// the client carries on.
class Counting : public sdk::conn::mq::Callback {
 public:
  base::Error Connect(sdk::conn::mq::MQ&) override {
    // Written before the counter rises, so a test that has seen connects change can read the
    // string without a lock.
    order += "C";
    ++connects;
    return {};
  }
  base::Error Lost(sdk::conn::mq::MQ&) override {
    order += "L";
    ++losts;
    return {};
  }
  std::atomic<int> connects{0}, losts{0};
  std::string order;  // written only by the client's watcher, read after it is done
};

TEST_F(KafkaBusTest, EndedSubscriptionCallsLostThenConnect) {
  ASSERT_TRUE(cluster_.CreateTopic("ev", 1));
  Client c = Open("", "cb-group");
  ASSERT_TRUE(c.mq);
  auto cb = std::make_shared<Counting>();
  c.mq->Callback(cb);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(c.mq->Consume(ctx, {"ev", "#"}, -1, [](auto&, auto&, auto&) {}));
  // Ending the context ends the subscription, and that is what sets off the notifications here;
  // the cluster itself stays up.
  cancel();
  // Connect is the later of the two calls, so waiting for it covers both.
  ASSERT_TRUE(Eventually([&] { return cb->connects.load() == 1; }));
  EXPECT_EQ(cb->losts.load(), 1);
  EXPECT_EQ(cb->order, "LC");
  // Removing a subscription that has already ended is not an error, whereas an empty topic is.
  EXPECT_FALSE(c.mq->UnSubscription({}, {"ev", "#"}));
  EXPECT_EQ(c.mq->UnSubscription({}, {}).Text(), "topic为空");
  EXPECT_EQ(c.mq->Consume({}, {}, -1, [](auto&, auto&, auto&) {}).Text(), "topic为空");
  c.close();
}

class Failing : public sdk::conn::mq::Callback {
 public:
  base::Error Connect(sdk::conn::mq::MQ&) override { return {}; }
  // The error returned here is what makes the client end the process.
  base::Error Lost(sdk::conn::mq::MQ&) override { return base::NewError("boom"); }
};

// Runs in the death-test child: a subscription ends and the callback fails.
void RunWithFailingCallback(const std::string& bootstraps) {
  KafkaConfig c;
  c.Brokers = {bootstraps};
  c.GroupID = "fatal-group";
  auto r = sdk::conn::mq::NewKafkaClient(c);
  // Statuses 3, 4 and 5 stand for no client, no subscription and no exit within the minute. They
  // differ from the expected 1, so a setup problem cannot pass as the tested exit.
  if (!r.ok()) std::exit(3);
  r->mq->Callback(std::make_shared<Failing>());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  if (r->mq->Consume(ctx, {"fatal"}, -1, [](auto&, auto&, auto&) {})) std::exit(4);
  cancel();
  std::this_thread::sleep_for(60s);
  std::exit(5);
}

TEST_F(KafkaBusTest, FailingCallbackEndsTheProcess) {
  // The cluster is already up when the child is made, and plain forking is unreliable with threads
  // running. This style starts the test binary anew, so the child runs the fixture again and uses
  // its own cluster's address.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(cluster_.CreateTopic("fatal", 1));
  std::string bootstraps = cluster_.bootstraps();
  EXPECT_EXIT(RunWithFailingCallback(bootstraps), ::testing::ExitedWithCode(1),
              "lost callback err, boom");
}

TEST_F(KafkaBusTest, SettingsErrors) {
  KafkaConfig empty;
  auto r = sdk::conn::mq::NewKafkaClient(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "kafka地址为空");

  KafkaConfig bad;
  bad.Brokers = {cluster_.bootstraps()};
  bad.Version = "abc";
  r = sdk::conn::mq::NewKafkaClient(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "解析kafka的version错误:invalid version `abc`");
  // The parse failure stays reachable as the cause behind the client's message.
  ASSERT_TRUE(r.error().Unwrap());

  KafkaConfig good;
  good.Brokers = {cluster_.bootstraps()};
  good.Version = "2.8.0";
  good.ClientID = "bus-test";
  good.MaxOpenRequests = 5;
  good.AutoCommit = true;
  // Goes through the general factory, where Type selects which settings are used, to show that a
  // full set of valid Kafka options is accepted.
  sdk::conn::mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka = good;
  auto ok = sdk::conn::mq::NewMQ(cfg);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ok->close();
}

TEST(KafkaBusFactoryTest, UnreachableBrokerFailsToConnect) {
  KafkaConfig c;
  c.Brokers = {"127.0.0.1:" + std::to_string(1)};
  auto r = sdk::conn::mq::NewKafkaClient(c);
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests for a prefix. Only that part is compared, because the rest
  // describes the connection failure.
  EXPECT_EQ(r.error().Text().rfind("创建kafka客户端错误:", 0), 0u) << r.error().Text();
}

}  // namespace
