// Instance mode end to end: the driver executable started by the simulated manager with
// "onlyUseInstanceTopic", one connection to a real mosquitto for every table, the instance's
// script, points on the bus (a second mosquitto) with the table the host finds, commands
// routed by their table, and the re-sends of a mode that has no response path.
#include <gtest/gtest.h>
#include <mqtt/client.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tools/manager_sim.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testsupport::Tail;

// The instance's script. A message {"report": serial} calls reportCommand with five and with
// four arguments and logs what each returned.
constexpr const char* kInstanceScript = R"js(
function ParseHandle(topic, buf) {
  const m = JSON.parse(buf.toString());
  if (m.report) {
    const r5 = client.reportCommand(m.report, "no-such-table", "c2", "success", "five");
    const r4 = client.reportCommand(m.report + "-4", "c2", "success", "four");
    const text = (r) => (r === undefined ? "ok" : r.message);
    logger.Info("report results: " + text(r5) + " | " + text(r4));
    return [];
  }
  return [{ id: m.id, values: m.values }];
}
function CommandHandle(topic, id, op, client, serial, cid) {
  const body = JSON.stringify({ serial: serial, id: id, cid: cid, value: op.value });
  return { sendTopic: "cmd/" + id, sendData: body, result: "sent " + serial };
}
function ResponseHandle(client, topic, buf) {
  logger.Error("instance ResponseHandle ran");
}
)js";

// A table's own script: never used in this mode (it would name every device "wrong").
constexpr const char* kTableScript = R"js(
function ParseHandle(topic, buf) { return [{ id: "wrong", values: { t1: 1 } }]; }
)js";

// Records what arrives on the subscribed topics, with arrival times.
class Watch : public mqtt::callback {
 public:
  struct Got {
    std::string topic, payload;
    Clock::time_point at;
  };
  Watch(int port, const std::vector<std::string>& topics)
      : cli_("tcp://127.0.0.1:" + std::to_string(port), "") {
    cli_.set_callback(*this);
    mqtt::connect_options o;
    o.set_clean_session(true);
    cli_.connect(o);
    for (const auto& t : topics) cli_.subscribe(t, 0);
  }
  ~Watch() override {
    try {
      cli_.disconnect();
    } catch (const std::exception&) {
    }
  }
  void message_arrived(mqtt::const_message_ptr m) override {
    std::lock_guard lock(mu_);
    got_.push_back({m->get_topic(), m->get_payload_str(), Clock::now()});
  }
  std::vector<Got> On(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<Got> out;
    for (const auto& g : got_) {
      if (g.topic == topic) out.push_back(g);
    }
    return out;
  }
  void Publish(const std::string& topic, const std::string& payload) {
    cli_.publish(topic, payload.data(), payload.size(), 0, false);
  }

