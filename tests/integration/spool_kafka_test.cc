// The bus spool over the Kafka client and librdkafka's mock cluster: messages published while
// the brokers are down arrive, in order, once they are back (delivery reports confirm them).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/spool.h"
#include "tests/support/kafka_mock.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// A Kafka bus on the mock cluster with its spool in `dir`.
sdk::conn::mq::Config SpoolOver(testsupport::KafkaMock& cluster, const testsupport::TempDir& dir) {
  sdk::conn::mq::Config c;
  c.Type = "kafka";
  c.Kafka.Brokers = {cluster.bootstraps()};
  c.Kafka.GroupID = "g";
  c.Spool.Enable = true;
  c.Spool.Path = dir.path();
  return c;
}

// Checks that the first occurrences run 0, 1, 2, ... up to `count` and that nothing comes
// before its turn (a message again later is at least once; one ahead of its time is a fault).
void ExpectInOrder(const std::vector<testsupport::KafkaMock::Record>& recs, int count) {
  int next = 0;
  for (const auto& r : recs) {
    int v = std::stoi(r.value);
    if (v == next) ++next;
    EXPECT_LE(v, next) << "message " << v << " before " << next;
  }
  EXPECT_EQ(next, count);
}

TEST(SpoolKafkaTest, MessagesOfAnOutageArriveInOrder) {
  testsupport::KafkaMock cluster;
  ASSERT_TRUE(cluster.ok());
  ASSERT_TRUE(cluster.CreateTopic("data", 1));
  testsupport::TempDir dir;
  sdk::conn::mq::Config c = SpoolOver(cluster, dir);
  auto client = sdk::conn::mq::NewMQ(c);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  const uint64_t stored_before = base::metrics::GetCounter("bus_spool_stored_total", "").Value();

  constexpr int kCount = 300;
  ASSERT_TRUE(cluster.SetBrokersUp(false));
  for (int i = 0; i < kCount; ++i) {
    // Returns at once although no broker takes anything.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(client->mq->Publish(base::Context::Background(), {"data", "p", "t", "d1"},
                                     std::to_string(i)));
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 1s);
    if (i == kCount / 2) std::this_thread::sleep_for(500ms);
  }
  // Not confirmed in time: stored.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (base::metrics::GetCounter("bus_spool_stored_total", "").Value() == stored_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(base::metrics::GetCounter("bus_spool_stored_total", "").Value(), stored_before);
  ASSERT_TRUE(cluster.SetBrokersUp(true));

  auto recs = cluster.Read("data", 1, kCount, 60s);
  ASSERT_GE(recs.size(), static_cast<size_t>(kCount));
  for (const auto& r : recs) EXPECT_EQ(r.key, "p/t/d1");
  ExpectInOrder(recs, kCount);
  client->close();
}

// The spool's Kafka producer is idempotent, which allows at most 5 requests in flight: a larger
// MaxOpenRequests is lowered, not refused, and the batch is confirmed in order.
// (The mock cluster checks an idempotent producer's sequence numbers for repeats but not for
// gaps, so a retried request overtaken by later ones cannot be shown on it.)
TEST(SpoolKafkaTest, OrderedClientTakesMoreOpenRequestsThanItAllows) {
  testsupport::KafkaMock cluster;
  ASSERT_TRUE(cluster.ok());
  ASSERT_TRUE(cluster.CreateTopic("data", 1));
  sdk::conn::mq::KafkaConfig c;
  c.Brokers = {cluster.bootstraps()};
  c.MaxOpenRequests = 10;
  auto client = sdk::conn::mq::NewKafkaClient(c, /*ordered=*/true);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto* publisher = dynamic_cast<sdk::conn::mq::ConfirmedPublisher*>(client->mq.get());
  ASSERT_NE(publisher, nullptr);
  constexpr int kCount = 500;
  std::vector<sdk::conn::mq::Outgoing> batch(kCount);
  for (int i = 0; i < kCount; ++i) {
    batch[i].parts = {"data", "p", "t", "d1"};
    batch[i].body = std::to_string(i);
  }
  sdk::conn::mq::Confirmed confirmed = publisher->PublishConfirmed(batch);
  EXPECT_EQ(confirmed.count, static_cast<size_t>(kCount)) << confirmed.err.Text();
  auto recs = cluster.Read("data", 1, kCount, 30s);
  ASSERT_EQ(recs.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(std::stoi(recs[i].value), i) << "at " << i;
  client->close();
}

TEST(SpoolKafkaTest, BrokersDownAtStartDelayOnlyTheDelivery) {
  testsupport::KafkaMock cluster;
  ASSERT_TRUE(cluster.ok());
  ASSERT_TRUE(cluster.CreateTopic("data", 1));
  ASSERT_TRUE(cluster.SetBrokersUp(false));
  testsupport::TempDir dir;
  sdk::conn::mq::Config c = SpoolOver(cluster, dir);
  // Without the spool the start fails; with it the client is there and takes messages.
  c.Spool.Enable = false;
  ASSERT_FALSE(sdk::conn::mq::NewMQ(c).ok());
  c.Spool.Enable = true;
  auto client = sdk::conn::mq::NewMQ(c);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(client->mq->Publish(base::Context::Background(), {"data", "p", "t", "d1"},
                                     std::to_string(i)));
  }
  ASSERT_TRUE(cluster.SetBrokersUp(true));
  auto recs = cluster.Read("data", 1, kCount, 90s);
  ASSERT_GE(recs.size(), static_cast<size_t>(kCount));
  ExpectInOrder(recs, kCount);
  client->close();
}

}  // namespace
