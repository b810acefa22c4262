// Many tables on one device broker: what a driver with hundreds of device models costs at
// rest, and whether a modest load spread over all of them still arrives whole and on time.
//
// Starts two mosquittos (devices, bus), the simulated driver manager (in this process) with
// N tables of M devices each (default 100 x 100; each table has a topic of its own, the
// default script and one scaled tag) and the driver executable. Once every table has turned
// a probe message into a point, the driver is left idle for ten seconds and its threads
// and resident memory are read; then messages at a fixed rate (default 1,000/s) go round
// all devices of all tables, and each point is matched to its message by the `time` field the
// default script passes through: loss and device-publish -> bus-receipt latency.
#include <mqtt/async_client.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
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
    "usage: scale_bench [--driver PATH] [--tables N] [--devices M] [--rate R] [--seconds S]\n"
    "  --driver PATH   driver executable (default: ../bin/mqtt-driver beside this program)\n"
    "  --tables N      tables (default 100)\n"
    "  --devices M     devices per table (default 100)\n"
    "  --rate R        messages per second over all devices in the load phase (default 1000)\n"
    "  --seconds S     length of the load phase (default 10)\n"
    "Exit status 0 when every table came up and nothing was lost, 1 otherwise, 77 without a\n"
    "driver executable.\n";

struct Args {
  std::string driver;
  int tables = 100;
  int devices = 100;
  int rate = 1000;
  double seconds = 10;
};

// Message k of the load phase and its point carry `time` = kBaseMs + k; probes use times
// below kBaseMs, so the two never meet.
constexpr int64_t kBaseMs = 1'700'000'000'000;

std::string TableId(int t) { return "s" + std::to_string(t); }
std::string DeviceId(int t, int d) { return "s" + std::to_string(t) + "d" + std::to_string(d); }
std::string DeviceTopic(int t, int d) {
  return "scale/" + TableId(t) + "/" + DeviceId(t, d) + "/data";
}

std::string StartConfig(const Args& a, int port) {
  const json tags = json::array(
      {{{"id", "v"}, {"name", "value"}, {"dataType", "number"}, {"fixed", 1}, {"mod", 0.1}}});
  json tables = json::array();
  for (int t = 0; t < a.tables; ++t) {
    json devices = json::array();
    for (int d = 0; d < a.devices; ++d) devices.push_back({{"id", DeviceId(t, d)}});
    tables.push_back({{"id", TableId(t)},
                      {"project", "scale"},
                      {"device",
                       {{"settings",
                         {{"server", "tcp://127.0.0.1:" + std::to_string(port)},
                          {"topic", "scale/" + TableId(t) + "/+/data"},
                          {"usenodetopic", false},
                          {"qos", 0}}},
                        {"tags", tags}}},
                      {"devices", devices}});
  }
  return json{{"id", "scale-bench"},
              {"groupId", ""},
              {"device", {{"settings", json::object()}}},
              {"tables", tables}}
      .dump();
}

std::string Payload(int t, int d, int64_t time) {
  return json{{"id", DeviceId(t, d)}, {"values", {{"v", time % 1000}}}, {"time", time}}.dump();
}

// The bus side: records when each load message's point arrived, and which tables a probe
// came back from.
class Sink {
 public:
  Sink(int port, size_t messages, int tables)
      : cli_("tcp://127.0.0.1:" + std::to_string(port), "scale-sink"),
        arrived_(messages),
        seen_(messages),
        tables_up_(static_cast<size_t>(tables)) {
    cli_.set_message_callback([this](mqtt::const_message_ptr m) { Take(m->to_string()); });
  }
  ~Sink() {
    try {
      if (cli_.is_connected()) cli_.disconnect(200)->wait_for(2s);
    } catch (const std::exception&) {
    }
  }
  bool Connect() {
    try {
      mqtt::connect_options o;
      o.set_clean_session(true);
      cli_.connect(o)->wait();
      cli_.subscribe("data/#", 0)->wait();
      return true;
    } catch (const std::exception& e) {
      std::printf("sink: %s\n", e.what());
      return false;
    }
  }
  int TablesUp() const { return tables_counted_.load(); }
  std::atomic<int64_t>& Arrived(size_t k) { return arrived_[k]; }
  uint32_t Seen(size_t k) const { return seen_[k].load(); }
  uint64_t Unknown() const { return unknown_.load(); }

