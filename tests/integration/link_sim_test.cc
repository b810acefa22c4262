// The simulated driver manager as a program: its command line, its JSON event lines and its
// HTTP control interface, with the link of this process as the driver side.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/services/driver.h"
#include "logger/logger.h"
#include "sdk/driver/diagnostics.h"
#include "tests/integration/link_support.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using linktest::Eventually;

// Runs the driver-manager-sim binary as a child process and checks it from outside: exit codes,
// captured output, HTTP control port and the effect on a Client that plays the driver in this
// process. The two helpers turn the captured output into JSON objects and count them by event
// name; tests wait by polling these helpers, which parse the whole output again on each call. A
// test with a client waits for a port of the child before it goes on, and at its end destroys the
// client before it stops the child.
std::vector<nlohmann::json> Lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The false argument turns parse exceptions off, so a bad line gives a discarded value: it
    // fails the test but the lines after it are still collected.
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not one JSON object per line: " << line;
    if (!j.is_discarded()) lines.push_back(j);
  }
  return lines;
}

int Count(const testsupport::Process& p, const std::string& event) {
  int n = 0;
  // The comparison adds 0 or 1. Tests treat the count as a running total since the child started,
  // which is why one rebuild takes streamOpened from 7 to 14.
  for (const auto& l : Lines(p.Output())) n += l["event"] == event;
  return n;
}

// The link to a simulated manager on `port`, as the tests' driver knows it.
sdk::driver::LinkOptions SimLink(int port, std::chrono::milliseconds health_time,
                                 int health_retry) {
  sdk::driver::LinkOptions o;
  o.settings.Host = "127.0.0.1";
  o.settings.Port = port;
  o.settings.Health.RequestTime = health_time;
  // Together with WaitTime this sets the interval between stream checks: 40 × 200 ms is 8 s, 3 ×
  // 200 ms is 600 ms.
  o.settings.Health.Retry = health_retry;
  o.settings.WaitTime = std::chrono::milliseconds(200);
  o.settings.Timeout = std::chrono::seconds(30);
  o.settings.Limit = 100;
  o.project = "p1";
  o.service_id = "svc1";
  o.driver_id = "mqtt1";
  o.driver_name = "驱动";
  return o;
}

TEST(DriverManagerSim, HelpExitsZero) {
  testsupport::Process p;
  ASSERT_TRUE(p.Start({testsupport::BinDir() + "/driver-manager-sim", "--help"}));
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_NE(p.Output().find("--config FILE"), std::string::npos);
  testsupport::Process bad;
  // A flag value the program does not accept must end in exit code 2, so that a script can tell it
  // from the 0 of a help request.
  ASSERT_TRUE(bad.Start({testsupport::BinDir() + "/driver-manager-sim", "--health", "MAYBE"}));
  EXPECT_EQ(bad.Wait(20s), 2);
}

