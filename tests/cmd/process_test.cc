// Runs the driver executable and checks its exit statuses and messages.
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "tests/support/mosquitto.h"

namespace {
using namespace std::chrono_literals;

// Outcome of one finished run: its exit status and the text from Errors().
struct Run {
  int status;
  std::string err;
};

// Writes the settings as config.yaml in a fresh directory and hands that directory to --config.
// Empty settings write no file at all, which is how the "Not Found" case is produced. Extra flags
// go after the fixed ones.
Run RunDriver(const std::string& settings, std::vector<std::string> flags = {},
              std::map<std::string, std::string> env = {}) {
  // Has to live until the driver has exited, since the driver reads its settings from it.
  testsupport::TempDir dir;
  if (!settings.empty()) dir.Write("config.yaml", settings);
  std::vector<std::string> argv{testsupport::BinDir() + "/mqtt-driver", "--config", dir.path()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  testsupport::Process p;
  EXPECT_TRUE(p.Start(argv, env));
  // Waiting comes before Errors() is read, so the text covers the whole run.
  int status = p.Wait(30s);
  return {status, p.Errors()};
}

// The smallest settings that get past the id and name checks. It ends with a line break so that
// tests can append further top-level sections directly.
const std::string base_settings = "serviceId: s\ndriver:\n  id: d\n  name: n\n";

// Accepts any time stamp but only this exact version, so the pattern has to change together with
// the driver's version.
const std::regex kVersionLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 版本:  v4\.0\.31\n)");

TEST(ProcessTest, ExitStatusesAndMessages) {
  // Unreadable or undecodable settings end with 1, refused values and unknown flags with 2, and
  // help with 0. The limits 0 and 2048 sit just outside the accepted range of 1 to 2047.
  // version_line tells whether the run gets far enough to print its version: range errors stop
  // before it, while missing ids and an unknown bus type come after it.
  struct Case {
    std::string settings;
    std::vector<std::string> flags;
    int status;
    std::string text;
    bool version_line;
  } cases[] = {
      {"", {}, 1, "读取配置错误, Config File \"config\" Not Found", false},
      {"driver:\n  id: d\n  name: n\n", {}, 2, "服务id不能为空", true},
      {"serviceId: s\ndriver:\n  id: d\n", {}, 2, "驱动id或name不能为空", true},
      {"serviceId: s\ndriver:\n  name: n\n", {}, 2, "驱动id或name不能为空", true},
      {"driverGrpc:\n  port: abc\n", {}, 1, "配置解析错误: 1 error(s) decoding:", false},
      {base_settings + "driverGrpc:\n  limit: 0\n",
       {},
       2,
       "配置错误: driverGrpc.limit=0 超出范围,应为 1 到 2047 (MiB)",
       false},
      {base_settings + "driverGrpc:\n  limit: 2048\n",
       {},
       2,
       "配置错误: driverGrpc.limit=2048 超出范围,应为 1 到 2047 (MiB)",
       false},
      {"serviceId: s\n", {"--nope"}, 2, "unknown flag: --nope", false},
      {"serviceId: s\n", {"--help"}, 0, "--serviceId string", false},
      {"serviceId: s\ndriver:\n  id: d\n  name: n\nmq:\n  type: amqp\n",
       {},
       2,
       "初始化消息队列错误,未知mq类型",
       true},
  };
  for (const auto& c : cases) {
    auto r = RunDriver(c.settings, c.flags);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Searched as a substring because other text, such as the version line, may surround the
    // message.
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    std::smatch m;
    bool has_version = std::regex_search(r.err, m, kVersionLine);
    EXPECT_EQ(has_version, c.version_line) << r.err;
    if (has_version) {
      // The version has to be printed before the failure it accompanies. The cast matches the
      // signed type of the match position.
      EXPECT_LT(m.position(0), static_cast<long>(r.err.find(c.text))) << r.err;
    }
  }
}

// A bus that refuses the connection ends the start with the same status as a setting error.
TEST(ProcessTest, RefusingMqttBusStopsWithStatusTwo) {
  int port = testsupport::FreePort();  // nothing listens there
  auto r = RunDriver(base_settings +
                     "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(port) + "\n");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("初始化消息队列错误,"), std::string::npos) << r.err;
}

// The whole process against real peers: a mosquitto bus and the simulated driver manager.
// A terminate or interrupt (Ctrl-C) signal stops the link's intake, then the connector, then
// the bus, and exits with 0: a Start arriving between the connector's stop and the link's
// would start it again. The streams our own shutdown ends are no failures: each says it was
// closed through its context, none logs a stream error.
class ShutdownTest : public ::testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(ShutdownTest, SignalShutsDownInOrderWithoutStreamErrors) {
  const auto& [signal, signal_name] = GetParam();
  testsupport::Mosquitto bus;
  ASSERT_TRUE(bus.Start());
  int grpc_port = testsupport::FreePort();
  testsupport::Process sim;
  ASSERT_TRUE(sim.Start({testsupport::BinDir() + "/driver-manager-sim", "--listen",
                         "127.0.0.1:" + std::to_string(grpc_port)}));
  // The manager must be listening before the driver starts, so the driver's first connection
  // attempt does not meet a closed port.
  ASSERT_TRUE(testsupport::WaitForPort(grpc_port, 20s));

  testsupport::TempDir dir;
  // The fragments are joined around two port numbers, so the line break at the start of the piece
  // after each number ends that YAML line.
  dir.Write("config.yaml", base_settings +
                               "log:\n  level: 5\n  format: json\n"
                               "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                               std::to_string(bus.port()) +
                               "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " +
                               std::to_string(grpc_port) + "\n  waitTime: 1s\n");
  testsupport::Process driver;
  ASSERT_TRUE(driver.Start(
      {testsupport::BinDir() + "/mqtt-driver", "--config", dir.path(), "--project", "p9"}));
  // All seven streams are open when the manager has seen seven stream openings.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  size_t opened = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = sim.Output();
    // Output() is searched from its beginning on every pass, so the count starts again at zero to
    // avoid adding earlier openings twice.
    opened = 0;
    // Stepping one character past each match keeps find from returning the same one forever.
    for (size_t at = 0; (at = out.find("\"streamOpened\"", at)) != std::string::npos; ++at)
      ++opened;
    if (opened >= 7) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(opened, 7u) << sim.Output();
  // Sent only after the seven openings were seen; an earlier signal could leave fewer streams to
  // close and upset the exact count below.
  ASSERT_TRUE(driver.Signal(signal));
  // The driver must have exited before its output is read, because the final line is among those
  // checked.
  EXPECT_EQ(driver.Wait(30s), 0) << driver.Errors();
  std::string out = driver.Output();
  size_t link_stop = out.find("停止驱动管理连接");
  size_t driver_stop = out.find("停止驱动: 开始");
  size_t final_line = out.find("关闭服务: 信号=" + signal_name);
  ASSERT_NE(link_stop, std::string::npos) << out;
  ASSERT_NE(driver_stop, std::string::npos) << out;
  ASSERT_NE(final_line, std::string::npos) << out;
  // Positions in the log stand for time: link first, then driver, then the closing line.
  EXPECT_LT(link_stop, driver_stop);
  EXPECT_LT(driver_stop, final_line);
  EXPECT_EQ(out.find("stream创建错误"), std::string::npos) << out;
  size_t closed = 0;
  for (size_t at = 0; (at = out.find("通过上下文关闭stream检查", at)) != std::string::npos; ++at) {
    ++closed;
  }
  // Exactly one closing message for each of the seven streams; a stream that ended another way
  // would lower the count.
  EXPECT_EQ(closed, 7u) << out;
  // The identity reached the manager hex-encoded: "p9" is 7039.
  EXPECT_NE(sim.Output().find("\"hex\":\"7039\""), std::string::npos);
}

// Runs the same test once per signal. The second member of each pair is both the name expected in
// the final log line and the test's suffix, so it must be made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest,
                         ::testing::Values(std::make_pair(SIGTERM, std::string("terminated")),
                                           std::make_pair(SIGINT, std::string("interrupt"))),
                         [](const auto& info) { return info.param.second; });

}  // namespace
