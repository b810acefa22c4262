// The connector's data path against a real mosquitto as the device broker: start, the
// parse pipeline, device matching, conversions, events, restarts, TLS and command routing.
// The host services are testsupport::FakeApp, which records what the driver reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mqtt/client.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/cores.h"
#include "base/format.h"
#include "internal/services/connector_metrics.h"
#include "internal/services/driver.h"
#include "internal/services/parse_queue.h"
#include "internal/services/table_client.h"
#include "internal/services/task_scheduler.h"
#include "jsbase/runtime.h"
#include "logger/logger.h"
#include "logger/sink.h"
#include "tests/support/fake_app.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tests/support/tls_files.h"

namespace internal::services {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace entity = sdk::driver::entity;

// ---- captured log ---------------------------------------------------------------------------

using testsupport::MemorySink;

// Polls `pred` on the calling thread every 20 ms until it holds or the time is up. `pred` runs
// many times and beside the driver's threads, so it must have no side effects and take whatever
// lock its data needs.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a zero timeout still tests `pred` once.
  return pred();
}

// A device: publishes on the broker and records what it receives.
class Device : public mqtt::callback {
 public:
  // The blocking client is used, so when the constructor returns the connection stands and the
  // subscriptions are acknowledged; a test may start the driver next without losing its first
  // message. The callback is set before connecting for the same reason.
  explicit Device(int port, std::vector<std::string> subscribe = {})
      : cli_("tcp://127.0.0.1:" + std::to_string(port), "") {
    cli_.set_callback(*this);
    mqtt::connect_options o;
    o.set_clean_session(true);
    cli_.connect(o);
    for (const auto& t : subscribe) cli_.subscribe(t, 0);
  }
  // Disconnecting throws when the connection is already gone, as for a device that lived through a
  // broker restart. The exception is swallowed because one leaving a destructor would end the
  // process.
  ~Device() override {
    try {
      cli_.disconnect();
    } catch (const std::exception&) {
    }
  }
  // Messages are not retained, so a subscriber that comes later does not get them. That is why the
  // tests wait for the driver's subscription line in the log before they publish.
  void Publish(const std::string& topic, const std::string& payload, int qos = 0) {
    cli_.publish(topic, payload.data(), payload.size(), qos, false);
  }
  // Counts exact topic matches, so a device subscribed with a wildcard asks for the concrete
  // topic: one on `cmd/#` asks for `cmd/f1`.
  int Received(const std::string& topic) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& t : received_) n += t == topic;
    return n;
  }
  // Runs on the MQTT library's thread while the test thread may be in `Received`, hence the lock.
  void message_arrived(mqtt::const_message_ptr msg) override {
    std::lock_guard lock(mu_);
    received_.push_back(msg->get_topic());
  }

 private:
  mqtt::client cli_;
  std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
};

// The script of table t1. The text `empty` gives an empty result, text that is not JSON makes
// `JSON.parse` throw, and a message without `cid` or `time` passes them on as undefined.
// `OnConnectHandle` publishes to `hello/t1`, which lets a watching device see from outside that
// the connect script ran.
constexpr const char* kScript = R"js(
function ParseHandle(topic, buf) {
  const text = buf.toString();
  if (text === "empty") return [];
  const m = JSON.parse(text);
  return [{ id: m.id, cid: m.cid, values: m.values, time: m.time }];
}
function OnConnectHandle() {
  mqttClient.publish("hello/" + "t1", Buffer.from("up"));
}
)js";

class ConnectorTest : public ::testing::Test {
 protected:
  // The JSON format is what lets `Logs` pick lines out by their `msg` field. The sink is in place
  // before a driver exists, so the lines of its start are captured too. A broker that does not
  // start fails the fixture, and the test body is then skipped.
  void SetUp() override {
    logger::Config c;
    c.Level = 5;
    c.Format = "json";
    logger::InitLoggerWithSink(c, std::make_unique<MemorySink>(lines_, mu_));
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
  }
  // The driver goes first, while the broker, the fake host and the memory sink are still there:
  // its threads may log and report until they have ended. Only then is the process-wide logger
  // pointed away from this test's buffer.
  void TearDown() override {
    driver_.reset();
    logger::Config c;
    c.Level = 3;
    c.Format = "json";
    c.Output = "stderr";
    logger::InitLogger(c);
  }

  std::string Server() const { return "tcp://127.0.0.1:" + std::to_string(broker_.port()); }

  // Table t1 (custom script, deviceNotFound event), t2 (empty table topic: its subscription
  // is refused) and t3 (default script, no event).
  json Config() const {
    // The scale maps raw 0–100 onto 0–10, so a raw 50 would read 5 once scaled. The tests expect
    // 50, which shows that the driver hands the raw value on.
    json tag1 = {{"id", "t1"},
                 {"name", "温度"},
                 {"dataType", "number"},
                 {"tagValue", {{"minRaw", 0}, {"maxRaw", 100}, {"minValue", 0}, {"maxValue", 10}}}};
    json tag2 = {{"id", "t2"}, {"name", "开关"}, {"dataType", "Boolean"}};
    // The spaces around `c1` and `dev/d1` are there to be trimmed. Device `X` and the `deviceName`
    // of `d3` share one text, which sets an id against a custom id. `d3` and `f1` have no topic of
    // their own: their messages arrive on another device's topic or on the table's wildcard. Tests
    // pick tables by position, 0 for t1 and 2 for t3, so the order here matters.
    return {{"id", "i1"},
            {"device", {{"settings", {{"server", Server()}}}}},
            {"tables",
             {{{"id", "t1"},
               {"device",
                {{"settings", {{"javascript", kScript}, {"usenodetopic", true}}},
                 {"tags", {tag1, tag2}},
                 {"events", {{{"id", "deviceNotFound"}, {"name", "设备不存在"}}}}}},
               {"devices",
                {{{"id", "d1"},
                  {"device", {{"settings", {{"deviceName", " c1 "}, {"topic", " dev/d1 "}}}}}},
                 {{"id", "X"}, {"device", {{"settings", {{"topic", "dev/x"}}}}}},
                 {{"id", "d3"}, {"device", {{"settings", {{"deviceName", "X"}}}}}}}}},
              {{"id", "t2"},
               {"device", {{"settings", {{"topic", ""}}}, {"tags", {tag1}}}},
               {"devices", {{{"id", "e1"}, {"device", {{"settings", {{"topic", "dev/e1"}}}}}}}}},
              {{"id", "t3"},
               {"device", {{"settings", {{"topic", "t3/+/up"}}}, {"tags", {tag1}}}},
               {"devices", {{{"id", "f1"}}}}}}}};
  }

  // Config() with table t1 alone, renamed `id`: `devices` devices `<prefix>0`, `<prefix>1`,
  // ... on `topic`, and a script that sleeps `sleep_ms` per message before making its point.
  json SlowTable(const std::string& id, const std::string& topic, const std::string& prefix,
                 int devices, int sleep_ms) const {
    json config = Config();
    json table = config["tables"][0];
    table["id"] = id;
    table["device"]["settings"]["javascript"] =
        "function ParseHandle(topic, buf) {\n  apilib.SleepMill(" + std::to_string(sleep_ms) +
        R"js();
  const m = JSON.parse(buf.toString());
  return [{ id: m.id, values: m.values }];
})js";
    table["devices"] = json::array();
    for (int i = 0; i < devices; ++i) {
      table["devices"].push_back(
          {{"id", prefix + std::to_string(i)}, {"device", {{"settings", {{"topic", topic}}}}}});
    }
    config["tables"] = json::array({table});
    return config;
  }

  // A driver that exists is kept, so a second call in one test is a restart of the same driver,
  // and the driver made by `ScriptLimits` is the one that starts. A failed assertion here leaves
  // this helper but not the calling test.
  void StartDriver(const json& config) {
    if (!driver_) driver_ = std::make_unique<MqttClientDriver>();
    ASSERT_FALSE(driver_->Start(base::Context::Background(), app_, config));
  }

  std::vector<json> Logs(const std::string& msg) {
    std::vector<json> out;
    std::lock_guard lock(*mu_);
    for (const auto& l : *lines_) {
      auto j = json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  // The raw lines whose message starts with `prefix`.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    std::lock_guard lock(*mu_);
    for (const auto& l : *lines_) {
      auto j = json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "").rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  bool WaitLog(const std::string& msg, size_t n = 1) {
    return Eventually([&] { return Logs(msg).size() >= n; });
  }

  // The lines and their mutex are shared with the sink that `SetUp` hands to the logger. `Logs`
  // must lock the same mutex as the sink, so the two belong together.
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  testsupport::Mosquitto broker_;
  testsupport::FakeApp app_;
  // Declared last and so destroyed first: it holds connections to `broker_` and reports to `app_`,
  // which must outlive it.
  std::unique_ptr<MqttClientDriver> driver_;
};

// Script limits for one test. They are set once the driver has read its own settings (the
// limits among them), and the driver goes before they are lifted: unbounded, a runaway script
// would hold its teardown for good.
class ScriptLimits {
 public:
  // `driver` is the fixture's own pointer, held by reference: the constructor fills it and the
  // destructor empties it. Make this object before calling `StartDriver`, which would otherwise
  // create a driver of its own.
  ScriptLimits(std::unique_ptr<MqttClientDriver>& driver, std::chrono::milliseconds call,
               size_t heap = jsbase::kDefaultHeapLimit)
      : driver_(driver) {
    driver_ = std::make_unique<MqttClientDriver>();
    jsbase::SetCallLimit(call);
    jsbase::SetHeapLimit(heap);
  }
  // Runs at the end of the test body, before the fixture's `TearDown`, whose own reset then finds
  // nothing to do. Zero lifts the time limit. The limits are process-wide, so leaving them set
  // would reach into the tests that follow.
  ~ScriptLimits() {
    driver_.reset();
    jsbase::SetCallLimit(0ms);
    jsbase::SetHeapLimit(jsbase::kDefaultHeapLimit);
  }
  // A copy would destroy the driver and lift the limits a second time, at a moment nobody chose.
  ScriptLimits(const ScriptLimits&) = delete;
  ScriptLimits& operator=(const ScriptLimits&) = delete;

 private:
  std::unique_ptr<MqttClientDriver>& driver_;
};

// For fields known to hold a number: the result of the conversion is dereferenced without a check.
double Num(const entity::Field& f) { return *sdk::utils::numberx::GetFloat(f.Value); }

// The value's kind and text, to compare values of the dynamic type.
std::string Desc(const sdk::utils::numberx::Value& v) {
  // The index of the stored alternative goes in front of the text, so values that print alike but
  // differ in kind do not compare equal, such as the number 1 and the text "1".
  return std::to_string(v.storage().index()) + ":" + base::Format("%v", v);
}

// The value of one metric line on /metrics (0 when absent).
double Metric(const std::string& series) {
  // The newline in front and the space behind make the match a whole series name with its labels,
  // not the tail or the beginning of a longer one. The value starts after both, hence the 2 added
  // to the length. Metrics belong to the process and outlive a test, so most callers compare
  // against a reading taken earlier.
  std::string text = base::metrics::RenderPrometheus();
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + series.size() + 2));
}

