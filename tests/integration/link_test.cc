// The link against a real gRPC server of DriverService: the simulated driver manager, served
// in this process on a free loopback port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/metrics.h"
#include "internal/services/driver.h"
#include "logger/logger.h"
#include "tests/integration/link_support.h"
#include "tests/support/process.h"
#include "tools/manager_sim.h"

namespace {

using namespace std::chrono_literals;
using linktest::Eventually;

// Fixture for one simulated manager and at most one client per test. SetUp starts the manager but
// no client: a test first adjusts retry_, limit_ or the manager's behaviour, then calls StartLink,
// or builds a Client itself when seven open streams are not to be expected.
class LinkTest : public ::testing::Test {
 protected:
  // The manager has to listen before Options() runs, because port 0 lets the system choose and
  // Options() reads the chosen port back. The log goes to a file of this test's own directory, so
  // LogHas sees no lines of an earlier test.
  void SetUp() override {
    log_path_ = dir_.path() + "/link.log";
    logger::Config lc;
    lc.Level = 5;
    lc.Format = "json";
    lc.Output = "file";
    lc.OutputFile = log_path_;
    logger::InitLogger(lc);
    ASSERT_FALSE(sim_.Listen("127.0.0.1", 0));
  }
  void TearDown() override {
    // The client goes first. Its group callbacks capture this fixture and lock group_mu_, which is
    // declared after client_ and would therefore be destroyed before it if the reset were left to
    // the destructor.
    client_.reset();
    sim_.Shutdown();
  }

  // Settings for a link to the simulated manager. The wait argument is both the pause before a
  // closed stream is reopened and a factor of the stream check interval (wait × retry_), so
  // shortening it speeds up both. retry_ and limit_ are copied here; changing them after the
  // client is built has no effect on it.
  sdk::driver::LinkOptions Options(base::Duration wait = 200ms) {
    sdk::driver::LinkOptions o;
    o.settings.Host = "127.0.0.1";
    o.settings.Port = sim_.port();
    o.settings.Health.RequestTime = 2s;
    o.settings.Health.Retry = retry_;
    o.settings.WaitTime = wait;
    // RequestContextCarriesItsFieldsAndDeadline expects a budget between 20 and 30 s, so this
    // value and that test change together.
    o.settings.Timeout = 30s;
    o.settings.Limit = limit_;
    o.project = "p1";
    o.service_id = "svc1";
    o.driver_id = "mqtt1";
    o.driver_name = "驱动";
    o.group = [this] {
      std::lock_guard lk(group_mu_);
      return group_;
    };
    // A start request with a group id ends up here while the test thread may be reading group_,
    // hence the lock in both callbacks and in the tests.
    o.set_group = [this](const std::string& g) {
      std::lock_guard lk(group_mu_);
      group_ = g;
    };
    return o;
  }

  // Brings the link up and returns once both ends agree on seven streams. The manager can see a
  // stream open before the client has counted it, so waiting for one side alone would let a test
  // read a StreamCount() below 7.
  void StartLink(std::shared_ptr<sdk::driver::Driver> driver, base::Duration wait = 200ms) {
    driver_ = std::move(driver);
    client_ = std::make_unique<sdk::driver::Client>(Options(wait), app_, driver_);
    // Set before Start(): a start request can arrive as soon as its stream opens, and a handler
    // that uses the host services needs the link in place by then.
    app_.link = client_.get();
    client_->Start();
    ASSERT_TRUE(sim_.WaitOpenStreams(7, 20s));
    ASSERT_TRUE(Eventually([&] { return client_->StreamCount() == 7; }));
  }

  // Takes the id that a Send call returned and waits for the answer's JSON text. A failed send or
  // a missing answer is recorded as a failure and yields an empty string, on which a plain
  // nlohmann::json::parse throws, while ErrorOf copes with it.
  std::string Result(const base::Result<std::string>& id) {
    EXPECT_TRUE(id.ok()) << id.error().Text();
    if (!id.ok()) return "";
    auto r = sim_.WaitResult(*id, 20s);
    EXPECT_TRUE(r.has_value()) << "no result for " << *id;
    return r.value_or("");
  }

  // Polls, because log lines are written by the link's own threads. The search covers the whole
  // file since SetUp, so a text that was already logged earlier in the same test matches at once.
  // The file holds JSON lines: a message with quotes in it would have to be given in its escaped
  // form.
  bool LogHas(const std::string& msg) {
    return Eventually([&] { return linktest::ReadFile(log_path_).find(msg) != std::string::npos; });
  }

