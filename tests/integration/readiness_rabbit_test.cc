// Readiness of the whole process on a RabbitMQ bus: the driver with its diagnostics endpoint,
// a rabbitmq-server node and the simulated driver manager, all started by the test. /readyz
// follows the bus going away and coming back; /healthz (liveness) does not.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/rabbitmq.h"

namespace {

using namespace std::chrono_literals;

// Polls pred about every 100 ms and returns at its first true. The timeout limits when a poll may
// begin, not how long it runs, so a slow pred can overrun it.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last try after the deadline: a condition that came true during the final sleep still
  // counts, and a zero timeout still tests once.
  return pred();
}

TEST(RabbitReadiness, ReadyzFollowsTheBusGoingAndComingBack) {
  testsupport::RabbitMQ broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  int grpc_port = testsupport::FreePort();
  testsupport::Process sim;
  ASSERT_TRUE(sim.Start({testsupport::BinDir() + "/driver-manager-sim", "--listen",
                         "127.0.0.1:" + std::to_string(grpc_port)}));
  ASSERT_TRUE(testsupport::WaitForPort(grpc_port, 20s));

  int diag_port = testsupport::FreePort();
  testsupport::TempDir dir;
  dir.Write("config.yaml",
            "serviceId: s\ndriver:\n  id: d\n  name: n\n"
            "log:\n  level: 4\n  format: json\n"
            "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" +
                std::to_string(diag_port) +
                "\"\n"
                "mq:\n  type: RABBIT\n  rabbit:\n    host: 127.0.0.1\n    port: " +
                std::to_string(broker.port()) +
                "\n    username: guest\n    password: guest\n"
                "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                std::to_string(grpc_port) + "\n  waitTime: 1s\n");
  // Declared last, so an early return from a failed ASSERT destroys it before the config
  // directory, the simulator and the broker.
  testsupport::Process driver;
  ASSERT_TRUE(driver.Start({testsupport::BinDir() + "/mqtt-driver", "--config", dir.path()}));
  ASSERT_TRUE(testsupport::WaitForPort(diag_port, 30s)) << driver.Errors();

  httplib::Client http("127.0.0.1", diag_port);
  // No HTTP answer becomes -1, which matches neither 200 nor 503, so a refused connection keeps
  // the polls going and a dead driver cannot pass for an unready one.
  auto get = [&](const char* path) -> std::pair<int, std::string> {
    auto res = http.Get(path);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
  };
  // An open diagnostics port does not yet mean ready, hence this second wait. On failure the
  // message fetches /readyz anew, so its body may be newer than the last poll.
  ASSERT_TRUE(Eventually([&] { return get("/readyz").first == 200; }, 60s))
      << get("/readyz").second << driver.Output();

  // The broker's AMQP side stops (the node stays): the driver's connection is closed.
  ASSERT_EQ(broker.Ctl({"stop_app"}), 0);
  EXPECT_TRUE(Eventually([&] { return get("/readyz").first == 503; }, 30s));
  EXPECT_EQ(get("/readyz").second, "消息总线未连接\n");
  EXPECT_EQ(get("/healthz").first, 200);

  ASSERT_EQ(broker.Ctl({"start_app"}), 0);
  EXPECT_TRUE(Eventually([&] { return get("/readyz").first == 200; }, 60s))
      << get("/readyz").second;

  ASSERT_TRUE(driver.Signal(SIGTERM));
  EXPECT_EQ(driver.Wait(30s), 0) << driver.Errors();
  std::string out = driver.Output();
  size_t lost = out.find("RabbitMQ Lost错误");
  size_t back = out.find("RabbitMQ 已连接");
  // npos is the largest size_t, so without these checks a missing reconnect line would satisfy
  // lost < back. Both finds take the first match: a connected line logged before the loss would
  // fail the order check.
  ASSERT_NE(lost, std::string::npos) << out;
  ASSERT_NE(back, std::string::npos) << out;
  EXPECT_LT(lost, back);
  sim.Stop();
}

}  // namespace