// The three tables' subscriptions; t2's empty topic is refused, and each table parses on
// one worker. Nothing but the log tells of a subscription, so the log is what is checked.
TEST_F(ConnectorTest, StartSubscribesTheTopicsOfEachTable) {
  // The expected map shows three things about t1: `dev/d1` has lost its spaces, the QoS defaults
  // to 0, and `d3`, which has no topic, adds none.
  StartDriver(Config());
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]"));
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报主题失败, 设备表=t2"));
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t3, 订阅上报topic=map[t3/+/up:0]"));
  EXPECT_EQ(Logs("报文解析: 设备表t1创建了1个解析协程").size(), 1u);
}

// Parse workers run as tasks of the parse pool's executors, at most one per usable core
// whatever the number of tables and starts: no thread of a table's own parses, and no thread
// of the start waits beside a worker (threads inherit the name of the thread that made them,
// "start <table>"). So does a reading thread that an executor starts for a connection it
// read, until it names itself: the executors are counted once such a thread had its moment.
TEST_F(ConnectorTest, ParseWorkersRunOnThePoolAndLeaveNoThreadOfTheStartBehind) {
  auto count = [](const std::string& prefix) {
    auto names = testsupport::ThreadNames();
    return static_cast<size_t>(std::count_if(
        names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; }));
  };
  const size_t cores = static_cast<size_t>(base::UsableCores());
  Device dev(broker_.port());
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const size_t before = app_.Points().size();
    StartDriver(Config());
    ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t3, 订阅上报topic=map[t3/+/up:0]",
                        static_cast<size_t>(start)));
    dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":1}})");
    dev.Publish("t3/f1/up", R"({"id":"f1","values":{"t1":1}})");
    ASSERT_TRUE(app_.WaitPoints(before + 2));
    EXPECT_TRUE(Eventually([&] { return count("start ") == 0; }, 5s)) << count("start ");
    EXPECT_EQ(count("parse "), 0u);
    EXPECT_GE(count("js-parse-"), 1u);
    EXPECT_TRUE(Eventually([&] { return count("js-parse-") <= cores; }, 5s)) << count("js-parse-");
    EXPECT_LE(jsbase::ParseExecutorCount(), cores);
  }
  ASSERT_FALSE(driver_->Stop(base::Context::Background(), app_));
  ASSERT_TRUE(WaitLog("报文解析: 设备表=t3退出数据处理脚本执行进程0", 3));
  EXPECT_TRUE(Eventually([&] { return count("js-parse-") <= cores; }, 5s)) << count("js-parse-");
}

// One message per case; what it became (a point, an event, the counts on /metrics) is known
// once a marker message sent after it on the same table came out as a point: a table's
// messages are handled in order.
TEST_F(ConnectorTest, MessagesBecomePointsOfTheMatchedDevices) {
  // One expected field. When `boolean` is set it is compared by kind and value and `number` is
  // ignored; otherwise `number` is compared.
  struct FieldWant {
    const char* tag;
    double number;
    std::optional<bool> boolean;  // set for a Boolean tag
  };
  struct Case {
    const char* name;
    const char* topic;
    std::string payload;
    const char* table;     // the table whose worker handles it (and the marker)
    const char* point_id;  // the device of the point it becomes; nullptr: none
    const char* cid;
    int64_t unix_time;
    std::vector<FieldWant> fields;
    const char* event_device;  // the device of the deviceNotFound event it raises; nullptr: none
    double received, errors;   // the table's counts it adds
    const char* log;           // the only trace of a message dropped without another output
  };
  // In the first case the id is trimmed to `c1`, which is the trimmed `deviceName` of `d1`; the
  // text "12.5" becomes 12.5, "True" becomes true, and `t9` is left out. A message without `time`
  // gives a point with time 0, and one without `cid` an empty CID. The `dev/e1` case names t1 as
  // its table because t2 has no subscription that could carry a marker; its expected count of 0
  // shows that t1 did not get the message either.
  const std::vector<Case> cases = {
      {"the trimmed id matches the custom id; a field that is no tag of the device is left out",
       "dev/d1",
       R"({"id":" c1 ","values":{"t1":"12.5","t2":"True","t9":1},"time":1700000000000})",
       "t1",
       "d1",
       "",
       1700000000000,
       {{"t1", 12.5, {}}, {"t2", 0, true}},
       nullptr,
       1,
       0,
       nullptr},
      {"a failed conversion drops only its field; the cid is trimmed",
       "dev/d1",
       R"({"id":"d1","cid":" k ","values":{"t1":"abc","t2":0}})",
       "t1",
       "d1",
       "k",
       0,
       {{"t2", 0, false}},
       nullptr,
       1,
       0,
       nullptr},
      {"a Boolean from the text 1",
       "dev/d1",
       R"({"id":"d1","values":{"t2":"1"}})",
       "t1",
       "d1",
       "",
       0,
       {{"t2", 0, true}},
       nullptr,
       1,
       0,
       nullptr},
      {"the custom id wins over a device whose id is the same text",
       "dev/x",
       R"({"id":"X","values":{"t1":7}})",
       "t1",
       "d3",
       "",
       0,
       {{"t1", 7, {}}},
       nullptr,
       1,
       0,
       nullptr},
      {"an unknown device raises the table's deviceNotFound event",
       "dev/x",
       R"({"id":"zz","values":{"t1":1}})",
       "t1",
       nullptr,
       "",
       0,
       {},
       "zz",
       1,
       0,
       nullptr},
      {"empty values make no point",
       "dev/x",
       R"({"id":"d1","values":{}})",
       "t1",
       nullptr,
       "",
       0,
       {},
       nullptr,
       1,
       0,
       "报文解析: 解析脚本处理结果, 设备(d1)解析后的报文中的values 为空"},
      {"a script that throws counts a parse error",
       "dev/x",
       "not json",
       "t1",
       nullptr,
       "",
       0,
       {},
       nullptr,
       1,
       1,
       nullptr},
      {"an empty script result makes no point and counts a parse error",
       "dev/x",
       "empty",
       "t1",
       nullptr,
       "",
       0,
       {},
       nullptr,
       1,
       1,
       "报文解析: 数据处理脚本返回结果为空, data = empty, result = []"},
      {"a table whose subscription was refused receives nothing",
       "dev/e1",
       R"({"id":"e1","values":{"t1":1}})",
       "t1",
       nullptr,
       "",
       0,
       {},
       nullptr,
       0,
       0,
       nullptr},
      {"the default script on a wildcard topic",
       "t3/f1/up",
       R"({"id":"f1","values":{"t1":50}})",
       "t3",
       "f1",
       "",
       0,
       {{"t1", 50, {}}},
       nullptr,
       1,
       0,
       nullptr},
      {"an unknown device of a table without the event",
       "t3/f1/up",
       R"({"id":"nobody","values":{"t1":1}})",
       "t3",
       nullptr,
       "",
       0,
       {},
       nullptr,
       1,
       0,
       "报文解析: 解析脚本处理结果, 设备(nobody)不存在"},
  };
  // Both tables must be subscribed before the first publish: a QoS 0 message that finds no
  // subscriber is gone, and the case would fail for want of its marker.
  StartDriver(Config());
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]"));
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t3, 订阅上报topic=map[t3/+/up:0]"));
  Device dev(broker_.port());
  auto series = [](const char* name, const std::string& table) {
    return std::string(name) + "{table=\"" + table + "\"}";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = c.table;
    // The counters run on from earlier cases and tests, so each case keeps its starting values and
    // checks the differences.
    const double received = Metric(series("connector_messages_received_total", table));
    const double written = Metric(series("connector_points_written_total", table));
    const double errors = Metric(series("connector_parse_errors_total", table));
    // The previous case waited for its marker, the last thing it sent, so no late point of that
    // case can turn up after this.
    app_.Clear();
    dev.Publish(c.topic, c.payload);
    const bool t1 = table == "t1";
    // The marker is a valid message with the value 99 for the same table. It leaves by the same
    // connection as the message under test, so the broker passes the two on in that order.
    dev.Publish(t1 ? "dev/d1" : "t3/f1/up",
                std::string(R"({"id":")") + (t1 ? "d1" : "f1") + R"(","values":{"t1":99}})");
    // The marker always makes one point, and the message under test adds another when a device is
    // expected. For a message that should vanish, exactly one point is the proof.
    const size_t want_points = c.point_id ? 2 : 1;
    ASSERT_TRUE(app_.WaitPoints(want_points));
    // The host may have the point before the counter has moved, so the counter is polled here and
    // compared exactly further down.
    ASSERT_TRUE(Eventually([&] {
      return Metric(series("connector_points_written_total", table)) - written >= want_points;
    }));
    auto points = app_.Points();
    ASSERT_EQ(points.size(), want_points);
    EXPECT_DOUBLE_EQ(Num(points.back().Fields[0]), 99) << "the marker comes last";
    if (c.point_id) {
      const auto& p = points[0];
      EXPECT_EQ(p.Table, table);
      EXPECT_EQ(p.ID, c.point_id);
      EXPECT_EQ(p.CID, c.cid);
      EXPECT_EQ(p.UnixTime, c.unix_time);
      // The point must carry a list of field types that is present but empty, which differs from
      // having none.
      ASSERT_TRUE(p.FieldTypes.has_value());
      EXPECT_TRUE(p.FieldTypes->empty());
      ASSERT_EQ(p.Fields.size(), c.fields.size());
      for (size_t i = 0; i < c.fields.size(); ++i) {
        EXPECT_EQ(p.Fields[i].Tag.ID, c.fields[i].tag);
        if (c.fields[i].boolean) {
          EXPECT_EQ(Desc(p.Fields[i].Value), Desc(*c.fields[i].boolean));
        } else {
          EXPECT_DOUBLE_EQ(Num(p.Fields[i]), c.fields[i].number);
          // The scaling is the host's: the point carries the raw value and the tag's scale.
          EXPECT_TRUE(p.Fields[i].Tag.TagValue.has_value());
        }
      }
    }
    // Reading the events once is enough: one raised by the message under test comes before its
    // marker was handled, and the marker's point is already here.
    auto events = app_.Events();
    if (c.event_device) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Table, table);
      EXPECT_EQ(events[0].ID, c.event_device);
      EXPECT_EQ(events[0].EventID, "deviceNotFound");
      // The event carries the id exactly as the script returned it, and the payload as the
      // original text, not as parsed JSON.
      EXPECT_EQ(events[0].Data, json({{"tableID", table},
                                      {"deviceID", c.event_device},
                                      {"msg", {{"topic", c.topic}, {"payload", c.payload}}}}));
    } else {
      EXPECT_TRUE(events.empty());
    }
    // The marker adds one received message and one written point.
    EXPECT_EQ(Metric(series("connector_messages_received_total", table)) - received,
              c.received + 1);
    EXPECT_EQ(Metric(series("connector_points_written_total", table)) - written, want_points);
    EXPECT_EQ(Metric(series("connector_parse_errors_total", table)) - errors, c.errors);
    // The log is kept from case to case, so a count of 1 needs a text that no other case produces.
    // The device id or the data inside the message sees to that.
    if (c.log) {
      EXPECT_EQ(Logs(c.log).size(), 1u);
    }
  }
  // These two are gauges, not counters: with the last marker handled, nothing is queued and nobody
  // is held back, so they are compared with zero itself and not with an earlier reading.
  EXPECT_EQ(Metric(series("connector_parse_queue_depth", "t1")), 0);
  EXPECT_EQ(Metric(series("connector_parse_queue_waiting", "t1")), 0);
}