  testsupport::TempDir dir_;
  std::string log_path_;
  tools::ManagerSim sim_;
  testsupport::FakeApp app_;
  std::shared_ptr<sdk::driver::Driver> driver_;
  std::unique_ptr<sdk::driver::Client> client_;
  std::mutex group_mu_;
  std::string group_;  // guarded by group_mu_
  // Stream checks come every WaitTime × retry_: far apart unless a test is about them, so
  // that a slow start on a loaded machine does not rebuild the link under a test's feet.
  int64_t retry_ = 40;
  // In MiB: a limit of 1 shows up in the error texts as 1048576 bytes. The default is far above
  // what the ordinary tests send. With retry_ at 40 and a wait of 200 ms, stream checks are 8 s
  // apart.
  int64_t limit_ = 100;
};

TEST_F(LinkTest, SevenStreamsCarryHexMetadataAndHealthChecksNameTheDriver) {
  StartLink(std::make_shared<internal::services::MqttClientDriver>());
  for (const auto& name : tools::kStreamNames) {
    auto md = sim_.Metadata(name);
    SCOPED_TRACE(name);
    // The hex digits are those of the ASCII bytes: s, v, c, 1 are 73, 76, 63, 31. Ordinary gRPC
    // metadata values are limited to printable ASCII, so the Chinese driver name below could not
    // travel as raw UTF-8.
    EXPECT_EQ(md["serviceid"]["hex"], "73766331");
    EXPECT_EQ(md["projectid"]["hex"], "7031");
    EXPECT_EQ(md["driverid"]["hex"], "6d71747431");
    // Two Chinese characters: six UTF-8 bytes, twelve lower-case hex digits.
    EXPECT_EQ(md["drivername"]["hex"], "e9a9b1e58aa8");
    EXPECT_EQ(md["drivername"]["text"], "驱动");
  }
  auto health = sim_.WaitEvent([](const auto& e) { return e["event"] == "healthCheck"; }, 20s);
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["service"], "svc1");
  EXPECT_EQ((*health)["projectId"], "p1");
  EXPECT_EQ((*health)["driverId"], "mqtt1");
  for (const char* prefix :
       {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    EXPECT_TRUE(LogHas(std::string(prefix) + ": stream连接成功")) << prefix;
  }
  EXPECT_TRUE(LogHas("健康检查: 启动"));
  EXPECT_TRUE(LogHas("健康检查: 正常"));
  // The first opens, made while the connection comes up, all succeed.
  EXPECT_EQ(linktest::ReadFile(log_path_).find("stream创建错误"), std::string::npos);
  // Exactly one open per stream: a second one would mean that a stream was lost or the link
  // rebuilt during start-up.
  for (const auto& name : tools::kStreamNames) EXPECT_EQ(sim_.Opens(name), 1) << name;
}

// Uses the real connector instead of a recording driver. The answers are compared as whole
// strings, which also pins the key order and the difference between an empty string result
// (success) and null (error).
TEST_F(LinkTest, ConnectorFixedAnswers) {
  StartLink(std::make_shared<internal::services::MqttClientDriver>());
  EXPECT_EQ(Result(sim_.SendSchema()), R"({"code":200,"error":"","result":""})");
  // The last argument, true, sends the command as a tag write, so it reaches WriteTag and not Run
  // although both start from SendRun.
  EXPECT_EQ(Result(sim_.SendRun("t1", "d1", "s1", R"({"a":1})", true)),
            R"({"code":400,"error":"不支持数据点写入","result":null})");
  EXPECT_EQ(Result(sim_.SendDebug("{}")), R"({"code":400,"error":"未实现","result":null})");
}

// One request per kind of handler except the HTTP proxy, which has its own test below. A handler's
// value becomes the result member, its error becomes code 400 with a null result, and a successful
// Start answers with null because it has no value to return.
TEST_F(LinkTest, ResultsOfEveryStream) {
  auto driver = std::make_shared<linktest::RecordingDriver>();
  StartLink(driver);
  struct Case {
    const char* name;
    std::function<base::Result<std::string>()> send;
    std::string want;
  };
  // The cases hold functions, not ids, so that a request is sent only when its turn comes and a
  // failure is reported under its own trace.
  const std::vector<Case> cases = {
      {"schema text as one JSON string", [&] { return sim_.SendSchema(); },
       R"({"code":200,"error":"","result":"{\"type\":\"object\"}"})"},
      {"run", [&] { return sim_.SendRun("t1", "d1", "s1", "{}"); },
       R"({"code":200,"error":"","result":{"id":"d1","serialNo":"s1"}})"},
      {"run failing", [&] { return sim_.SendRun("t1", "d1", "fail", "{}"); },
       R"({"code":400,"error":"设备离线","result":null})"},
      {"write tag", [&] { return sim_.SendRun("t1", "d1", "s2", R"({"x":1})", true); },
       R"({"code":200,"error":"","result":{"written":"{\"x\":1}"}})"},
      {"batch run",
       [&] {
         return sim_.SendBatchRun("t1", {"d1", "d2"}, "s3", "<c>");
       },
       R"({"code":200,"error":"","result":{"command":"\u003cc\u003e","ids":["d1","d2"],"table":"t1"}})"},
      {"debug", [&] { return sim_.SendDebug("abc"); },
       R"({"code":200,"error":"","result":{"echo":"abc"}})"},
      {"start", [&] { return sim_.SendStart(R"({"id":"i1"})"); },
       R"({"code":200,"error":"","result":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Result(c.send()), c.want);
  }
}

TEST_F(LinkTest, HttpProxyHeaders) {
  auto driver = std::make_shared<linktest::RecordingDriver>();
  StartLink(driver);
  auto bad = nlohmann::json::parse(Result(sim_.SendHttpProxy("debugParse", "not json", "{}")));
  EXPECT_EQ(bad["code"], 400);
  // rfind with position 0 can match only at the very start, so this is a prefix test. The parser's
  // own words after the prefix are left open.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("httpProxy流错误:", 0), 0u) << bad.dump();
  EXPECT_TRUE(bad["result"].is_null());
  // Headers that do not parse are answered by the link itself; the driver must not have been
  // called.
  EXPECT_EQ(driver->proxies.load(), 0);

  auto ok = nlohmann::json::parse(
      Result(sim_.SendHttpProxy("debugParse", R"({"Content-Type":["application/json"]})", "body")));
  EXPECT_EQ(ok["code"], 200);
  EXPECT_EQ(ok["result"]["type"], "debugParse");
  EXPECT_EQ(ok["result"]["body"], "body");
  {
    // The lock is confined to this block. HttpProxy takes the same mutex to store its headers, so
    // holding it across the next request would block the handler and Result would run into its
    // timeout.
    std::lock_guard lk(driver->mu);
    ASSERT_EQ(driver->last_header.count("Content-Type"), 1u);
    EXPECT_EQ(driver->last_header["Content-Type"], std::vector<std::string>{"application/json"});
  }
  // Without headers the map is empty and the driver is called.
  auto none = nlohmann::json::parse(Result(sim_.SendHttpProxy("debugCommand", "", "")));
  EXPECT_EQ(none["code"], 200);
  std::lock_guard lk(driver->mu);
  // The previous call left Content-Type in last_header, so an empty map proves that this call
  // delivered its own, empty headers.
  EXPECT_TRUE(driver->last_header.empty());
}

TEST_F(LinkTest, StartConfigurationNotJsonIsRefusedWithoutTouchingState) {
  auto driver = std::make_shared<linktest::RecordingDriver>();
  StartLink(driver);
  // The baseline the refused configurations must not disturb: debug off, device d1 in table t1.
  // SetUp had level 5 enabled, so the level check after this start also shows that the debug key
  // took effect.
  const std::string good =
      R"({"debug":false,"groupId":"g1","tables":[{"id":"t1","devices":[{"id":"d1"}]}],"x":[1]})";
  ASSERT_EQ(nlohmann::json::parse(Result(sim_.SendStart(good)))["code"], 200);
  ASSERT_EQ(driver->starts.load(), 1);
  {
    // The driver gets the whole document the host parsed, keys it does not read included.
    std::lock_guard lk(driver->mu);
    EXPECT_EQ(driver->last_config, nlohmann::json::parse(good).dump());
  }
  ASSERT_FALSE(logger::IsLevelEnabled(5));
  struct Case {
    const char* name;
    std::string config;
    std::string error_starts;
  };
  // These fail at different depths. The wrong-typed debug is valid JSON, and applying the rest of
  // it would empty the device index. The truncated text asks for debug and a table t2 before it
  // breaks off, so a reader that applied keys as it met them would show up below. An empty
  // error_starts means only that some error text is required.
  const std::vector<Case> cases = {
      {"empty", "", "unexpected end of JSON input"},
      {"text", "hello", "invalid character 'h'"},
      {"debug of the wrong type", R"({"debug":"yes","tables":[]})", ""},
      {"truncated", R"({"debug":true,"tables":[{"id":"t2")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = nlohmann::json::parse(Result(sim_.SendStart(c.config)));
    EXPECT_EQ(answer["code"], 400);
    EXPECT_TRUE(answer["result"].is_null());
    std::string error = answer["error"];
    EXPECT_FALSE(error.empty());
    if (!c.error_starts.empty()) {
      EXPECT_EQ(error.rfind(c.error_starts, 0), 0u) << error;
    }
    EXPECT_EQ(driver->starts.load(), 1);
    EXPECT_FALSE(logger::IsLevelEnabled(5));
    // The index still answers from the good configuration, so a refused start leaves the running
    // devices usable.
    auto d1 = client_->LookupDevice("d1");
    ASSERT_TRUE(d1);
    EXPECT_EQ(d1->table, "t1");
  }
}

// A debug key switches the level on or off, and a missing key leaves it as it was. The level has
// to be right already inside the driver's Start, so that the start's own log lines follow it: with
// level 5 before and debug false, debug_at_start must be false.
TEST_F(LinkTest, DebugKeySetsTheLevelBeforeStart) {
  auto driver = std::make_shared<linktest::RecordingDriver>();
  StartLink(driver);
  struct Case {
    const char* config;
    bool debug_before;
    bool want_debug;
  };
  const std::vector<Case> cases = {
      {R"({"debug":true})", false, true},
      {R"({"debug":false})", true, false},
      {R"({"id":"no debug key"})", true, true},
      {R"({"id":"no debug key"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    logger::SetLevel(c.debug_before ? 5 : 4);
    // The cases share one driver, so the number of starts is compared with the value before the
    // request.
    int before = driver->starts.load();
    EXPECT_EQ(nlohmann::json::parse(Result(sim_.SendStart(c.config)))["code"], 200);
    EXPECT_EQ(driver->starts.load(), before + 1);
    EXPECT_EQ(driver->debug_at_start.load(), c.want_debug);
    EXPECT_EQ(logger::IsLevelEnabled(5), c.want_debug);
  }
}

TEST_F(LinkTest, DeviceToTableIndexAndGroup) {
  auto driver = std::make_shared<linktest::RecordingDriver>();
  StartLink(driver);
  group_ = "g0";
  Result(sim_.SendStart(R"({"groupId":"","tables":[
      {"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},
      {"id":"t2","devices":[{"id":"d1"}]}]})"));
  {
    std::lock_guard lk(group_mu_);
    EXPECT_EQ(group_, "g0");  // an empty groupId keeps the settings' group
  }
  auto d1 = client_->LookupDevice("d1");
  ASSERT_TRUE(d1);
  // d1 is listed by t1 and then by t2: the lookup returns the later one, with tables = 2 to tell
  // the caller that the choice was ambiguous. TablesOf gives the full set.
  EXPECT_EQ(d1->table, "t2");
  EXPECT_EQ(d1->tables, 2u);
  EXPECT_EQ(client_->Devices().TablesOf("d1"), (std::set<std::string>{"t1", "t2"}));
  auto d2 = client_->LookupDevice("d2");
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->table, "t1");
  EXPECT_EQ(d2->tables, 1u);

  // The next start replaces the index as a whole and may replace the group.
  Result(sim_.SendStart(R"({"groupId":"g2","tables":[{"id":"t3","devices":[{"id":"d3"}]}]})"));
  // d1 is absent from the second configuration and must be gone: indexes of successive starts are
  // not merged.
  EXPECT_FALSE(client_->LookupDevice("d1"));
  ASSERT_TRUE(client_->LookupDevice("d3"));
  std::lock_guard lk(group_mu_);
  EXPECT_EQ(group_, "g2");
}

TEST_F(LinkTest, StartRequestSentWhenTheStreamOpens) {
  // Has to be set before StartLink, because the manager sends this configuration as soon as the
  // start stream opens. The test has no request id to wait on and therefore polls the driver's
  // counter.
  sim_.SetStartConfig(R"({"id":"i1","tables":[{"id":"t9","devices":[{"id":"d9"}]}]})");
  auto driver = std::make_shared<linktest::RecordingDriver>();
  StartLink(driver);
  ASSERT_TRUE(Eventually([&] { return driver->starts.load() == 1; }));
  // Checked without polling: the test relies on the index being filled before the driver's Start
  // is called, so a driver can look its devices up while starting.
  ASSERT_TRUE(client_->LookupDevice("d9"));
  EXPECT_EQ(client_->LookupDevice("d9")->table, "t9");
}

TEST_F(LinkTest, SlowRequestDoesNotHoldUpTheNextOnTheSameStream) {
  auto driver = std::make_shared<linktest::RecordingDriver>();
  StartLink(driver);
  auto slow = sim_.SendRun("t1", "d1", "slow", "{}");
  ASSERT_TRUE(slow.ok());
  auto fast = sim_.SendRun("t1", "d2", "fast", "{}");
  ASSERT_TRUE(fast.ok());
  auto fast_result = sim_.WaitResult(*fast, 20s);
  ASSERT_TRUE(fast_result);
  EXPECT_EQ(*fast_result, R"({"code":200,"error":"","result":{"id":"d2","serialNo":"fast"}})");
  // A zero timeout only asks whether the answer is already there. It comes after the fast answer
  // has arrived and before Release(), so an answer here could not have come from a released
  // handler.
  EXPECT_FALSE(sim_.WaitResult(*slow, 0ms)) << "the slow request answered too early";
  driver->Release();
  EXPECT_EQ(sim_.WaitResult(*slow, 20s).value_or(""),
            R"({"code":200,"error":"","result":{"id":"d1","serialNo":"slow"}})");
}

TEST_F(LinkTest, RequestContextCarriesItsFieldsAndDeadline) {
  auto driver = std::make_shared<linktest::RecordingDriver>();
  StartLink(driver);
  // The group in the Run context comes from the last start request, so this one has to be answered
  // before the "ctx" command is sent.
  Result(sim_.SendStart(R"({"groupId":"g7"})"));
  Result(sim_.SendRun("t1", "d1", "ctx", "{}"));
  std::lock_guard lk(driver->mu);
  EXPECT_EQ(driver->run_fields, (std::vector<std::string>{"执行指令", "t1", "d1", "g7"}));
  // Timeout of the settings (30 s here), counted from the request's arrival.
  EXPECT_GT(driver->run_budget, std::chrono::seconds(20));
  // The driver stores a budget of zero when the context has no deadline, which the lower bound
  // catches. The 10 s below the timeout are room for a slow machine; more than 30 s would mean
  // that another timeout was applied.
  EXPECT_LE(driver->run_budget, std::chrono::seconds(30));
}

// All 200 requests are sent before the first answer is read, so they overlap on one stream.
// Matching each answer's device id with its position shows that answers are not mixed up. A busy
// refusal carries no such id and would fail here, so the link must be able to take in 200 quick
// requests.
TEST_F(LinkTest, ManyConcurrentRequestsAllAnsweredOnce) {
  auto driver = std::make_shared<linktest::RecordingDriver>();
  StartLink(driver);
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto id = sim_.SendRun("t1", "d" + std::to_string(i), "s", "{}");
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = sim_.WaitResult(ids[i], 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(nlohmann::json::parse(*r)["result"]["id"], "d" + std::to_string(i));
  }
}

TEST_F(LinkTest, StreamClosedByTheManagerReopensAfterWaitTime) {
  StartLink(std::make_shared<linktest::RecordingDriver>(), 500ms);
  ASSERT_EQ(sim_.Opens("RunStream"), 1);
  // Taken before the close, so the measured time can only be longer than the real pause. A slow
  // machine cannot make the 450 ms check fail; reopening well before the 500 ms wait can.
  auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim_.CloseStream("RunStream"));
  ASSERT_TRUE(Eventually([&] { return sim_.Opens("RunStream") == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 450ms);
  EXPECT_TRUE(LogHas("执行指令: stream创建错误"));
  // Same connection: the other streams were not reopened.
  EXPECT_EQ(sim_.Opens("SchemaStream"), 1);
  ASSERT_TRUE(Eventually([&] { return client_->StreamCount() == 7; }));
}

TEST_F(LinkTest, MissingStreamAtTheStreamCheckRebuildsTheLink) {
  retry_ = 1;
  StartLink(std::make_shared<linktest::RecordingDriver>(), 200ms);
  // Refused before it is closed: otherwise the stream could reopen after 200 ms, just as the check
  // is due, and the check would find seven streams again.
  sim_.SetRefuseStream("DebugStream", true);
  ASSERT_TRUE(sim_.CloseStream("DebugStream"));
  // Retry 1 × WaitTime 200 ms: the next stream check finds six streams and gives up.
  ASSERT_TRUE(LogHas("健康检查: 找到流数量不匹配,应为=7,实际为=6"));
  sim_.SetRefuseStream("DebugStream", false);
  // Only the debug stream was closed, so a second open of the schema stream means that the whole
  // link was built anew.
  ASSERT_TRUE(Eventually([&] { return sim_.Opens("SchemaStream") >= 2; }));
  ASSERT_TRUE(sim_.WaitOpenStreams(7, 20s));
}

TEST_F(LinkTest, ServiceUnknownRebuildsTheLink) {
  StartLink(std::make_shared<linktest::RecordingDriver>());
  // Serving status values of the gRPC health protocol: 3 is SERVICE_UNKNOWN, 1 is SERVING. Each
  // stream is then expected at least twice, not exactly twice, since the link may be rebuilt more
  // than once before the status is set back.
  sim_.SetHealthStatus(3);
  ASSERT_TRUE(LogHas("健康检查: 服务端未找到本驱动服务"));
  sim_.SetHealthStatus(1);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& name : tools::kStreamNames) {
      if (sim_.Opens(name) < 2) return false;
    }
    return true;
  }));
  ASSERT_TRUE(sim_.WaitOpenStreams(7, 20s));
  EXPECT_TRUE(LogHas("连接driver: 配置="));
}

