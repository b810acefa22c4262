// The driver executable with its bus spool enabled: started while the bus broker is down,
// killed with SIGKILL during an outage and started again, it still delivers every point at
// least once, each device's points in order of first arrival.
#include <gtest/gtest.h>
#include <httplib.h>
#include <mqtt/async_client.h>
#include <mqtt/client.h>

#include <csignal>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mosquitto.h"
#include "tests/support/process.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kDevices = 4;
// Each phase publishes this many device messages.
constexpr long kPhase = 400;
// Points with a time from here on are not counted (see AwaitDeviceSide).
constexpr long kProbeTime = 1000000;

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The points on the bus: device and `time` (the message number), in arrival order.
class Points {
 public:
  void Add(const std::string& payload) {
    json p = json::parse(payload, nullptr, false);
    if (!p.is_object() || !p.contains("time") || !p["time"].is_number()) return;
    // Message i has the time i + 1 (a time of 0 is no time). A probe's point: its time (-1)
    // is replaced by the driver's clock.
    const long id = p["time"].get<long>() - 1;
    if (id < 0 || id >= kProbeTime) return;
    std::lock_guard lock(mu_);
    got_.emplace_back(p.value("id", ""), id);
    ids_.insert(id);
  }
  // Whether every number in [0, n) arrived.
  bool All(long n) {
    std::lock_guard lock(mu_);
    return std::distance(ids_.begin(), ids_.lower_bound(n)) == n;
  }
  // How many numbers in [0, n) are missing, and the first and last ten of them: whether a
  // whole phase or only its edge went tells the causes apart.
  std::string Missing(long n) {
    std::lock_guard lock(mu_);
    std::vector<long> all;
    for (long i = 0; i < n; ++i) {
      if (!ids_.count(i)) all.push_back(i);
    }
    std::ostringstream o;
    o << all.size() << ":";
    for (size_t i = 0; i < all.size(); ++i) {
      if (i == 10 && all.size() > 20) {
        o << " ...";
        i = all.size() - 10;
      }
      o << " " << all[i];
    }
    return o.str();
  }
  // The first violation of each device's order of first arrivals, or "".
  std::string OrderViolation() {
    std::lock_guard lock(mu_);
    std::map<std::string, long> last;
    std::set<long> seen;
    for (const auto& [dev, id] : got_) {
      if (!seen.insert(id).second) continue;
      auto it = last.find(dev);
      if (it != last.end() && id <= it->second) {
        std::ostringstream o;
        o << dev << ": " << id << " after " << it->second;
        return o.str();
      }
      last[dev] = id;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, long>> got_;  // guarded by mu_
  std::set<long> ids_;                             // guarded by mu_
};

// A subscriber on data/# at QoS 1 with a lasting session: the bus broker keeps (and saves
// across its restarts) what arrives while the subscriber is away, so that nothing the driver
// sends the moment the broker is back escapes the count.
class BusSubscriber {
 public:
  BusSubscriber(int port, Points& points)
      : cli_("tcp://127.0.0.1:" + std::to_string(port), "spool-e2e-points") {
    cli_.set_message_callback(
        [&points](mqtt::const_message_ptr m) { points.Add(m->get_payload_str()); });
    mqtt::connect_options o;
    o.set_clean_session(false);
    cli_.connect(o)->wait();
    cli_.subscribe("data/#", 1)->wait();
  }
  ~BusSubscriber() {
    try {
      if (cli_.is_connected()) cli_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
  }

 private:
  mqtt::async_client cli_;
};

class SpoolDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices_.Start()) << devices_.Log();
    // The bus broker's port is taken and the subscriber's session made once; the broker itself
    // is down until the test starts it.
    ASSERT_TRUE(bus_.Start()) << bus_.Log();
    {
      Points none;
      BusSubscriber session(bus_.port(), none);
    }
    bus_.Stop();

    json tag = {{"id", "t1"}, {"name", "温度"}, {"dataType", "number"}};
    json devs = json::array();
    for (int d = 0; d < kDevices; ++d) {
      std::string id = "d" + std::to_string(d);
      devs.push_back({{"id", id}, {"device", {{"settings", {{"topic", "devs/" + id}}}}}});
    }
    json config = {{"id", "i1"},
                   {"device",
                    {{"settings",
                      {{"server", "tcp://127.0.0.1:" + std::to_string(devices_.port())},
                       {"usenodetopic", true}}}}},
                   {"tables", {{{"id", "ta"}, {"device", {{"tags", {tag}}}}, {"devices", devs}}}}};
    const std::string start = dir_.Write("start.json", config.dump());
    const int grpc = testsupport::FreePort(), control = testsupport::FreePort();
    ASSERT_TRUE(sim_.Start({testsupport::BinDir() + "/driver-manager-sim", "--listen",
                            "127.0.0.1:" + std::to_string(grpc), "--control",
                            "127.0.0.1:" + std::to_string(control), "--config", start}));
    ASSERT_TRUE(testsupport::WaitForPort(grpc, 20s));
    diag_ = testsupport::FreePort();
    dir_.Write(
        "config.yaml",
        "serviceId: s1\ndriver:\n  id: mqtt1\n  name: MQTT\n"
        "log:\n  level: 4\n  format: json\n"
        "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: " +
            std::to_string(diag_) + "\nmq:\n  spool:\n    enable: true\n    path: " + dir_.path() +
            "/spool\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(bus_.port()) +
            "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc) +
            "\n  waitTime: 1s\n");
  }

