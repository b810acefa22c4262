// Commands through the driver: the simulated driver manager (in this process) sends run
// requests over the link to the driver executable, whose command script publishes on a real
// mosquitto; a device answers every command on its response topic; the response script
// clears the command's serial number and reports it, so the command log reaching the manager
// marks the end of the round trip.
//
// Phases: round trips one at a time; commands per second with 64 in flight; response
// messages handled per second (a fresh script VM each); and the cost of 10,000 commands
// awaiting answers that never come (threads and resident memory of the driver).
#include <mqtt/async_client.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/measure.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tools/manager_sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kUsage =
    "usage: command_bench [--driver PATH] [--seconds S]\n"
    "  --driver PATH   driver executable (default: ../bin/mqtt-driver beside this program)\n"
    "  --seconds S     length of the timed phases (default 5)\n";

constexpr const char* kScript = R"js(
function ParseHandle(topic, buf) { return []; }
function CommandHandle(topic, id, op, client, serial) {
  return { sendTopic: "cmd/" + id, sendData: serial };
}
function ResponseHandle(client, topic, buf) {
  const serial = buf.toString();
  if (serial.startsWith("s")) client.reportCommand(serial, "dev1", "ok", "");
  return serial;
}
)js";

// Answers every command on cmd/dev1 at once; ignores the mute device's.
class Device : public mqtt::callback {
 public:
  explicit Device(int port)
      : cli_("tcp://127.0.0.1:" + std::to_string(port), "bench-device", Create(), nullptr) {
    cli_.set_callback(*this);
  }
  bool Connect() {
    try {
      mqtt::connect_options o;
      o.set_clean_session(true);
      cli_.connect(o)->wait();
      cli_.subscribe("cmd/dev1", 0)->wait();
      return true;
    } catch (const std::exception& e) {
      std::printf("device: %s\n", e.what());
      return false;
    }
  }
  void message_arrived(mqtt::const_message_ptr m) override {
    cli_.publish("resp/dev1", m->get_payload_str(), 0, false);
  }
  // Messages on a response topic that nobody awaits: the script runs and changes nothing.
  void Flood(int n) {
    for (int i = 0; i < n; ++i) cli_.publish("resp/dev1", "x" + std::to_string(i), 0, false);
  }
  ~Device() override {
    try {
      cli_.disconnect()->wait();
    } catch (const std::exception&) {
    }
  }

 private:
  static mqtt::create_options Create() {
    mqtt::create_options c(MQTTVERSION_3_1_1);
    // The flood phase publishes without waiting; Paho's default buffer of 100 would refuse.
    c.set_max_buffered_messages(1000000);
    return c;
  }
  mqtt::async_client cli_;
};

struct Reported {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> at;  // guarded by mu
  std::deque<std::string> order;                // guarded by mu: serials as they came
  void Note(const std::string& serial) {
    {
      std::lock_guard lock(mu);
      at[serial] = Clock::now();
      order.push_back(serial);
    }
    cv.notify_all();
  }
  bool Wait(const std::string& serial, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return at.count(serial) > 0; });
  }
  // The next serial reported after the last Forget or Next; none within the timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return !order.empty(); })) return std::nullopt;
    std::string serial = std::move(order.front());
    order.pop_front();
    return serial;
  }
  void Forget() {
    std::lock_guard lock(mu);
    order.clear();
  }
};

std::string Command(const std::string& device) {
  json op = {{"param", "p"}, {"responseTimeout", 600}, {"commandRetryCount", 1}};
  return json{{"table", "t1"}, {"tableData", device}, {"ops", {op}}}.dump();
}