TEST_F(LinkTest, ManagerNotAnsweringHealthChecksRebuildsTheLink) {
  retry_ = 1;
  StartLink(std::make_shared<linktest::RecordingDriver>());
  // A hung check ends only through its own RequestTime of 2 s. The test waits for the second error
  // in the log before it lets the manager answer again, so one late answer is not mistaken for a
  // dead manager.
  sim_.SetHealthHang(true);
  ASSERT_TRUE(LogHas("健康检查: 健康检查第 2 次错误"));
  sim_.SetHealthHang(false);
  ASSERT_TRUE(Eventually([&] { return sim_.Opens("StartStream") >= 2; }, 30s));
  ASSERT_TRUE(sim_.WaitOpenStreams(7, 20s));
}

TEST_F(LinkTest, HealthErrorsAndOtherStatusesKeepTheLink) {
  sim_.SetHealthErrors({{1, "启动失败"}});
  StartLink(std::make_shared<linktest::RecordingDriver>());
  EXPECT_TRUE(LogHas("健康检查: code=Start,错误=启动失败"));
  sim_.SetHealthStatus(2);  // NOT_SERVING counts as healthy
  // Only events after this index count, so checks answered under the earlier status are left out.
  // Three further checks without a second open of the run stream show that status 2 does not cost
  // the link.
  auto seen = sim_.Events().size();
  ASSERT_TRUE(Eventually([&] {
    int checks = 0;
    auto events = sim_.Events();
    for (size_t i = seen; i < events.size(); ++i) checks += events[i]["event"] == "healthCheck";
    return checks >= 3;
  }));
  EXPECT_EQ(sim_.Opens("RunStream"), 1);
}