 private:
  mqtt::client cli_;
  std::mutex mu_;
  std::vector<Got> got_;  // guarded by mu_
};

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class InstanceEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Env();
    ASSERT_TRUE(env->bus.Start());
    ASSERT_TRUE(env->devices.Start());
    json tag = {{"id", "t1"}, {"name", "温度"}, {"dataType", "number"}};
    auto device = [&](const std::string& id, json settings, bool own_tags) {
      json d = {{"id", id}, {"device", {{"settings", settings}}}};
      if (own_tags) d["device"]["tags"] = {tag};
      return d;
    };
    json config = {{"id", "inst"},
                   {"device",
                    {{"settings",
                      {{"server", "tcp://127.0.0.1:" + std::to_string(env->devices.port())},
                       {"topic", "inst/up"},
                       {"onlyUseInstanceTopic", true},
                       {"javascript", kInstanceScript}}},
                     {"events", {{{"id", "deviceNotFound"}, {"name", "设备不存在"}}}}}},
                   {"tables",
                    {{{"id", "ta"},
                      {"device", {{"settings", {{"javascript", kTableScript}}}, {"tags", {tag}}}},
                      {"devices",
                       {device("d1", json::object(), true), device("shared", json::object(), true),
                        // Tags only at table level: the instance client does not merge them in.
                        device("tableTagsOnly", json::object(), false)}}},
                     {{"id", "tb"},
                      {"device", {{"settings", {{"javascript", kTableScript}}}}},
                      {"devices",
                       {device("d2", {{"deviceName", " c2 "}, {"topic", "tb/own"}}, true),
                        device("shared", json::object(), true)}}},
                     {{"id", "tc"}, {"devices", json::array()}}}}};
    env->sim.SetStartConfig(config.dump());
    ASSERT_FALSE(env->sim.Listen("127.0.0.1", 0));
    env->dir.Write("config.yaml",
                   "serviceId: s1\ndriver:\n  id: mqtt1\n  name: MQTT\nlog:\n  level: 5\n"
                   "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                       std::to_string(env->bus.port()) +
                       "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " +
                       std::to_string(env->sim.port()) + "\n  waitTime: 1s\n");
    env->bus_watch =
        std::make_unique<Watch>(env->bus.port(), std::vector<std::string>{"data/#", "logs/#"});
    ASSERT_TRUE(env->driver.Start(
        {testsupport::BinDir() + "/mqtt-driver", "--config", env->dir.path(), "--project", "p9"}));
    ASSERT_TRUE(WaitOutput("创建mqtt客户端: 订阅上报topic, 订阅上报topic=", 30s))
        << Tail(env->driver.Output()) << env->driver.Errors();
    env->device = std::make_unique<Watch>(env->devices.port(), std::vector<std::string>{"cmd/#"});
  }
  static void TearDownTestSuite() {
    if (env) {
      if (const char* keep = std::getenv("INSTANCE_E2E_DRIVER_LOG")) {
        std::ofstream(keep) << env->driver.Output() << env->driver.Errors();
      }
      env->device.reset();
      env->bus_watch.reset();
      env->driver.Signal(SIGTERM);
      env->driver.Wait(30s);
    }
    delete env;
    env = nullptr;
  }

  static bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return Eventually([&] { return env->driver.Output().find(text) != std::string::npos; },
                      timeout);
  }
  // The driver's log lines with this message.
  static std::vector<json> Logs(const std::string& msg) {
    return testsupport::LogLines(env->driver.Output(), msg);
  }
  static json Run(const std::string& table, const std::string& device, const std::string& serial,
                  const json& op) {
    json command = {{"table", table}, {"tableData", device}, {"ops", {op}}};
    auto id = env->sim.SendRun(table, device, serial, command.dump());
    EXPECT_TRUE(id.ok()) << id.error().Text();
    if (!id.ok()) return json();
    auto text = env->sim.WaitResult(*id, 30s);
    EXPECT_TRUE(text) << "no answer to " << serial;
    return text ? json::parse(*text, nullptr, false) : json();
  }

  struct Env {
    testsupport::Mosquitto bus, devices;
    tools::ManagerSim sim;
    testsupport::TempDir dir;
    testsupport::Process driver;
    std::unique_ptr<Watch> device, bus_watch;
  };
  static Env* env;
};
InstanceEndToEnd::Env* InstanceEndToEnd::env = nullptr;

