// The RabbitMQ bus client against a rabbitmq-server node started by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/mq.h"
#include "tests/support/rabbitmq.h"

namespace {

using namespace std::chrono_literals;
using sdk::conn::mq::Client;
using sdk::conn::mq::RabbitMQConfig;

// Collects what a consumer callback delivers, so that a test can wait for a number of messages and
// then read them. The callbacks given to Consume call Add; the test calls WaitFor first and then
// locks mu itself to look at the vectors.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;  // guarded by mu
  std::vector<std::string> bodies;                                     // guarded by mu
  void Add(const std::string& k, const std::vector<std::string>& p, const std::string& b) {
    {
      std::lock_guard l(mu);
      // Both vectors grow under one lock, so index i in keys and in bodies is the same message.
      keys.emplace_back(k, p);
      bodies.push_back(b);
    }
    // Notified after the inner block has released mu, so a woken waiter can take it at once.
    cv.notify_all();
  }
  // Counts messages since the Inbox was made, not new ones: with one already stored, WaitFor(1)
  // returns true without waiting. False means the time ran out.
  bool WaitFor(size_t n, std::chrono::milliseconds t = 30s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return keys.size() >= n; });
  }
};

// One broker serves the whole suite, and what a test declares there outlives the test. The tests
// that consume therefore use exchange and queue names of their own.
class RabbitBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker = new testsupport::RabbitMQ();
    // A failed start is only recorded here, with the broker's log; SetUp then fails each test with
    // that text.
    if (!broker->Start()) {
      failure = "rabbitmq-server did not start:\n" + broker->Log();
    }
  }
  static void TearDownTestSuite() {
    delete broker;
    broker = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test asks a broker that did
  // not start for its port.
  void SetUp() override { ASSERT_TRUE(failure.empty()) << failure; }

  // Needs a started broker for the port. Called without arguments it leaves both names empty,
  // which is how a test gets settings that name neither. RabbitMQ by default admits the guest
  // account over loopback only.
  static RabbitMQConfig ConfigFor(const std::string& exchange = "", const std::string& queue = "") {
    RabbitMQConfig c;
    c.Host = "127.0.0.1";
    c.Port = broker->port();
    c.Username = "guest";
    c.Password = "guest";
    c.Exchange = exchange;
    c.Queue = queue;
    return c;
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded and
  // an empty Client comes back. Callers must check c.mq before using it.
  static Client Open(const RabbitMQConfig& c) {
    auto r = sdk::conn::mq::NewRabbitClient(c);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : Client{};
  }
  static int OpenChannels() {
    std::string out;
    // The two flags keep headings out of the output, which would otherwise be counted as channels.
    // A failed command gives -1, distinct from a broker with no channels.
    if (broker->Ctl({"-q", "list_channels", "--no-table-headers", "name"}, &out) != 0) return -1;
    std::istringstream in(out);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) ++n;
    }
    return n;
  }

  static testsupport::RabbitMQ* broker;
  // Empty as long as the broker has started.
  static std::string failure;
};
testsupport::RabbitMQ* RabbitBusTest::broker = nullptr;
std::string RabbitBusTest::failure;

TEST_F(RabbitBusTest, PublishViaSettingsExchangeReachesBoundQueue) {
  Client c = Open(ConfigFor("bus.settings", "bus.settings.q"));
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  // Declares the exchange and the queue and binds them with "data.#".
  base::Error err =
      c.mq->Consume({}, {"data", "#"}, -1, [&](auto& k, auto& p, auto& b) { inbox.Add(k, p, b); });
  ASSERT_FALSE(err) << err.Text();
  // The path is joined with dots to data.p1.t1.d1; the "#" of the binding covers the last three
  // words.
  err = c.mq->Publish({}, {"data", "p1", "t1", "d1"}, "{\"v\":1}");
  ASSERT_FALSE(err) << err.Text();
  // WaitFor locks mu itself, so it has to come before the lock_guard below; the other way round
  // would deadlock.
  ASSERT_TRUE(inbox.WaitFor(1));
  std::lock_guard l(inbox.mu);
  EXPECT_EQ(inbox.keys[0].first, "data.p1.t1.d1");
  // The limit of -1 given to Consume splits the key at each dot. The next test passes 2 and gets
  // two parts.
  EXPECT_EQ(inbox.keys[0].second, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(inbox.bodies[0], "{\"v\":1}");
  c.close();
}

TEST_F(RabbitBusTest, ContextNamesComeBeforeSettings) {
  // The settings name an exchange that does not exist: only the context's can work.
  Client c = Open(ConfigFor("bus.absent", "bus.absent.q"));
  ASSERT_TRUE(c.mq);
  base::Context ctx = sdk::conn::mq::WithQueue(
      sdk::conn::mq::WithExchange(base::Context::Background(), "bus.ctx"), "bus.ctx.q");
  Inbox inbox;
  ASSERT_FALSE(c.mq->Consume(ctx, {"logs", "*", "info"}, 2,
                             [&](auto& k, auto& p, auto& b) { inbox.Add(k, p, b); }));
  // The broker closes the channel for the missing exchange; the publish reports it.
  base::Error err = c.mq->Publish({}, {"logs", "p1", "info"}, "lost");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("NOT_FOUND"), std::string::npos) << err.Text();
  // The next publish opens a channel again.
  err = c.mq->Publish(ctx, {"logs", "p1", "info"}, "kept");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(inbox.WaitFor(1));
  std::lock_guard l(inbox.mu);
  EXPECT_EQ(inbox.keys[0].first, "logs.p1.info");
  // A limit of 2 splits only at the first dot, so logs.p1.info becomes "logs" and "p1.info".
  EXPECT_EQ(inbox.keys[0].second, (std::vector<std::string>{"logs", "p1.info"}));
  // Comparing the whole vector also shows that "lost" was not delivered.
  EXPECT_EQ(inbox.bodies, std::vector<std::string>{"kept"});
  c.close();
}