TEST_F(LinkTest, UnreachableManagerIsRetried) {
  const testsupport::ClosedPort closed;
  const int port = closed.port();
  // The client is built by hand because StartLink would wait for seven streams that cannot open
  // here. The short wait and request time bring the first failures quickly, and Stop() must then
  // end the retry loops while they are still failing.
  sdk::driver::LinkOptions o = Options(100ms);
  o.settings.Port = port;
  o.settings.Health.RequestTime = 300ms;
  driver_ = std::make_shared<linktest::RecordingDriver>();
  client_ = std::make_unique<sdk::driver::Client>(o, app_, driver_);
  client_->Start();
  EXPECT_TRUE(LogHas("schema: stream创建错误"));
  EXPECT_TRUE(LogHas("健康检查: 健康检查第 1 次错误"));
  EXPECT_EQ(client_->StreamCount(), 0);
  EXPECT_EQ(linktest::ReadFile(log_path_).find("stream连接成功"), std::string::npos);
  client_->Stop();
  EXPECT_TRUE(LogHas("停止驱动管理连接"));
  EXPECT_TRUE(LogHas("schema: 通过上下文关闭stream检查"));
}

TEST_F(LinkTest, StopEndsTheStreams) {
  StartLink(std::make_shared<linktest::RecordingDriver>());
  client_->Stop();
  // Seen from the manager: the streams are really closed there, not just forgotten by the client.
  EXPECT_TRUE(sim_.WaitOpenStreams(0, 20s));
  EXPECT_TRUE(LogHas("健康检查: 停止"));
  EXPECT_TRUE(LogHas("start: 通过上下文关闭stream检查"));
  EXPECT_EQ(client_->StreamCount(), 0);
  EXPECT_FALSE(client_->CurrentConnection());
}

