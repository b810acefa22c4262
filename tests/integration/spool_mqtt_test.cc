// The bus spool against a real mosquitto as the bus: outages, a killed publisher, the disk
// bound, and the spool switched off.
//
// The outage lasts a minute, as long as a bus broker's restart or fail-over may take;
// SPOOL_OUTAGE_SECONDS shortens it for a quick local run. The benchmark harness runs the same
// scenario (bench/run.sh spool).
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "sdk/conn/mq/mq.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using sdk::conn::mq::Client;

constexpr int kDevices = 4;

struct Received {
  std::string topic;
  long id = -1;
  int qos = -1;
};

// What every subscriber of a test received, in arrival order.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Received> msgs;  // guarded by mu
  std::set<long> ids;          // guarded by mu

  void Add(Received r) {
    {
      std::lock_guard l(mu);
      ids.insert(r.id);
      msgs.push_back(std::move(r));
    }
    cv.notify_all();
  }
  // Waits until every id in [0, n) arrived at least once.
  bool WaitForAll(long n, std::chrono::seconds timeout) {
    std::unique_lock l(mu);
    return cv.wait_for(
        l, timeout, [&] { return n <= 0 || std::distance(ids.begin(), ids.lower_bound(n)) == n; });
  }
  std::vector<Received> Take() {
    std::lock_guard l(mu);
    return msgs;
  }
};

// A plain Paho subscriber on data/# at QoS 1; one per broker run. Its session lasts (the
// broker saves it when stopped): messages the broker took but had not handed over when it
// was stopped come after its restart, so that a stop of the broker loses nothing the test
// counts.
class Subscriber {
 public:
  Subscriber(int port, Inbox& inbox)
      : cli_("tcp://127.0.0.1:" + std::to_string(port), "spool-subscriber") {
    cli_.set_message_callback([&inbox](mqtt::const_message_ptr m) {
      inbox.Add({m->get_topic(), std::atol(m->get_payload_str().c_str()), m->get_qos()});
    });
    mqtt::connect_options opts;
    opts.set_clean_session(false);
    cli_.connect(opts)->wait();
    cli_.subscribe("data/#", 1)->wait();
  }
  ~Subscriber() {
    try {
      if (cli_.is_connected()) cli_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
  }

 private:
  mqtt::async_client cli_;
};

std::unique_ptr<Subscriber> Subscribe(int port, Inbox& inbox) {
  return std::make_unique<Subscriber>(port, inbox);
}

// Per device, the ids in the order they first arrived must rise; a repeat (a message sent
// again after a confirmation was lost) is allowed. Returns the first violation, or "".
std::string CheckOrder(const std::vector<Received>& msgs) {
  std::map<std::string, long> last;
  std::set<long> seen;
  for (const auto& m : msgs) {
    if (!seen.insert(m.id).second) continue;
    auto it = last.find(m.topic);
    if (it != last.end() && m.id <= it->second) {
      std::ostringstream o;
      o << m.topic << ": " << m.id << " after " << it->second;
      return o.str();
    }
    last[m.topic] = m.id;
  }
  return "";
}

int OutageSeconds() {
  const char* v = std::getenv("SPOOL_OUTAGE_SECONDS");
  int s = v ? std::atoi(v) : 0;
  return s > 0 ? s : 60;
}

uint64_t CounterValue(const char* name) { return base::metrics::GetCounter(name, "").Value(); }
int64_t GaugeValue(const char* name) { return base::metrics::GetGauge(name, "").Value(); }

// The value of a metric line as /metrics renders it.
double Rendered(const std::string& name) {
  std::istringstream in(base::metrics::RenderPrometheus());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + " ", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
  }
  return -1;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class SpoolMQTTTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  sdk::conn::mq::Config ConfigFor(bool spool) {
    sdk::conn::mq::Config c;
    c.Type = "mqtt";
    c.MQTT.Host = "127.0.0.1";
    c.MQTT.Port = broker_.port();
    c.Spool.Enable = spool;
    c.Spool.Path = dir_.path() + "/spool";
    return c;
  }

  Client Open(const sdk::conn::mq::Config& c) {
    auto r = sdk::conn::mq::NewMQ(c);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : Client{};
  }

  static std::vector<std::string> Topic(long i) {
    return {"data", "p", "t", "dev" + std::to_string(i % kDevices)};
  }

  testsupport::TempDir dir_;
  testsupport::Mosquitto broker_{testsupport::Mosquitto::Options{
      .throughput = true,
      .listener_extra = "persistence true\npersistence_location " + dir_.path() + "/\n"}};
};

