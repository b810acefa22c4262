// Runs the driver executable and checks its exit statuses and messages.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/process.h"

namespace {
using namespace std::chrono_literals;

struct Run {
  int status;
  std::string err;
};

Run RunDriver(const std::string& settings, std::vector<std::string> flags = {},
              std::map<std::string, std::string> env = {}) {
  testsupport::TempDir dir;
  if (!settings.empty()) dir.Write("config.yaml", settings);
  std::vector<std::string> argv{testsupport::BinDir() + "/mqtt-driver", "--config", dir.path()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  testsupport::Process p;
  EXPECT_TRUE(p.Start(argv, env));
  int status = p.Wait(30s);
  return {status, p.Errors()};
}

const std::string base_settings = "serviceId: s\ndriver:\n  id: d\n  name: n\n";

const std::regex kVersionLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 版本:  v4\.0\.31\n)");

TEST(ProcessTest, ExitStatusesAndMessages) {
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
      {"serviceId: s\n", {"--nope"}, 2, "unknown flag: --nope", false},
      {"serviceId: s\n", {"--help"}, 0, "--serviceId string", false},
      {"serviceId: s\ndriver:\n  id: d\n  name: n\nmq:\n  type: amqp\n", {}, 2,
       "初始化消息队列错误,未知mq类型", true},
  };
  for (const auto& c : cases) {
    auto r = RunDriver(c.settings, c.flags);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    std::smatch m;
    bool has_version = std::regex_search(r.err, m, kVersionLine);
    EXPECT_EQ(has_version, c.version_line) << r.err;
    if (has_version) {
      EXPECT_LT(m.position(0), static_cast<long>(r.err.find(c.text))) << r.err;
    }
  }
}

TEST(ProcessTest, RefusingMqttBusStopsWithStatusTwo) {
  int port = testsupport::FreePort();  // nothing listens there
  auto r = RunDriver(base_settings + "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                     std::to_string(port) + "\n");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("初始化消息队列错误,"), std::string::npos) << r.err;
}

}  // namespace