// ---- unary calls -------------------------------------------------------------------------

TEST_F(LinkTest, UnaryCallsCheckTheirArgumentsFirst) {
  StartLink(std::make_shared<linktest::RecordingDriver>());
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"event without table",
       [&] {
         return app_.WriteEvent(ctx, {"", "d1", "e1", 0, {}});
       },
       "表、设备或事件ID为空"},
      {"event without device",
       [&] {
         return app_.WriteEvent(ctx, {"t1", "", "e1", 0, {}});
       },
       "表、设备或事件ID为空"},
      {"event without event id",
       [&] {
         return app_.WriteEvent(ctx, {"t1", "d1", "", 0, {}});
       },
       "表、设备或事件ID为空"},
      {"log without serial",
       [&] {
         return app_.RunLog(ctx, {"", "ok", 1, "x"});
       },
       "流水号为空"},
      {"table data without table", [&] { return app_.UpdateTableData(ctx, "", "r1", {}); },
       "表或记录id为空"},
      {"table data without record", [&] { return app_.UpdateTableData(ctx, "t1", "", {}); },
       "表或记录id为空"},
      {"find without device", [&] { return app_.FindDevice(ctx, "t1", "", nullptr); },
       "设备ID为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
  // The refusals must be local. The log of events may hold health checks and the like, so only the
  // four kinds that these calls would have produced are ruled out.
  for (const auto& e : sim_.Events()) {
    EXPECT_TRUE(e["event"] != "event" && e["event"] != "commandLog" &&
                e["event"] != "updateTableData" && e["event"] != "findTableData")
        << e.dump();
  }
}

TEST_F(LinkTest, UnaryCallsReachTheManager) {
  StartLink(std::make_shared<linktest::RecordingDriver>());
  auto ctx = base::Context::Background();
  // The data is compared as parsed JSON below, so it makes no difference whether the angle
  // brackets travel escaped.
  ASSERT_FALSE(app_.WriteEvent(ctx, {"t1", "d1", "deviceNotFound", 0, {{"k", "<v>"}}}));
  auto event = sim_.WaitEvent([](const auto& e) { return e["event"] == "event"; }, 5s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["project"], "p1");
  EXPECT_EQ(
      (*event)["data"],
      nlohmann::json::parse(
          R"({"table":"t1","id":"d1","eventId":"deviceNotFound","time":0,"data":{"k":"<v>"}})"));

  ASSERT_FALSE(app_.RunLog(ctx, {"s1", "成功", 1700000000000, "done"}));
  auto log = sim_.WaitEvent([](const auto& e) { return e["event"] == "commandLog"; }, 5s);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["data"]["serialNo"], "s1");
  EXPECT_EQ((*log)["data"]["time"], 1700000000000);

  ASSERT_FALSE(app_.UpdateTableData(ctx, "t1", "r1", {{"online", true}}));
  auto update = sim_.WaitEvent([](const auto& e) { return e["event"] == "updateTableData"; }, 5s);
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["data"],
            nlohmann::json::parse(R"({"table":"t1","id":"r1","data":{"online":true}})"));

  std::map<std::string, std::string> found;
  ASSERT_FALSE(app_.FindDevice(ctx, "", "d7", sdk::driver::Into(found)));
  EXPECT_EQ(found["id"], "d7");
  auto find = sim_.WaitEvent([](const auto& e) { return e["event"] == "findTableData"; }, 5s);
  ASSERT_TRUE(find);
  EXPECT_EQ((*find)["tableId"], "");  // an empty table id is sent as it is
  EXPECT_EQ((*find)["service"], "svc1");
  EXPECT_EQ((*find)["driverId"], "mqtt1");
  EXPECT_EQ((*find)["projectId"], "p1");
}

TEST_F(LinkTest, UnaryStatusFalseAndBadResults) {
  StartLink(std::make_shared<linktest::RecordingDriver>());
  auto ctx = base::Context::Background();
  // The answer's parts are status, code, info and result. The info text becomes the error text
  // word for word, without the code.
  sim_.SetUnaryAnswer("Event", {false, 500, "", ""});
  auto err = app_.WriteEvent(ctx, {"t1", "d1", "e1", 0, {}});
  ASSERT_TRUE(err);
  // Callers have to test the error itself: its text can be empty although the call failed.
  EXPECT_EQ(err.Text(), "");  // status false with an empty info: an error with an empty text

  sim_.SetUnaryAnswer("CommandLog", {false, 400, "流水号不存在", ""});
  err = app_.RunLog(ctx, {"s1", "x", 0, ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "流水号不存在");

  sim_.SetUnaryAnswer("UpdateTableData", {true, 200, "", "not json"});
  err = app_.UpdateTableData(ctx, "t1", "r1", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid character"), std::string::npos) << err.Text();

  // Valid JSON of the wrong shape: an array cannot fill a map, so the failure comes from the
  // conversion and carries its own prefix, unlike the syntax error above.
  sim_.SetUnaryAnswer("FindTableData", {true, 200, "", "[1,2]"});
  std::map<std::string, std::string> out;
  err = app_.FindDevice(ctx, "t1", "d1", sdk::driver::Into(out));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("解析请求结果错误: ", 0), 0u) << err.Text();

  sim_.SetUnaryAnswer("FindTableData", {false, 404, "记录不存在", ""});
  err = app_.FindDevice(ctx, "t1", "d1", sdk::driver::Into(out));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "记录不存在");
}