TEST_F(SpoolMQTTTest, OutageLosesNothingAndKeepsEachDevicesOrder) {
  const int outage = OutageSeconds();
  constexpr int kRate = 1000;
  const long total = static_cast<long>(kRate) * (outage + 2);
  const uint64_t stored_before = CounterValue("bus_spool_stored_total");
  const uint64_t replayed_before = CounterValue("bus_spool_replayed_total");

  Inbox inbox;
  auto sub = Subscribe(broker_.port(), inbox);
  Client c = Open(ConfigFor(true));
  ASSERT_TRUE(c.mq);

  std::atomic<long> published{0};
  std::atomic<int64_t> slowest_micros{0};
  std::jthread producer([&] {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / kRate));
      auto t0 = std::chrono::steady_clock::now();
      base::Error err = c.mq->Publish(base::Context::Background(), Topic(i), std::to_string(i));
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
      if (us > slowest_micros.load()) slowest_micros.store(us);
      ASSERT_FALSE(err) << err.Text();
      published.store(i + 1);
    }
  });

  std::this_thread::sleep_for(1s);
  broker_.Stop();
  sub.reset();
  std::this_thread::sleep_for(std::chrono::seconds(outage));
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  sub = Subscribe(broker_.port(), inbox);
  producer.join();
  ASSERT_EQ(published.load(), total);

  ASSERT_TRUE(inbox.WaitForAll(total, 90s))
      << "received " << inbox.Take().size() << " of " << total;
  auto msgs = inbox.Take();
  EXPECT_EQ(CheckOrder(msgs), "");
  // The outage went through the disk store and back.
  EXPECT_GT(CounterValue("bus_spool_stored_total"), stored_before);
  EXPECT_GT(CounterValue("bus_spool_replayed_total"), replayed_before);
  // Writers were never held by the dead bus (it would have been for seconds).
  EXPECT_LT(slowest_micros.load(), 500000);
  for (const auto& m : msgs) ASSERT_EQ(m.qos, 1) << m.id;
  c.close();
}

TEST_F(SpoolMQTTTest, KilledDuringOutageReplaysAfterRestart) {
  const std::string publisher = testsupport::ExecutableDir() + "/spool_publisher";
  const std::string spool_dir = dir_.path() + "/spool";
  const std::string port = std::to_string(broker_.port());
  constexpr long kCount = 5000;
  Inbox inbox;
  auto sub = Subscribe(broker_.port(), inbox);

  testsupport::Process first;
  ASSERT_TRUE(first.Start(
      {publisher, port, spool_dir, "0", std::to_string(kCount), "1000", std::to_string(kDevices)}));
  ASSERT_TRUE(first.WaitForOutput("published 500", 10s)) << first.Errors();
  broker_.Stop();
  sub.reset();
  ASSERT_TRUE(first.WaitForOutput("published 2500", 10s)) << first.Errors();
  first.Signal(SIGKILL);
  first.Wait(5s);
  // The last progress line before the kill.
  long handed = 0;
  {
    std::istringstream out(first.Output());
    std::string word;
    long n = 0;
    while (out >> word) {
      if (word == "published" && out >> n) handed = std::max(handed, n);
    }
  }
  ASSERT_GE(handed, 2500);

  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  sub = Subscribe(broker_.port(), inbox);
  testsupport::Process second;
  ASSERT_TRUE(second.Start(
      {publisher, port, spool_dir, std::to_string(kCount), "0", "0", std::to_string(kDevices)}));
  EXPECT_TRUE(second.WaitForOutput("drained", 60s)) << second.Output() << second.Errors();
  EXPECT_EQ(second.Wait(10s), 0) << second.Errors();
  EXPECT_NE((second.Output() + second.Errors()).find("stored by an earlier run"), std::string::npos)
      << second.Output();

  // Everything handed over more than 200 ms (200 messages at this rate) before the kill is on
  // disk and must arrive; a little margin for the progress lines' granularity.
  const long must_arrive = handed - 250;
  const bool all = inbox.WaitForAll(must_arrive, 30s);
  std::set<long> ids;
  for (const auto& m : inbox.Take()) ids.insert(m.id);
  ASSERT_TRUE(all) << "handed over " << handed << ", received " << ids.size() << ", first missing "
                   <<
      [&] {
        long i = 0;
        while (ids.count(i)) ++i;
        return i;
      }() << "\n" << second.Output();
  for (long i = 0; i < must_arrive; ++i) ASSERT_TRUE(ids.count(i)) << "missing " << i;
  EXPECT_EQ(CheckOrder(inbox.Take()), "");
}

