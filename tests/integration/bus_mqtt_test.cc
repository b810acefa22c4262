// The MQTT bus client against a real mosquitto started by the test.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "sdk/conn/mq/mq.h"
#include "tests/support/mosquitto.h"

namespace {

using namespace std::chrono_literals;
using sdk::conn::mq::Client;
using sdk::conn::mq::MQTTConfig;

MQTTConfig ConfigFor(int port) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  // Settings the bus ignores: the client applies 60, 20 and 4 regardless.
  c.KeepAlive = 1;
  c.ConnectTimeout = 1;
  c.ProtocolVersion = 3;
  return c;
}

// Collects what a handler or a raw subscriber received.
struct Inbox {
  struct Msg {
    std::string topic;
    std::vector<std::string> parts;
    std::string body;
    // Stays -1 for messages from a bus handler, which is not told the QoS; RawSubscriber fills it
    // in.
    int qos = -1;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Msg> msgs;

  // Called from client callbacks while the test thread waits. The lock is released before
  // notifying, so the woken waiter need not block on it at once.
  void Add(Msg m) {
    {
      std::lock_guard l(mu);
      msgs.push_back(std::move(m));
    }
    cv.notify_all();
  }
  // True once at least n messages have arrived in total, including those that came before the
  // call; false on time-out. A test that needs an exact count must compare the size itself.
  bool WaitFor(size_t n, std::chrono::milliseconds t = 30s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return msgs.size() >= n; });
  }
  // Returns a copy and removes nothing, so WaitFor goes on counting from the first message.
  std::vector<Msg> Take() {
    std::lock_guard l(mu);
    return msgs;
  }
};

// A plain Paho subscriber, to see what went over the wire independently of the bus client.
class RawSubscriber {
 public:
  RawSubscriber(int port, const std::string& filter)
      : cli_("tcp://127.0.0.1:" + std::to_string(port), "raw-subscriber") {
    // Set before connecting and subscribing, so that no delivery can arrive without a handler.
    cli_.set_message_callback([this](mqtt::const_message_ptr m) {
      inbox.Add({m->get_topic(), {}, m->get_payload_str(), m->get_qos()});
    });
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    cli_.connect(opts)->wait();
    // Waits for the broker's acknowledgement: once the constructor returns, a test can publish at
    // once and the message will be routed here.
    cli_.subscribe(filter, 1)->wait();
  }
  // An exception must not leave a destructor, and disconnecting can throw if the connection is
  // already gone. The wait is bounded so that a dead broker cannot hang the test.
  ~RawSubscriber() {
    try {
      cli_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
  }
  // Declared before cli_ and so destroyed after it: the message callback writes here for as long
  // as the client lives.
  Inbox inbox;

 private:
  mqtt::async_client cli_;
};

class MQTTBusTest : public ::testing::Test {
 protected:
  // Runs before each test, so each has its own broker. A fatal failure here makes gtest skip the
  // test body.
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty Client
  // is returned. Callers therefore check c.mq before using it.
  Client Open() {
    auto r = sdk::conn::mq::NewMQTTClient(ConfigFor(broker_.port()));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : Client{};
  }

  testsupport::Mosquitto broker_;
};

TEST_F(MQTTBusTest, PublishGoesToJoinedTopicAtQoS0) {
  RawSubscriber raw(broker_.port(), "#");
  Client c = Open();
  ASSERT_TRUE(c.mq);
  base::Error err = c.mq->Publish({}, {"logs", "p1", "info", "t1", "d1"}, "{\"a\":1}");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(raw.inbox.WaitFor(1));
  auto msgs = raw.inbox.Take();
  EXPECT_EQ(msgs[0].topic, "logs/p1/info/t1/d1");
  EXPECT_EQ(msgs[0].body, "{\"a\":1}");
  // Subscribed at QoS 1: a delivery at 0 means the bus published at 0.
  EXPECT_EQ(msgs[0].qos, 0);
  c.close();
}

// A worker's points of one batch: published together at QoS 0, in order; one to a topic the
// protocol refuses fails alone with the error its Publish gets, and the others arrive.
TEST_F(MQTTBusTest, PublishManyGoesOutInOrderAndFailsPerMessage) {
  RawSubscriber raw(broker_.port(), "data/#");
  Client c = Open();
  ASSERT_TRUE(c.mq);
  std::vector<std::string> bodies;
  std::vector<sdk::conn::mq::Publication> msgs;
  for (int i = 0; i < 50; ++i) bodies.push_back("{\"n\":" + std::to_string(i) + "}");
  for (int i = 0; i < 50; ++i) {
    // "+" is a wildcard and not allowed in a topic that is published to, so message 20 is the one
    // refused. The others rotate over d0, d1 and d2, which checks order across topics as well as
    // within one.
    msgs.push_back({{"data", "p1", "t1", i == 20 ? "d+" : "d" + std::to_string(i % 3)}, bodies[i]});
  }
  const std::vector<base::Error> errs = c.mq->PublishMany({}, msgs);
  ASSERT_EQ(errs.size(), msgs.size());
  ASSERT_TRUE(errs[20]);
  // Sends the refused message again by itself to get the error to compare with. It fails here too,
  // so the subscriber still expects 49 messages.
  EXPECT_EQ(errs[20].Text(), c.mq->Publish({}, msgs[20].parts, msgs[20].body).Text());
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i != 20) {
      EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Text();
    }
  }
  ASSERT_TRUE(raw.inbox.WaitFor(msgs.size() - 1));
  auto got = raw.inbox.Take();
  ASSERT_EQ(got.size(), msgs.size() - 1);
  // k indexes what arrived and falls one behind i after the skipped message: i = 21 is compared
  // with got[20], on topic data/p1/t1/d0.
  for (size_t i = 0, k = 0; i < msgs.size(); ++i) {
    if (i == 20) continue;
    EXPECT_EQ(got[k].topic, "data/p1/t1/d" + std::to_string(i % 3)) << i;
    EXPECT_EQ(got[k].body, bodies[i]) << i;
    EXPECT_EQ(got[k].qos, 0) << i;
    ++k;
  }
  c.close();
}