// A table whose devices fit one worker is read by the worker's executor, with no reading
// thread of its own; a flood much longer than its queue, at QoS 0 and at QoS 1 (where the
// broker's window moves only as the worker takes and acknowledges messages), comes out whole
// and in order.
TEST_F(ConnectorTest, AConnectionReadByItsParseWorkerLosesNothingOfAFlood) {
  StartDriver(SlowTable("thost", "host/up", "h", 4, 1));
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=thost, 订阅上报topic=map[host/up:0]"));
  auto readers = [] {
    auto names = testsupport::ThreadNames();
    return std::count(names.begin(), names.end(), "mqtt-read");
  };
  ASSERT_TRUE(Eventually([&] { return readers() == 0; }, 5s)) << readers();
  Device dev(broker_.port());
  constexpr int kEach = 300;
  for (int qos = 0; qos <= 1; ++qos) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    const size_t before = app_.Points().size();
    for (int i = 0; i < kEach; ++i) {
      dev.Publish("host/up", R"({"id":"h1","values":{"t1":)" + std::to_string(i) + "}}", qos);
    }
    // Still no reading thread while the worker works through the backlog.
    EXPECT_EQ(readers(), 0);
    ASSERT_TRUE(app_.WaitPoints(before + kEach, 30s));
    auto points = app_.Points();
    ASSERT_EQ(points.size(), before + kEach);
    for (int i = 0; i < kEach; ++i) {
      ASSERT_DOUBLE_EQ(Num(points[before + i].Fields.at(0)), i) << i;
    }
  }
  const std::string t = "{table=\"thost\"}";
  EXPECT_EQ(Metric("connector_messages_dropped_total" + t), 0);
  EXPECT_EQ(Metric("connector_parse_errors_total" + t), 0);
  EXPECT_EQ(Metric("connector_parse_queue_waiting" + t), 0);
}

// One worker per table: a device's points come in the order of its messages, and every
// message is one script call. At QoS 1 there are more messages than the broker keeps in flight
// (20 for mosquitto): its window only moves on as the parse workers take and acknowledge them.
TEST_F(ConnectorTest, PointsOfADeviceKeepTheOrderOfItsMessages) {
  // The count of the call-time histogram serves as the number of script calls for t1.
  const std::string calls_series = "connector_script_call_seconds_count{table=\"t1\"}";
  // Five times the broker's window of 20, so at QoS 1 the run cannot finish unless
  // acknowledgements keep flowing.
  constexpr int kCount = 100;
  for (int qos : {0, 1}) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    json config = Config();
    config["tables"][0]["device"]["settings"]["qos"] = qos;
    const double calls = Metric(calls_series);
    // The second round goes on with the same host, which still holds the 100 points of the first,
    // so positions are counted from here.
    const size_t before = app_.Points().size();
    // In the second round this restarts the running driver with the new QoS.
    StartDriver(config);
    const std::string q = std::to_string(qos);
    // The QoS is part of the expected text, so the line of the first round cannot satisfy the wait
    // of the second.
    ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:" + q +
                        " dev/x:" + q + "]"));
    Device dev(broker_.port());
    for (int i = 1; i <= kCount; ++i) {
      dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":)" + std::to_string(i) + "}}", qos);
    }
    ASSERT_TRUE(app_.WaitPoints(before + kCount));
    auto points = app_.Points();
    ASSERT_EQ(points.size(), before + kCount);
    // Message i+1 carries the value i+1, so the point at offset i must read i+1. A swapped, lost
    // or doubled message breaks the row.
    for (int i = 0; i < kCount; ++i) EXPECT_DOUBLE_EQ(Num(points[before + i].Fields[0]), i + 1);
    EXPECT_TRUE(Eventually([&] { return Metric(calls_series) - calls == kCount; }))
        << Metric(calls_series) - calls;
  }
}

// Points the host does not take are logged one line each, as they were when each point was
// written on its own, and counted; the points of the same batch around them are written, in
// order.
TEST_F(ConnectorTest, EachPointTheHostRefusesIsLoggedAndCounted) {
  constexpr int kCount = 40;
  app_.point_result = [](const entity::Point& p) {
    const int n = static_cast<int>(*sdk::utils::numberx::GetFloat(p.Fields.at(0).Value));
    return n % 2 == 0 ? base::Errorf("bus down for %d", n) : base::Error();
  };
  const std::string t = "{table=\"t1\"}";
  const double written = Metric("connector_points_written_total" + t);
  const double failed = Metric("connector_point_write_errors_total" + t);
  StartDriver(Config());
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]"));
  Device dev(broker_.port());
  for (int i = 1; i <= kCount; ++i) {
    dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":)" + std::to_string(i) + "}}");
  }
  ASSERT_TRUE(app_.WaitPoints(kCount));
  auto points = app_.Points();
  ASSERT_EQ(points.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_DOUBLE_EQ(Num(points[i].Fields[0]), i + 1);
  const std::string prefix = "写数据点: 发送实时数据失败, point: ";
  std::vector<std::string> failures;
  ASSERT_TRUE(Eventually([&] {
    failures = LinesStartingWith(prefix);
    return failures.size() >= kCount / 2;
  }));
  ASSERT_EQ(failures.size(), static_cast<size_t>(kCount / 2));
  for (int k = 0; k < kCount / 2; ++k) {
    EXPECT_NE(failures[k].find("bus down for " + std::to_string(2 * (k + 1))), std::string::npos)
        << failures[k];
  }
  EXPECT_TRUE(Eventually([&] {
    return Metric("connector_point_write_errors_total" + t) - failed == kCount / 2 &&
           Metric("connector_points_written_total" + t) - written == kCount / 2;
  }));
}