int Run(const std::string& driver_path, double seconds) {
  std::printf(
      "== commands through the driver: run request -> publication -> answer -> wait ended\n");
  if (access(driver_path.c_str(), X_OK) != 0) {
    std::printf("skipped: no driver executable at %s\n", driver_path.c_str());
    return 77;
  }
  testsupport::Mosquitto devices{
      testsupport::Mosquitto::Options{.throughput = true, .listener_extra = {}}};
  testsupport::Mosquitto bus{
      testsupport::Mosquitto::Options{.throughput = true, .listener_extra = {}}};
  if (!devices.Start() || !bus.Start()) {
    std::printf("FAILED: mosquitto did not start\n");
    return 1;
  }
  Reported reported;
  tools::ManagerSim sim([&](const json& e) {
    if (e.value("event", "") == "commandLog") reported.Note(e["data"].value("serialNo", ""));
  });
  json config = {
      {"id", "i1"},
      {"device", {{"settings", {{"server", "tcp://127.0.0.1:" + std::to_string(devices.port())}}}}},
      {"tables",
       {{{"id", "t1"},
         {"device",
          {{"settings", {{"javascript", kScript}, {"topic", "up/#"}}},
           {"commands", {{{"name", "c"}, {"ops", {{{"responseTopic", "resp/+"}}}}}}}}},
         {"devices", {{{"id", "dev1"}}, {{"id", "mute"}}}}}}}};
  sim.SetStartConfig(config.dump());
  if (auto err = sim.Listen("127.0.0.1", 0)) {
    std::printf("FAILED: manager: %s\n", err.Text().c_str());
    return 1;
  }
  testsupport::TempDir dir;
  const int metrics_port = testsupport::FreePort();
  dir.Write("config.yaml",
            "serviceId: cmd-bench\ndriver:\n  id: b\n  name: B\nlog:\n  level: 2\n"
            "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                std::to_string(bus.port()) +
                "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(sim.port()) +
                "\n  waitTime: 2s\npprof:\n  enable: true\n  host: 127.0.0.1\n  port: " +
                std::to_string(metrics_port) + "\n");
  testsupport::Process driver;
  if (!driver.Start({driver_path, "--config", dir.path()})) {
    std::printf("FAILED: the driver did not start\n");
    return 1;
  }
  // Subscribed once a response is handled: probe until one is.
  Device device(devices.port());
  if (!device.Connect()) return 1;
  const auto ready = Clock::now() + 30s;
  bool up = false;
  for (int i = 0; Clock::now() < ready && !up; ++i) {
    auto id = sim.SendRun("t1", "dev1", "s-probe-" + std::to_string(i), Command("dev1"));
    up = id.ok() && reported.Wait("s-probe-" + std::to_string(i), 1s);
  }
  if (!up) {
    std::printf("FAILED: no command came back within 30 s\n%s\n", driver.Output().c_str());
    return 1;
  }
  const auto phase = std::chrono::duration<double>(seconds);
  int failures = 0;
  auto send = [&](const std::string& serial, const std::string& dev) {
    auto id = sim.SendRun("t1", dev, serial, Command(dev));
    if (!id.ok()) {
      failures++;
      return std::string();
    }
    return *id;
  };
  auto settle = [&](const std::string& request) {
    if (request.empty()) return;
    auto r = sim.TakeResult(request, 30s);
    if (!r || json::parse(*r, nullptr, false).value("code", 0) != 200) failures++;
  };
  sim.SetRecordEvents(false);

  // 1. One at a time.
  std::vector<double> rtt;
  int n = 0;
  for (auto end = Clock::now() + phase; Clock::now() < end; ++n) {
    std::string serial = "s1-" + std::to_string(n);
    auto t0 = Clock::now();
    std::string req = send(serial, "dev1");
    if (!reported.Wait(serial, 10s)) {
      failures++;
      break;
    }
    rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    settle(req);
  }
  std::printf("round trip, 1 in flight: %d commands, %.0f/s, p50 %.2f ms, p99 %.2f ms\n", n,
              n / seconds, testsupport::Percentile(rtt, 0.5), testsupport::Percentile(rtt, 0.99));

  // 2. 64 in flight. One thread keeps them in flight, sending a new command for each one
  // reported: 64 threads each waiting for its own would wake one another on every report,
  // and on two cores that herd took CPU from the driver being measured.
  constexpr int kInFlight = 64;
  int done = 0;
  std::vector<std::string> requests;
  reported.Forget();
  const auto start64 = Clock::now();
  const auto end64 = start64 + phase;
  // The driver's own CPU per command or message: steadier than a rate on a shared machine.
  const double cpu64 = testsupport::CpuSeconds(driver.pid());
  const long switches64 = testsupport::ContextSwitches(driver.pid());
  int sent = 0;
  auto send_next = [&] { requests.push_back(send("s64-" + std::to_string(sent++), "dev1")); };
  for (int w = 0; w < kInFlight; ++w) send_next();
  for (int open = kInFlight; open > 0;) {
    auto serial = reported.Next(10s);
    if (!serial) {
      failures++;
      break;
    }
    if (!serial->starts_with("s64-")) continue;
    done++;
    open--;
    if (Clock::now() < end64) {
      send_next();
      open++;
    }
  }
  const double took64 = std::chrono::duration<double>(Clock::now() - start64).count();
  const double cpu64_each =
      1e6 * (testsupport::CpuSeconds(driver.pid()) - cpu64) / std::max(1, done);
  const double switches64_each =
      double(testsupport::ContextSwitches(driver.pid()) - switches64) / std::max(1, done);
  for (const auto& req : requests) settle(req);
  std::printf(
      "round trip, %d in flight: %d commands, %.0f/s; driver CPU %.0f us and %.1f context "
      "switches per command\n",
      kInFlight, done, done / took64, cpu64_each, switches64_each);

  // 3. Response messages, one script VM each.
  const std::string handled = "connector_response_seconds_count{table=\"t1\"}";
  const double before = testsupport::ReadMetric(metrics_port, handled);
  // Below the 10,000 responses the driver lets wait for its pool: beyond them it refuses.
  constexpr int kResponses = 8000;
  const auto t3 = Clock::now();
  const double cpu3 = testsupport::CpuSeconds(driver.pid());
  const long switches3 = testsupport::ContextSwitches(driver.pid());
  device.Flood(kResponses);
  double now = before;
  const auto limit3 = Clock::now() + 60s;
  while (now - before < kResponses && Clock::now() < limit3) {
    std::this_thread::sleep_for(20ms);
    now = testsupport::ReadMetric(metrics_port, handled);
  }
  const double took3 = std::chrono::duration<double>(Clock::now() - t3).count();
  const double cpu_each =
      (testsupport::CpuSeconds(driver.pid()) - cpu3) / std::max(1.0, now - before);
  const double switches_each =
      double(testsupport::ContextSwitches(driver.pid()) - switches3) / std::max(1.0, now - before);
  std::printf(
      "response messages: %.0f handled in %.2f s, %.0f/s (mean %.3f ms each in its script VM); "
      "driver CPU %.0f us and %.1f context switches per message\n",
      now - before, took3, (now - before) / took3,
      1000 *
          (testsupport::ReadMetric(metrics_port, "connector_response_seconds_sum{table=\"t1\"}")) /
          now,
      1e6 * cpu_each, switches_each);
  if (now - before < kResponses) failures++;

  // 4. 10,000 commands awaiting answers that never come. Sent 8 at a time, after a warm-up at
  // the same pace: the link runs each request on a thread of its own pool, which grows with
  // the requests in flight; what is measured is what the waits add.
  const pid_t pid = driver.pid();
  constexpr size_t kBatch = 8;
  auto send_batches = [&](const std::string& prefix, int count) {
    std::vector<std::string> reqs;
    for (int i = 0; i < count; ++i) {
      reqs.push_back(send(prefix + std::to_string(i), "mute"));
      if (reqs.size() >= kBatch) {
        for (auto& r : reqs) settle(r);
        reqs.clear();
      }
    }
    for (auto& r : reqs) settle(r);
  };
  send_batches("w-", 200);
  const long threads0 = testsupport::ProcStatus(pid, "Threads"),
             rss0 = testsupport::ProcStatus(pid, "VmRSS");
  constexpr int kAwaited = 10000;
  send_batches("m-", kAwaited);
  std::this_thread::sleep_for(500ms);
  const long threads1 = testsupport::ProcStatus(pid, "Threads"),
             rss1 = testsupport::ProcStatus(pid, "VmRSS");
  std::printf(
      "%d more awaited commands: driver threads %ld -> %ld, resident %.1f -> %.1f MB (+%.1f MB); "
      "awaited now %.0f\n",
      kAwaited, threads0, threads1, rss0 / 1024.0, rss1 / 1024.0, (rss1 - rss0) / 1024.0,
      testsupport::ReadMetric(metrics_port, "connector_commands_awaited{table=\"t1\"}"));

  driver.Signal(SIGTERM);
  const int status = driver.Wait(30s);
  std::printf("driver exit status %d; failures %d\n", status, failures);
  return failures == 0 && status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string driver = testsupport::ExecutableDir() + "/../bin/mqtt-driver";
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--driver" && i + 1 < argc) {
      driver = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
      if (!(seconds > 0)) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
      }
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return a == "--help" ? 0 : 2;
    }
  }
  return Run(driver, seconds);
}