TEST_F(SpoolMQTTTest, DiskBoundDropsTheOldestAndKeepsTheNewest) {
  auto config = ConfigFor(true);
  config.Spool.MaxBytes = 64 << 10;
  constexpr long kCount = 3000;
  const std::string pad(100, 'x');
  const uint64_t dropped_before = CounterValue("bus_spool_dropped_total");
  const uint64_t stored_before = CounterValue("bus_spool_stored_total");

  Client c = Open(config);
  ASSERT_TRUE(c.mq);
  broker_.Stop();
  for (long i = 0; i < kCount; ++i) {
    ASSERT_FALSE(
        c.mq->Publish(base::Context::Background(), Topic(i), std::to_string(i) + " " + pad));
  }
  // Everything reached the store, which kept within its bound.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Every message written (the gauges alone may lag behind the last appends).
        return CounterValue("bus_spool_stored_total") - stored_before == kCount &&
               GaugeValue("bus_spool_memory_bytes") == 0 &&
               CounterValue("bus_spool_dropped_total") > dropped_before;
      },
      10s));
  const uint64_t dropped = CounterValue("bus_spool_dropped_total") - dropped_before;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<uint64_t>(kCount));
  EXPECT_LE(GaugeValue("bus_spool_bytes"), 64 << 10);
  // The same figure on /metrics.
  EXPECT_EQ(Rendered("bus_spool_dropped_total"),
            static_cast<double>(CounterValue("bus_spool_dropped_total")));

  Inbox inbox;
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  auto sub = Subscribe(broker_.port(), inbox);
  ASSERT_TRUE(WaitUntil([&] { return GaugeValue("bus_spool_messages") == 0; }, 60s));
  std::this_thread::sleep_for(200ms);
  std::set<long> ids;
  for (const auto& m : inbox.Take()) ids.insert(m.id);
  // Exactly the newest ones: a run up to the last message, as many as were not dropped.
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(*ids.rbegin(), kCount - 1);
  EXPECT_EQ(*ids.begin(), static_cast<long>(dropped));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount) - dropped);
  c.close();
}

TEST_F(SpoolMQTTTest, QoSFollowsTheSpoolSetting) {
  struct Case {
    bool spool;
    int qos;
  };
  for (const Case& tc : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(tc.spool);
    Inbox inbox;
    auto sub = Subscribe(broker_.port(), inbox);
    Client c = Open(ConfigFor(tc.spool));
    ASSERT_TRUE(c.mq);
    ASSERT_FALSE(c.mq->Publish(base::Context::Background(), Topic(0), "0"));
    ASSERT_TRUE(inbox.WaitForAll(1, 10s));
    EXPECT_EQ(inbox.Take().front().qos, tc.qos);
    c.close();
  }
}

// Counts what the client reports about the bus connection.
class BusEvents : public sdk::conn::mq::Callback {
 public:
  base::Error Connect(sdk::conn::mq::MQ&) override {
    ++connects;
    return {};
  }
  base::Error Lost(sdk::conn::mq::MQ&) override {
    ++losses;
    return {};
  }
  std::atomic<int> connects{0}, losses{0};
};

TEST_F(SpoolMQTTTest, BusDownAtStartStopsTheStartOnlyWithoutTheSpool) {
  broker_.Stop();
  {
    auto r = sdk::conn::mq::NewMQ(ConfigFor(false));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("refused"), std::string::npos) << r.error().Text();
  }
  // A settings error still stops the start, spool or not.
  {
    auto c = ConfigFor(true);
    c.MQTT.Port = 0;
    auto r = sdk::conn::mq::NewMQ(c);
    EXPECT_FALSE(r.ok());
  }

  Client c = Open(ConfigFor(true));
  ASSERT_TRUE(c.mq);
  auto events = std::make_shared<BusEvents>();
  c.mq->Callback(events);
  EXPECT_EQ(events->losses.load(), 1);
  constexpr long kCount = 2000;
  for (long i = 0; i < kCount / 2; ++i) {
    ASSERT_FALSE(c.mq->Publish(base::Context::Background(), Topic(i), std::to_string(i)));
  }
  // The dialing goes on while the bus is away.
  std::this_thread::sleep_for(1500ms);
  Inbox inbox;
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  auto sub = Subscribe(broker_.port(), inbox);
  for (long i = kCount / 2; i < kCount; ++i) {
    ASSERT_FALSE(c.mq->Publish(base::Context::Background(), Topic(i), std::to_string(i)));
  }
  ASSERT_TRUE(inbox.WaitForAll(kCount, 60s)) << "received " << inbox.Take().size();
  EXPECT_EQ(CheckOrder(inbox.Take()), "");
  EXPECT_EQ(events->connects.load(), 1);
  c.close();
}

TEST_F(SpoolMQTTTest, DisabledSpoolReturnsTheErrorAndStoresNothing) {
  Client c = Open(ConfigFor(false));
  ASSERT_TRUE(c.mq);
  broker_.Stop();
  ASSERT_TRUE(WaitUntil(
      [&] { return static_cast<bool>(c.mq->Publish(base::Context::Background(), Topic(0), "0")); },
      5s));
  base::Error err = c.mq->Publish(base::Context::Background(), Topic(1), "1");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("mqtt"), std::string::npos) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/spool"));

  // Once the bus is back, nothing of the outage comes after.
  Inbox inbox;
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  auto sub = Subscribe(broker_.port(), inbox);
  ASSERT_TRUE(
      WaitUntil([&] { return !c.mq->Publish(base::Context::Background(), Topic(2), "2"); }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return !inbox.Take().empty(); }, 5s));
  std::this_thread::sleep_for(300ms);
  for (const auto& m : inbox.Take()) EXPECT_EQ(m.id, 2);
  c.close();
}

}  // namespace