// A host that throws (a bug, memory running out) costs the messages it threw for, not the
// table: its worker keeps parsing what comes after.
TEST_F(ConnectorTest, AHostThatThrowsCostsOnlyItsMessages) {
  app_.point_result = [](const entity::Point& p) {
    const int n = static_cast<int>(*sdk::utils::numberx::GetFloat(p.Fields.at(0).Value));
    if (n == 3) throw std::runtime_error("host threw for 3");
    return base::Error();
  };
  app_.on_event = [](const entity::Event&) { throw std::runtime_error("event sink threw"); };
  StartDriver(Config());
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]"));
  Device dev(broker_.port());
  auto send = [&](int n) {
    dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":)" + std::to_string(n) + "}}");
  };
  for (int i = 1; i <= 5; ++i) send(i);
  dev.Publish("dev/d1", R"({"id":"nobody","values":{"t1":1}})");
  auto logged = [&](const std::string& prefix, const std::string& text) {
    const auto lines = LinesStartingWith(prefix);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(Eventually(
      [&] { return logged("写数据点: 发送实时数据失败, point: ", "host threw for 3"); }));
  EXPECT_TRUE(Eventually(
      [&] { return logged("报文解析: 处理报文失败, topic = dev/d1, event sink threw", ""); }));
  ASSERT_EQ(app_.Events().size(), 1u);

  // Sent after both failures: each becomes a point.
  const size_t before = app_.Points().size();
  for (int i = 11; i <= 20; ++i) send(i);
  ASSERT_TRUE(app_.WaitPoints(before + 10, 10s));
  auto points = app_.Points();
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(Num(points[before + i].Fields[0]), 11 + i);
}

TEST_F(ConnectorTest, RestartReplacesClientsAndStopEndsThem) {
  json config = Config();
  StartDriver(config);
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]"));
  StartDriver(config);
  // The old workers ended (one each for t1, t2, t3) before the new clients connected.
  ASSERT_TRUE(WaitLog("报文解析: 设备表=t1退出数据处理脚本执行进程0"));
  // Read once without waiting: a new Start ends the workers of all tables before it connects, so
  // with t1's new start under way t3's line must be there.
  EXPECT_EQ(Logs("报文解析: 设备表=t3退出数据处理脚本执行进程0").size(), 1u);
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]", 2));
  // t2 counts as well: a refused subscription does not take its client away.
  EXPECT_EQ(driver_->TableClientCount(), 3u);

  Device dev(broker_.port());
  dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":1}})");
  dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":2}})");
  ASSERT_TRUE(app_.WaitPoints(2));
  // Exactly one point per message: the old connection is gone.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app_.Points().size(), 2u);

  ASSERT_FALSE(driver_->Stop(base::Context::Background(), app_));
  EXPECT_EQ(Logs("停止驱动: 完成").size(), 1u);
  ASSERT_TRUE(WaitLog("报文解析: 设备表=t1退出数据处理脚本执行进程0", 2));
  // Published after Stop and after the new worker has ended, so the count must stay at 2.
  dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":3}})");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app_.Points().size(), 2u);
}

TEST_F(ConnectorTest, TeardownUnderTrafficCountsEveryReceivedMessage) {
  // A slow script, so that messages wait in the queue when the Stop comes; a queue of 20: a
  // worker takes at most 16 at a time, so one that holds 17 or more is never emptied by a
  // single take (the rest of a flood may still wait in the socket, unread).
  StartDriver(SlowTable("tcount", "count/up", "c", 20, 30));
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=tcount, 订阅上报topic=map[count/up:0]"));
  Device dev(broker_.port());
  const std::string t = "{table=\"tcount\"}";
  auto counts = [&] {
    std::string out;
    for (const char* m : {"connector_messages_received_total", "connector_points_written_total",
                          "connector_parse_queue_depth", "connector_parse_queue_waiting"}) {
      out += std::string(" ") + m + "=" + std::to_string(Metric(m + t));
    }
    return out;
  };
  // Sent in bursts until the queue holds enough: the test's publisher stalls now and then
  // (once for a whole second, while the worker parsed 32 of a flood of 60), and a flood sent
  // at once could then be parsed as fast as it came.
  bool held = false;
  for (int sent = 0; !held && sent < 600;) {
    for (int i = 0; i < 20; ++i, ++sent) {
      dev.Publish("count/up", R"({"id":"c1","values":{"t1":1}})");
    }
    held = Eventually(
        [&] {
          return Metric("connector_points_written_total" + t) >= 2 &&
                 Metric("connector_parse_queue_depth" + t) >= 17;
        },
        300ms);
  }
  ASSERT_TRUE(held) << counts();
  ASSERT_FALSE(driver_->Stop(base::Context::Background(), app_));
  ASSERT_TRUE(WaitLog("报文解析: 设备表=tcount退出数据处理脚本执行进程0"));
  // Every message the driver took from the broker is accounted for: parsed into a point,
  // failed, refused, or discarded by the teardown (and said so once).
  const double received = Metric("connector_messages_received_total" + t);
  const double discarded = Metric("connector_messages_discarded_total" + t);
  EXPECT_GT(discarded, 0);
  EXPECT_EQ(received, Metric("connector_points_written_total" + t) +
                          Metric("connector_parse_errors_total" + t) +
                          Metric("connector_messages_dropped_total" + t) + discarded);
  // The line counts what the queue held; a message that arrived after it is only counted.
  const std::string prefix = "报文解析: 设备表tcount的解析协程已停止, 丢弃解析队列中未解析的报文";
  const auto lines = LinesStartingWith(prefix);
  int logged = 0;
  for (const auto& l : lines) {
    logged = std::stoi(json::parse(l).value("msg", "").substr(prefix.size()));
  }
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_GT(logged, 0);
  EXPECT_LE(logged, discarded);
}

TEST_F(ConnectorTest, BrokerRestartReconnectsRerunsTheConnectScriptAndResubscribes) {
  json config = Config();
  config["tables"] = json::array({config["tables"][0]});
  // Connected before the driver starts, or the first `hello/t1`, sent as soon as the table
  // connects, would be missed.
  Device watcher(broker_.port(), {"hello/t1"});
  StartDriver(config);
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]"));
  ASSERT_TRUE(Eventually([&] { return watcher.Received("hello/t1") == 1; }));

  // The count of 2 in the waits that follow stands for the second connection and the second
  // subscription; the first of each was logged before the restart.
  ASSERT_TRUE(broker_.Restart()) << broker_.Log();
  ASSERT_TRUE(WaitLog("mqtt客户端: mqtt客户端已连接! 设备表=t1", 2));
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]", 2));
  // At least one, because the number of attempts depends on how long the broker takes to come
  // back.
  EXPECT_GE(Logs("mqtt客户端: 设备表t1 mqtt客户端准备重连...").size(), 1u);
  // `watcher` lost its connection with the old broker process, so the message after the restart
  // goes out through a new device.
  Device after(broker_.port(), {"hello/t1"});
  after.Publish("dev/d1", R"({"id":"d1","values":{"t1":4}})");
  ASSERT_TRUE(app_.WaitPoints(1)) << "no point after the broker came back";
}

TEST_F(ConnectorTest, ScriptPublishToAnInvalidTopicGetsTheReasonAndTheConnectionStays) {
  // A wildcard in a topic to publish to would make the broker cut the connection: it is
  // refused before anything is written, and the script gets the reason as publish's value.
  constexpr const char* kRefusingScript = R"js(
function ParseHandle(topic, buf) {
  const m = JSON.parse(buf.toString());
  return [{ id: m.id, values: m.values }];
}
function OnConnectHandle() {
  const r = mqttClient.publish("bad/#", Buffer.from("x"));
  const refused = typeof r === "string" && r.indexOf("mqtt: invalid topic \"bad/#\"") === 0;
  mqttClient.publish(refused ? "refused/t1" : "sent/t1", Buffer.from("up"));
}
)js";
  json config = Config();
  config["tables"] = json::array({config["tables"][0]});
  config["tables"][0]["device"]["settings"]["javascript"] = kRefusingScript;
  // The script cannot report to the test directly, so it publishes its verdict: `refused/t1` when
  // `publish` returned the expected reason, `sent/t1` otherwise. The watcher listens on both, so a
  // wrong result is seen as such.
  Device watcher(broker_.port(), {"refused/t1", "sent/t1"});
  StartDriver(config);
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]"));
  ASSERT_TRUE(Eventually([&] { return watcher.Received("refused/t1") == 1; }));
  // The script publishes to one of the two topics, so with the refusal received this needs no
  // waiting time.
  EXPECT_EQ(watcher.Received("sent/t1"), 0);
  Device dev(broker_.port());
  // A point from a message sent afterwards shows that the connection still carries data, and the
  // missing disconnect line that it was not cut and silently renewed.
  dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":5}})");
  ASSERT_TRUE(app_.WaitPoints(1));
  EXPECT_EQ(Logs("mqtt客户端: MQTT连接断开").size(), 0u);
}

TEST_F(ConnectorTest, UnreachableBrokerIsRetriedUntilStop) {
  json config = Config();
  config["tables"] = json::array({config["tables"][2]});
  const testsupport::ClosedPort closed;
  config["device"]["settings"]["server"] = "tcp://127.0.0.1:" + std::to_string(closed.port());
  StartDriver(config);
  ASSERT_TRUE(WaitLog("服务端地址无法连接", 2));
  auto lines = Logs("服务端地址无法连接");
  EXPECT_NE(lines[0].value("detail", "").find("connect: connection refused"), std::string::npos)
      << lines[0].dump();
  ASSERT_FALSE(driver_->Stop(base::Context::Background(), app_));
  ASSERT_TRUE(WaitLog(base::Format("创建mqtt客户端: 未成功连接mqtt服务器(%s),退出连接重试进程",
                                   config["device"]["settings"]["server"].get<std::string>())));
}

