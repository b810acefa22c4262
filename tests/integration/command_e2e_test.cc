// Commands end to end: the simulated driver manager sends run requests to the driver
// executable, the table's command script turns them into publications on a real mosquitto,
// a device answers on a response topic, the response script ends the wait and reports the
// command, and the manager receives the result and the command log.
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

// The script of table ta: the op's value steers it.
constexpr const char* kScript = R"js(
function ParseHandle(topic, buf) { return []; }
function CommandHandle(topic, id, op, client, serial, cid) {
  if (op.value === "throw") throw new Error("命令脚本坏了");
  const body = JSON.stringify({ serial: serial, id: id, cid: cid, value: op.value });
  if (op.value === "quiet") return { sendTopic: topic + "/" + id, sendData: body };
  return { sendTopic: topic + "/" + id, sendData: body, result: "sent " + serial };
}
function ResponseHandle(client, topic, buf) {
  const m = JSON.parse(buf.toString());
  if (m.kind === "throw") throw new Error("响应脚本坏了");
  if (m.kind === "number") return 7;
  if (m.kind === "slow") {  // 20 ms of work, then not a serial number
    const end = Date.now() + 20;
    while (Date.now() < end) {}
    return 7;
  }
  client.reportCommand(m.serial, m.cid, "success", "done " + m.serial);
  return m.serial;
}
)js";

// A device: records every command it receives, with its arrival time.
class Device : public mqtt::callback {
 public:
  // The arrival time lets the test measure the gaps between re-sends. The body is a discarded JSON
  // value if the payload did not parse.
  struct Got {
    std::string topic;
    json body;
    Clock::time_point at;
  };
  // The callback is set before connecting and subscribing, so no command can arrive without a
  // receiver. The script appends the device id to the topic "cmd", giving for example cmd/d1,
  // which cmd/# matches.
  explicit Device(int port) : cli_("tcp://127.0.0.1:" + std::to_string(port), "") {
    cli_.set_callback(*this);
    mqtt::connect_options o;
    // MQTT requires a clean session when the client id is empty.
    o.set_clean_session(true);
    cli_.connect(o);
    cli_.subscribe("cmd/#", 0);
  }
  ~Device() override {
    // disconnect throws if the connection is already gone, and an exception leaving a destructor
    // would end the test program.
    try {
      cli_.disconnect();
    } catch (const std::exception&) {
    }
  }
  // Paho calls this on a thread of its own while the test reads, hence the lock. Parsing with
  // exceptions off turns a bad payload into a discarded value instead of throwing into the
  // library.
  void message_arrived(mqtt::const_message_ptr m) override {
    std::lock_guard lock(mu_);
    got_.push_back(
        {m->get_topic(), json::parse(m->get_payload_str(), nullptr, false), Clock::now()});
    cv_.notify_all();
  }
  // The commands received for one serial number.
  std::vector<Got> For(const std::string& serial) {
    std::lock_guard lock(mu_);
    std::vector<Got> out;
    for (const auto& g : got_) {
      // value() throws on anything but an object, so the type is checked first; unparsed payloads
      // are skipped this way.
      if (g.body.is_object() && g.body.value("serial", "") == serial) out.push_back(g);
    }
    return out;
  }
  // Waits for at least n commands with this serial, counting those already received. Surplus ones
  // do not make it fail, so exact counts need a later look through For.
  bool WaitFor(const std::string& serial, size_t n, std::chrono::milliseconds timeout = 20s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (For(serial).size() >= n) return true;
      std::unique_lock lock(mu_);
      // For has released the lock before this one is taken, so a notification can fall in between.
      // The 50 ms limit makes the loop look again anyway.
      cv_.wait_for(lock, 50ms);
    }
    return For(serial).size() >= n;
  }
  // Sent with QoS 0 and not retained: only a driver that is already subscribed to the response
  // topic gets the answer.
  void Answer(const std::string& topic, const json& body) {
    std::string text = body.dump();
    cli_.publish(topic, text.data(), text.size(), 0, false);
  }

 private:
  mqtt::client cli_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;  // guarded by mu_
};