TEST_F(RabbitBusTest, NeitherContextNorSettingsFails) {
  Client c = Open(ConfigFor());
  ASSERT_TRUE(c.mq);
  EXPECT_EQ(c.mq->Publish({}, {"data", "p1"}, "x").Text(), "context exchange not found");
  // With both names missing the queue is reported first. A context that names a queue gets past
  // that check and fails on the exchange below.
  EXPECT_EQ(c.mq->Consume({}, {"data"}, -1, [](auto&, auto&, auto&) {}).Text(),
            "context queue not found");
  base::Context only_queue = sdk::conn::mq::WithQueue(base::Context::Background(), "q");
  EXPECT_EQ(c.mq->Consume(only_queue, {"data"}, -1, [](auto&, auto&, auto&) {}).Text(),
            "context exchange not found");
  c.close();
}

TEST_F(RabbitBusTest, ThousandPublishesFromManyThreadsKeepChannelCount) {
  Client c = Open(ConfigFor("bus.many", "bus.many.q"));
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  ASSERT_FALSE(
      c.mq->Consume({}, {"many", "#"}, -1, [&](auto& k, auto& p, auto& b) { inbox.Add(k, p, b); }));
  // Publishing once before counting gets the publishing channel opened, so that it is part of the
  // baseline and does not look like growth later.
  ASSERT_FALSE(c.mq->Publish({}, {"many", "first"}, "0"));
  int before = OpenChannels();
  ASSERT_GT(before, 0);
  constexpr int kThreads = 4, kEach = 250;
  std::atomic<int> failures{0};
  {
    // The jthreads join when the vector leaves this block, so each publish has returned before the
    // failures and channels are counted.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          if (c.mq->Publish({}, {"many", "x"}, "m")) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(OpenChannels(), before);
  // 1 + 4 * 250 = 1001: the message sent before the count and the thousand from the threads.
  EXPECT_TRUE(inbox.WaitFor(1 + kThreads * kEach, 60s));
  c.close();
}

TEST_F(RabbitBusTest, PasswordWithUrlCharactersLogsIn) {
  // The characters @, / and : separate the parts of a URL, so a password placed in one unescaped
  // would be cut in the wrong place.
  const std::string user = "bus-user", password = "p@ss/w:rd";
  ASSERT_EQ(broker->Ctl({"add_user", user, password}), 0);
  // A new RabbitMQ user has no rights on a virtual host. The three patterns grant configure, write
  // and read on "/".
  ASSERT_EQ(broker->Ctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"}), 0);
  // RabbitMQ declares amq.topic itself, so publishing works here without a Consume that creates
  // the exchange.
  RabbitMQConfig cfg = ConfigFor("amq.topic");
  cfg.Username = user;
  cfg.Password = password;
  Client c = Open(cfg);
  ASSERT_TRUE(c.mq);
  EXPECT_FALSE(c.mq->Publish({}, {"pw", "ok"}, "x"));
  c.close();

  cfg.Password = "wrong";
  // Called directly because Open would record the expected refusal as a test failure.
  auto r = sdk::conn::mq::NewRabbitClient(cfg);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(r.error().Text().rfind("创建AMQP客户端错误: ", 0), 0u) << r.error().Text();
}

// The broker closing the publishing connection reaches the callbacks as a loss, the client's
// own new connection as a connection, in that order; publishing works again.
TEST_F(RabbitBusTest, LossAndNewConnectionReachTheCallbacks) {
  // Keeps the order of the callbacks. The test polls Events, which hands out a copy made under the
  // lock, while callbacks may still be adding.
  struct Recorder : sdk::conn::mq::Callback {
    std::mutex mu;
    std::vector<std::string> events;  // guarded by mu
    base::Error Connect(sdk::conn::mq::MQ&) override {
      std::lock_guard l(mu);
      events.push_back("connect");
      return {};
    }
    base::Error Lost(sdk::conn::mq::MQ&) override {
      std::lock_guard l(mu);
      events.push_back("lost");
      return {};
    }
    std::vector<std::string> Events() {
      std::lock_guard l(mu);
      return events;
    }
  };
  Client c = Open(ConfigFor("amq.topic"));
  ASSERT_TRUE(c.mq);
  auto recorder = std::make_shared<Recorder>();
  // Registered when the first connection is already up, so the expected list starts with "lost".
  c.mq->Callback(recorder);
  ASSERT_FALSE(c.mq->Publish({}, {"cb", "before"}, "x"));
  ASSERT_EQ(broker->Ctl({"close_all_connections", "test"}), 0);
  const std::vector<std::string> want = {"lost", "connect"};
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Leaves early only on the exact list. On a time-out the check below prints what was recorded
  // instead.
  while (recorder->Events() != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(recorder->Events(), want);
  EXPECT_FALSE(c.mq->Publish({}, {"cb", "after"}, "x"));
  c.close();
}

TEST_F(RabbitBusTest, SelectedByKindWithoutCase) {
  sdk::conn::mq::Config cfg;
  // The capital letter is the point of the test: the kind has to be found whatever its case.
  cfg.Type = "Rabbit";
  cfg.Rabbit = ConfigFor("amq.topic");
  auto r = sdk::conn::mq::NewMQ(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->mq->Publish({}, {"kind"}, "x"));
  r->close();
}

}  // namespace