TEST_F(LinkTest, UnaryCallWithoutConnectionFailsAtTransport) {
  auto driver = std::make_shared<linktest::RecordingDriver>();
  // The client is never started, so there is no connection. The call must return an error in the
  // form of a gRPC status at once usable by the caller, and not one of the argument errors.
  client_ = std::make_unique<sdk::driver::Client>(Options(), app_, driver);
  app_.link = client_.get();
  auto err = app_.WriteEvent(base::Context::Background(), {"t1", "d1", "e1", 0, {}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("rpc error: code = ", 0), 0u) << err.Text();
}

// ---- under load --------------------------------------------------------------------------

// Run and Start handlers with controllable cost: Run "block" takes 50 ms, "big" returns more
// than a 1 MiB limit, "throw" throws, "deaf" blocks until Unblock() whatever its context says;
// a Start blocks until its context ends while `slow_starts` is above zero; a Debug "block" and
// an HttpProxy of type "block" wait for their context to end.
namespace entity = sdk::driver::entity;

// Serials and types not listed above fall through to RecordingDriver. Start does not: it leaves
// starts, last_config and debug_at_start untouched, so tests with this driver look at
// starts_entered and applied instead.
class LoadDriver : public linktest::RecordingDriver {
 public:
  std::atomic<int> slow_starts{0};
  std::atomic<int> starts_entered{0};
  std::atomic<bool> deaf_running{false};
  std::atomic<int> waiting_for_context{0};
  std::mutex start_mu;
  std::vector<std::string> applied;  // guarded by start_mu: configs whose Start succeeded, dumped
  std::vector<std::string> running;  // guarded by start_mu: configs of Starts now inside

  void Unblock() {
    {
      // The flag changes under the mutex, so a handler between testing it and going to sleep
      // cannot miss the notification. It stays set: later "deaf" runs return at once.
      std::lock_guard lk(deaf_mu_);
      deaf_released_ = true;
    }
    deaf_cv_.notify_all();
  }

  base::Result<entity::Any> Run(const base::Context& ctx, sdk::driver::App& app,
                                const entity::Command& c) override {
    if (c.SerialNo == "block") {
      ctx.WaitFor(50ms);
      return entity::Any{{"id", c.Id}};
    }
    // 2 << 20 is 2097152 bytes, twice the limit the oversize test sets.
    if (c.SerialNo == "big") return entity::Any(std::string(2 << 20, 'x'));
    if (c.SerialNo == "throw") throw std::runtime_error("boom");
    if (c.SerialNo == "deaf") {
      deaf_running = true;
      std::unique_lock lk(deaf_mu_);
      deaf_cv_.wait_for(lk, 60s, [&] { return deaf_released_; });
      deaf_running = false;
      return entity::Any();
    }
    return RecordingDriver::Run(ctx, app, c);
  }

  base::Result<entity::Any> Debug(const base::Context& ctx, sdk::driver::App& app,
                                  const std::string& data) override {
    if (data == "block") return WaitForContext(ctx);
    return RecordingDriver::Debug(ctx, app, data);
  }

  base::Result<entity::Any> HttpProxy(const base::Context& ctx, sdk::driver::App& app,
                                      const std::string& type, const sdk::driver::Header& header,
                                      const std::string& body) override {
    if (type == "block") return WaitForContext(ctx);
    return RecordingDriver::HttpProxy(ctx, app, type, header, body);
  }

  // Records the configuration as running, optionally waits, then records it as applied only if its
  // context is still alive. start_mu is released during the wait; holding it would make a second
  // Start block at the lock and hide the overlap this method is meant to detect.
  base::Error Start(const base::Context& ctx, sdk::driver::App&,
                    const nlohmann::json& document) override {
    const std::string config = document.dump();
    {
      std::lock_guard lk(start_mu);
      running.push_back(config);
      // Two Starts inside the driver at once would mix their clients.
      EXPECT_EQ(running.size(), 1u) << "overlapping Starts";
    }
    ++starts_entered;
    // fetch_sub returns the value before the subtraction. With slow_starts at 1 the first Start
    // reads 1 and is slow; the next reads 0 and is not, and the counter goes on below zero
    // harmlessly.
    bool slow = slow_starts.fetch_sub(1) > 0;
    if (slow) ctx.WaitFor(60s);
    std::lock_guard lk(start_mu);
    running.erase(std::find(running.begin(), running.end(), config));
    // Tested after the wait and for quick Starts too, so a cancelled configuration never enters
    // applied.
    if (ctx.Done()) return base::NewError("启动被取消");
    applied.push_back(config);
    return {};
  }

 private:
  // The counter is above zero exactly while a handler sits here, which lets a test first see the
  // request arrive and then see it end. The 60 s are longer than the 30 s request deadline, so the
  // wait ends through the context.
  base::Result<entity::Any> WaitForContext(const base::Context& ctx) {
    ++waiting_for_context;
    ctx.WaitFor(60s);
    --waiting_for_context;
    return base::NewError("cancelled");
  }

  std::mutex deaf_mu_;
  std::condition_variable deaf_cv_;
  bool deaf_released_ = false;  // guarded by deaf_mu_
};

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "Threads:" is eight characters long, and stoi skips the blank space after it: a line with
    // "Threads:", a tab and 23 gives 23. Without such a line the result is -1.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Counters belong to the process and keep their value from test to test, so callers read one
// before and after and compare the difference.
uint64_t CounterValue(const std::string& name, const base::metrics::Labels& labels) {
  return base::metrics::GetCounter(name, "", labels).Value();
}

// Returns an empty string for a successful answer and also for text that does not parse. That is
// no gap in the checks that expect an empty error, because Result has already recorded a failure
// when no answer came.
std::string ErrorOf(const std::string& result) {
  auto j = nlohmann::json::parse(result, nullptr, false);
  return j.is_object() && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

TEST_F(LinkTest, BurstOfBlockingRunsStaysBoundedAndEveryRequestIsAnswered) {
  auto driver = std::make_shared<LoadDriver>();
  StartLink(driver);
  sim_.SetRecordEvents(false);
  const base::metrics::Labels run = {{"stream", "RunStream"}};
  uint64_t busy_before = CounterValue("driver_link_requests_busy_total", {});
  uint64_t ok_before =
      CounterValue("driver_link_requests_total", {{"stream", "RunStream"}, {"outcome", "ok"}});
  const int threads_before = ThreadCount();
  std::atomic<int> most{threads_before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), ThreadCount());
      std::this_thread::sleep_for(2ms);
    }
  });

  constexpr int kRequests = 10000;
  std::vector<std::string> ids;
  ids.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    auto id = sim_.SendRun("t1", "d" + std::to_string(i), "block", "{}");
    ASSERT_TRUE(id.ok()) << id.error().Text();
    ids.push_back(*id);
  }
  int ok = 0, busy = 0;
  for (const auto& id : ids) {
    // The 16 workers at 50 ms each finish about 320 requests a second. Even if all 10000 were
    // accepted they would take some 31 s, well within this timeout.
    auto r = sim_.WaitResult(id, 120s);
    ASSERT_TRUE(r) << "no answer for " << id;
    auto j = nlohmann::json::parse(*r);
    if (j["code"] == 200) {
      ++ok;
    } else {
      // Anything but success must be this exact refusal, so a timeout or a lost request cannot
      // pass as "busy".
      EXPECT_EQ(*r, R"({"code":400,"error":"驱动繁忙,请稍后重试","result":null})");
      ++busy;
    }
  }
  sampling = false;
  sampler.join();

  EXPECT_EQ(ok + busy, kRequests);
  EXPECT_GT(ok, 0);
  // Both counts must be above zero: no refusal would mean that the queue grew with the burst, no
  // success that the refusals drowned the work.
  EXPECT_GT(busy, 0);
  // The run stream has 16 workers; the rest of the process keeps its own threads.
  EXPECT_LT(most.load(), threads_before + 40) << "threads grew with the burst";
  EXPECT_EQ(sim_.Opens("RunStream"), 1) << "the burst cost the stream";
  // This counter has no stream label, so it matches only because the test sends nothing but runs
  // in between.
  EXPECT_EQ(CounterValue("driver_link_requests_busy_total", {}) - busy_before,
            static_cast<uint64_t>(busy));
  EXPECT_EQ(
      CounterValue("driver_link_requests_total", {{"stream", "RunStream"}, {"outcome", "ok"}}) -
          ok_before,
      static_cast<uint64_t>(ok));
  EXPECT_EQ(base::metrics::GetGauge("driver_link_queue_depth", "", run).Value(), 0);
  // Still serving.
  EXPECT_EQ(ErrorOf(Result(sim_.SendRun("t1", "d1", "s1", "{}"))), "");
}

