// A driver log line reaches the bus: a local mosquitto as the bus, a subscriber beside it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/conn/mq/mq.h"
#include "sdk/driver/driverlog.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// "2024-05-06 07:08:09"
bool IsStamp(const std::string& s) {
  // The length check comes first, so the loop reads exactly indexes 0 to 18 and an empty or short
  // string fails here.
  if (s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // '0' stands for any digit, other values for themselves: index 4 must be '-', index 10 a
    // space, index 13 ':'. Only the shape is checked, so "2024-99-99 99:99:99" passes too.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
  }
  return true;
}

TEST(DriverLogOnTheBus, InfoLineOnLogsProjectLevelTableDevice) {
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  auto conf = dir.Write("mosquitto.conf", "listener " + std::to_string(port) +
                                              " 127.0.0.1\nallow_anonymous true\n"
                                              "persistence false\nset_tcp_nodelay true\n");
  testsupport::Process broker;
  ASSERT_TRUE(broker.Start({"mosquitto", "-c", conf}));
  ASSERT_TRUE(testsupport::WaitForPort(port, 20s)) << broker.Errors();

  sdk::conn::mq::MQTTConfig mc;
  mc.Host = "127.0.0.1";
  mc.Port = port;
  mc.KeepAlive = 60;
  mc.ConnectTimeout = 20;
  mc.ProtocolVersion = 4;
  auto bus = sdk::conn::mq::NewMQTTClient(mc);
  // This test must precede the assertion below, which would turn a build without the client into a
  // failure instead of a skip.
  if (!bus.ok() && bus.error().Text().find("not available in this build") != std::string::npos) {
    GTEST_SKIP() << "the MQTT bus client is not part of this build yet";
  }
  ASSERT_TRUE(bus.ok()) << bus.error().Text();

  testsupport::Process sub;
  ASSERT_TRUE(sub.Start(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "logs/#", "-v"}));
  // The subscription is in place once a probe comes back.
  bool subscribed = false;
  // A broker does not hold back ordinary messages for a later subscriber, so the probe is
  // published anew in each round, up to 200 rounds of 100ms.
  for (int i = 0; i < 200 && !subscribed; ++i) {
    sdk::driver::Log(*bus->mq, "probe", "p");
    subscribed = sub.WaitForOutput("logs/probe ", 100ms, false);
  }
  ASSERT_TRUE(subscribed);

  sdk::driver::LogInfo(*bus->mq, "p1", "t1", "d1", "设备上线");
  ASSERT_TRUE(sub.WaitForOutput("logs/p1/info/t1/d1 ", 20s, false)) << sub.Output();
  std::string out = sub.Output();
  // With -v a line is the topic, a space and the payload; cutting behind that space and at the
  // newline leaves the JSON alone.
  auto at = out.find("logs/p1/info/t1/d1 ");
  auto line = out.substr(at + std::string("logs/p1/info/t1/d1 ").size());
  line = line.substr(0, line.find('\n'));
  auto body = nlohmann::json::parse(line);
  EXPECT_EQ(body["message"], "设备上线");
  EXPECT_TRUE(IsStamp(body["time"].get<std::string>())) << line;
  // Checked on the raw text because the parsed object sorts its keys and no longer shows the order
  // sent.
  EXPECT_EQ(line.rfind("{\"message\":", 0), 0u);
  if (bus->close) bus->close();
}

}  // namespace