  // Starts the driver and waits until its table listens to the devices.
  void StartDriver() {
    ASSERT_TRUE(driver_.Start(
        {testsupport::BinDir() + "/mqtt-driver", "--config", dir_.path(), "--project", "p9"}));
    ASSERT_TRUE(Eventually(
        [&] { return driver_.Output().find("订阅上报topic, 设备表=ta") != std::string::npos; },
        60s))
        << driver_.Output() << driver_.Errors();
  }

  // Sends a probe (number -1, outside the count) until the driver, its bus down, stored one:
  // its device subscriptions are then in place at the device broker.
  void AwaitDeviceSide() {
    mqtt::client dev("tcp://127.0.0.1:" + std::to_string(devices_.port()), "");
    dev.connect();
    const std::string probe = R"({"id":"d0","values":{"t1":-1},"time":-1})";
    ASSERT_TRUE(Eventually(
        [&] {
          dev.publish("devs/d0", probe.data(), probe.size());
          std::this_thread::sleep_for(200ms);
          return Metric("bus_spool_stored_total") > 0;
        },
        60s))
        << driver_.Output();
    dev.disconnect();
  }

  // Device messages numbered [from, to), spread over the devices; the number (plus one) is
  // the message's `time`, which the point carries on.
  void Publish(long from, long to) {
    mqtt::client dev("tcp://127.0.0.1:" + std::to_string(devices_.port()), "");
    dev.connect();
    for (long i = from; i < to; ++i) {
      const std::string id = "d" + std::to_string(i % kDevices);
      const std::string body = R"({"id":")" + id + R"(","values":{"t1":)" + std::to_string(i) +
                               R"(},"time":)" + std::to_string(i + 1) + "}";
      dev.publish("devs/" + id, body.data(), body.size());
      if (i % 50 == 49) std::this_thread::sleep_for(20ms);
    }
    dev.disconnect();
  }

  // A figure of the driver's /metrics; -1 when it cannot be read.
  double Metric(const std::string& name) {
    httplib::Client http("127.0.0.1", diag_);
    auto res = http.Get("/metrics");
    if (!res || res->status != 200) return -1;
    std::istringstream in(res->body);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(name + " ", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
    }
    return -1;
  }

  testsupport::TempDir dir_, bus_dir_;
  testsupport::Mosquitto devices_;
  testsupport::Mosquitto bus_{testsupport::Mosquitto::Options{
      .throughput = true,
      .listener_extra = "persistence true\npersistence_location " + bus_dir_.path() + "/\n"}};
  testsupport::Process sim_, driver_;
  int diag_ = 0;
};

TEST_F(SpoolDriverTest, StartsWithoutTheBusAndSurvivesAKillDuringAnOutage) {
  Points points;
  // 1. The bus is down at start: the driver starts all the same and keeps the points.
  StartDriver();
  AwaitDeviceSide();
  Publish(0, kPhase);
  ASSERT_TRUE(Eventually([&] { return Metric("bus_spool_stored_total") > kPhase; }, 30s))
      << Metric("bus_spool_stored_total") << "\n"
      << driver_.Output();

  // 2. The bus comes: the kept points arrive, and new ones after them.
  ASSERT_TRUE(bus_.Start()) << bus_.Log();
  auto sub = std::make_unique<BusSubscriber>(bus_.port(), points);
  Publish(kPhase, 2 * kPhase);
  ASSERT_TRUE(Eventually([&] { return points.All(2 * kPhase); }, 90s))
      << "missing " << points.Missing(2 * kPhase) << "\n"
      << driver_.Output();

  // 3. An outage; once its points are on disk the driver is killed.
  const double stored_before = Metric("bus_spool_stored_total");
  bus_.Stop();
  sub.reset();
  Publish(2 * kPhase, 3 * kPhase);
  ASSERT_TRUE(
      Eventually([&] { return Metric("bus_spool_stored_total") >= stored_before + kPhase; }, 30s))
      << Metric("bus_spool_stored_total") << " " << stored_before;
  ASSERT_TRUE(driver_.Signal(SIGKILL));
  driver_.Wait(10s);
  // Kept for the report of a failure below: the restart replaces the process's output.
  const std::string killed_output = driver_.Output();

  // 4. Started again, still without the bus, then the bus back: every point arrives.
  StartDriver();
  AwaitDeviceSide();
  Publish(3 * kPhase, 4 * kPhase);
  ASSERT_TRUE(bus_.Start()) << bus_.Log();
  sub = std::make_unique<BusSubscriber>(bus_.port(), points);
  ASSERT_TRUE(Eventually([&] { return points.All(4 * kPhase); }, 90s))
      << "missing " << points.Missing(4 * kPhase) << "\n"
      << "spool dropped " << Metric("bus_spool_dropped_total") << ", replayed "
      << Metric("bus_spool_replayed_total") << "\n== the killed driver:\n"
      << killed_output << "\n== the driver now:\n"
      << driver_.Output() << "\n== the bus broker:\n"
      << bus_.Log();
  EXPECT_EQ(points.OrderViolation(), "");
  EXPECT_NE(driver_.Output().find("stored by an earlier run"), std::string::npos);

  ASSERT_TRUE(driver_.Signal(SIGTERM));
  EXPECT_EQ(driver_.Wait(30s), 0) << driver_.Errors();
}

}  // namespace