TEST_F(ConnectorTest, TeardownWhileAConnectAttemptIsUnderWay) {
  // A peer that takes the connection but never answers MQTT's CONNECT: the attempt stays
  // under way (for up to its 20 s time-out) while the driver is stopped and destroyed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  // Another process may take the port between `FreePort` finding it and `bind` claiming it, so a
  // failed bind is tried again with a new port.
  for (int attempt = 0; attempt < 20; ++attempt) {
    port = testsupport::FreePort();
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
  }
  // Listening is enough. The kernel completes the TCP handshake without an `accept`, so the client
  // gets its connection and sends its CONNECT, which nobody reads.
  ASSERT_EQ(::listen(fd, 16), 0);
  json config = Config();
  config["tables"] = json::array({config["tables"][2]});
  config["device"]["settings"]["server"] = "tcp://127.0.0.1:" + std::to_string(port);
  StartDriver(config);
  ASSERT_TRUE(WaitLog("报文解析: 设备表t3创建了1个解析协程"));
  std::this_thread::sleep_for(300ms);  // the CONNECT is out, no CONNACK will come
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(driver_->Stop(base::Context::Background(), app_));
  driver_.reset();
  // The limit lies well below the 20 s of the attempt: a Stop or a destructor that sat the attempt
  // out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ::close(fd);
}

// ---- command routing ------------------------------------------------------------------------

TEST_F(ConnectorTest, RunRoutesTheFirstOperationWithItsParameter) {
  StartDriver(Config());
  struct Sent {
    std::string table, serial, device;
    json op;
  };
  std::vector<Sent> sent;
  // Takes the place of the step that sends the command, so the test sees exactly what routing
  // hands over. An error for device `X` stands for a send that fails.
  driver_->SetSender([&](TableClient& c, const base::Context&, const std::string& serial,
                         const std::string& device,
                         const json& op) -> base::Result<std::optional<std::string>> {
    sent.push_back({c.TableId(), serial, device, op});
    if (device == "X") return base::NewError("设备离线");
    return std::optional<std::string>("ok");
  });
  auto run = [&](const std::string& table, const std::string& id, const std::string& cmd) {
    return driver_->Run(base::Context::Background(), app_, entity::Command{table, id, "s1", cmd});
  };
  struct Case {
    std::string table, id, cmd, error;
    json op;  // what reached the sender, when it did
  };
  // In the first case only the first operation is passed on, and its value 1 is replaced by 5 from
  // `params`, found under the operation's `param` name. With no entry in `params` the operation
  // goes out unchanged. A null `op` means that the sender must not be reached at all, while for
  // `X` it is reached and its error comes back word for word.
  const std::vector<Case> cases = {
      {"t1",
       "d1",
       R"({"ops":[{"param":"p","value":1},{"param":"q"}],"params":{"p":5}})",
       "",
       {{"param", "p"}, {"value", 5}}},
      {"t1", "d1", R"({"ops":[{"param":"p"}],"params":{}})", "", {{"param", "p"}}},
      {"t1", "d1", R"({"ops":[{"tag":"t1"}]})", "下发指令: command未包含ops: d1", nullptr},
      {"t1", "d1", R"({"ops":[]})", "下发指令: op类型错误: d1", nullptr},
      {"t1", "d1", R"({"ops":"x"})", "下发指令: op类型错误: d1", nullptr},
      {"t1", "d1", "not json", "下发指令: op类型错误: d1", nullptr},
      {"t9", "d1", R"({"ops":[{"param":"p"}]})", "下发指令: 设备表客户端不存在: d1", nullptr},
      {"t1", "nobody", R"({"ops":[{"param":"p"}]})", "下发指令: 设备不存在: nobody", nullptr},
      {"t1", "X", R"({"ops":[{"param":"p"}]})", "设备离线", {{"param", "p"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " → " + c.table + "/" + c.id);
    sent.clear();
    auto r = run(c.table, c.id, c.cmd);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, json("ok"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
    if (c.op.is_null()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].op, c.op);
      EXPECT_EQ(sent[0].serial, "s1");
      EXPECT_EQ(sent[0].device, c.id);
    }
  }

  // A batch runs every device, whatever fails.
  sent.clear();
  // `nobody` is turned down before the sender, so three devices give two calls. That `d3` is the
  // second shows the batch went on after the failure, and the batch as a whole still reports
  // success.
  auto batch = driver_->BatchRun(
      base::Context::Background(), app_,
      entity::BatchCommand{"t1", {"d1", "nobody", "d3"}, "s2", R"({"ops":[{"param":"p"}]})"});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].device, "d3");

  // A fault inside Run is an error result; the process lives on.
  driver_->SetSender([](TableClient&, const base::Context&, const std::string&, const std::string&,
                        const json& op) -> base::Result<std::optional<std::string>> {
    (void)op.at("missing");
    return std::optional<std::string>();
  });
  auto fault = run("t1", "d1", R"({"ops":[{"param":"p"}]})");
  ASSERT_FALSE(fault.ok());
  EXPECT_EQ(fault.error().Text().rfind("执行指令: panic, ", 0), 0u) << fault.error().Text();
}

// Threads of this process, from the kernel's view, but for those that come and go with work
// of their own: the connections' reading threads (a connection with nothing to read gives its
// thread up), the script engine's helpers (started by a collection's background work) and a
// table's thread for its connection's events (gone 5 s after the last one: a slow run of the
// commands below outlasts it).
int ProcessThreads() {
  const auto names = testsupport::ThreadNames();
  return static_cast<int>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return n != "mqtt-read" && n != "js-helper" && n.rfind("notify ", 0) != 0;
  }));
}

TEST_F(ConnectorTest, AwaitedCommandsCostTimersNotThreadsAndNeverHoldUpTheEnd) {
  json config = Config();
  config["tables"] = json::array({config["tables"][2]});  // t3 only: one device, f1
  config["tables"][0]["device"]["settings"]["javascript"] = R"js(
function ParseHandle(t, b) { return []; }
function CommandHandle(topic, id, op, client, serial) {
  return { sendTopic: "cmd/" + id, sendData: serial };
})js";
  StartDriver(config);
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅指令响应, 设备表=t3, topic=map[]"));
  Device device(broker_.port(), {"cmd/#"});
  auto run = [&](int i) {
    json cmd = {{"ops", {{{"param", "p"}, {"responseTimeout", 600}, {"commandRetryCount", 2}}}}};
    return driver_->Run(base::Context::Background(), app_,
                        entity::Command{"t3", "f1", "n" + std::to_string(i), cmd.dump()});
  };
  ASSERT_TRUE(run(0).ok());  // starts the scheduler's threads
  const int threads = ProcessThreads();
  constexpr int kCommands = 10000;
  for (int i = 1; i < kCommands; ++i) ASSERT_TRUE(run(i).ok()) << i;
  // A thread just started carries its maker's name until it names itself: counted once it
  // had the moment to.
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() <= threads; }, 5s))
      << ProcessThreads() << " against " << threads;
  EXPECT_EQ(driver_->scheduler().Timed(), static_cast<size_t>(kCommands));
  EXPECT_EQ(Metric("connector_commands_awaited{table=\"t3\"}"), kCommands);
  EXPECT_TRUE(driver_->GetTableClient("t3")->Awaiting("n9999"));
  EXPECT_TRUE(Eventually([&] { return device.Received("cmd/f1") == kCommands; }))
      << device.Received("cmd/f1");

  // Stop leaves the waits running (their re-sends would fail at publication); the driver's
  // end does not wait for them.
  ASSERT_FALSE(driver_->Stop(base::Context::Background(), app_));
  EXPECT_EQ(driver_->scheduler().Timed(), static_cast<size_t>(kCommands));
  auto t0 = std::chrono::steady_clock::now();
  driver_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(ConnectorTest, AWaitOutlivesStopAndItsResendFailsAtPublication) {
  json config = Config();
  config["tables"] = json::array({config["tables"][2]});
  config["tables"][0]["device"]["settings"]["javascript"] = R"js(
function ParseHandle(t, b) { return []; }
function CommandHandle(topic, id, op, client, serial) { return { sendTopic: "cmd/" + id, sendData: "x" }; })js";
  StartDriver(config);
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅指令响应, 设备表=t3, topic=map[]"));
  // One short wait and one retry give a fixed course: the first wait runs out, the re-send is
  // tried, the second wait runs out and the command ends.
  json cmd = {{"ops", {{{"param", "p"}, {"responseTimeout", 1}, {"commandRetryCount", 1}}}}};
  ASSERT_TRUE(
      driver_
          ->Run(base::Context::Background(), app_, entity::Command{"t3", "f1", "late", cmd.dump()})
          .ok());
  // Stop follows at once, so the first wait is still open and its re-send meets a closed
  // connection.
  ASSERT_FALSE(driver_->Stop(base::Context::Background(), app_));
  // The wait goes on without the connection: its re-send fails and says so, then it ends.
  EXPECT_TRUE(
      WaitLog("发送指令: 重发mqtt消息失败, device = f1, sendTopic = cmd/f1, sendData = [120]"));
  EXPECT_TRUE(WaitLog("发送指令: 指令(late)重试1次后,未收到指令响应,超时退出等待"));
  // Read without waiting: the command must have given up its timer by the time it logs that it has
  // ended.
  EXPECT_EQ(driver_->scheduler().Timed(), 0u);
}

