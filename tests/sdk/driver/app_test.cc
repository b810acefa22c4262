// The host services object: its start-up checks, the bus factory failure, the diagnostics
// endpoint, and that its services reach the bus through the wiring.
#include "sdk/driver/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "sdk/driver/entity/point.h"
#include "tests/sdk/driver/fakes.h"
#include "tests/support/process.h"

namespace {
using sdk::driver::cfg;
using namespace std::chrono_literals;

// Every test works on the process-wide cfg, which NewAppWith reads and also writes, so the tests
// cannot share a process in parallel. The log file lives in the fixture's own temporary directory,
// which keeps one test's lines out of another's searches.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting from a fresh Config drops what an earlier test left behind, such as a password or
    // an enabled diagnostics endpoint.
    cfg = sdk::driver::Config{};
    cfg.ServiceID = "svc1";
    cfg.Project = "p1";
    cfg.Driver = {"mqtt1", "MQTT"};
    cfg.Log.Level = 5;
    cfg.Log.Format = "json";
    cfg.Log.Output = "file";
    cfg.Log.OutputFile = dir_.path() + "/driver.log";
    cfg.MQ.Timeout = 5s;
  }

  // The factory captures this, so it must not outlive the fixture. Each client it hands out wraps
  // the same bus_, which is how a test can look at what the app sent.
  sdk::driver::BusFactory FakeBus() {
    return [this](const sdk::conn::mq::Config&) -> base::Result<sdk::conn::mq::Client> {
      return sdk::conn::mq::Client{bus_, [this] { closed_ = true; }};
    };
  }

  // Reads the file anew on each call, so a caller can poll for lines still to come. A file that
  // does not exist yet gives an empty string.
  std::string Log() const {
    std::ifstream in(cfg.Log.OutputFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir dir_;
  std::shared_ptr<sdk::driver::testing::FakeMQ> bus_ =
      std::make_shared<sdk::driver::testing::FakeMQ>();
  bool closed_ = false;
};

TEST_F(AppTest, IdentityChecksAndBusFailureStopWithStatusTwo) {
  struct Case {
    std::string service, id, name;
    std::string want;
  } cases[] = {
      {"", "d", "n", "服务id不能为空"},
      {"s", "", "n", "驱动id或name不能为空"},
      {"s", "d", "", "驱动id或name不能为空"},
  };
  for (const auto& c : cases) {
    cfg.ServiceID = c.service;
    cfg.Driver = {c.id, c.name};
    auto a = sdk::driver::NewAppWith(FakeBus());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Text(), c.want);
    // A fatal assertion, because the next line dereferences the pointer.
    ASSERT_NE(a.error().As<sdk::driver::AppError>(), nullptr);
    EXPECT_EQ(a.error().As<sdk::driver::AppError>()->status(), 2);
  }
  // The last case left the driver name empty. Without this reset the identity check would fail
  // first and the bus error would not be reached.
  SetUp();
  auto failing = [](const sdk::conn::mq::Config&) -> base::Result<sdk::conn::mq::Client> {
    return base::NewError("dial tcp: connection refused");
  };
  auto a = sdk::driver::NewAppWith(failing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "初始化消息队列错误,dial tcp: connection refused");
}

TEST_F(AppTest, IdentityReachesTheLoggerAndSettingsDumpIsMasked) {
  cfg.MQ.MQTT.Password = "s3cret";
  auto a = sdk::driver::NewAppWith(FakeBus());
  ASSERT_TRUE(a.ok()) << a.error().Text();
  // Built from project, service id and driver id, here p1, svc1 and mqtt1; the driver name MQTT
  // takes no part.
  EXPECT_EQ(cfg.Log.syslog.ServiceName, "p1-svc1-mqtt1");
  EXPECT_EQ(cfg.Log.syslog.ProjectId, "p1");
  std::string log = Log();
  // Shows that the dump was written at all; with an empty log the password check below would pass
  // for nothing.
  EXPECT_NE(log.find("配置: {ServiceID:svc1"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ((*a)->GetProjectId(), "p1");
}

TEST_F(AppTest, ServicesReachTheBus) {
  auto a = sdk::driver::NewAppWith(FakeBus());
  ASSERT_TRUE(a.ok());
  (*a)->LogInfo("t1", "d1", "hello");
  auto sent = bus_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].parts, (std::vector<std::string>{"logs", "p1", "info", "t1", "d1"}));
  // Before the link has delivered a start configuration no device has a table.
  sdk::driver::entity::Point p;
  p.ID = "d1";
  auto err = (*a)->WritePoints(base::Context::Background(), p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "传入表id为空且未在配置中找到");
  EXPECT_EQ((*a)->WriteEvent(base::Context::Background(), {}).Text(), "表、设备或事件ID为空");
}

TEST_F(AppTest, DiagnosticsEndpointServesHealthAndMetrics) {
  int port = testsupport::FreePort();
  cfg.Pprof = {true, "127.0.0.1", std::to_string(port)};
  auto a = sdk::driver::NewAppWith(FakeBus());
  ASSERT_TRUE(a.ok());
  // Waits for the listener so that the first request does not race its start.
  ASSERT_TRUE(testsupport::WaitForPort(port, 10s));
  httplib::Client http("127.0.0.1", port);
  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("process_uptime_seconds"), std::string::npos);
  EXPECT_NE(metrics->body.find("driver_log_lines_total{level=\"debug\"}"), std::string::npos);
  EXPECT_NE(Log().find("pprof启动: 地址=127.0.0.1:" + std::to_string(port)), std::string::npos);
  // A port that cannot be served is logged and the process carries on.
  cfg.Pprof.Port = "99999";
  // The port is above 65535, the highest TCP port, so listening cannot succeed whatever the
  // machine has free.
  auto b = sdk::driver::NewAppWith(FakeBus());
  ASSERT_TRUE(b.ok());
  // Polls for up to 200 × 10 ms, about two seconds, as the line may be written after NewAppWith
  // has returned. The full stop and space belong to the match: a line that merely ends in the
  // address does not stop the wait.
  for (int i = 0; i < 200 && Log().find("pprof启动: 地址=127.0.0.1:99999. ") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(Log().find("pprof启动: 地址=127.0.0.1:99999. "), std::string::npos);
}

// Readiness needs the bus: its lost and connect notifications reach /readyz's answer.
TEST_F(AppTest, ReadinessFollowsTheBus) {
  auto a = sdk::driver::NewAppWith(FakeBus());
  ASSERT_TRUE(a.ok());
  auto cb = bus_->RegisteredCallback();
  ASSERT_TRUE(cb);
  // Connected at creation; the link is not running in this test.
  EXPECT_EQ((*a)->NotReadyReason(), "驱动管理连接未运行");
  // The link is still not running at this point, yet the bus is the reason reported: a lost bus
  // takes precedence.
  ASSERT_FALSE(cb->Lost(*bus_));
  EXPECT_EQ((*a)->NotReadyReason(), "消息总线未连接");
  ASSERT_FALSE(cb->Connect(*bus_));
  EXPECT_EQ((*a)->NotReadyReason(), "驱动管理连接未运行");
}

}  // namespace