TEST_F(InstanceEndToEnd, OnlyTheInstanceTopicIsSubscribed) {
  auto lines = Logs("创建mqtt客户端: 订阅上报topic, 订阅上报topic=map[inst/up:0]");
  EXPECT_EQ(lines.size(), 1u) << Tail(env->driver.Output());
  // No response subscriptions, no table-named handler lines, one worker over 5 devices.
  EXPECT_EQ(env->driver.Output().find("订阅指令响应"), std::string::npos);
  EXPECT_EQ(Logs("mqtt客户端: mqtt客户端已连接!").size(), 1u);
  EXPECT_EQ(Logs("报文解析: 创建了1个解析协程").size(), 1u);
  // A message on a device's own topic is not received.
  env->device->Publish("tb/own", R"({"id":"d2","values":{"t1":9}})");
  env->device->Publish("inst/up", R"({"id":"d1","values":{"t1":1}})");
  ASSERT_TRUE(Eventually([] { return !env->bus_watch->On("data/p9/ta/d1").empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(env->bus_watch->On("data/p9/tb/d2").empty());
}

TEST_F(InstanceEndToEnd, PointsAreWrittenForTheTableTheHostFinds) {
  struct Case {
    std::string name, message, bus_topic;  // empty bus_topic: no point expected
  };
  const Case cases[] = {
      {"device id of table ta", R"({"id":"d1","values":{"t1":21}})", "data/p9/ta/d1"},
      {"custom id of table tb", R"({"id":"c2","values":{"t1":22}})", "data/p9/tb/d2"},
      {"device in two tables", R"({"id":"shared","values":{"t1":23}})", ""},
      {"tags only at table level", R"({"id":"tableTagsOnly","values":{"t1":24}})", ""},
  };
  for (const auto& c : cases) env->device->Publish("inst/up", c.message);
  // Something after the cases, in the same order: once it is through, so are they.
  env->device->Publish("inst/up", R"({"id":"d1","values":{"t1":99}})");
  ASSERT_TRUE(Eventually([] {
    for (const auto& g : env->bus_watch->On("data/p9/ta/d1")) {
      auto p = json::parse(g.payload, nullptr, false);
      if (p.is_object() && p["fields"]["t1"] == 99) return true;
    }
    return false;
  })) << Tail(env->driver.Output());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = json::parse(c.message)["values"]["t1"].dump();
    if (c.bus_topic.empty()) continue;
    bool found = false;
    for (const auto& g : env->bus_watch->On(c.bus_topic)) {
      auto p = json::parse(g.payload, nullptr, false);
      found |= p.is_object() && p["fields"]["t1"].dump() == value;
    }
    EXPECT_TRUE(found) << c.bus_topic;
  }
  for (const char* t : {"data/p9/ta/shared", "data/p9/tb/shared", "data/p9/ta/tableTagsOnly",
                        "data/p9/ta/wrong", "data/p9/tb/wrong"}) {
    EXPECT_TRUE(env->bus_watch->On(t).empty()) << t;
  }
  // The host refused the device that two tables list, and said why.
  EXPECT_NE(env->driver.Output().find("传入表id为空且在配置中找到多个表id"), std::string::npos)
      << Tail(env->driver.Output());
}

TEST_F(InstanceEndToEnd, UnknownDeviceRaisesTheInstanceEventUnderTheFirstTable) {
  env->device->Publish("inst/up", R"({"id":"ghost","values":{"t1":1}})");
  auto ev = env->sim.WaitEvent(
      [](const json& e) {
        return e.value("event", "") == "event" &&
               e["data"].value("eventId", "") == "deviceNotFound";
      },
      20s);
  ASSERT_TRUE(ev) << Tail(env->driver.Output());
  const json& data = (*ev)["data"];
  EXPECT_EQ(data.value("table", ""), "ta") << data.dump();
  EXPECT_EQ(data.value("id", ""), "ghost") << data.dump();
  EXPECT_EQ(data["data"].value("tableID", ""), "ta") << data.dump();
  EXPECT_EQ(data["data"]["msg"].value("topic", ""), "inst/up") << data.dump();
}

TEST_F(InstanceEndToEnd, CommandsNameTheirTable) {
  struct Case {
    std::string name, table, device;
    std::string want;  // result text, or the start of the error text
    bool ok;
  };
  const Case cases[] = {
      {"device of its table", "tb", "d2", "sent s-tb", true},
      {"device listed in two tables", "ta", "shared", "sent s-shared", true},
      {"table without devices", "tc", "d2", "设备表不存在: d2", false},
      {"table not served", "zz", "d2", "设备表不存在: d2", false},
      {"device of another table", "ta", "d2", "设备不存在: d2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = c.ok ? c.want.substr(5) : "s-" + c.table;
    json r = Run(c.table, c.device, serial, {{"param", "p"}, {"value", "v"}});
    if (c.ok) {
      EXPECT_EQ(r.value("code", 0), 200) << r.dump();
      EXPECT_EQ(r["result"], c.want) << r.dump();
    } else {
      EXPECT_NE(r.value("error", "").find(c.want), std::string::npos) << r.dump();
    }
  }
  // The first send names the device's custom id as configured; the device got it.
  ASSERT_TRUE(Eventually([] { return !env->device->On("cmd/d2").empty(); }));
  auto body = json::parse(env->device->On("cmd/d2").front().payload);
  EXPECT_EQ(body.value("cid", ""), " c2 ");
}

TEST_F(InstanceEndToEnd, AwaitedCommandIsReSentWhateverTheDeviceAnswers) {
  json op = {{"param", "p"}, {"value", "w"}, {"responseTimeout", 1}, {"commandRetryCount", 2}};
  const auto t0 = Clock::now();
  json r = Run("tb", "d2", "s-wait", op);
  EXPECT_EQ(r["result"], "sent s-wait") << r.dump();
  auto sends = [] {
    std::vector<Watch::Got> out;
    for (const auto& g : env->device->On("cmd/d2")) {
      if (g.payload.find("\"s-wait\"") != std::string::npos) out.push_back(g);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !sends().empty(); }));
  // The device answers at once: nothing in this mode listens.
  env->device->Publish("resp/d2", R"({"serial":"s-wait"})");
  ASSERT_TRUE(Eventually([&] { return sends().size() >= 3; }, 10s)) << Tail(env->driver.Output());
  ASSERT_TRUE(WaitOutput("发送指令: 指令(s-wait)重试2次后,未收到指令响应,超时退出等待", 5s));
  auto got = sends();
  EXPECT_EQ(got.size(), 3u);
  // Re-send i follows i full wait periods after the first publication, which followed the
  // request: measured from the request, arrivals of a loaded machine only come later.
  for (size_t i = 0; i < got.size(); ++i) {
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(got[i].at - t0);
    EXPECT_GE(after.count(), static_cast<int64_t>(i) * 1000) << "send " << i;
    EXPECT_LE(after.count(), static_cast<int64_t>(i) * 1000 + 3000) << "send " << i;
  }
  // (The script's text is in the configuration's debug line: look for the log line itself.)
  EXPECT_TRUE(Logs("instance ResponseHandle ran").empty());
}

TEST_F(InstanceEndToEnd, ReportCommandSearchesEveryTable) {
  env->device->Publish("inst/up", R"({"report":"s-report"})");
  // Five arguments: the table argument takes no part in the search; the device's own table
  // names the driver log.
  auto log = env->sim.WaitEvent(
      [](const json& e) {
        return e.value("event", "") == "commandLog" &&
               e["data"].value("serialNo", "") == "s-report";
      },
      20s);
  ASSERT_TRUE(log) << Tail(env->driver.Output());
  EXPECT_EQ((*log)["data"].value("status", ""), "success") << log->dump();
  EXPECT_EQ((*log)["data"].value("desc", ""), "five") << log->dump();
  ASSERT_TRUE(Eventually([] { return !env->bus_watch->On("logs/p9/info/tb/d2").empty(); }))
      << Tail(env->driver.Output());
  // Four arguments, shifted: the custom id lands in the table's place and the state is
  // searched for.
  ASSERT_TRUE(Eventually([] {
    return !Logs(
                "report results: ok | 上报指令执行结果, 未根据自定义设备标识和设备编号 success "
                "找到对应设备")
                .empty();
  })) << Tail(env->driver.Output());
}

}  // namespace
