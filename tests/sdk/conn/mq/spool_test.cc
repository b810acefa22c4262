// The bus spool over a fake bus of our own: settings checks, order through failures and
// refusals, and messages kept across a close and a reopen. The real buses are in
// tests/integration/spool_mqtt_test.cc.
#include "sdk/conn/mq/spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using sdk::conn::mq::Client;
using sdk::conn::mq::Confirmed;
using sdk::conn::mq::Outgoing;
using sdk::conn::mq::SpoolConfig;

// Takes batches while `up`; refuses a message whose body is "bad".
class FakeBus final : public sdk::conn::mq::MQ, public sdk::conn::mq::ConfirmedPublisher {
 public:
  // Atomic because the test switches it while the spool may be sending from another thread.
  std::atomic<bool> up{true};

  void Callback(std::shared_ptr<sdk::conn::mq::Callback>) override {}
  base::Error Consume(const base::Context&, const std::vector<std::string>&, int,
                      sdk::conn::mq::Handler) override {
    return {};
  }
  // Fails on purpose: the spool has to deliver through PublishConfirmed, which reports how far a
  // batch got.
  base::Error Publish(const base::Context&, const std::vector<std::string>&,
                      std::string_view) override {
    return base::NewError("not used by the spool");
  }
  base::Error UnSubscription(const base::Context&, const std::vector<std::string>&) override {
    return {};
  }
  // count says how many messages from the front were taken. An error without refused means the bus
  // is away and the rest can be tried again; with refused, the message at index count is the one
  // turned down. For 149, bad, 151 the answer is count 1 and refused, and 151 has not been looked
  // at.
  Confirmed PublishConfirmed(std::span<const Outgoing> batch) override {
    Confirmed c;
    if (!up) {
      c.err = base::NewError("bus down");
      return c;
    }
    std::lock_guard l(mu_);
    for (const auto& m : batch) {
      if (m.body == "bad") {
        c.err = base::NewError("refused");
        c.refused = true;
        return c;
      }
      got_.push_back(m.body);
      ++c.count;
    }
    return c;
  }
  // Returns a copy, since the vector may grow while the test compares.
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds t = 10s) {
  auto end = std::chrono::steady_clock::now() + t;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return done();
}

// These counters belong to the whole process and carry over from test to test, so a test compares
// with a reading taken at its start.
uint64_t Counter(const char* name) { return base::metrics::GetCounter(name, "").Value(); }

TEST(SpoolTest, SettingsErrorsNameTheKeyAndTheValue) {
  struct Case {
    SpoolConfig config;
    std::string want;
  };
  // After the flag come the path, maxBytes and memoryBytes, as the key names in the expected texts
  // show. Directories cannot be created under /proc, so the last path is well formed but unusable.
  const std::vector<Case> cases = {
      {{true, "", 1, 1}, "mq.spool.path \"\""},
      {{true, "/tmp/x", 0, 1}, "mq.spool.maxBytes 0"},
      {{true, "/tmp/x", 1, -5}, "mq.spool.memoryBytes -5"},
      {{true, "/proc/no-such-place/spool", 1, 1}, "mq.spool.path \"/proc/no-such-place/spool\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    bool closed = false;
    auto r = sdk::conn::mq::NewSpooled(Client{std::make_shared<FakeBus>(), [&] { closed = true; }},
                                       tc.config);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(tc.want), std::string::npos) << r.error().Text();
    // NewSpooled is responsible for the client from the start: on failure it has to close it, as
    // the caller gets nothing back to close.
    EXPECT_TRUE(closed);
  }
}

TEST(SpoolTest, OrderHoldsThroughAnOutageAndARefusal) {
  testsupport::TempDir dir;
  auto bus = std::make_shared<FakeBus>();
  const uint64_t stored_before = Counter("bus_spool_stored_total");
  const uint64_t dropped_before = Counter("bus_spool_dropped_total");
  auto r = sdk::conn::mq::NewSpooled(Client{bus, [] {}}, {true, dir.path(), 1 << 20, 1 << 20});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  bus->up = false;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    std::string body = i == 150 ? "bad" : std::to_string(i);
    // Publish succeeds while the bus is down: it means accepted for later, not delivered.
    ASSERT_FALSE(r->mq->Publish(base::Context::Background(), {"data", "d"}, body));
    if (i != 150) want.push_back(body);
    if (i == 100) std::this_thread::sleep_for(300ms);  // past the grace: the first ones go to disk
  }
  bus->up = true;
  ASSERT_TRUE(WaitFor([&] { return bus->Got().size() == want.size(); })) << bus->Got().size();
  EXPECT_EQ(bus->Got(), want);
  EXPECT_GT(Counter("bus_spool_stored_total"), stored_before);
  // Exactly one drop, the refused message; the 149 behind it must still arrive.
  EXPECT_EQ(Counter("bus_spool_dropped_total"), dropped_before + 1);
  r->close();
}

TEST(SpoolTest, MessagesLeftAtCloseAreSentByTheNextRunFirst) {
  testsupport::TempDir dir;
  {
    auto down = std::make_shared<FakeBus>();
    down->up = false;
    auto r = sdk::conn::mq::NewSpooled(Client{down, [] {}}, {true, dir.path(), 1 << 20, 1 << 20});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    for (int i = 0; i < 50; ++i) {
      ASSERT_FALSE(r->mq->Publish(base::Context::Background(), {"data", "d"}, std::to_string(i)));
    }
    // Closing with the bus still down must leave the 50 messages in the directory. From then on
    // Publish returns an error, so late is not among the 51 expected below.
    r->close();
    EXPECT_TRUE(r->mq->Publish(base::Context::Background(), {"data", "d"}, "late"));
  }
  auto bus = std::make_shared<FakeBus>();
  auto r = sdk::conn::mq::NewSpooled(Client{bus, [] {}}, {true, dir.path(), 1 << 20, 1 << 20});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE(r->mq->Publish(base::Context::Background(), {"data", "d"}, "new"));
  ASSERT_TRUE(WaitFor([&] { return bus->Got().size() == 51; })) << bus->Got().size();
  auto got = bus->Got();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(got[50], "new");
  r->close();
}

}  // namespace