// A parse script that runs without end on "loop", allocates without end on "alloc" and
// parses anything else as its point.
constexpr const char* kRunawayParseHandle = R"js(
function ParseHandle(topic, buf) {
  const text = buf.toString();
  if (text === "loop") while (true) {}
  if (text === "alloc") { const kept = []; for (;;) kept.push(new ArrayBuffer(16 << 20)); }
  return [JSON.parse(text)];
}
)js";

TEST_F(ConnectorTest, RunawayScriptsAreStoppedAndTheirTableCarriesOn) {
  json config = Config();
  // t1 loops on "loop" in both handlers; t3 (default script) flows meanwhile.
  config["tables"] = json::array({config["tables"][0], config["tables"][2]});
  config["tables"][0]["device"]["settings"]["javascript"] = std::string(kRunawayParseHandle) +
                                                            R"js(
function CommandHandle(topic, id, op) {
  if (op.value === "loop") while (true) {}
  return { sendTopic: "cmd/" + id, sendData: "go", result: "ok" };
})js";
  // The parse workers' executors take the memory bound when Start makes them.
  ScriptLimits limits(driver_, 300ms, 64u << 20);
  StartDriver(config);
  auto stops = [](const char* handler) {
    return ConnectorMetrics::ScriptStops("t1", handler, "time").Value();
  };
  const uint64_t parse_stops = stops("ParseHandle"), command_stops = stops("CommandHandle");
  const uint64_t memory_stops =
      ConnectorMetrics::ScriptStops("t1", "ParseHandle", "memory").Value();
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]"));
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t3, 订阅上报topic=map[t3/+/up:0]"));
  Device dev(broker_.port());
  dev.Publish("dev/d1", "loop");
  dev.Publish("dev/d1", "alloc");
  dev.Publish("t3/f1/up", R"({"id":"f1","values":{"t1":10}})");
  dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":20}})");
  ASSERT_TRUE(app_.WaitPoints(2));
  auto points = app_.Points();
  EXPECT_EQ(points[0].Table, "t3");  // not held up by t1's runaway message
  EXPECT_EQ(points[1].Table, "t1");  // t1's worker took the next message
  EXPECT_EQ(Logs("报文解析: 数据处理脚本执行失败, script stopped after 300ms").size(), 1u);
  EXPECT_EQ(stops("ParseHandle"), parse_stops + 1);
  EXPECT_EQ(
      Logs("报文解析: 数据处理脚本执行失败, script stopped: out of memory (above 64 MiB)").size(),
      1u);
  EXPECT_EQ(ConnectorMetrics::ScriptStops("t1", "ParseHandle", "memory").Value(), memory_stops + 1);

  auto run = [&](const std::string& value) {
    json cmd = {{"ops", {{{"param", "p"}, {"value", value}}}}};
    return driver_->Run(base::Context::Background(), app_,
                        entity::Command{"t1", "d1", "s-" + value, cmd.dump()});
  };
  auto t0 = std::chrono::steady_clock::now();
  auto stuck = run("loop");
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().Text(), "执行指令脚本失败, 执行指令脚本失败, script stopped after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto next = run("go");
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(*next, json("ok"));
  EXPECT_EQ(stops("CommandHandle"), command_stops + 1);
  EXPECT_EQ(stops("ParseHandle"), parse_stops + 1);
}

// Two tables' workers on one executor (a pool of one): t1's endless messages hold it for one
// call limit at a time, and t3's messages between them come out within the limit and a
// margin, not after all of t1's. t1's runaway allocation is stopped at the bound of an
// executor holding two parse VMs, and t1 parses on after its stops.
TEST_F(ConnectorTest, TablesSharingAnExecutorWaitForOneCallLimitAtMost) {
  json config = Config();
  config["tables"] = json::array({config["tables"][0], config["tables"][2]});
  config["tables"][0]["device"]["settings"]["javascript"] = kRunawayParseHandle;
  constexpr auto kLimit = 500ms;
  constexpr auto kMargin = 400ms;
  constexpr int kLoops = 4;
  // A bound of its own, so that the workers go to a pool made for this test, of one executor.
  ScriptLimits limits(driver_, kLimit, 48u << 20);
  jsbase::SetParseExecutorLimit(1);
  struct ResetPool {
    ~ResetPool() { jsbase::SetParseExecutorLimit(0); }
  } reset_pool;
  const uint64_t time_stops = ConnectorMetrics::ScriptStops("t1", "ParseHandle", "time").Value();
  StartDriver(config);
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]"));
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t3, 订阅上报topic=map[t3/+/up:0]"));
  EXPECT_EQ(jsbase::ParseExecutorCount(), 1u);
  Device dev(broker_.port());
  auto t3_points = [&] {
    auto points = app_.Points();
    return std::count_if(points.begin(), points.end(),
                         [](const entity::Point& p) { return p.Table == "t3"; });
  };
  // t1 holds the executor for kLoops call limits in all.
  for (int i = 0; i < kLoops; ++i) dev.Publish("dev/d1", "loop");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("t3 message " + std::to_string(i));
    std::this_thread::sleep_for(kLimit / 2);
    const auto t0 = std::chrono::steady_clock::now();
    dev.Publish("t3/f1/up", R"({"id":"f1","values":{"t1":)" + std::to_string(i) + "}}");
    ASSERT_TRUE(Eventually([&] { return t3_points() == i; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kLimit + kMargin);
  }
  dev.Publish("dev/d1", "alloc");
  dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":20}})");
  ASSERT_TRUE(Eventually([&] { return app_.Points().size() == 4; }, 30s));
  EXPECT_EQ(app_.Points().back().Table, "t1");
  EXPECT_EQ(ConnectorMetrics::ScriptStops("t1", "ParseHandle", "time").Value(),
            time_stops + kLoops);
  EXPECT_EQ(Logs("报文解析: 数据处理脚本执行失败, " + jsbase::CallLimitText(kLimit)).size(),
            static_cast<size_t>(kLoops));
  // The bound of an executor holding both tables' parse VMs.
  EXPECT_EQ(Logs("报文解析: 数据处理脚本执行失败, " +
                 jsbase::HeapLimitText((48u << 20) + jsbase::kParseHeapBytesPerVm))
                .size(),
            1u);
}

// An endless OnConnectHandle runs on a shared executor, beside other tables' command VMs: the
// limit stops it, the table subscribes after all, and another table's data and commands go on.
TEST_F(ConnectorTest, EndlessConnectScriptIsStoppedAndHoldsNoOtherTable) {
  json config = Config();
  config["tables"] = json::array({config["tables"][0], config["tables"][2]});
  // Here t1's endless loop sits in the connect script, which runs before the table subscribes. If
  // the loop were not stopped, the subscription line awaited below would not come.
  config["tables"][0]["device"]["settings"]["javascript"] = R"js(
function ParseHandle(topic, buf) { return [JSON.parse(buf.toString())]; }
function OnConnectHandle() { for (;;) {} }
)js";
  config["tables"][1]["device"]["settings"]["javascript"] = R"js(
function ParseHandle(topic, buf) { return [JSON.parse(buf.toString())]; }
function CommandHandle(topic, id, op) { return { sendTopic: "cmd/" + id, sendData: "go", result: "ok" }; }
)js";
  ScriptLimits limits(driver_, 1s);
  const uint64_t stops_before =
      ConnectorMetrics::ScriptStops("t1", "OnConnectHandle", "time").Value();
  StartDriver(config);
  ASSERT_TRUE(WaitLog("mqtt客户端: 调用onConnect脚本失败, 设备表=t1"));
  {
    // The message is the same for any failure of the connect script. The reason in the rest of the
    // line tells the time limit from, say, an exception in the script.
    auto lines = Logs("mqtt客户端: 调用onConnect脚本失败, 设备表=t1");
    EXPECT_NE(lines[0].dump().find("script stopped after 1s"), std::string::npos)
        << lines[0].dump();
  }
  EXPECT_EQ(ConnectorMetrics::ScriptStops("t1", "OnConnectHandle", "time").Value(),
            stops_before + 1);
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t3, 订阅上报topic=map[t3/+/up:0]"));

  // A new Start while t1's connect script loops again: every table's VMs are made anew, t3's
  // on whichever shared executor, and none waits for good.
  auto t0 = std::chrono::steady_clock::now();
  StartDriver(config);
  // The bound leaves room for connect scripts being stopped at 1 s each, and fails if Start waits
  // on a loop without end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Both tables are subscribed once t1's script was stopped, and parse.
  ASSERT_TRUE(
      WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/d1:0 dev/x:0]", 2));
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t3, 订阅上报topic=map[t3/+/up:0]", 2));
  // t3 connected again (its subscription is made once it is): a command goes through.
  auto run = driver_->Run(
      base::Context::Background(), app_,
      entity::Command{"t3", "f1", "s-1", json({{"ops", {{{"param", "p"}, {"value", 1}}}}}).dump()});
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(*run, json("ok"));
  Device dev(broker_.port());
  dev.Publish("t3/f1/up", R"({"id":"f1","values":{"t1":10}})");
  dev.Publish("dev/d1", R"({"id":"d1","values":{"t1":20}})");
  ASSERT_TRUE(app_.WaitPoints(2));
  // The two tables parse on separate workers, so their points may come in either order; a set
  // leaves the order out of the comparison.
  std::set<std::string> tables;
  for (const auto& p : app_.Points()) tables.insert(p.Table);
  EXPECT_EQ(tables, (std::set<std::string>{"t1", "t3"}));
}