 private:
  void Take(const std::string& body) {
    auto doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.contains("time") || !doc["time"].is_number_integer()) {
      unknown_++;
      return;
    }
    const int64_t time = doc["time"].get<int64_t>();
    if (time < kBaseMs) {
      // A probe: kBaseMs - 1 - table.
      const int64_t t = kBaseMs - 1 - time;
      if (t >= 0 && t < static_cast<int64_t>(tables_up_.size()) &&
          !tables_up_[static_cast<size_t>(t)].exchange(true)) {
        tables_counted_++;
      }
      return;
    }
    const auto k = static_cast<size_t>(time - kBaseMs);
    if (k >= arrived_.size()) {
      unknown_++;
      return;
    }
    if (seen_[k]++ == 0) arrived_[k] = Clock::now().time_since_epoch().count();
  }

  mqtt::async_client cli_;
  std::vector<std::atomic<int64_t>> arrived_;
  std::vector<std::atomic<uint32_t>> seen_;
  std::vector<std::atomic<bool>> tables_up_;
  std::atomic<int> tables_counted_{0};
  std::atomic<uint64_t> unknown_{0};
};

int Run(const Args& a) {
  std::printf("== scale: %d tables x %d devices on one device broker, default script\n", a.tables,
              a.devices);
  if (access(a.driver.c_str(), X_OK) != 0) {
    std::printf("skipped: no driver executable at %s\n", a.driver.c_str());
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
  tools::ManagerSim sim;
  sim.SetRecordEvents(false);
  sim.SetStartConfig(StartConfig(a, devices.port()));
  if (auto err = sim.Listen("127.0.0.1", 0)) {
    std::printf("FAILED: manager: %s\n", err.Text().c_str());
    return 1;
  }
  const size_t messages = static_cast<size_t>(a.rate * a.seconds) + 1;
  Sink sink(bus.port(), messages, a.tables);
  if (!sink.Connect()) return 1;
  mqtt::create_options co(MQTTVERSION_3_1_1);
  co.set_max_buffered_messages(1000000);
  mqtt::async_client pub("tcp://127.0.0.1:" + std::to_string(devices.port()), "scale-pub", co,
                         nullptr);
  try {
    pub.connect()->wait();
  } catch (const std::exception& e) {
    std::printf("FAILED: publisher: %s\n", e.what());
    return 1;
  }

  testsupport::TempDir dir;
  dir.Write("config.yaml",
            "serviceId: scale-bench\ndriver:\n  id: b\n  name: B\nlog:\n  level: 3\n"
            "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                std::to_string(bus.port()) +
                "\ndriverGrpc:\n  host: 127.0.0.1\n"
                "  port: " +
                std::to_string(sim.port()) + "\n  waitTime: 2s\n");
  testsupport::Process driver;
  const auto t_start = Clock::now();
  if (!driver.Start({a.driver, "--config", dir.path()})) {
    std::printf("FAILED: the driver did not start\n");
    return 1;
  }
  // Up once every table has turned a probe into a point: one probe per table and second.
  const auto ready_by = Clock::now() + 180s;
  while (sink.TablesUp() < a.tables && Clock::now() < ready_by && driver.Running()) {
    for (int t = 0; t < a.tables; ++t) {
      pub.publish(DeviceTopic(t, 0), Payload(t, 0, kBaseMs - 1 - t), 0, false);
    }
    for (int i = 0; i < 10 && sink.TablesUp() < a.tables; ++i) std::this_thread::sleep_for(100ms);
  }
  if (sink.TablesUp() < a.tables) {
    std::printf("FAILED: %d of %d tables produced a point within 180 s\n%s\n", sink.TablesUp(),
                a.tables, driver.Output().c_str());
    return 1;
  }
  const double up_s = std::chrono::duration<double>(Clock::now() - t_start).count();
  // At rest: long enough for what only a start or a connection's events need to be gone.
  std::this_thread::sleep_for(10s);
  const pid_t pid = driver.pid();
  const long threads = testsupport::ProcStatus(pid, "Threads");
  const long rss = testsupport::ProcStatus(pid, "VmRSS");
  std::printf("idle: every table up after %.1f s; driver threads %ld, resident %.1f MB\n", up_s,
              threads, rss / 1024.0);

  // Load: message k goes to table k % N, device (k / N) % M, at the given rate.
  std::vector<int64_t> sent(messages, 0);
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / a.rate);
  const auto load_start = Clock::now();
  for (size_t k = 0; k < messages; ++k) {
    std::this_thread::sleep_until(load_start + interval * static_cast<int64_t>(k));
    const int t = static_cast<int>(k % static_cast<size_t>(a.tables));
    const int d =
        static_cast<int>((k / static_cast<size_t>(a.tables)) % static_cast<size_t>(a.devices));
    sent[k] = Clock::now().time_since_epoch().count();
    pub.publish(DeviceTopic(t, d), Payload(t, d, kBaseMs + static_cast<int64_t>(k)), 0, false);
  }
  // Whatever is still on its way gets a few seconds.
  const auto settle_by = Clock::now() + 5s;
  auto received = [&] {
    size_t n = 0;
    for (size_t k = 0; k < messages; ++k) n += sink.Seen(k) > 0 ? 1 : 0;
    return n;
  };
  while (received() < messages && Clock::now() < settle_by) std::this_thread::sleep_for(100ms);
  std::vector<double> latency;
  size_t duplicates = 0;
  for (size_t k = 0; k < messages; ++k) {
    if (sink.Seen(k) == 0) continue;
    if (sink.Seen(k) > 1) duplicates++;
    latency.push_back(static_cast<double>(sink.Arrived(k).load() - sent[k]) / 1e6);
  }
  const size_t got = latency.size();
  const double p50 = testsupport::Percentile(latency, 0.5),
               p99 = testsupport::Percentile(latency, 0.99);
  const double worst = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
  const long peak = testsupport::ProcStatus(pid, "VmHWM");
  std::printf(
      "load %.0f s at %d msg/s over %d devices: sent %zu, received %zu, lost %zu, duplicates "
      "%zu, unknown %llu; p50 %.3f ms, p99 %.3f ms, max %.3f ms; driver threads %ld, "
      "peak resident %.1f MB\n",
      a.seconds, a.rate, a.tables * a.devices, messages, got, messages - got, duplicates,
      static_cast<unsigned long long>(sink.Unknown()), p50, p99, worst,
      testsupport::ProcStatus(pid, "Threads"), peak / 1024.0);
  std::printf(
      "targets: idle < 40 threads %s (%ld); idle < 64 MB %s (%.1f MB); no loss %s (%zu); "
      "p99 < 5 ms %s (%.3f ms)\n",
      threads < 40 ? "met" : "MISSED", threads, rss < 64 * 1024 ? "met" : "MISSED", rss / 1024.0,
      got == messages ? "met" : "MISSED", messages - got, p99 < 5 ? "met" : "MISSED", p99);
  try {
    pub.disconnect()->wait_for(2s);
  } catch (const std::exception&) {
  }
  driver.Signal(SIGTERM);
  const int status = driver.Wait(30s);
  if (status != 0) std::printf("driver exit status %d\n", status);
  return got == messages && status == 0 ? 0 : 1;
}

bool PositiveInt(const char* text, int* out) {
  const int v = std::atoi(text);
  if (v <= 0) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  a.driver = testsupport::ExecutableDir() + "/../bin/mqtt-driver";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    bool ok = has_value;
    if (arg == "--driver" && has_value) {
      a.driver = argv[++i];
    } else if (arg == "--tables" && has_value) {
      ok = PositiveInt(argv[++i], &a.tables);
    } else if (arg == "--devices" && has_value) {
      ok = PositiveInt(argv[++i], &a.devices);
    } else if (arg == "--rate" && has_value) {
      ok = PositiveInt(argv[++i], &a.rate);
    } else if (arg == "--seconds" && has_value) {
      a.seconds = std::atof(argv[++i]);
      ok = a.seconds > 0;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return arg == "--help" ? 0 : 2;
    }
    if (!ok) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  return Run(a);
}
