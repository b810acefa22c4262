// The driver executable end to end: the simulated driver manager starts it with a
// configuration, devices publish on a real mosquitto, and the points arrive on the bus (a
// second mosquitto) as the platform reads them.
#include <gtest/gtest.h>
#include <mqtt/client.h>

#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/mosquitto.h"
#include "tests/support/process.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// Calls pred about every 20 ms, so it must be fit to run many times. The last call after the
// deadline catches a condition that came true during the final sleep.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Stands in for the platform reading the bus: it records topic and payload in order of arrival.
// Payloads stay raw text because the test compares the exact JSON, including the order of its
// keys.
class BusWatch : public mqtt::callback {
 public:
  explicit BusWatch(int port) : cli_("tcp://127.0.0.1:" + std::to_string(port), "") {
    cli_.set_callback(*this);
    mqtt::connect_options o;
    // An empty client id is only allowed with a clean session.
    o.set_clean_session(true);
    cli_.connect(o);
    // Points are published under data/project/table/device, here data/p9/ta/d1.
    cli_.subscribe("data/#", 0);
  }
  ~BusWatch() override {
    // disconnect throws on a lost connection, which must not escape the destructor.
    try {
      cli_.disconnect();
    } catch (const std::exception&) {
    }
  }
  void message_arrived(mqtt::const_message_ptr m) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(m->get_topic(), m->get_payload_str());
  }
  // Returns a copy, so the caller can go through it while Paho's thread keeps adding.
  std::vector<std::pair<std::string, std::string>> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mqtt::client cli_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;  // guarded by mu_
};