TEST_F(LinkTest, ResultsRefusedOneByOneKeepTheStream) {
  // Set before StartLink, which copies it. The 2 MiB result is then replaced by an error answer,
  // and a thrown exception is turned into one as well; in both cases the stream must survive.
  limit_ = 1;
  auto driver = std::make_shared<LoadDriver>();
  StartLink(driver);
  struct Case {
    const char* serial;
    std::string error_head;
    const char* outcome;
  } cases[] = {
      {"big", "结果大小", "oversized"},
      {"throw", "请求处理异常: boom", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const base::metrics::Labels labels = {{"stream", "RunStream"}, {"outcome", c.outcome}};
    uint64_t before = CounterValue("driver_link_requests_total", labels);
    std::string error = ErrorOf(Result(sim_.SendRun("t1", "d1", c.serial, "{}")));
    EXPECT_EQ(error.rfind(c.error_head, 0), 0u) << error;
    EXPECT_EQ(CounterValue("driver_link_requests_total", labels) - before, 1u);
    // The same stream answers the next request.
    EXPECT_EQ(ErrorOf(Result(sim_.SendRun("t1", "d2", "s1", "{}"))), "");
    EXPECT_EQ(sim_.Opens("RunStream"), 1);
  }
  // The refusal names the limit, and the operator sees it too.
  std::string error = ErrorOf(Result(sim_.SendRun("t1", "d1", "big", "{}")));
  EXPECT_NE(error.find("超过消息上限1048576字节(driverGrpc.limit=1)"), std::string::npos) << error;
  EXPECT_TRUE(LogHas("执行指令: 结果超过消息上限,改为错误应答"));
}

// Up to twice the limit the channel still receives a request, so the link refuses one above
// the limit with an answer of its own and the stream carries on; beyond that gRPC ends the
// stream, which bounds what one message may cost.
TEST_F(LinkTest, RequestsAboveTheLimitAreRefusedOneByOneAndKeepTheStream) {
  limit_ = 1;
  auto driver = std::make_shared<LoadDriver>();
  StartLink(driver);
  // 1536 << 10 is 1572864 bytes: above the limit of 1048576, below the 2097152 the channel still
  // takes in.
  const std::string big(1536 << 10, 'x');  // 1.5 MiB
  struct Case {
    const char* stream;
    const char* prefix;
    std::function<base::Result<std::string>()> send;
  };
  const std::vector<Case> cases = {
      {"RunStream", "执行指令", [&] { return sim_.SendRun("t1", "d1", "s1", big); }},
      {"StartStream", "start", [&] { return sim_.SendStart(R"({"id":")" + big + R"("})"); }},
      {"DebugStream", "调试", [&] { return sim_.SendDebug(big); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const base::metrics::Labels labels = {{"stream", c.stream}, {"outcome", "oversized"}};
    uint64_t before = CounterValue("driver_link_requests_total", labels);
    auto id = c.send();
    ASSERT_TRUE(id.ok());
    std::string error = ErrorOf(Result(id));
    EXPECT_EQ(error.rfind("请求大小", 0), 0u) << error;
    EXPECT_NE(error.find("超过消息上限1048576字节(driverGrpc.limit=1)"), std::string::npos)
        << error;
    EXPECT_EQ(CounterValue("driver_link_requests_total", labels) - before, 1u);
    EXPECT_TRUE(LogHas(std::string(c.prefix) + ": 请求超过消息上限,已拒绝,request=" + *id));
    EXPECT_EQ(sim_.Opens(c.stream), 1);
  }
  // The refused Start reached neither the driver nor the host's index.
  EXPECT_EQ(driver->starts_entered, 0);
  EXPECT_EQ(ErrorOf(Result(sim_.SendRun("t1", "d2", "s1", "{}"))), "");
  EXPECT_EQ(ErrorOf(Result(sim_.SendStart(R"({"id":"A"})"))), "");
  EXPECT_EQ(ErrorOf(Result(sim_.SendDebug("{}"))), "");

  // 3145728 bytes exceed even twice the limit. No answer is awaited, because the message ends the
  // stream before the link can refuse it; the second open is the sign of that.
  ASSERT_TRUE(sim_.SendRun("t1", "d3", "s1", std::string(3 << 20, 'x')).ok());
  EXPECT_TRUE(Eventually([&] { return sim_.Opens("RunStream") == 2; }));
}

// Debug and HTTP proxy requests only produce their answer: when their stream ends, their
// context ends too, long before their deadline, and the lost answer is reported.
TEST_F(LinkTest, RequestsWhoseStreamEndsAreCancelled) {
  auto driver = std::make_shared<LoadDriver>();
  StartLink(driver);
  struct Case {
    const char* stream;
    const char* prefix;
    std::function<base::Result<std::string>()> send;
  };
  const std::vector<Case> cases = {
      {"DebugStream", "调试", [&] { return sim_.SendDebug("block"); }},
      {"HttpProxyStream", "httpProxy", [&] { return sim_.SendHttpProxy("block", "", ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    auto id = c.send();
    ASSERT_TRUE(id.ok());
    // The stream is closed only once the handler is inside the driver; closed earlier, the request
    // might never get there and nothing would be cancelled. The counter is back at zero before the
    // next case begins.
    ASSERT_TRUE(Eventually([&] { return driver->waiting_for_context == 1; }));
    ASSERT_TRUE(sim_.CloseStream(c.stream));
    // The request's deadline is 30 s away.
    EXPECT_TRUE(Eventually([&] { return driver->waiting_for_context == 0; }, 10s));
    EXPECT_TRUE(LogHas(std::string(c.prefix) + ": stream已结束,结果未送达,request=" + *id));
    ASSERT_TRUE(Eventually([&] { return sim_.Opens(c.stream) == 2; }));
  }
}

TEST_F(LinkTest, NewerStartSupersedesTheOneInProgress) {
  auto driver = std::make_shared<LoadDriver>();
  driver->slow_starts = 1;
  StartLink(driver);
  const std::string a = R"({"id":"A","tables":[{"id":"tA","devices":[{"id":"dA"}]}]})";
  const std::string b = R"({"id":"B","tables":[{"id":"tB","devices":[{"id":"dB"}]}]})";
  auto id_a = sim_.SendStart(a);
  // A has to be inside the driver before B is sent, so that B interrupts a running Start and does
  // not merely replace a waiting one.
  ASSERT_TRUE(Eventually([&] { return driver->starts_entered == 1; }));
  std::this_thread::sleep_for(10ms);
  auto id_b = sim_.SendStart(b);
  // The superseded request is told why. The driver's own error, "启动被取消", does not reach the
  // manager.
  EXPECT_EQ(Result(id_a), R"({"code":400,"error":"启动请求已被新的启动请求取代","result":null})");
  EXPECT_EQ(Result(id_b), R"({"code":200,"error":"","result":null})");
  {
    std::lock_guard lk(driver->start_mu);
    EXPECT_EQ(driver->applied, std::vector<std::string>{nlohmann::json::parse(b).dump()});
  }
  // The host's index belongs to the same configuration.
  ASSERT_TRUE(client_->LookupDevice("dB"));
  EXPECT_EQ(client_->LookupDevice("dB")->table, "tB");
  // A's devices may have been indexed when its Start began; after B none of them may be left, or
  // commands would be routed to a configuration that is not running.
  EXPECT_FALSE(client_->LookupDevice("dA"));
}

TEST_F(LinkTest, StartStreamEndedMidStartLosesTheAnswerVisiblyAndTheResentStartRuns) {
  auto driver = std::make_shared<LoadDriver>();
  driver->slow_starts = 1;
  StartLink(driver);
  const base::metrics::Labels start = {{"stream", "StartStream"}};
  uint64_t lost_before = CounterValue("driver_link_answers_lost_total", start);
  const std::string config = R"({"id":"A","tables":[{"id":"t1","devices":[{"id":"d1"}]}]})";
  auto first = sim_.SendStart(config);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(Eventually([&] { return driver->starts_entered == 1; }));
  ASSERT_TRUE(sim_.CloseStream("StartStream"));
  // The stream's end cancels the Start; its answer has nowhere to go.
  EXPECT_TRUE(LogHas("start: stream已结束,结果未送达,request=" + *first));
  // Polled, because the log line and the counter are not updated in one step.
  EXPECT_TRUE(Eventually(
      [&] { return CounterValue("driver_link_answers_lost_total", start) == lost_before + 1; }));
  ASSERT_TRUE(Eventually([&] { return sim_.Opens("StartStream") == 2; }));
  ASSERT_TRUE(sim_.WaitOpenStreams(7, 20s));
  auto second = sim_.SendStart(config);
  EXPECT_EQ(Result(second), R"({"code":200,"error":"","result":null})");
  std::lock_guard lk(driver->start_mu);
  // The same configuration was sent twice but applied once: the first Start entered the driver and
  // was cancelled. It also used up slow_starts, so the second runs through without waiting.
  EXPECT_EQ(driver->applied, std::vector<std::string>{nlohmann::json::parse(config).dump()});
  EXPECT_EQ(driver->starts_entered, 2);
}

TEST_F(LinkTest, DestructorDoesNotWaitForAHandlerThatIgnoresCancellation) {
  auto driver = std::make_shared<LoadDriver>();
  StartLink(driver);
  ASSERT_TRUE(sim_.SendRun("t1", "d1", "deaf", "{}").ok());
  ASSERT_TRUE(Eventually([&] { return driver->deaf_running.load(); }));
  // The handler ignores its context and would hold on for up to 60 s. The flag checked next is
  // still true only if the reset returned before the handler did.
  client_.reset();
  // Gone while the handler still runs; it finishes on its own once let go.
  EXPECT_TRUE(driver->deaf_running);
  // Lets the handler finish before the test ends. The test's own shared_ptr keeps the driver alive
  // until then, although the client is gone.
  driver->Unblock();
  EXPECT_TRUE(Eventually([&] { return !driver->deaf_running; }));
  EXPECT_TRUE(LogHas("个请求处理未响应取消,不再等待"));
}

}  // namespace