TEST(ConnectorPieces, ResponseVmIdsAreVersion3UuidsOfTheTopic) {
  // Computed independently: uuid3(NAMESPACE_OID, topic).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "88cb0620-9bd7-35b0-ac41-cf103bd8cbda"},
      {"resp/d1", "822cbc4f-bb1c-3659-bcf4-9340e8f86c94"},
      {"", "596b79dc-00dd-3991-a72f-d3696c38c64f"},
      {"设备/响应", "88bf0da3-cedc-3ad6-a34d-8cd8bea2be7b"},
      {"cmd/+/resp", "07ac5b37-2be0-3b0a-b7fb-a469a394ff7b"},
  };
  for (const auto& [topic, uuid] : cases) {
    // The id is the table id, a hyphen and the name-based UUID. The version shows as the first
    // digit of the third group, as in `35b0`. An empty topic and one outside ASCII are included
    // because the hash runs over the topic's bytes, whatever they are.
    EXPECT_EQ(ResponseVmId("t1", topic), "t1-" + uuid) << topic;
    // Asked twice, the same topic must give the same id: nothing random or counted goes into it.
    EXPECT_EQ(ResponseVmId("t1", topic), ResponseVmId("t1", topic));
  }
}

TEST(ConnectorPieces, SchedulerRunsTasksInTimeOrderAndDropsTheRestAtShutdown) {
  TaskScheduler s(2);
  std::mutex mu;
  std::vector<int> order;
  auto note = [&](int i) {
    return [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    };
  };
  EXPECT_EQ(s.Threads(), 0);  // nothing started before it is needed
  // Added as 3, 1, 2 and expected as 1, 2, 3, so the due time decides and not the order of the
  // calls.
  s.After(300ms, note(3));
  s.After(100ms, note(1));
  s.After(200ms, note(2));
  s.After(1h, note(99));
  auto held = std::make_shared<int>(0);
  // The task holds a second reference to `held`, so the count falls back to 1 only when the
  // scheduler destroys the task itself.
  s.After(1h, [held] {});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // One more than the two asked for. The threads came up with the first task, as the zero before
  // it shows.
  EXPECT_EQ(s.Threads(), 3);
  // The two tasks due in an hour are left; those that ran no longer count.
  EXPECT_EQ(s.Timed(), 2u);
  s.Shutdown();
  EXPECT_EQ(held.use_count(), 1);  // the dropped task let go of what it held
  // After the shutdown a task is turned away with false, so a caller can tell that it will not
  // run.
  EXPECT_FALSE(s.Post([] {}));
  EXPECT_FALSE(s.TryPost([] {}, 1));
}