// Both brokers, the manager, the driver and the device are started once and shared by the tests.
// Received commands and driver output pile up over the suite, so tests tell their commands apart
// by serial number, and compare log lines that carry no serial with a count taken beforehand.
class CommandEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Env();
    ASSERT_TRUE(env->bus.Start());
    ASSERT_TRUE(env->devices.Start());
    // The device answers on topics such as resp/d4, which the pattern resp/+ matches.
    json cmd = {{"name", "set"}, {"ops", {{{"topic", "cmd"}, {"responseTopic", "resp/+"}}}}};
    json devices = json::array();
    // Each device gets a custom id made from its own, such as c-d1 for d1. The script receives it
    // as cid and puts it in the message body.
    for (const char* id : {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"}) {
      devices.push_back(
          {{"id", id}, {"device", {{"settings", {{"deviceName", std::string("c-") + id}}}}}});
    }
    json config = {{"id", "i1"},
                   {"device",
                    {{"settings",
                      {{"server", "tcp://127.0.0.1:" + std::to_string(env->devices.port())},
                       {"topic", "up/#"}}}}},
                   {"tables",
                    {{{"id", "ta"},
                      {"device", {{"settings", {{"javascript", kScript}}}, {"commands", {cmd}}}},
                      {"devices", devices}}}}};
    // Set before Listen, so the configuration is in place when the driver connects.
    env->sim.SetStartConfig(config.dump());
    // Port 0 lets the system choose; the real number is read from sim.port() for the file below.
    ASSERT_FALSE(env->sim.Listen("127.0.0.1", 0));
    // Written only now because the bus and the manager must be listening before their ports are
    // known. The device broker's address travels in the start configuration instead.
    env->dir.Write("config.yaml",
                   "serviceId: s1\ndriver:\n  id: mqtt1\n  name: MQTT\nlog:\n  level: 5\n"
                   "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                       std::to_string(env->bus.port()) +
                       "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " +
                       std::to_string(env->sim.port()) + "\n  waitTime: 1s\n");
    ASSERT_TRUE(env->driver.Start(
        {testsupport::BinDir() + "/mqtt-driver", "--config", env->dir.path(), "--project", "p9"}));
    // The driver logs this once it has subscribed to the responses of table ta. An answer
    // published earlier would be lost, since the broker does not keep it for later subscribers.
    ASSERT_TRUE(WaitOutput("订阅指令响应, 设备表=ta", 30s))
        << Tail(env->driver.Output()) << env->driver.Errors();
    env->device = std::make_unique<Device>(env->devices.port());
  }
  static void TearDownTestSuite() {
    if (env) {
      // The variable holds a file name. The output is saved before the driver is told to stop, so
      // lines logged during shutdown are not in it.
      if (const char* keep = std::getenv("COMMAND_E2E_DRIVER_LOG")) {
        std::ofstream(keep) << env->driver.Output() << env->driver.Errors();
      }
      // Disconnects the device while its broker is still running; deleting env stops the broker.
      env->device.reset();
      env->driver.Signal(SIGTERM);
      env->driver.Wait(30s);
    }
    delete env;
    env = nullptr;
  }

  // Searches the output from the driver's start on, so a line logged by an earlier test counts
  // too. The text has to be specific to the caller, for example by containing a serial number.
  static bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (env->driver.Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return env->driver.Output().find(text) != std::string::npos;
  }
  // The driver's log lines with this message.
  static std::vector<json> Logs(const std::string& msg) {
    return testsupport::LogLines(env->driver.Output(), msg);
  }
  // Wraps the op as the only one of the command and returns the request id that Result needs. A
  // failed send is recorded and gives an empty id.
  static std::string SendRun(const std::string& device, const std::string& serial, const json& op) {
    json command = {{"table", "ta"}, {"tableData", device}, {"ops", {op}}};
    auto id = env->sim.SendRun("ta", device, serial, command.dump());
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : "";
  }
  // No answer in time gives a null JSON value. Its "code" equals neither 200 nor 400, so the
  // caller's checks fail and the test goes on to the next case.
  static json Result(const std::string& request) {
    auto text = env->sim.WaitResult(request, 30s);
    EXPECT_TRUE(text) << "no answer to " << request;
    return text ? json::parse(*text, nullptr, false) : json();
  }

  // Members are destroyed in reverse order: the device and the driver go before the manager and
  // the brokers they are connected to.
  struct Env {
    testsupport::Mosquitto bus, devices;
    tools::ManagerSim sim;
    testsupport::TempDir dir;
    testsupport::Process driver;
    std::unique_ptr<Device> device;
  };
  static Env* env;
};
CommandEndToEnd::Env* CommandEndToEnd::env = nullptr;