TEST_F(MQTTBusTest, ConsumeSplitsTopicBySplitCount) {
  struct Case {
    int split;
    std::vector<std::string> want;
  };
  // The count is an upper limit on the parts: 2 cuts a/b/c at the first slash only, 5 is more than
  // there are levels and gives three, and -1 sets no limit. With 0 the handler gets no parts, but
  // still the topic and body.
  const std::vector<Case> cases = {
      {2, {"a", "b/c"}},
      {-1, {"a", "b", "c"}},
      {0, {}},
      {5, {"a", "b", "c"}},
  };
  Client c = Open();
  ASSERT_TRUE(c.mq);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.split);
    Inbox inbox;
    ASSERT_FALSE(c.mq->Consume(
        {}, {"a", "+", "#"}, tc.split,
        [&](const std::string& t, const std::vector<std::string>& p, const std::string& b) {
          inbox.Add({t, p, b});
        }));
    ASSERT_FALSE(c.mq->Publish({}, {"a", "b", "c"}, "x"));
    ASSERT_TRUE(inbox.WaitFor(1));
    auto msgs = inbox.Take();
    EXPECT_EQ(msgs[0].topic, "a/b/c");
    EXPECT_EQ(msgs[0].parts, tc.want);
    EXPECT_EQ(msgs[0].body, "x");
    // The handler refers to this iteration's inbox, and the next case consumes the same filter
    // with another count, so the subscription must end here.
    ASSERT_FALSE(c.mq->UnSubscription({}, {"a", "+", "#"}));
  }
  c.close();
}

TEST_F(MQTTBusTest, UnSubscriptionStopsDelivery) {
  Client c = Open();
  ASSERT_TRUE(c.mq);
  std::atomic<int> got{0};
  ASSERT_FALSE(c.mq->Consume({}, {"u", "t"}, -1, [&](auto&, auto&, auto&) { ++got; }));
  ASSERT_FALSE(c.mq->UnSubscription({}, {"u", "t"}));
  // A marker on another subscription proves the broker had time to deliver.
  Inbox marker;
  ASSERT_FALSE(c.mq->Consume({}, {"m"}, -1, [&](auto& t, auto& p, auto& b) {
    marker.Add({t, p, b});
  }));
  // Has to go out before the marker. The other way round, the marker could arrive with this
  // message still on its way, and a count of zero would prove nothing.
  ASSERT_FALSE(c.mq->Publish({}, {"u", "t"}, "x"));
  ASSERT_FALSE(c.mq->Publish({}, {"m"}, "y"));
  ASSERT_TRUE(marker.WaitFor(1));
  EXPECT_EQ(got.load(), 0);
  c.close();
}

TEST_F(MQTTBusTest, PublishFromManyThreadsDeliversEverything) {
  RawSubscriber raw(broker_.port(), "many/#");
  Client c = Open();
  ASSERT_TRUE(c.mq);
  auto& published =
      base::metrics::GetCounter("bus_messages_published_total", "", {{"bus", "mqtt"}});
  // Other tests in this process may have published already, so the test compares the increase and
  // not the absolute value.
  uint64_t before = published.Value();
  constexpr int kThreads = 8, kEach = 300;
  std::atomic<int> failures{0};
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so failures is
    // final when it is checked below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (c.mq->Publish({}, {"many", std::to_string(t)}, std::to_string(i))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 300 messages make 2400. On a time-out the number that did arrive is printed.
  ASSERT_TRUE(raw.inbox.WaitFor(kThreads * kEach, 60s)) << raw.inbox.Take().size();
  EXPECT_EQ(published.Value() - before, uint64_t{kThreads * kEach});
  c.close();
}