TEST(ConnectorPieces, SchedulerTaskThatThrowsFailsAlone) {
  TaskScheduler s(1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(s.Post([] { throw std::runtime_error("a response handler threw"); }));
  s.After(50ms, [] { throw 42; });
  ASSERT_TRUE(s.Post([&] { ran++; }));
  s.After(100ms, [&] { ran++; });
  EXPECT_TRUE(Eventually([&] { return ran.load() == 2; }, 5s));
  EXPECT_EQ(s.Threads(), 2);  // the same pool thread served all four, and the timer's
}

TEST_F(ConnectorTest, EmptyOrDevicelessDocuments) {
  // Made by hand because `StartDriver` takes a failed start for a failed test, and here the errors
  // are what is wanted.
  driver_ = std::make_unique<MqttClientDriver>();
  auto err =
      driver_->Start(base::Context::Background(), app_, json::parse(R"({"id":"i","tables":[]})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "驱动启动: 无设备表信息");
  // No tables at all is an error, but tables without devices are skipped with a log line. A
  // missing list and an empty one are treated alike, and the start succeeds with no client.
  ASSERT_FALSE(
      driver_->Start(base::Context::Background(), app_,
                     json::parse(R"({"id":"i","tables":[{"id":"a"},{"id":"b","devices":[]}]})")));
  EXPECT_EQ(driver_->TableClientCount(), 0u);
  EXPECT_EQ(Logs("驱动启动: 该设备表a下没有设备").size(), 1u);
  EXPECT_TRUE(driver_->Start(base::Context::Background(), app_, json::parse(R"({"tables":"x"})")));
  EXPECT_EQ(Logs("驱动启动: 反序列化配置失败").size(), 1u);
  // Neither the device nor a table client exists, and the error names the device: the device is
  // looked up first. The routing test has the counterpart, a known device with an unknown table,
  // which reports the missing client.
  auto run = driver_->Run(base::Context::Background(), app_,
                          entity::Command{"a", "d", "s", R"({"ops":[{"param":"p"}]})"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Text(), "下发指令: 设备不存在: d");
}

TEST_F(ConnectorTest, DebugDumpMasksPasswords) {
  json config = Config();
  config["device"]["settings"]["password"] = "s3cret";
  // One password sits in the instance's settings and one in a table's, the second with a capital
  // letter, so the masking must reach both levels and not depend on the case of the key.
  config["tables"][0]["device"]["settings"]["Password"] = "other";
  StartDriver(config);
  // The expected line is built with the same masking function, so finding it shows only that the
  // masked form was logged. The searches below show that the masking took out both values.
  auto lines = Logs("服务启动,配置=" + MaskConfigForLog(config));
  ASSERT_EQ(lines.size(), 1u);
  std::string text = lines[0].dump();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
  EXPECT_NE(text.find("******"), std::string::npos);
}

// ---- TLS ------------------------------------------------------------------------------------

TEST_F(ConnectorTest, TlsWithSelfSignedCaAndClientCertificate) {
  testsupport::TempDir d;
  const std::string p = d.path();
  testsupport::TlsFiles files;
  ASSERT_TRUE(testsupport::MakeTlsFiles(p, files));
  testsupport::Mosquitto::Options o;
  o.listener_extra = files.MosquittoListener();
  // A second broker that speaks TLS; the fixture's plain one has no part in this test. It reads
  // its certificates from `d`, which is declared earlier and so outlives it.
  testsupport::Mosquitto tls(o);
  ASSERT_TRUE(tls.Start()) << tls.Log();

  json config = Config();
  json table = config["tables"][2];
  // The table's own settings replace the server of the instance. `ssl` is given as text and
  // `sslsecure` as a boolean, so both spellings of a switch are exercised.
  table["device"]["settings"] = {{"topic", "t3/+/up"},
                                 {"server", "ssl://127.0.0.1:" + std::to_string(tls.port())},
                                 {"ssl", "true"},
                                 {"certtype", "Self signed"},
                                 {"sslsecure", true},
                                 {"cafile", p + "/ca.crt"},
                                 {"clientcertfile", p + "/client.crt"},
                                 {"clientkeyfile", p + "/client.key"}};
  json no_ca = table;
  no_ca["id"] = "t4";
  no_ca["device"]["settings"]["cafile"] = "";
  json bad_pair = table;
  bad_pair["id"] = "t5";
  // The client certificate is paired with the server's key. Both files exist and can be read, so
  // the failure comes from comparing the two and not from opening them.
  bad_pair["device"]["settings"]["clientkeyfile"] = p + "/server.key";
  // sslsecure left out: the instance's default (false) applies and the operator is told.
  json unverified = table;
  unverified["id"] = "t6";
  unverified["device"]["settings"].erase("sslsecure");
  // Four variants of one table in a single start: the two with faulty files must log their errors
  // without failing the start or keeping the correct table from connecting.
  config["tables"] = {table, no_ca, bad_pair, unverified};
  StartDriver(config);
  const std::string unverified_warning =
      "创建mqtt客户端: 设备表=t6 未开启sslsecure, 服务器证书不被验证";
  ASSERT_TRUE(WaitLog(unverified_warning));

  ASSERT_TRUE(WaitLog("创建mqtt客户端: 订阅上报topic, 设备表=t3, 订阅上报topic=map[t3/+/up:0]"))
      << tls.Log();
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 服务器证书certPool错误"));
  EXPECT_EQ(Logs("创建mqtt客户端: 服务器证书certPool错误")[0].value("detail", ""),
            "open : no such file or directory");
  ASSERT_TRUE(WaitLog("创建mqtt客户端: 服务器证书clientKeyFile错误"));
  EXPECT_EQ(Logs("创建mqtt客户端: 服务器证书clientKeyFile错误")[0].value("detail", ""),
            "tls: private key does not match public key");
  // Even with its CA file missing, t4 gets as far as having its client started.
  ASSERT_TRUE(WaitLog("驱动启动: 启动设备表mqtt客户端, 设备表=t4"));

  // The device side connects with its own certificate, like any device would.
  mqtt::async_client dev("ssl://127.0.0.1:" + std::to_string(tls.port()), "");
  mqtt::ssl_options ssl;
  ssl.set_trust_store(p + "/ca.crt");
  ssl.set_key_store(p + "/client.crt");
  ssl.set_private_key(p + "/client.key");
  mqtt::connect_options co;
  co.set_ssl(ssl);
  ASSERT_NO_THROW(dev.connect(co)->wait());
  dev.publish("t3/f1/up", std::string(R"({"id":"f1","values":{"t1":10}})"))->wait();
  ASSERT_TRUE(app_.WaitPoints(1));
  // The tables are copies with the same topic and the same device `f1`, so the id holds whichever
  // table delivers first.
  EXPECT_EQ(app_.Points()[0].ID, "f1");
  dev.disconnect()->wait();
  // Once per table and start, and only for the table that verifies nothing.
  EXPECT_EQ(Logs(unverified_warning).size(), 1u);
  for (const auto& l : Logs(unverified_warning)) EXPECT_EQ(l.value("level", ""), "WARN");
  // The three tables that set `sslsecure` must not be warned about, the two with faulty files
  // included.
  for (const char* id : {"t3", "t4", "t5"}) {
    EXPECT_TRUE(
        Logs(std::string("创建mqtt客户端: 设备表=") + id + " 未开启sslsecure, 服务器证书不被验证")
            .empty());
  }
}

// ---- pieces ---------------------------------------------------------------------------------

TEST(ConnectorPieces, ConversionByDataType) {
  using sdk::utils::numberx::Value;
  struct Case {
    std::string type;
    json in;
    std::optional<Value> want;  // nullopt: conversion fails
  };
  // Type names are matched with their case: `Boolean` parses text and rejects "yes", while
  // `boolean` is no known type and lets it through. Text is not trimmed, so " 1" fails, and
  // "1e400" fails because it exceeds a double. For `number`, JSON numbers and booleans pass as
  // they are; for `Boolean`, a number is true unless it is zero.
  const std::vector<Case> cases = {
      {"number", "12.5", Value(12.5)}, {"Float", "-1e3", Value(-1000.0)},
      {"Word", "abc", std::nullopt},   {"number", "1e400", std::nullopt},
      {"number", " 1", std::nullopt},  {"number", 7, Value(7.0)},
      {"number", true, Value(true)},   {"Boolean", 0, Value(false)},
      {"Boolean", 2, Value(true)},     {"Boolean", "True", Value(true)},
      {"Boolean", "F", Value(false)},  {"Boolean", "yes", std::nullopt},
      {"Boolean", "ab", std::nullopt}, {"boolean", "yes", Value("yes")},
      {"string", 3, Value(3.0)},       {"", "x", Value("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.in.dump());
    auto r = ConvertByDataType(c.type, c.in);
    if (!c.want) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(Desc(*r), Desc(*c.want));
    }
  }
  auto r = ConvertByDataType("number", "abc");
  EXPECT_EQ(r.error().Text(), "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ConvertByDataType("Boolean", "yes").error().Text(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
  // null stays "no value", which the point writer leaves out; lists stay JSON.
  EXPECT_EQ(Desc(*ConvertByDataType("number", nullptr)), Desc(Value()));
  // Only the kind is compared: the list must land in the alternative for values that are neither
  // number, text nor boolean.
  EXPECT_EQ(ConvertByDataType("string", json::array({1, 2}))->storage().index(),
            Value(sdk::utils::numberx::Other{}).storage().index());
}

TEST(ConnectorPieces, WorkerCountsAndSubscriptionChecks) {
  // The count is the whole quotient plus one: 450 / 200 is 2, so 3 workers, and 199 / 200 is 0, so
  // 1. An exact multiple therefore gets one more, as with 200 devices at 200 per worker, which
  // gives 2.
  EXPECT_EQ(ParseWorkerCount(450, 200), 3);
  EXPECT_EQ(ParseWorkerCount(450, 100), 5);
  EXPECT_EQ(ParseWorkerCount(199, 200), 1);
  EXPECT_EQ(ParseWorkerCount(200, 200), 2);
  EXPECT_EQ(ParseWorkerCount(10, -5), 1);  // a negative setting falls back to the default

  // An empty error means valid. QoS runs from 0 to 2, and one bad entry fails the set, even beside
  // a good one as in the next line.
  EXPECT_FALSE(ValidateSubscription({{"a/+", 0}, {"b/#", 2}}));
  EXPECT_EQ(ValidateSubscription({{"a", 0}, {"", 0}}).Text(), "invalid Topic; empty string");
  EXPECT_EQ(ValidateSubscription({{"a", 3}}).Text(), "invalid QoS");
  EXPECT_EQ(ValidateSubscription({{"a/#/b", 0}}).Text(),
            "invalid Topic; multi-level wildcard must be last level");
}

TEST(ConnectorPieces, FullParseQueueHoldsThePusherBackUntilThereIsRoom) {
  using Q = ParseQueue<int>;
  base::metrics::Gauge depth, waiting;
  // Room for two entries. The 100 bounds the bytes of messages left waiting beyond that, and plays
  // no part here, where a pusher without a condition simply blocks.
  Q q(2, 100, &depth, &waiting);
  EXPECT_EQ(q.Push(1, 10), Q::PushResult::kQueued);
  EXPECT_EQ(q.Push(2, 10), Q::PushResult::kQueued);
  // -1 is no result of a push, so it shows that the call has not returned.
  std::atomic<int> result{-1};
  std::jthread pusher([&] { result = static_cast<int>(q.Push(3, 10)); });
  ASSERT_TRUE(Eventually([&] { return waiting.Value() == 1; }));  // the held pusher counts
  // The gauge tells that the pusher is held; the pause then gives a push that wrongly returns the
  // time to do so.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result, -1);
  std::vector<int> got;
  // Taking one entry frees one place, which must wake the pusher without further help; `join`
  // would hang otherwise.
  ASSERT_TRUE(q.PopSome(got, 1));
  EXPECT_EQ(got, std::vector<int>{1});
  pusher.join();
  EXPECT_EQ(result, static_cast<int>(Q::PushResult::kQueued));
  EXPECT_EQ(waiting.Value(), 0);
  ASSERT_TRUE(q.PopSome(got, 8));
  // `got` held 1 before the call, so `PopSome` replaces the contents and does not append. It also
  // returns with two entries though eight were allowed.
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  EXPECT_EQ(depth.Value(), 0);

  // Close releases a held pusher.
  q.Push(4, 1);
  q.Push(5, 1);
  std::jthread held([&] { result = static_cast<int>(q.Push(6, 1)); });
  ASSERT_TRUE(Eventually([&] { return waiting.Value() == 1; }));
  q.Close();
  held.join();
  EXPECT_EQ(result, static_cast<int>(Q::PushResult::kClosed));
  // Entries 4 and 5 were still queued. Close drops them and takes them off the gauge as well, so
  // the reading does not stay at 2 for good.
  EXPECT_EQ(depth.Value(), 0);
  EXPECT_EQ(waiting.Value(), 0);
}

TEST(ConnectorPieces, PusherThatMayNotWaitLeavesMessagesWaitingInOrderWithinTheBound) {
  using Q = ParseQueue<int>;
  base::metrics::Gauge depth, waiting;
  Q q(2, 100, &depth, &waiting);
  std::atomic<bool> may_wait{true};
  // Asked by the queue to learn whether the pushing thread may block. It can change while a push
  // is being held.
  auto may = [&] { return may_wait.load(); };
  EXPECT_EQ(q.Push(1, 10, may), Q::PushResult::kQueued);
  EXPECT_EQ(q.Push(2, 10, may), Q::PushResult::kQueued);
  // Held at first; someone then needs the pushing thread (an answer is awaited).
  std::atomic<int> result{-1};
  std::jthread pusher([&] { result = static_cast<int>(q.Push(3, 60, may)); });
  ASSERT_TRUE(Eventually([&] { return waiting.Value() == 1; }));
  // Nothing is popped and the queue is not told, so the held push must notice the change by
  // itself. It then leaves its message waiting and returns.
  may_wait = false;
  pusher.join();
  EXPECT_EQ(result, static_cast<int>(Q::PushResult::kWaiting));
  // 60 + 40 = 100 bytes now wait, which is exactly the bound and still allowed.
  EXPECT_EQ(q.Push(4, 40, may), Q::PushResult::kWaiting);
  EXPECT_EQ(q.Push(5, 1, may), Q::PushResult::kRefused);  // 101 bytes would wait
  EXPECT_EQ(depth.Value(), 2);
  EXPECT_EQ(waiting.Value(), 2);
  EXPECT_EQ(*q.Pop(), 1);  // 3 moves up: its bytes no longer count as waiting
  EXPECT_EQ(waiting.Value(), 1);
  // With 3 moved into the queue, 40 bytes wait, and 60 more reach the bound of 100 again. Had the
  // bytes of 3 stayed on the account, this push would be refused.
  EXPECT_EQ(q.Push(6, 60, may), Q::PushResult::kWaiting);
  std::vector<int> order;
  // The message that was refused, 5, is missing, and those that waited follow the queued ones in
  // the order they were pushed.
  for (int i = 0; i < 4; ++i) order.push_back(*q.Pop());
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 6}));
  EXPECT_EQ(depth.Value(), 0);
  EXPECT_EQ(waiting.Value(), 0);

  // A worker waiting on an empty queue is released by Close, and what is left is dropped.
  std::atomic<bool> ended{false};
  std::jthread worker([&] {
    // `Pop` blocks while the queue is open and empty, and returns nothing once it is closed, which
    // ends the loop.
    while (q.Pop()) {
    }
    ended = true;
  });
  // Whether the worker takes 7 or Close drops it is a matter of timing. The checks below hold
  // either way.
  EXPECT_EQ(q.Push(7, 1, may), Q::PushResult::kQueued);
  q.Close();
  worker.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(q.Push(8, 1, may), Q::PushResult::kClosed);
  EXPECT_EQ(depth.Value(), 0);
}

}  // namespace
}  // namespace internal::services