TEST_F(CommandEndToEnd, CommandsArePublishedAwaitedAndReSent) {
  // Sent together: the waits run side by side, as they do in the field.
  struct Case {
    std::string name, device, serial;
    json op;
    // What the manager gets: the result text (null for none), or the start of the error text.
    json result;
    std::string error;
    size_t publications;  // what the device receives in the end
  };
  // Goes unanswered in the cases: published at once and again after each of three 2 s waits, at
  // about 0, 2, 4 and 6 s, which makes four publications.
  const json wait3 = {
      {"topic", "cmd"}, {"param", "p"}, {"responseTimeout", 2.9}, {"commandRetryCount", 3}};
  // Takes op by value, so wait3 itself stays unchanged; keys present in both get the value from
  // extra.
  auto with = [](json op, const json& extra) {
    op.update(extra);
    return op;
  };
  // An empty error text means code 200 is expected, otherwise 400 with an error that starts with
  // the text. The two type errors still count one publication, because the message goes out before
  // the setting is refused. Device d6 appears twice, which works because the device's messages are
  // looked up by serial.
  const std::vector<Case> cases = {
      {"result text returned",
       "d1",
       "s-1",
       {{"topic", "cmd"}, {"param", "p"}, {"value", 1}},
       "sent s-1",
       "",
       1},
      {"empty result is no result",
       "d2",
       "s-2",
       {{"topic", "cmd"}, {"param", "p"}, {"value", "quiet"}},
       nullptr,
       "",
       1},
      {"no answer: re-sent after each of three waits", "d3", "s-3", wait3, "sent s-3", "", 4},
      {"retry count 0: no wait",
       "d5",
       "s-5",
       {{"topic", "cmd"}, {"param", "p"}, {"responseTimeout", 2}, {"commandRetryCount", 0}},
       "sent s-5",
       "",
       1},
      {"time-out as text: published, then refused",
       "d6",
       "s-6",
       {{"topic", "cmd"}, {"param", "p"}, {"responseTimeout", "5"}, {"commandRetryCount", 1}},
       nullptr,
       "超时时间类型错误",
       1},
      {"retry count as text: published, then refused",
       "d6",
       "s-6b",
       {{"topic", "cmd"}, {"param", "p"}, {"responseTimeout", 1}, {"commandRetryCount", true}},
       nullptr,
       "重试次数类型错误",
       1},
      {"throwing script: nothing published",
       "d7",
       "s-7",
       {{"topic", "cmd"}, {"param", "p"}, {"value", "throw"}},
       nullptr,
       "执行指令脚本失败, 执行指令脚本失败, Error: 命令脚本坏了",
       0},
      {"unknown device",
       "nobody",
       "s-8",
       {{"topic", "cmd"}, {"param", "p"}},
       nullptr,
       "下发指令: 设备不存在: nobody",
       0},
      {"bad response scripts: still waiting, re-sent", "d8", "s-9",
       with(wait3, {{"commandRetryCount", 1}}), "sent s-9", "", 2},
  };
  const size_t answered_before = Logs("发送指令: 已收到设备响应, <nil>").size();
  std::vector<std::string> requests;
  // Taken before the first request, so the check on s-3 below includes the driver's handling time.
  const auto sent_at = Clock::now();
  // Sends everything before reading a result; requests[i] belongs to cases[i].
  for (const auto& c : cases) requests.push_back(SendRun(c.device, c.serial, c.op));
  // The answered command: d4 answers during its first wait.
  std::string answered = SendRun("d4", "s-4", wait3);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    json r = Result(requests[i]);
    if (c.error.empty()) {
      EXPECT_EQ(r["code"], 200) << r;
      EXPECT_EQ(r["result"], c.result) << r;
    } else {
      EXPECT_EQ(r["code"], 400) << r;
      EXPECT_EQ(r.value("error", "").rfind(c.error, 0), 0u) << r;
    }
  }
  // The result is there before the device has answered: it comes from CommandHandle and does not
  // wait for the response.
  EXPECT_EQ(Result(answered)["result"], "sent s-4");
  ASSERT_TRUE(env->device->WaitFor("s-4", 1));
  // Has to arrive within the first 2 s wait, or s-4 would be sent again and the count of one below
  // would fail. ResponseHandle reports the command and returns the serial, which ends the wait.
  env->device->Answer("resp/d4", {{"serial", "s-4"}, {"cid", "c-d4"}});
  // d8's device answers with scripts that fail: the wait goes on.
  ASSERT_TRUE(env->device->WaitFor("s-9", 1));
  // The first answer makes ResponseHandle throw, the second makes it return 7 instead of a serial.
  // Neither may end the wait for s-9, so its one re-send still has to come.
  env->device->Answer("resp/d8", {{"serial", "s-9"}, {"kind", "throw"}});
  env->device->Answer("resp/d8", {{"serial", "s-9"}, {"kind", "number"}});

  // Every wait is over after 3 periods of 2 s and the re-sends.
  ASSERT_TRUE(WaitOutput("发送指令: 指令(s-3)重试3次后,未收到指令响应,超时退出等待", 20s))
      << env->driver.Output();
  // Gives the last re-send time to reach the device, and a surplus one time to show up.
  std::this_thread::sleep_for(500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = env->device->For(c.serial);
    ASSERT_EQ(got.size(), c.publications);
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].topic, "cmd/" + c.device);
      EXPECT_EQ(got[k].body["id"], c.device);
      // The first publication names the device's custom id; re-sends name none.
      EXPECT_EQ(got[k].body["cid"], k == 0 ? "c-" + c.device : "");
    }
  }
  // The three re-sends come one wait period (2 s: 2.9 truncated) apart.
  auto s3 = env->device->For("s-3");
  ASSERT_EQ(s3.size(), 4u);
  // The first publication goes out without any wait before it.
  EXPECT_LT(s3[0].at - sent_at, 1500ms);
  for (size_t k = 1; k < s3.size(); ++k) {
    auto gap = s3[k].at - s3[k - 1].at;
    // The margins around 2 s leave room for delays in scheduling and delivery.
    EXPECT_GT(gap, 1800ms) << k;
    EXPECT_LT(gap, 3500ms) << k;
  }
  EXPECT_EQ(env->device->For("s-4").size(), 1u);

  auto lines = [](const std::string& msg) { return Logs(msg).size(); };
  EXPECT_EQ(lines("发送指令: 已收到设备响应, <nil>"), answered_before + 1);
  EXPECT_EQ(lines("发送指令: 指令(s-5)重试0次后,未收到指令响应,超时退出等待"), 1u);
  EXPECT_EQ(lines("发送指令: 指令(s-9)重试1次后,未收到指令响应,超时退出等待"), 1u);
  EXPECT_EQ(lines("发送指令: 未收到设备响应, device = d3,重发消息"), 3u);
  // A lower bound only, since the batch test also runs d1 without a time-out in the same driver.
  EXPECT_GE(lines("发送指令: 指令未配置超时时间, device = d1"), 1u);
  // Both bad answers to s-9 are logged as failures, the exception and the 7; only the 7 also gives
  // the line checked next.
  EXPECT_EQ(lines("接收指令响应消息: 设备表=ta 指令响应脚本处理数据包失败"), 2u);
  EXPECT_EQ(lines("收到指令响应处理结果:7"), 1u);
  // The answered command's script reported it: a command log at the manager.
  auto log = env->sim.WaitEvent(
      [](const json& e) {
        // The event name is tested first because e is const, and reading "data" from a const
        // object requires that the key exists.
        return e.value("event", "") == "commandLog" && e["data"].value("serialNo", "") == "s-4";
      },
      10s);
  ASSERT_TRUE(log) << "no command log for s-4";
  // The status and the text are the last two arguments the script passes to reportCommand.
  EXPECT_EQ((*log)["data"]["status"], "success");
  EXPECT_EQ((*log)["data"]["desc"], "done s-4");
}