// Counts notifications; on every connect it subscribes again (as a real caller would after
// a clean session), which also proves callbacks may wait on the client.
class Resubscriber : public sdk::conn::mq::Callback {
 public:
  explicit Resubscriber(Inbox& inbox) : inbox_(inbox) {}
  base::Error Connect(sdk::conn::mq::MQ& mq) override {
    // Counted before the subscription is made, so connects == 1 does not yet mean that after/# is
    // subscribed. The restart test therefore has to publish repeatedly.
    ++connects;
    return mq.Consume({}, {"after", "#"}, -1, [this](auto& t, auto& p, auto& b) {
      inbox_.Add({t, p, b});
    });
  }
  base::Error Lost(sdk::conn::mq::MQ&) override {
    ++losts;
    return {};
  }
  // Atomic because the client's callbacks change them while the test thread polls.
  std::atomic<int> connects{0}, losts{0};

 private:
  // Not owned. The handler passed to Consume writes through it, so it must outlive the deliveries.
  Inbox& inbox_;
};

// Calls f about every 20 ms until it returns true or the time is up, then once more, so a change
// during the last sleep still counts. f may run many times, which callers use to repeat a publish,
// and a call in progress is not cut short.
template <class F>
bool Eventually(F f, std::chrono::milliseconds t = 60s) {
  auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST_F(MQTTBusTest, BrokerRestartReconnectsAndCallsCallbacksAgain) {
  Client c = Open();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  auto cb = std::make_shared<Resubscriber>(inbox);
  // Registered on a client that is already connected. Expecting connects == 1 after the first
  // restart means that the existing connection is not reported.
  c.mq->Callback(cb);

  ASSERT_TRUE(broker_.Restart()) << broker_.Log();
  ASSERT_TRUE(Eventually([&] { return cb->losts.load() == 1 && cb->connects.load() == 1; }))
      << "lost " << cb->losts.load() << " connect " << cb->connects.load();
  // The subscription made by the callback on the new connection works.
  ASSERT_TRUE(Eventually([&] {
    (void)c.mq->Publish({}, {"after", "restart"}, "x");
    // A message sent before the subscription exists is lost, so each try waits briefly and the
    // next one publishes again. Several copies may arrive, and only the first is looked at.
    return inbox.WaitFor(1, 200ms);
  }));
  EXPECT_EQ(inbox.Take()[0].topic, "after/restart");

  // A second round shows that the callback stays registered after a reconnect and that its new
  // subscription does not disturb the next one.
  ASSERT_TRUE(broker_.Restart()) << broker_.Log();
  EXPECT_TRUE(Eventually([&] { return cb->losts.load() == 2 && cb->connects.load() == 2; }))
      << "lost " << cb->losts.load() << " connect " << cb->connects.load();
  c.close();
}

TEST_F(MQTTBusTest, PublishWhileBrokerDownFailsAndRecovers) {
  Client c = Open();
  ASSERT_TRUE(c.mq);
  broker_.Stop();
  // A publish just after the stop may still succeed until the client notices the loss, so this
  // repeats until one returns an error.
  EXPECT_TRUE(Eventually([&] { return bool(c.mq->Publish({}, {"down"}, "x")); }));
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  // The same client must recover by itself: nothing here opens a new one, and the condition is now
  // a publish without an error.
  EXPECT_TRUE(Eventually([&] { return !c.mq->Publish({}, {"down"}, "x"); }));
  c.close();
}

TEST(MQTTBusFactoryTest, RefusedConnectionIsReturned) {
  int port = testsupport::FreePort();  // nothing listens there
  // The factory connects before it returns, so a refused connection shows up as its error and not
  // at the first Publish.
  auto r = sdk::conn::mq::NewMQTTClient(ConfigFor(port));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Text().empty());
}

TEST(MQTTBusFactoryTest, KindIsComparedWithoutCase) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  for (std::string kind : {"mqtt", "Mqtt", "MQTT"}) {
    SCOPED_TRACE(kind);
    sdk::conn::mq::Config cfg;
    cfg.Type = kind;
    cfg.MQTT = ConfigFor(broker.port());
    auto r = sdk::conn::mq::NewMQ(cfg);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // An ok result alone would not show that the kind led to a working bus, so one message is
    // sent. EXPECT lets the test go on to close this client if that fails.
    EXPECT_FALSE(r->mq->Publish({}, {"k"}, "x"));
    r->close();
  }
}

}  // namespace