TEST(DriverManagerSim, ServesTheLinkAndTakesRequestsFromItsControlInterface) {
  testsupport::TempDir dir;
  logger::Config lc;
  lc.Level = 4;
  lc.Format = "json";
  lc.Output = "file";
  lc.OutputFile = dir.path() + "/link.log";
  logger::InitLogger(lc);

  auto config =
      dir.Write("start.json", R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"d1"}]}]})");
  // Both ports are chosen here, before the child starts, because its command line and the clients
  // in this process must name the same ones.
  int port = testsupport::FreePort(), control = testsupport::FreePort();
  testsupport::Process sim;
  ASSERT_TRUE(sim.Start({testsupport::BinDir() + "/driver-manager-sim", "--listen",
                         "127.0.0.1:" + std::to_string(port), "--control",
                         "127.0.0.1:" + std::to_string(control), "--config", config}));
  ASSERT_TRUE(testsupport::WaitForPort(control, 20s)) << sim.Errors();

  sdk::driver::LinkOptions o = SimLink(port, 2s, 40);  // no stream check during the test
  testsupport::FakeApp app;
  auto client = std::make_unique<sdk::driver::Client>(
      o, app, std::make_shared<internal::services::MqttClientDriver>());
  // FakeApp sends its platform calls through this pointer, so it is set before Start can bring a
  // request to the driver.
  app.link = client.get();
  client->Start();

  // The exact 7 is deliberate: a stream opened a second time during start-up would push the count
  // past it and the wait would fail.
  ASSERT_TRUE(Eventually([&] { return Count(sim, "streamOpened") == 7; })) << sim.Output();
  for (const auto& l : Lines(sim.Output())) {
    if (l["event"] != "streamOpened") continue;
    EXPECT_EQ(l["metadata"]["drivername"]["hex"], "e9a9b1e58aa8");
    EXPECT_EQ(l["metadata"]["serviceid"]["text"], "svc1");
  }
  // The start request from the file was answered.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : Lines(sim.Output())) {
      if (l["event"] == "result" && l["stream"] == "StartStream") return true;
    }
    return false;
  }));
  // The index is filled from a start configuration, so finding d1 shows that the document in the
  // file was applied as well as answered.
  ASSERT_TRUE(client->LookupDevice("d1"));

  httplib::Client http("127.0.0.1", control);
  http.set_read_timeout(30, 0);
  struct Case {
    std::string path, body;
    std::string want;        // exact result text, when set
    std::string error_head;  // else: the beginning of the error text
  };
  const std::vector<Case> cases = {
      {"/schema", "{}", R"({"code":200,"error":"","result":""})", ""},
      {"/writeTag", R"({"tableId":"t1","id":"d1","serialNo":"s1","command":{"a":1}})",
       R"({"code":400,"error":"不支持数据点写入","result":null})", ""},
      {"/debug", R"({"data":{}})", R"({"code":400,"error":"未实现","result":null})", ""},
      {"/httpProxy", R"({"type":"debugParse","headers":"not json","data":"{}"})", "",
       "httpProxy流错误:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = http.Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(res);
    // The HTTP status tells only that an answer came back from the driver. A driver's refusal is
    // still a 200 here, with its code 400 inside the body.
    ASSERT_EQ(res->status, 200) << res->body;
    if (!c.want.empty()) {
      EXPECT_EQ(res->body, c.want);
    } else {
      auto j = nlohmann::json::parse(res->body);
      EXPECT_EQ(j["code"], 400);
      // rfind from position 0 can match only at the very start, so 0 means the text begins with
      // error_head; what follows is the JSON parser's own wording.
      EXPECT_EQ(j["error"].get<std::string>().rfind(c.error_head, 0), 0u) << res->body;
    }
  }
  EXPECT_GE(Count(sim, "controlResult"), 4);
  EXPECT_GE(Count(sim, "healthCheck"), 1);

  // A manager that no longer knows the driver: the link is rebuilt with all seven streams.
  auto res = http.Post("/health", R"({"status":"SERVICE_UNKNOWN"})", "application/json");
  ASSERT_TRUE(res);
  // The closing is awaited before the status goes back to SERVING; restoring it at once could fall
  // between two health checks, and the link would never see the change.
  ASSERT_TRUE(Eventually([&] { return Count(sim, "streamClosed") >= 7; }));
  http.Post("/health", R"({"status":"SERVING"})", "application/json");
  ASSERT_TRUE(Eventually([&] { return Count(sim, "streamOpened") >= 14; }));

  client.reset();
  EXPECT_EQ(sim.Stop(), 0);
}

// Readiness follows the link: the manager going away makes /readyz 503 with the reason,
// its return makes it 200 again; /healthz (liveness) stays 200 throughout.
TEST(DriverManagerSim, ReadinessFollowsTheLink) {
  testsupport::TempDir dir;
  logger::Config lc;
  lc.Level = 4;
  lc.Format = "json";
  lc.Output = "file";
  lc.OutputFile = dir.path() + "/link.log";
  logger::InitLogger(lc);

  int port = testsupport::FreePort();
  // Reuses one port for every start, because the client's options are fixed and it must find the
  // restarted manager at the same address. It returns nothing because ASSERT_TRUE leaves by a
  // plain return.
  auto start_sim = [&](testsupport::Process& sim) {
    ASSERT_TRUE(sim.Start({testsupport::BinDir() + "/driver-manager-sim", "--listen",
                           "127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(testsupport::WaitForPort(port, 20s)) << sim.Errors();
  };
  auto sim = std::make_unique<testsupport::Process>();
  start_sim(*sim);

  sdk::driver::LinkOptions o = SimLink(port, 1s, 3);
  testsupport::FakeApp app;
  auto client =
      std::make_unique<sdk::driver::Client>(o, app, std::make_shared<linktest::RecordingDriver>());
  app.link = client.get();

  int diag_port = testsupport::FreePort();
  // The callback reads `client` anew for each request, so no request may be made once client has
  // been reset; the last status call comes before that.
  sdk::driver::DiagnosticsServer diagnostics("127.0.0.1", std::to_string(diag_port),
                                             [&] { return client->NotReadyReason(); });
  ASSERT_TRUE(testsupport::WaitForPort(diag_port, 20s));
  httplib::Client http("127.0.0.1", diag_port);
  auto status = [&](const char* path) {
    auto res = http.Get(path);
    // -1 stands for no HTTP answer at all and can equal neither expected status.
    return res ? res->status : -1;
  };
  // Not started yet: alive, not ready.
  EXPECT_EQ(status("/readyz"), 503);
  EXPECT_EQ(status("/healthz"), 200);

  client->Start();
  EXPECT_TRUE(Eventually([&] { return status("/readyz") == 200; }));

  sim->Stop();
  sim.reset();
  EXPECT_TRUE(Eventually([&] { return status("/readyz") == 503; }));
  auto res = http.Get("/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.rfind("驱动管理连接: ", 0), 0u) << res->body;
  EXPECT_EQ(status("/healthz"), 200);

  sim = std::make_unique<testsupport::Process>();
  start_sim(*sim);
  EXPECT_TRUE(Eventually([&] { return status("/readyz") == 200; }, 40s));
  client.reset();
  sim->Stop();
}

}  // namespace