TEST_F(CommandEndToEnd, TwoCommandsWithOneSerialNumber) {
  // The second replaces the first's marker; the first task to finish removes it, and the
  // other then counts as answered.
  const json op = {
      {"topic", "cmd"}, {"param", "p"}, {"responseTimeout", 1}, {"commandRetryCount", 1}};
  const std::string answered_line = "发送指令: 已收到设备响应, <nil>";
  // The same line is logged for the answered command of the other test, so only the increase
  // counts.
  const size_t answered_before = Logs(answered_line).size();
  auto first = SendRun("d9", "s-twin", op);
  ASSERT_TRUE(env->device->WaitFor("s-twin", 1));
  // Shorter than the 1 s wait, so the two overlap. The first sends at 0 s, the second at 0.4 s. At
  // 1 s the first re-sends, gives up and removes the marker. At 1.4 s the second finds it gone and
  // ends as answered, without a re-send.
  std::this_thread::sleep_for(400ms);
  auto second = SendRun("d9", "s-twin", op);
  EXPECT_EQ(Result(first)["code"], 200);
  EXPECT_EQ(Result(second)["code"], 200);
  ASSERT_TRUE(WaitOutput("发送指令: 指令(s-twin)重试1次后,未收到指令响应,超时退出等待", 10s));
  const auto until = Clock::now() + 10s;
  while (Logs(answered_line).size() == answered_before && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Logs(answered_line).size(), answered_before + 1);
  // Leaves time for a fourth publication to show up if the second task did re-send.
  std::this_thread::sleep_for(300ms);
  // Two first publications and the first task's re-send.
  EXPECT_EQ(env->device->For("s-twin").size(), 3u);
}