TEST(ConnectorEndToEnd, DeviceMessagesBecomeBusPointsAndEvents) {
  // Two brokers keep the sides apart: whatever BusWatch sees was put there by the driver, not by a
  // device.
  testsupport::Mosquitto bus, devices;
  ASSERT_TRUE(bus.Start());
  ASSERT_TRUE(devices.Start());
  const std::string server = "tcp://127.0.0.1:" + std::to_string(devices.port());

  // Maps raw 0 to 100 onto 0 to 10, so 50 becomes 5 and 20 becomes 2 in the points checked below.
  json tag1 = {{"id", "t1"},
               {"name", "温度"},
               {"dataType", "number"},
               {"tagValue", {{"minRaw", 0}, {"maxRaw", 100}, {"minValue", 0}, {"maxValue", 10}}}};
  json tag2 = {{"id", "t2"}, {"name", "开关"}, {"dataType", "Boolean"}};
  // Table ta has no script and takes the messages as they are; the script of tb throws on each
  // message. The deviceNotFound event is configured for ta only, the table that gets the unknown
  // device.
  json config = {
      {"id", "i1"},
      {"device", {{"settings", {{"server", server}, {"usenodetopic", true}}}}},
      {"tables",
       {{{"id", "ta"},
         {"device",
          {{"tags", {tag1, tag2}},
           {"events", {{{"id", "deviceNotFound"}, {"name", "设备不存在"}}}}}},
         {"devices", {{{"id", "d1"}, {"device", {{"settings", {{"topic", "devs/d1"}}}}}}}}},
        {{"id", "tb"},
         {"device",
          {{"settings",
            {{"javascript", "function ParseHandle(t, b) { throw new Error('坏报文'); }"}}},
           {"tags", {tag1}}}},
         {"devices", {{{"id", "e1"}, {"device", {{"settings", {{"topic", "devs/e1"}}}}}}}}}}}};
  testsupport::TempDir dir;
  std::string start = dir.Write("start.json", config.dump());
  // The simulator is a separate process, so its ports are chosen here and handed to it, and the
  // gRPC one also to the driver's config.yaml.
  int grpc = testsupport::FreePort(), control = testsupport::FreePort();
  testsupport::Process sim;
  ASSERT_TRUE(sim.Start({testsupport::BinDir() + "/driver-manager-sim", "--listen",
                         "127.0.0.1:" + std::to_string(grpc), "--control",
                         "127.0.0.1:" + std::to_string(control), "--config", start}));
  ASSERT_TRUE(testsupport::WaitForPort(grpc, 20s));
  dir.Write("config.yaml",
            "serviceId: s1\ndriver:\n  id: mqtt1\n  name: MQTT\n"
            "log:\n  level: 5\n  format: json\n"
            "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                std::to_string(bus.port()) + "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " +
                std::to_string(grpc) + "\n  waitTime: 1s\n");
  // Subscribed before the driver starts, so no point can go by unseen.
  BusWatch watch(bus.port());
  testsupport::Process driver;
  ASSERT_TRUE(driver.Start(
      {testsupport::BinDir() + "/mqtt-driver", "--config", dir.path(), "--project", "p9"}));
  // Both tables must have subscribed before a device publishes; the broker does not keep these
  // messages for a later subscriber.
  ASSERT_TRUE(Eventually([&] {
    std::string out = driver.Output();
    return out.find("订阅上报topic, 设备表=ta") != std::string::npos &&
           out.find("订阅上报topic, 设备表=tb") != std::string::npos;
  })) << driver.Output()
      << driver.Errors();

  mqtt::client dev("tcp://127.0.0.1:" + std::to_string(devices.port()), "");
  dev.connect();
  auto publish = [&](const std::string& topic, const std::string& payload) {
    dev.publish(topic, payload.data(), payload.size());
  };
  // The failing table goes first, so the points of ta that follow show that its errors do not stop
  // the driver.
  for (int i = 0; i < 3; ++i) publish("devs/e1", R"({"id":"e1","values":{"t1":1}})");
  // The value of t1 is sent as text and still has to be converted and scaled. The time given here
  // must come out unchanged.
  publish("devs/d1", R"({"id":"d1","values":{"t1":"50","t2":1},"time":1700000000000})");
  // Arrives on d1's topic but names another id: the device is looked up by the id in the payload,
  // not by the topic.
  publish("devs/d1", R"({"id":"ghost","values":{"t1":1}})");
  // This being the second bus message, right after the first d1 point, shows that ghost produced
  // no point in between.
  publish("devs/d1", R"({"id":"d1","values":{"t1":20},"time":1700000000001})");

  ASSERT_TRUE(Eventually([&] { return watch.Got().size() >= 2; }))
      << watch.Got().size() << " bus messages\n"
      << driver.Output();
  auto got = watch.Got();
  EXPECT_EQ(got[0].first, "data/p9/ta/d1");
  EXPECT_EQ(
      got[0].second,
      R"({"id":"d1","cid":"","source":"device","fields":{"t1":5,"t2":1},"time":1700000000000,"fieldTypes":{}})");
  EXPECT_EQ(
      got[1].second,
      R"({"id":"d1","cid":"","source":"device","fields":{"t1":2},"time":1700000000001,"fieldTypes":{}})");
  // The unknown device raised the configured event at the manager.
  ASSERT_TRUE(Eventually([&] {
    return sim.Output().find("\"deviceNotFound\"") != std::string::npos;
  })) << sim.Output();
  std::string sim_out = sim.Output();
  auto at = sim_out.find("\"deviceNotFound\"");
  // Cuts out the one output line that holds the event. If it is the first line, rfind gives npos
  // and npos + 1 wraps to 0; with line_end at 120 the length is then 120 - npos - 1 = 120.
  auto line_start = sim_out.rfind('\n', at);
  auto line_end = sim_out.find('\n', at);
  json ev = json::parse(sim_out.substr(line_start + 1, line_end - line_start - 1));
  EXPECT_EQ(ev["event"], "event");
  EXPECT_NE(ev.dump().find("ghost"), std::string::npos) << ev.dump();
  // The throwing table logged each message and took nothing down.
  std::string out = driver.Output();
  size_t failures = 0;
  // Moving p one byte past the start of each hit finds the next one; three messages to e1 must
  // give three hits.
  for (size_t p = 0; (p = out.find("报文解析: 数据处理脚本执行失败", p)) != std::string::npos; ++p)
    ++failures;
  EXPECT_EQ(failures, 3u);
  dev.disconnect();

  ASSERT_TRUE(driver.Signal(SIGTERM));
  // Exit code 0 means the driver handled SIGTERM and ended by itself; a process killed by the
  // signal would not return normally.
  EXPECT_EQ(driver.Wait(30s), 0) << driver.Errors();
}

}  // namespace