TEST_F(CommandEndToEnd, BatchRunRunsEveryDevice) {
  json command = {{"table", "ta"},
                  {"ops", {{{"topic", "cmd"}, {"param", "p"}, {"value", "quiet"}}}}};
  // "ghost" is not in the table: it yields no publication, yet the request as a whole is answered
  // with 200 and d2 after it still runs.
  auto id = env->sim.SendBatchRun("ta", {"d1", "ghost", "d2"}, "s-batch", command.dump());
  ASSERT_TRUE(id.ok());
  json r = Result(*id);
  EXPECT_EQ(r["code"], 200) << r;
  // The runs share one serial, so both messages are found under it and the id in the body tells
  // the devices apart.
  ASSERT_TRUE(env->device->WaitFor("s-batch", 2));
  std::this_thread::sleep_for(300ms);
  auto got = env->device->For("s-batch");
  ASSERT_EQ(got.size(), 2u);
  // The devices are served in the order of the request.
  EXPECT_EQ(got[0].body["id"], "d1");
  EXPECT_EQ(got[1].body["id"], "d2");
}

// Last of the suite: it stops the driver. A device that floods its response topic fills the
// queue of responses waiting for an executor up to its bound, and the rest is refused and
// logged; commands still run meanwhile; and the driver stops cleanly with the backlog waiting.
TEST_F(CommandEndToEnd, AResponseFloodIsBoundedAndTheDriverCarriesOn) {
  // Twice the bound, each 20 ms of script: the backlog takes many seconds to handle, even
  // with an executor for each of many cores.
  constexpr int kFlood = 20000;
  {
    mqtt::client flood("tcp://127.0.0.1:" + std::to_string(env->devices.port()), "flood");
    mqtt::connect_options o;
    o.set_clean_session(true);
    flood.connect(o);
    const std::string body = R"({"kind":"slow"})";
    for (int i = 0; i < kFlood; ++i) flood.publish("resp/d1", body.data(), body.size(), 0, false);
    flood.disconnect();
  }
  ASSERT_TRUE(WaitOutput("接收指令响应消息: 设备表=ta 等待处理的响应报文超过10000条", 60s))
      << Tail(env->driver.Output());
  json r = Result(SendRun("d2", "s-flood", {{"topic", "cmd"}, {"param", "p"}}));
  EXPECT_EQ(r["code"], 200) << r;
  EXPECT_TRUE(env->device->WaitFor("s-flood", 1));
  ASSERT_TRUE(env->driver.Signal(SIGTERM));
  EXPECT_EQ(env->driver.Wait(30s), 0) << "the driver's exit status";
}
}  // namespace
