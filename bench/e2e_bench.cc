// End-to-end benchmark of the driver: device messages in through a device broker, data points
// out on the bus. The harness starts its own peers on free loopback ports (two mosquittos with
// set_tcp_nodelay, one for the devices and one as the bus), the simulated driver manager (in
// this process) with a generated start configuration (N devices on one table, the default
// parse script, three numeric tags with scaling, or with --tags 4 four tags each scaled by 0.1
// to 2 decimals) and the driver binary, then measures:
//
//   relay    the raw relay rate of the device broker: publisher -> mosquitto -> subscriber,
//            same payloads, as fast as the broker takes them (the yardstick);
//   load     device messages as fast as the broker takes them; points/s received on the bus,
//            loss (every publication carries its own number in its time field, which the
//            point carries on unchanged, so each point is matched to its publication);
//   stand-in the same load through a forwarder that does no work in the driver's place;
//            relay, load and stand-in run in rounds, in turn (three by default), and each
//            round's shares are taken against that round's relay and stand-in;
//   latency  at half the load rate: device publish -> bus receipt, p50/p99, from one steady
//            clock in this process, and the CPU per message at that rate; the relay's latency
//            at the same rate for comparison;
//   memory   the driver's peak resident set (VmHWM).
//
// The publisher is a child process: Paho's asynchronous client, or in the latency phases the
// project's MQTT client (one write per message; see PacedDevices).
//
// Run: build/bench/e2e_bench [--seconds 20] [--help]
#include <dirent.h>
#include <fcntl.h>
#include <mqtt/async_client.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/config.h"
#include "sdk/conn/mqttc/client.h"
#include "tests/support/measure.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tools/manager_sim.h"
#include "tools/tcp_nodelay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(usage: e2e_bench [options]

End-to-end benchmark: device broker -> driver -> bus broker, against the relay rate of the
device broker alone and, in the same run, against a forwarder that does no work in the
driver's place. Starts two mosquittos, the simulated driver manager and the driver.

  --driver PATH        driver executable (default: ../bin/mqtt-driver beside this program)
  --seconds S          full-load phase of each round (default 20)
  --latency-seconds S  half-load latency phase (default 10)
  --relay-seconds S    relay phase of each round (default 5)
  --rounds N           rounds of the relay, the full load and the stand-in, in turn (default
                       3); the shares are each round's against its own relay and stand-in,
                       and the targets take their median
  --devices N          devices on the table (default 100)
  --wait S             longest wait for the driver's first point (default 30)
  --log-level N        the driver's log.level (default 3, warnings; 5 is debug)
  --vm N               the driver's vm setting (devices per parse worker; default unset)
  --tags N             3 (default): t1..t3 with range scaling, rounding and a factor, about
                       75-byte messages; 4: t1..t4 each scaled by 0.1 with 2 decimals (mod 0.1,
                       fixed 2), 95-byte messages
  --latency-rate R     messages/s of the latency phase (default: half the load phase's rate);
                       a fixed rate compares runs whose load figures differ
  --quick              --seconds 5 --latency-seconds 3 --relay-seconds 2 --rounds 1
  --perf FILE          record the driver with perf (call graphs) during the first load phase;
                       read it with: perf report -i FILE
  --sched FILE         record the scheduler (perf sched) on this program's CPUs during the
                       latency phase and report, per thread of the run, how long its wake-ups
                       waited for a CPU, and what else ran on those CPUs; the whole record:
                       perf sched timehist -s -i FILE
  --soak S             instead of the phases: S seconds at 200 messages/s with the device
                       broker stalled (SIGSTOP) for 40 s after the first tenth and ten
                       re-applied Starts in the middle; the driver's resident memory sampled
                       every second, reported before the stall, after it, after the Starts
                       and at the end
  --instance           instance mode: the devices over 4 tables on one instance connection
  --spool              the driver runs with its bus spool enabled (a directory of the harness);
                       compare the load figure with a run without it
  --stand-in           no driver: a forwarder in this process passes the device messages
                       unchanged to the bus over the driver's own MQTT connection (checks the
                       harness, and gives the ceiling of two hops with no work)
  --no-compare         leave out the stand-in's load phase that follows the driver's (that
                       forwarder on device topics of its own, while the driver idles)
  --harness-cpus LIST  once the peers run, move this program (the subscribers, and the
                       publisher started after) to these CPUs ("2,3"), leaving the driver and
                       the brokers where they were started (taskset -c 0,1 e2e_bench ...): what
                       the harness's own CPU adds to the driver's figures
  --help               this text

Exit status: 0 when every phase ran and nothing was lost; 1 when a peer did not start, the
driver produced no point in time, or points were lost; 77 when there is no driver executable.
)";

std::atomic<bool> g_stop{false};
extern "C" void OnSignal(int) { g_stop.store(true); }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Per publication: when it was sent and how often it came back, indexed by the publication's
// number. It lives in a shared file mapping: the publisher is a child process (so that its
// MQTT client does not share Paho's process-wide threads and lock with the subscribers here),
// writing send times that this process reads. Both take them from CLOCK_MONOTONIC (steady_clock),
// one clock for the whole machine. The file is sparse: only the pages in use take memory.
class Ledger {
 public:
  static constexpr uint64_t kCapacity = uint64_t{1} << 25;  // 33 M publications

  struct Slot {
    std::atomic<int64_t> sent_ns;
    std::atomic<uint32_t> seen;
  };
  static_assert(std::atomic<int64_t>::is_always_lock_free &&
                std::atomic<uint32_t>::is_always_lock_free);

  // Creates (create = true) or opens the file and maps it.
  Ledger(const std::string& path, bool create) {
    int fd = ::open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
    if (fd < 0) return;
    const size_t size = kCapacity * sizeof(Slot);
    if (!create || ::ftruncate(fd, static_cast<off_t>(size)) == 0) {
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) slots_ = static_cast<Slot*>(p);
    }
    ::close(fd);
  }
  ~Ledger() {
    if (slots_ != nullptr) ::munmap(slots_, kCapacity * sizeof(Slot));
  }
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  bool ok() const { return slots_ != nullptr; }

  // Publisher side: marks publication n as sent at `ns`.
  bool Sent(uint64_t n, int64_t ns) {
    if (n >= kCapacity) return false;
    slots_[n].sent_ns.store(ns, std::memory_order_release);
    return true;
  }

  // Receiver side: the send time of n (0 when unknown) and whether it was seen before.
  int64_t Seen(uint64_t n, bool& duplicate) {
    duplicate = false;
    if (n >= kCapacity) return 0;
    int64_t sent = slots_[n].sent_ns.load(std::memory_order_acquire);
    if (sent == 0) return 0;
    duplicate = slots_[n].seen.fetch_add(1, std::memory_order_relaxed) != 0;
    return sent;
  }

  // Publisher side's send time of n (0: not sent), and whether n came back at least once.
  int64_t SentNs(uint64_t n) const {
    return n < kCapacity ? slots_[n].sent_ns.load(std::memory_order_acquire) : 0;
  }
  bool Back(uint64_t n) const {
    return n < kCapacity && slots_[n].seen.load(std::memory_order_relaxed) != 0;
  }

  // How many of [from, to) came back at least once.
  uint64_t CountSeen(uint64_t from, uint64_t to) const {
    uint64_t count = 0;
    for (uint64_t n = from; n < std::min(to, kCapacity); ++n) {
      if (slots_[n].seen.load(std::memory_order_relaxed) != 0) ++count;
    }
    return count;
  }

 private:
  Slot* slots_ = nullptr;
};

std::string DeviceName(uint64_t index) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "dev%03llu", static_cast<unsigned long long>(index));
  return buf;
}

// Raw reading `tag` (0..3) of publication n in the four-tag job: 1000.0 to 9999.9, one decimal,
// so that each takes six characters.
double FourTagRaw(uint64_t n, int tag) {
  static constexpr uint64_t kStep[4] = {7, 13, 1, 31};
  return 1000.0 + static_cast<double>((n * kStep[tag] + static_cast<uint64_t>(tag)) % 90000) / 10;
}

// A subscriber that matches every message (a raw device payload or a data point: both carry
// "id" first and the publication's time last) to its publication.
class Sink {
 public:
  Sink(Ledger& ledger, int64_t base_ms, int devices, int port, const std::string& filter)
      : ledger_(ledger),
        base_ms_(base_ms),
        devices_(devices),
        port_(port),
        filter_(filter),
        cli_("tcp://127.0.0.1:" + std::to_string(port), "e2e-sink-" + std::to_string(port)) {
    cli_.set_message_callback([this](mqtt::const_message_ptr m) { Take(m->to_string()); });
  }
  ~Sink() {
    try {
      if (cli_.is_connected()) cli_.disconnect(200)->wait_for(2s);
    } catch (const std::exception&) {
    }
  }

  std::string Connect() {
    try {
      mqtt::connect_options o;
      o.set_clean_session(true);
      o.set_connect_timeout(5s);
      cli_.connect(o)->wait();
      tools::SetTcpNodelayTowards(port_);
      cli_.subscribe(filter_, 0)->wait();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Latency samples are kept only while recording.
  void Record(bool on) {
    std::lock_guard lk(mu_);
    recording_ = on;
    if (on) latencies_.clear();
  }
  std::vector<int64_t> Latencies() {
    std::lock_guard lk(mu_);
    return latencies_;
  }
  std::string First() {
    std::lock_guard lk(mu_);
    return first_;
  }

  std::atomic<uint64_t> total{0}, duplicates{0}, mismatched{0}, strays{0};
  std::atomic<int64_t> last_ns{0};

 private:
  void Take(const std::string& body) {
    const int64_t now = NowNs();
    ++total;
    last_ns.store(now, std::memory_order_relaxed);
    std::string id;
    int64_t time = 0;
    if (!Parse(body, id, time) || time < base_ms_) {
      ++strays;
      return;
    }
    const uint64_t n = static_cast<uint64_t>(time - base_ms_);
    bool duplicate = false;
    const int64_t sent = ledger_.Seen(n, duplicate);
    if (sent == 0) {
      ++strays;
      return;
    }
    if (duplicate) ++duplicates;
    if (id != DeviceName(n % static_cast<uint64_t>(devices_) + 1)) ++mismatched;
    std::lock_guard lk(mu_);
    if (first_.empty()) first_ = body;
    if (recording_ && !duplicate) latencies_.push_back(now - sent);
  }

  static bool Parse(const std::string& body, std::string& id, int64_t& time) {
    constexpr std::string_view kId = "\"id\":\"", kTime = "\"time\":";
    size_t at = body.find(kId);
    if (at == std::string::npos) return false;
    size_t end = body.find('"', at + kId.size());
    if (end == std::string::npos) return false;
    id.assign(body, at + kId.size(), end - at - kId.size());
    at = body.rfind(kTime);
    if (at == std::string::npos) return false;
    char* stop = nullptr;
    time = std::strtoll(body.c_str() + at + kTime.size(), &stop, 10);
    return stop != body.c_str() + at + kTime.size();
  }

  Ledger& ledger_;
  const int64_t base_ms_;
  const int devices_;
  const int port_;
  const std::string filter_;
  mqtt::async_client cli_;
  std::mutex mu_;
  bool recording_ = false;          // guarded by mu_
  std::vector<int64_t> latencies_;  // guarded by mu_
  std::string first_;               // guarded by mu_
};

// Publication number `n` of device `name`: its readings and, in its time field, base_ms + n
// (how a point is matched to its publication). The length written into `out`.
int DevicePayload(char* out, size_t size, int tags, const std::string& name, uint64_t n,
                  int64_t base_ms) {
  const auto time = static_cast<long long>(base_ms + static_cast<int64_t>(n));
  if (tags == 4) {
    // Four readings of the same width, so that every message has the same 95 bytes.
    return std::snprintf(
        out, size, R"({"id":"%s","values":{"t1":%.1f,"t2":%.1f,"t3":%.1f,"t4":%.1f},"time":%lld})",
        name.c_str(), FourTagRaw(n, 0), FourTagRaw(n, 1), FourTagRaw(n, 2), FourTagRaw(n, 3), time);
  }
  // Raw readings: a 12-bit ADC count, a temperature in tenths, a count in a 0..1000 span.
  return std::snprintf(
      out, size, R"({"id":"%s","values":{"t1":%llu,"t2":%.1f,"t3":%llu},"time":%lld})",
      name.c_str(), static_cast<unsigned long long>((n * 7) % 4096),
      200.0 + static_cast<double>(n % 100) / 10, static_cast<unsigned long long>(n % 1001), time);
}

// The device side at full load: one connection publishing for every device, QoS 0, with a
// bounded number of publications under way so that it goes as fast as the broker takes them.
// Paho's sending thread, which writes them, then takes many at a time; the full-load figures
// (and the relay's and the stand-in's, which they are compared with) have always come from it.
class PahoDevices {
 public:
  PahoDevices(Ledger& ledger, int64_t base_ms, int devices, int port, uint64_t first, int tags)
      : next_(first),
        ledger_(ledger),
        base_ms_(base_ms),
        devices_(devices),
        port_(port),
        tags_(tags),
        cli_(
            "tcp://127.0.0.1:" + std::to_string(port), "e2e-devices",
            [] {
              mqtt::create_options c(MQTTVERSION_3_1_1);
              c.set_max_buffered_messages(static_cast<int>(kWindow) * 4);
              return c;
            }(),
            nullptr) {
    for (int i = 1; i <= devices; ++i) names_.push_back(DeviceName(static_cast<uint64_t>(i)));
  }
  ~PahoDevices() {
    try {
      Settle(0);
      if (cli_.is_connected()) cli_.disconnect(200)->wait_for(2s);
    } catch (const std::exception&) {
    }
  }

  std::string Connect() {
    try {
      mqtt::connect_options o;
      o.set_clean_session(true);
      o.set_connect_timeout(5s);
      cli_.connect(o)->wait();
      tools::SetTcpNodelayTowards(port_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  uint64_t next() const { return next_; }

  // Publishes publication number next() on <prefix>/<device>/data. False when Paho refused.
  bool Publish(const std::string& prefix) {
    const uint64_t n = next_++;
    const uint64_t device = n % static_cast<uint64_t>(devices_);
    const std::string& name = names_[device];
    char payload[160];
    const int len = DevicePayload(payload, sizeof payload, tags_, name, n, base_ms_);
    std::string topic = prefix + "/" + name + "/data";
    try {
      auto msg = mqtt::make_message(topic, payload, static_cast<size_t>(len), 0, false);
      ledger_.Sent(n, NowNs());
      inflight_.push_back(cli_.publish(msg));
      Settle(kWindow);
      return true;
    } catch (const std::exception& e) {
      if (error_.empty()) error_ = e.what();
      return false;
    }
  }

  void Flush() { Settle(0); }
  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kWindow = 2000;

  void Settle(size_t keep) {
    while (inflight_.size() > keep) {
      auto tok = std::move(inflight_.front());
      inflight_.pop_front();
      try {
        tok->wait_for(10s);
      } catch (const std::exception& e) {
        if (error_.empty()) error_ = e.what();
      }
    }
  }

  uint64_t next_;
  Ledger& ledger_;
  const int64_t base_ms_;
  const int devices_;
  const int port_;
  const int tags_;
  mqtt::async_client cli_;
  std::vector<std::string> names_;
  std::deque<mqtt::delivery_token_ptr> inflight_;
  std::string error_;
};

// The device side of the latency phases (the driver's and the relay's at the same rate): one
// connection publishing for every device, QoS 0, each message written by the publishing
// thread itself, as a device writes its own (the project's MQTT client). Paho's asynchronous
// client woke its sending thread for every publication, which cost the publisher 12.6-16.6 us
// a message at 33,000 messages/s, a third of two cores that the driver's run then lacked.
// Unpaced, this would outrun what the run takes (QoS 0: the broker drops the rest), so full
// load stays with Paho; so does the soak, whose broker stall Paho's buffer rides out.
class PacedDevices {
 public:
  PacedDevices(Ledger& ledger, int64_t base_ms, int devices, int port, uint64_t first, int tags)
      : next_(first),
        ledger_(ledger),
        base_ms_(base_ms),
        devices_(devices),
        tags_(tags),
        cli_(
            [port] {
              sdk::conn::mqttc::Options o;
              o.host = "127.0.0.1";
              o.port = port;
              o.client_id = "e2e-devices";
              return o;
            }(),
            {}) {
    for (int i = 1; i <= devices; ++i) names_.push_back(DeviceName(static_cast<uint64_t>(i)));
  }
  ~PacedDevices() { cli_.Disconnect(200ms); }

  std::string Connect() {
    if (auto err = cli_.Connect(base::Context::Background())) return err.Text();
    return "";
  }

  uint64_t next() const { return next_; }

  // Publishes publication number next() on <prefix>/<device>/data. False when it failed.
  bool Publish(const std::string& prefix) {
    const uint64_t n = next_++;
    const uint64_t device = n % static_cast<uint64_t>(devices_);
    const std::string& name = names_[device];
    char payload[160];
    const int len = DevicePayload(payload, sizeof payload, tags_, name, n, base_ms_);
    topic_.assign(prefix).append("/").append(name).append("/data");
    ledger_.Sent(n, NowNs());
    // The write waits while the broker's socket takes nothing: as fast as the broker goes.
    if (auto err = cli_.Publish(
            topic_, {reinterpret_cast<const uint8_t*>(payload), static_cast<size_t>(len)}, 0, false,
            10s)) {
      if (error_.empty()) error_ = err.Text();
      return false;
    }
    return true;
  }

  void Flush() {}
  const std::string& error() const { return error_; }

 private:
  uint64_t next_;
  Ledger& ledger_;
  const int64_t base_ms_;
  const int devices_;
  const int tags_;
  sdk::conn::mqttc::Client cli_;
  std::vector<std::string> names_;
  std::string topic_;
  std::string error_;
};

// In place of the driver (--stand-in): forwards every device message unchanged from the device
// broker to the bus broker. Checks the harness itself and gives the figure of two broker hops
// with a forwarder that does no work.
class Forwarder {
 public:
  Forwarder(int device_port, int bus_port, std::string prefix)
      : prefix_(std::move(prefix)), out_(Local(bus_port), {}), in_(Local(device_port), [this] {
          sdk::conn::mqttc::Client::Handlers h;
          h.message = [this](const sdk::conn::mqttc::MessagePtr& m) {
            std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(m->payload.data()),
                                          m->payload.size());
            if (out_.Publish("data/bench/bench/standin", body, 0, false, 10s)) ++failures;
          };
          return h;
        }()) {}
  std::string Connect() {
    for (auto* c : {&out_, &in_}) {
      if (auto err = c->Connect(base::Context::Background())) return err.Text();
    }
    auto granted = in_.Subscribe({{prefix_ + "/+/data", 0}}, 10s);
    if (!granted.ok()) return granted.error().Text();
    return "";
  }
  std::atomic<uint64_t> failures{0};

 private:
  static sdk::conn::mqttc::Options Local(int port) {
    sdk::conn::mqttc::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    return o;
  }
  const std::string prefix_;  // of the device topics it takes
  // The same lean connection the driver uses, with nothing in between: the cost of two broker
  // hops and the harness, and no more.
  sdk::conn::mqttc::Client out_;
  sdk::conn::mqttc::Client in_;  // after out_: destroyed first, its handler uses out_
};

struct Phase {
  uint64_t from = 0, to = 0;  // publication numbers [from, to)
  int64_t first_send_ns = 0, last_send_ns = 0;
  double publish_rate = 0;  // publications/s
  uint64_t received = 0;    // distinct publications that came back
  double receive_rate = 0;  // received / (last receipt - first send)
  uint64_t lost() const { return (to - from) - received; }
};

// What one publishing run (one child process) did.
struct Published {
  uint64_t from = 0, to = 0;
  int64_t first_ns = 0, last_ns = 0;
};

// The child's loop: publishes for `seconds` at `rate` publications/s (0: as fast as the broker
// takes them), or `rounds` rounds of one message per device when rounds > 0. Paced, it sends
// what is due in steps of at most kPacingQuantum.
constexpr auto kPacingQuantum = std::chrono::microseconds(200);
template <class Devices>
Published PublishLoop(Devices& dev, const std::string& prefix, double seconds, double rate,
                      int rounds, int devices) {
  Published p;
  p.from = dev.next();
  const uint64_t limit =
      rounds > 0 ? static_cast<uint64_t>(rounds) * static_cast<uint64_t>(devices) : UINT64_MAX;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  p.first_ns = NowNs();
  uint64_t sent = 0;
  while (!g_stop.load() && sent < limit) {
    auto now = Clock::now();
    if (now >= end) break;
    if (rate > 0) {
      auto due = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(sent) / rate));
      if (due > now) {
        // Woken a little after the next one is due, it sends what has come due by then: a
        // wake-up of its own for every message cost the publisher 15-20 us a message at
        // 30,000 messages/s, a third of two cores, which the run's other processes lacked.
        std::this_thread::sleep_until(std::min(due + kPacingQuantum, end));
        continue;
      }
    }
    // A small batch between clock reads when unpaced.
    for (int i = 0; i < (rate > 0 ? 1 : 64) && sent < limit; ++i) {
      if (!dev.Publish(prefix)) break;
      ++sent;
    }
  }
  dev.Flush();
  p.last_ns = NowNs();
  p.to = dev.next();
  return p;
}

// `e2e_bench --publish ...`: the publishing child. Prints "published FROM TO FIRST_NS LAST_NS".
int PublisherMain(int argc, char** argv) {
  std::string prefix, ledger_path;
  int port = 0, devices = 0, rounds = 0, tags = 3;
  int64_t base_ms = 0;
  uint64_t first = 0;
  double seconds = 1e9, rate = 0;
  bool own_client = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      port = std::atoi(v.c_str());
    else if (k == "--devices")
      devices = std::atoi(v.c_str());
    else if (k == "--rounds")
      rounds = std::atoi(v.c_str());
    else if (k == "--tags")
      tags = std::atoi(v.c_str());
    else if (k == "--base-ms")
      base_ms = std::strtoll(v.c_str(), nullptr, 10);
    else if (k == "--first")
      first = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--seconds")
      seconds = std::strtod(v.c_str(), nullptr);
    else if (k == "--rate")
      rate = std::strtod(v.c_str(), nullptr);
    else if (k == "--prefix")
      prefix = v;
    else if (k == "--ledger")
      ledger_path = v;
    else if (k == "--client")
      own_client = v == "own";
  }
  Ledger ledger(ledger_path, false);
  if (!ledger.ok() || port == 0 || devices <= 0) {
    std::fprintf(stderr, "publisher: bad arguments or no ledger\n");
    return 2;
  }
  auto run = [&](auto& dev, Published& p) {
    if (auto err = dev.Connect(); !err.empty()) {
      std::fprintf(stderr, "publisher: cannot connect: %s\n", err.c_str());
      return false;
    }
    p = PublishLoop(dev, prefix, seconds, rate, rounds, devices);
    if (!dev.error().empty()) std::fprintf(stderr, "publisher: %s\n", dev.error().c_str());
    return true;
  };
  Published p;
  bool connected = false;
  if (own_client) {
    PacedDevices dev(ledger, base_ms, devices, port, first, tags);
    connected = run(dev, p);
  } else {
    PahoDevices dev(ledger, base_ms, devices, port, first, tags);
    connected = run(dev, p);
  }
  if (!connected) return 1;
  std::printf("published %llu %llu %lld %lld\n", static_cast<unsigned long long>(p.from),
              static_cast<unsigned long long>(p.to), static_cast<long long>(p.first_ns),
              static_cast<long long>(p.last_ns));
  return 0;
}

// The harness's side of publishing: runs the child and keeps the publication numbers going.
class PublisherRunner {
 public:
  PublisherRunner(std::string self, std::string ledger, int port, int devices, int64_t base_ms,
                  int tags)
      : self_(std::move(self)),
        ledger_(std::move(ledger)),
        port_(port),
        devices_(devices),
        tags_(tags),
        base_ms_(base_ms) {}

  // Empty error on success.
  // `own_client`: the project's MQTT client (PacedDevices) instead of Paho's.
  std::string Run(const std::string& prefix, double seconds, double rate, int rounds,
                  Published& out, bool own_client = false) {
    testsupport::Process child;
    if (!child.Start({self_,       "--publish",
                      "--port",    std::to_string(port_),
                      "--devices", std::to_string(devices_),
                      "--base-ms", std::to_string(base_ms_),
                      "--first",   std::to_string(next_),
                      "--prefix",  prefix,
                      "--seconds", std::to_string(seconds),
                      "--rate",    std::to_string(rate),
                      "--rounds",  std::to_string(rounds),
                      "--tags",    std::to_string(tags_),
                      "--client",  own_client ? "own" : "paho",
                      "--ledger",  ledger_})) {
      return "cannot start the publisher " + self_;
    }
    last_pid_ = child.pid();
    const auto limit =
        std::chrono::milliseconds(static_cast<int64_t>((rounds > 0 ? 0 : seconds) * 1000) + 30000);
    int status = child.Wait(limit);
    if (status != 0) {
      child.Stop(2s);
      return "the publisher failed (status " + std::to_string(status) + "): " + child.Errors();
    }
    unsigned long long from = 0, to = 0;
    long long first = 0, last = 0;
    if (std::sscanf(child.Output().c_str(), "published %llu %llu %lld %lld", &from, &to, &first,
                    &last) != 4) {
      return "the publisher said: " + child.Output() + child.Errors();
    }
    out = Published{from, to, first, last};
    next_ = to;
    if (!child.Errors().empty()) std::printf("%s", child.Errors().c_str());
    return "";
  }

 private:
  const std::string self_, ledger_;
  const int port_, devices_, tags_;
  const int64_t base_ms_;
  uint64_t next_ = 0;
  pid_t last_pid_ = 0;

 public:
  // The process of the last run (it has ended).
  pid_t last_pid() const { return last_pid_; }
};

// One measured phase: publishes (see PublishLoop), then waits until everything came back or
// nothing more arrives for `quiet`.
std::string RunPhase(PublisherRunner& pub, Sink& sink, Ledger& ledger, const std::string& prefix,
                     double seconds, double rate, std::chrono::seconds quiet, Phase& p,
                     bool own_client = false) {
  Published sent;
  if (auto err = pub.Run(prefix, seconds, rate, 0, sent, own_client); !err.empty()) return err;
  p.from = sent.from;
  p.to = sent.to;
  p.first_send_ns = sent.first_ns;
  p.last_send_ns = sent.last_ns;
  p.publish_rate =
      static_cast<double>(p.to - p.from) /
      (static_cast<double>(std::max<int64_t>(p.last_send_ns - p.first_send_ns, 1)) / 1e9);
  uint64_t last_total = sink.total.load();
  auto last_progress = Clock::now();
  while (!g_stop.load()) {
    p.received = ledger.CountSeen(p.from, p.to);
    if (p.received == p.to - p.from) break;
    std::this_thread::sleep_for(100ms);
    uint64_t total = sink.total.load();
    if (total != last_total) {
      last_total = total;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > quiet) {
      break;
    }
  }
  p.received = ledger.CountSeen(p.from, p.to);
  const int64_t span = std::max<int64_t>(sink.last_ns.load() - p.first_send_ns, 1);
  p.receive_rate = static_cast<double>(p.received) / (static_cast<double>(span) / 1e9);
  return "";
}

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // milliseconds
  size_t count = 0;
};
Percentiles Summarise(std::vector<int64_t> ns) {
  Percentiles r;
  r.count = ns.size();
  if (ns.empty()) return r;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1e6;
  };
  r.p50 = at(0.50);
  r.p90 = at(0.90);
  r.p99 = at(0.99);
  r.max = static_cast<double>(ns.back()) / 1e6;
  return r;
}

// CPU seconds of this process, and of its children that have been waited for (the publisher
// runs in one child process per phase).
double SelfCpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Where the machine's CPU went during a phase: CPU time per message, for each process.
struct CpuShare {
  std::vector<std::pair<std::string, pid_t>> procs;  // name, pid (0: this process)
  std::vector<double> start;
  double children = 0;

  void Begin() {
    start.clear();
    for (const auto& [name, pid] : procs)
      start.push_back(pid == 0 ? SelfCpuSeconds(RUSAGE_SELF) : testsupport::CpuSeconds(pid));
    children = SelfCpuSeconds(RUSAGE_CHILDREN);
  }
  std::string End(uint64_t messages) const {
    if (messages == 0) return {};
    const double per = 1e6 / static_cast<double>(messages);
    std::string out = "CPU per message (us):";
    char buf[96];
    for (size_t i = 0; i < procs.size(); ++i) {
      const auto& [name, pid] = procs[i];
      double now = pid == 0 ? SelfCpuSeconds(RUSAGE_SELF) : testsupport::CpuSeconds(pid);
      std::snprintf(buf, sizeof buf, " %s %.1f,", name.c_str(), (now - start[i]) * per);
      out += buf;
    }
    std::snprintf(buf, sizeof buf, " publisher %.1f",
                  (SelfCpuSeconds(RUSAGE_CHILDREN) - children) * per);
    return out + buf;
  }
};

// The online CPUs this process may run on (`allowed`) or may not (else), as a list for perf's
// -C or taskset -c ("0,1"); empty for none.
std::string CpuList(bool allowed) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "";
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  std::string list;
  for (int cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) {
    if ((CPU_ISSET(cpu, &set) != 0) != allowed) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
  }
  return list;
}

// What a perf sched record says about the run's threads: for each (process, thread name) the
// wake-ups, how long they waited for a CPU (p50/p99/max) and the CPU time; and the CPU time of
// every other task on the recorded CPUs (other programs of the machine, the kernel's own work).
std::string SummariseSched(const std::string& file,
                           const std::vector<std::pair<std::string, pid_t>>& procs) {
  const std::string command = "perf sched timehist -i '" + file + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> in(popen(command.c_str(), "r"), pclose);
  if (!in) return "perf sched timehist did not run";
  struct Thread {
    std::vector<double> delays;  // ms
    double run_ms = 0;
  };
  std::map<std::string, Thread> threads;  // "process: thread name"
  double other_ms = 0, other_longest = 0, span_from = -1, span_to = 0;
  std::string other_top;
  std::map<std::string, double> other_by_name;
  char line[512];
  while (fgets(line, sizeof line, in.get()) != nullptr) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    // time [cpu] comm[tid/pid] wait sch run; the name may hold blanks.
    if (w.size() < 6 || w[1].front() != '[' || !std::isdigit(static_cast<unsigned char>(w[0][0])))
      continue;
    std::string task;
    for (size_t i = 2; i + 3 < w.size(); ++i) task += (task.empty() ? "" : " ") + w[i];
    const size_t open = task.rfind('[');
    if (open == std::string::npos) continue;
    const std::string name = task.substr(0, open);
    const std::string ids = task.substr(open + 1);
    const size_t slash = ids.find('/');
    const pid_t pid = static_cast<pid_t>(std::strtol(
        slash == std::string::npos ? ids.c_str() : ids.c_str() + slash + 1, nullptr, 10));
    const double at = std::strtod(w[0].c_str(), nullptr);
    const double sch = std::strtod(w[w.size() - 2].c_str(), nullptr);
    const double run = std::strtod(w[w.size() - 1].c_str(), nullptr);
    if (span_from < 0) span_from = at;
    span_to = at;
    if (name == "<idle>") continue;
    std::string owner;
    for (const auto& [what, p] : procs) {
      if (p == pid) owner = what;
    }
    if (owner.empty()) {
      other_ms += run;
      other_longest = std::max(other_longest, run);
      other_by_name[name] += run;
      continue;
    }
    Thread& t = threads[owner + ": " + name];
    t.delays.push_back(sch);
    t.run_ms += run;
  }
  auto at = [](std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
  };
  std::string out = "wait for a CPU after a wake-up, ms (p50/p99/max), wake-ups, CPU ms:\n";
  char buf[256];
  for (auto& [key, t] : threads) {
    if (t.delays.size() < 10) continue;  // threads that slept through the phase
    const double p50 = at(t.delays, 0.5), p99 = at(t.delays, 0.99);
    const double max = *std::max_element(t.delays.begin(), t.delays.end());
    std::snprintf(buf, sizeof buf, "          %-34s %.3f/%.3f/%.3f  %7zu  %8.1f\n", key.c_str(),
                  p50, p99, max, t.delays.size(), t.run_ms);
    out += buf;
  }
  std::vector<std::pair<double, std::string>> others;
  for (const auto& [name, ms] : other_by_name) others.emplace_back(ms, name);
  std::sort(others.rbegin(), others.rend());
  for (size_t i = 0; i < others.size() && i < 3; ++i) {
    std::snprintf(buf, sizeof buf, "%s%s %.0f ms", i ? ", " : "", others[i].second.c_str(),
                  others[i].first);
    other_top += buf;
  }
  std::snprintf(
      buf, sizeof buf,
      "          other tasks on these CPUs: %.0f ms of CPU in %.1f s, longest run %.3f ms "
      "(%s)",
      other_ms, span_to - span_from, other_longest, other_top.c_str());
  return out + buf;
}

// Moves every thread of this process to the CPUs of `list` ("2,3" or "4-7"); processes started
// later inherit them. Empty on success.
std::string MoveHarness(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ',');) {
    int from = 0, to = 0;
    char dash = 0;
    std::istringstream range(part);
    if (!(range >> from)) return "bad CPU list " + list;
    to = from;
    if (range >> dash && (dash != '-' || !(range >> to))) return "bad CPU list " + list;
    for (int cpu = from; cpu <= to && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  }
  if (CPU_COUNT(&set) == 0) return "bad CPU list " + list;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
  if (!tasks) return "cannot list this program's threads";
  while (dirent* e = readdir(tasks.get())) {
    const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (tid > 0 && sched_setaffinity(tid, sizeof(set), &set) != 0) {
      return std::string("sched_setaffinity: ") + std::strerror(errno);
    }
  }
  return "";
}

std::string Tail(const std::string& text, int lines) {
  size_t at = text.size();
  for (int i = 0; i <= lines && at != std::string::npos && at > 0; ++i) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Per-table mode: every device on one table with the table's tags and the default script.
// Instance mode: the devices spread over four tables, served by one instance connection that
// runs the same script; each device carries the tags itself (this mode merges no table tags).
// `tag_count` 4 is the four-tag job: each reading times 0.1, rounded to 2 decimals first.
std::string StartConfig(int devices, int port, bool instance, int tag_count) {
  nlohmann::json tags = nlohmann::json::array({
      {{"id", "t1"},
       {"name", "level"},
       {"dataType", "number"},
       {"fixed", 2},
       {"tagValue", {{"minRaw", 0}, {"maxRaw", 4095}, {"minValue", 0}, {"maxValue", 100}}}},
      {{"id", "t2"}, {"name", "temperature"}, {"dataType", "number"}, {"mod", 0.1}},
      {{"id", "t3"},
       {"name", "flow"},
       {"dataType", "number"},
       {"fixed", 1},
       {"tagValue", {{"minRaw", 0}, {"maxRaw", 1000}, {"minValue", -50}, {"maxValue", 50}}}},
  });
  if (tag_count == 4) {
    tags = nlohmann::json::array();
    for (int t = 1; t <= 4; ++t) {
      tags.push_back({{"id", "t" + std::to_string(t)},
                      {"name", "reading" + std::to_string(t)},
                      {"dataType", "number"},
                      {"fixed", 2},
                      {"mod", 0.1}});
    }
  }
  const nlohmann::json settings = {{"server", "tcp://127.0.0.1:" + std::to_string(port)},
                                   {"topic", "bench/+/data"},
                                   {"usenodetopic", false},
                                   {"qos", 0}};
  if (instance) {
    constexpr int kTables = 4;
    nlohmann::json tables = nlohmann::json::array();
    for (int t = 0; t < kTables; ++t) {
      tables.push_back({{"id", "bench" + std::to_string(t + 1)},
                        {"project", "bench"},
                        {"devices", nlohmann::json::array()}});
    }
    for (int i = 1; i <= devices; ++i) {
      tables[(i - 1) % kTables]["devices"].push_back(
          {{"id", DeviceName(static_cast<uint64_t>(i))}, {"device", {{"tags", tags}}}});
    }
    nlohmann::json inst = settings;
    inst["onlyUseInstanceTopic"] = true;
    inst["javascript"] = std::string(internal::model::kDefaultScript);
    return nlohmann::json{
        {"id", "e2e-bench"}, {"groupId", ""}, {"device", {{"settings", inst}}}, {"tables", tables}}
        .dump();
  }
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= devices; ++i) list.push_back({{"id", DeviceName(static_cast<uint64_t>(i))}});
  nlohmann::json doc = {{"id", "e2e-bench"},
                        {"groupId", ""},
                        {"device", {{"settings", nlohmann::json::object()}}},
                        {"tables",
                         {{{"id", "bench"},
                           {"project", "bench"},
                           {"device", {{"settings", settings}, {"tags", tags}}},
                           {"devices", list}}}}};
  return doc.dump();
}

// Checks a point's fields against the scaling of the generated configuration (see StartConfig
// and Devices::Publish): empty when they match.
std::string CheckScaling(const std::string& body, int64_t base_ms, int tag_count) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("fields") || !doc.contains("time")) {
    return "not a data point: " + body;
  }
  const auto& f = doc["fields"];
  const uint64_t n = static_cast<uint64_t>(doc["time"].get<int64_t>() - base_ms);
  auto round_to = [](double v, int places) {
    double m = std::pow(10.0, places);
    return std::round(v * m) / m;
  };
  double want[4] = {round_to(static_cast<double>((n * 7) % 4096) / 4095 * 100, 2),
                    (200.0 + static_cast<double>(n % 100) / 10) * 0.1,
                    round_to(static_cast<double>(n % 1001) / 1000 * 100 - 50, 1), 0};
  if (tag_count == 4) {
    for (int i = 0; i < 4; ++i) want[i] = round_to(FourTagRaw(n, i), 2) * 0.1;
  }
  const char* keys[4] = {"t1", "t2", "t3", "t4"};
  std::string problems;
  for (int i = 0; i < tag_count; ++i) {
    if (!f.contains(keys[i]) || !f[keys[i]].is_number() ||
        std::fabs(f[keys[i]].get<double>() - want[i]) > 1e-9 * std::max(1.0, std::fabs(want[i]))) {
      problems += std::string(" ") + keys[i] + " expected " + std::to_string(want[i]);
    }
  }
  return problems.empty() ? "" : "unexpected values:" + problems;
}

// The driver's answer to its start request tells a refused configuration (or a connector that
// is not there) at once. Empty when it was accepted.
std::string AwaitStart(tools::ManagerSim& sim, std::chrono::milliseconds wait) {
  auto started = sim.WaitEvent(
      [](const nlohmann::json& e) {
        return e.value("event", "") == "result" && e.value("stream", "") == "StartStream";
      },
      wait);
  if (!started) {
    return "the driver did not answer its start request within " +
           std::to_string(wait.count() / 1000) + " s";
  }
  const nlohmann::json& answer = (*started)["document"];
  if (!answer.is_object() || answer.value("code", 0) != 200) {
    return "the driver refused the start configuration: " + started->value("message", "");
  }
  return "";
}

std::string ExecutableName() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "e2e_bench";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

struct Args {
  std::string driver;
  double seconds = 20, latency_seconds = 10, relay_seconds = 5, wait = 30;
  int devices = 100, log_level = 3, vm = 0;
  int rounds = 3;           // of the relay, full-load and stand-in phases, in turn
  int tags = 3;             // the job: 3 tags as ever, or the four-tag job
  double latency_rate = 0;  // messages/s of the latency phase; 0: half the load rate
  bool stand_in = false;
  bool compare = true;       // a stand-in load phase beside the driver's
  bool instance = false;     // one instance connection for four tables
  bool spool = false;        // the driver's bus spool enabled
  double soak = 0;           // seconds of the soak run; none when 0
  std::string perf;          // perf record output of the load phase; none when empty
  std::string sched;         // perf sched record of the latency phase; none when empty
  std::string harness_cpus;  // where the harness moves once the peers run; none when empty
};

double Positive(const std::string& name, const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || !(v > 0)) {
    std::fprintf(stderr, "e2e_bench: bad value of %s: %s\n\n%s", name.c_str(), text, kUsage);
    std::exit(2);
  }
  return v;
}

// The soak run: steady traffic while the device broker stalls and Starts are re-applied,
// and where the driver's resident memory goes. Memory that only ever rises under such
// events is held somewhere (engine heaps, allocator arenas, buffers that never shrink).
int Soak(const Args& a, pid_t driver, pid_t device_broker, tools::ManagerSim& sim,
         const std::string& config, PublisherRunner& devices, Sink& bus, Ledger& ledger) {
  constexpr double kRate = 200;
  const double stall_at = a.soak * 0.1;
  const double stall_for = std::min(40.0, a.soak * 0.2);
  const double starts_from = stall_at + stall_for + a.soak * 0.1;
  const double starts_to = a.soak * 0.8;
  constexpr int kStarts = 10;
  std::printf(
      "\nsoak    %.0f s at %.0f msg/s; device broker stalled at %.0f s for %.0f s; "
      "%d Starts from %.0f s to %.0f s\n",
      a.soak, kRate, stall_at, stall_for, kStarts, starts_from, starts_to);
  Phase p;
  std::string phase_err;
  std::thread traffic(
      [&] { phase_err = RunPhase(devices, bus, ledger, "bench", a.soak, kRate, 10s, p); });
  const auto t0 = Clock::now();
  const int64_t t0_ns = NowNs();
  auto at = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  std::vector<std::pair<double, long>> rss;  // (seconds, kB)
  std::vector<double> start_times;           // when each Start was sent (s)
  bool stalled = false, resumed = false;
  int starts = 0, start_failures = 0;
  long before_stall = -1, after_stall = -1, after_starts = -1;
  // Resident memory averaged over the last five samples: single samples jump with the
  // allocator's own timing.
  auto recent = [&] {
    long sum = 0;
    int n = 0;
    for (auto it = rss.rbegin(); it != rss.rend() && n < 5; ++it, ++n) sum += it->second;
    return n ? sum / n : -1;
  };
  while (!g_stop.load() && at() < a.soak + 10) {
    rss.emplace_back(at(), testsupport::ProcStatus(driver, "VmRSS"));
    const double t = at();
    if (!stalled && t >= stall_at) {
      before_stall = recent();
      ::kill(device_broker, SIGSTOP);
      stalled = true;
    } else if (stalled && !resumed && t >= stall_at + stall_for) {
      ::kill(device_broker, SIGCONT);
      resumed = true;
    } else if (resumed && after_stall < 0 && t >= starts_from - 1) {
      after_stall = recent();
    }
    if (resumed && starts < kStarts &&
        t >= starts_from + (starts_to - starts_from) * starts / (kStarts - 1)) {
      start_times.push_back(at());
      auto answer = sim.SendStart(config);
      if (!answer.ok()) start_failures++;
      if (++starts == kStarts) after_starts = -2;  // taken once the Start has settled
    } else if (after_starts == -2 && t >= starts_to + 5) {
      after_starts = recent();
    }
    std::this_thread::sleep_for(1s);
  }
  if (stalled && !resumed) ::kill(device_broker, SIGCONT);
  traffic.join();
  if (!phase_err.empty()) {
    std::printf("FAILED: %s\n", phase_err.c_str());
    return 1;
  }
  long peak = 0;
  for (auto& [t, kb] : rss) peak = std::max(peak, kb);
  const long end = recent();
  auto mb = [](long kb) { return kb / 1024.0; };
  std::printf("        published %llu, received %llu, lost %llu; Starts %d (%d failed)\n",
              static_cast<unsigned long long>(p.to - p.from),
              static_cast<unsigned long long>(p.received),
              static_cast<unsigned long long>(p.lost()), starts, start_failures);
  // When the lost ones were sent, against the stall and the Starts: a loss that follows
  // either names its cause.
  if (p.lost() > 0) {
    std::printf("        stall %.1f-%.1f s; Starts at", stall_at, stall_at + stall_for);
    for (double s : start_times) std::printf(" %.1f", s);
    std::printf(" s\n        lost ones sent at (s):");
    int shown = 0;
    for (uint64_t n = p.from; n < p.to && shown < 60; ++n) {
      if (ledger.Back(n)) continue;
      const int64_t sent = ledger.SentNs(n);
      std::printf(" %.2f", sent ? static_cast<double>(sent - t0_ns) / 1e9 : -1.0);
      ++shown;
    }
    std::printf("\n");
  }
  std::printf(
      "        resident MB: before the stall %.1f, after it %.1f, after the Starts %.1f, "
      "at the end %.1f, peak %.1f (VmHWM %.1f)\n",
      mb(before_stall), mb(after_stall), mb(after_starts), mb(end), mb(peak),
      mb(testsupport::ProcStatus(driver, "VmHWM")));
  if (before_stall > 0) {
    std::printf(
        "        end vs before the stall: %+.1f%%\n",
        100.0 * static_cast<double>(end - before_stall) / static_cast<double>(before_stall));
  }
  std::printf("        samples (s:MB):");
  for (size_t i = 0; i < rss.size(); i += std::max<size_t>(1, rss.size() / 30)) {
    std::printf(" %.0f:%.1f", rss[i].first, mb(rss[i].second));
  }
  std::printf("\n");
  return 0;
}

int Run(const Args& a) {
  const char* job = a.tags == 4 ? "4 numeric tags scaled by 0.1 with 2 decimals, 95-byte messages"
                                : "3 numeric tags with scaling";
  if (a.instance) {
    std::printf(
        "== end to end, instance mode: %d devices over 4 tables on one instance connection, "
        "default script, %s\n",
        a.devices, job);
  } else {
    std::printf("== end to end: %d devices on one table, default script, %s\n", a.devices, job);
  }
  if (!a.stand_in && access(a.driver.c_str(), X_OK) != 0) {
    std::printf("skipped: no driver executable at %s (build mqtt-driver or pass --driver)\n",
                a.driver.c_str());
    return 77;
  }
  testsupport::Mosquitto device_broker{
      testsupport::Mosquitto::Options{.throughput = true, .listener_extra = {}}};
  testsupport::Mosquitto bus_broker{
      testsupport::Mosquitto::Options{.throughput = true, .listener_extra = {}}};
  if (!device_broker.Start() || !bus_broker.Start()) {
    std::printf("FAILED: mosquitto did not start\n%s%s\n", device_broker.Log().c_str(),
                bus_broker.Log().c_str());
    return 1;
  }

  tools::ManagerSim sim;
  sim.SetStartConfig(StartConfig(a.devices, device_broker.port(), a.instance, a.tags));
  if (auto err = sim.Listen("127.0.0.1", 0)) {
    std::printf("FAILED: the simulated driver manager did not start: %s\n", err.Text().c_str());
    return 1;
  }

  testsupport::TempDir dir;
  std::string settings =
      "serviceId: e2e-bench\nproject: bench\ndriver:\n  id: e2e-bench\n"
      "  name: MQTT客户端\nlog:\n  level: " +
      std::to_string(a.log_level) + "\n  format: text\n  output: stdout\nmq:\n" +
      (a.spool ? "  spool:\n    enable: true\n    path: " + dir.path() + "/spool\n" : "") +
      "  type: mqtt\n  mqtt:\n"
      "    host: 127.0.0.1\n    port: " +
      std::to_string(bus_broker.port()) +
      "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(sim.port()) +
      "\n  waitTime: 2s\n";
  if (a.vm > 0) settings += "vm: " + std::to_string(a.vm) + "\n";
  dir.Write("config.yaml", settings);

  const int64_t base_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // In memory (tmpfs) where there is one: a disk-backed mapping would write its pages back.
  const std::string ledger_path = access("/dev/shm", W_OK) == 0
                                      ? "/dev/shm/e2e_bench-" + std::to_string(getpid())
                                      : dir.path() + "/ledger";
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } remove_ledger{ledger_path};
  Ledger ledger(ledger_path, true);
  if (!ledger.ok()) {
    std::printf("FAILED: cannot map the ledger file %s\n", ledger_path.c_str());
    return 1;
  }
  PublisherRunner devices(testsupport::ExecutableDir() + "/" + ExecutableName(), ledger_path,
                          device_broker.port(), a.devices, base_ms, a.tags);
  Sink relay(ledger, base_ms, a.devices, device_broker.port(), "relay/#");
  Sink bus(ledger, base_ms, a.devices, bus_broker.port(), "data/#");
  for (auto [what, err] : {std::pair{"relay subscriber", relay.Connect()},
                           std::pair{"bus subscriber", bus.Connect()}}) {
    if (!err.empty()) {
      std::printf("FAILED: %s could not connect: %s\n", what, err.c_str());
      return 1;
    }
  }

  testsupport::Process driver;
  std::unique_ptr<Forwarder> stand_in;
  auto driver_log = [&] {
    if (a.stand_in) return std::string();
    return "---- last lines of the driver's output:\n" +
           Tail(driver.Output() + driver.Errors(), 25);
  };
  const auto wait = std::chrono::milliseconds(static_cast<int64_t>(a.wait * 1000));
  if (a.stand_in) {
    stand_in = std::make_unique<Forwarder>(device_broker.port(), bus_broker.port(), "bench");
    if (auto err = stand_in->Connect(); !err.empty()) {
      std::printf("FAILED: the stand-in forwarder could not connect: %s\n", err.c_str());
      return 1;
    }
    std::printf("stand-in forwarder in place of the driver; device broker :%d, bus broker :%d\n",
                device_broker.port(), bus_broker.port());
  } else if (!driver.Start({a.driver, "--config", dir.path() + "/"})) {
    std::printf("FAILED: could not start %s\n", a.driver.c_str());
    return 1;
  } else {
    std::printf("driver %s (pid %d), log level %d; device broker :%d, bus broker :%d\n",
                a.driver.c_str(), driver.pid(), a.log_level, device_broker.port(),
                bus_broker.port());
    if (auto err = AwaitStart(sim, wait); !err.empty()) {
      std::printf("FAILED: %s\n%s\n", err.c_str(), driver_log().c_str());
      return 1;
    }
  }

  // Until the table's client has subscribed, publications are lost; poll with one message
  // per device until points appear.
  const auto poll_end = Clock::now() + wait;
  while (bus.total.load() == 0 && Clock::now() < poll_end && !g_stop.load()) {
    Published probe;
    if (auto err = devices.Run("bench", 10, 0, 1, probe); !err.empty()) {
      std::printf("FAILED: %s\n", err.c_str());
      return 1;
    }
    std::this_thread::sleep_for(500ms);
  }
  if (bus.total.load() == 0) {
    std::printf("FAILED: no point arrived within %.0f s — is the connector running?\n%s\n", a.wait,
                driver_log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the rest of the warm-up
  // The CPUs the peers were started on, which --sched records (also after the harness moved).
  const std::string peer_cpus = CpuList(true), other_cpus = CpuList(false);
  if (!a.harness_cpus.empty()) {
    if (auto err = MoveHarness(a.harness_cpus); !err.empty()) {
      std::printf("FAILED: %s\n", err.c_str());
      return 1;
    }
    std::printf("harness moved to CPUs %s; the driver and the brokers stay where they started\n",
                a.harness_cpus.c_str());
  }
  std::printf("first point on the bus: %s\n", bus.First().c_str());
  if (!a.stand_in) {
    std::string check = CheckScaling(bus.First(), base_ms, a.tags);
    std::printf("scaling of that point: %s\n", check.empty() ? "as configured" : check.c_str());
  }
  if (a.soak > 0 && !a.stand_in) {
    return Soak(a, driver.pid(), device_broker.pid(), sim,
                StartConfig(a.devices, device_broker.port(), a.instance, a.tags), devices, bus,
                ledger);
  }

  auto phase = [&](Sink& sink, const std::string& prefix, double seconds, double rate,
                   std::chrono::seconds quiet) -> std::optional<Phase> {
    Phase p;
    // The latency phases: see PacedDevices.
    if (auto err = RunPhase(devices, sink, ledger, prefix, seconds, rate, quiet, p, rate > 0);
        !err.empty()) {
      std::printf("FAILED: %s\n", err.c_str());
      return std::nullopt;
    }
    return p;
  };
  CpuShare share_of;
  if (!a.stand_in) share_of.procs.emplace_back("driver", driver.pid());
  share_of.procs.emplace_back("device broker", device_broker.pid());
  share_of.procs.emplace_back("bus broker", bus_broker.pid());
  share_of.procs.emplace_back("harness", 0);

  // The forwarder the driver is compared with (b'), on device topics of its own: the driver
  // stays connected and gets none of its messages, and it idles through the other phases.
  std::unique_ptr<Forwarder> forwarder;
  if (!a.stand_in && a.compare) {
    forwarder = std::make_unique<Forwarder>(device_broker.port(), bus_broker.port(), "standin");
    if (auto err = forwarder->Connect(); !err.empty()) {
      std::printf("FAILED: the stand-in forwarder could not connect: %s\n", err.c_str());
      return 1;
    }
  }

  // The rounds: (a), (b) and (b') in turn, so that all three see the same machine. On a shared
  // machine the ceiling of two hops moves from minute to minute; each round's shares are taken
  // against the yardsticks of that round.
  struct Round {
    Phase r, b;
    std::optional<Phase> s;
  };
  std::vector<Round> rounds;
  // A phase of a round, and what each process spent on it a message.
  auto measured = [&](Sink& sink, const std::string& prefix, double seconds,
                      std::chrono::seconds quiet, Phase& p, std::string& cores) {
    share_of.Begin();
    auto run = phase(sink, prefix, seconds, 0, quiet);
    if (!run) return false;
    p = *run;
    cores = share_of.End(p.to - p.from);
    return true;
  };
  double cpu = 0;  // the driver's, over every round's load phase
  testsupport::Process perf;
  for (int round = 1; round <= a.rounds; ++round) {
    Round rd;
    char tag[64] = "";
    if (a.rounds > 1) std::snprintf(tag, sizeof tag, " (round %d of %d)", round, a.rounds);

    // (a) the yardstick: the device broker relaying to a plain subscriber.
    std::string relay_cores;
    if (!measured(relay, "relay", a.relay_seconds, 3s, rd.r, relay_cores)) return 1;
    const Phase& r = rd.r;
    std::printf(
        "\nrelay   %.1f s%s: published %llu (%.0f/s), received %llu, lost %llu  ->  %.0f msg/s\n",
        a.relay_seconds, tag, static_cast<unsigned long long>(r.to - r.from), r.publish_rate,
        static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(r.lost()),
        r.receive_rate);
    std::printf("        %s\n", relay_cores.c_str());

    // (b) full load through the driver; perf records the first round's.
    if (round == 1 && !a.stand_in && !a.perf.empty()) {
      if (!perf.Start({"perf", "record", "-F", "999", "-g", "-p", std::to_string(driver.pid()),
                       "-o", a.perf})) {
        std::printf("note: perf did not start\n");
      }
      std::this_thread::sleep_for(500ms);  // perf attaches
    }
    const double cpu_before = a.stand_in ? 0 : testsupport::CpuSeconds(driver.pid());
    // The bus subscriber's counts are the run's; the round reports its own.
    const uint64_t duplicates_before = bus.duplicates.load(),
                   mismatched_before = bus.mismatched.load(), strays_before = bus.strays.load();
    const int64_t b_start = NowNs();
    std::string load_cores;
    if (!measured(bus, "bench", a.seconds, 5s, rd.b, load_cores)) return 1;
    const Phase& b = rd.b;
    const double b_cpu = a.stand_in ? 0 : testsupport::CpuSeconds(driver.pid()) - cpu_before;
    cpu += b_cpu;
    if (perf.pid() > 0 && round == 1) {
      perf.Signal(SIGINT);  // perf writes its file on SIGINT
      if (perf.Wait(30s) < 0) perf.Stop(2s);
      std::printf("perf: %s (perf report -i %s)\n", a.perf.c_str(), a.perf.c_str());
    }
    const double b_secs = static_cast<double>(bus.last_ns.load() - b_start) / 1e9;
    std::printf(
        "load    %.1f s%s: published %llu (%.0f/s), points received %llu  ->  %.0f points/s "
        "= %.0f messages/s, %.0f fields/s, %.0f%% of the relay rate\n",
        a.seconds, tag, static_cast<unsigned long long>(b.to - b.from), b.publish_rate,
        static_cast<unsigned long long>(b.received), b.receive_rate, b.receive_rate,
        b.receive_rate * a.tags, r.receive_rate > 0 ? 100 * b.receive_rate / r.receive_rate : 0);
    std::printf(
        "        lost %llu, duplicates %llu, matched to the wrong device %llu, unknown %llu",
        static_cast<unsigned long long>(b.lost()),
        static_cast<unsigned long long>(bus.duplicates.load() - duplicates_before),
        static_cast<unsigned long long>(bus.mismatched.load() - mismatched_before),
        static_cast<unsigned long long>(bus.strays.load() - strays_before));
    if (!a.stand_in) std::printf("; driver CPU %.2f cores", b_secs > 0 ? b_cpu / b_secs : 0);
    std::printf("\n        %s\n", load_cores.c_str());

    // (b') the same full load through the forwarder instead.
    if (forwarder) {
      std::string stand_in_cores;
      if (!measured(bus, "standin", a.seconds, 5s, rd.s.emplace(), stand_in_cores)) return 1;
      const Phase& s = *rd.s;
      std::printf(
          "stand-in %.1f s%s: published %llu (%.0f/s), received %llu, lost %llu  ->  %.0f msg/s, "
          "%.0f%% of the relay rate; the driver made %.0f%% of this\n",
          a.seconds, tag, static_cast<unsigned long long>(s.to - s.from), s.publish_rate,
          static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.lost()),
          s.receive_rate, r.receive_rate > 0 ? 100 * s.receive_rate / r.receive_rate : 0,
          s.receive_rate > 0 ? 100 * b.receive_rate / s.receive_rate : 0);
      std::printf("        %s\n", stand_in_cores.c_str());
    }
    rounds.push_back(std::move(rd));
  }

  // Each round's share, and their median: one round that a neighbour's load spoiled does not
  // make the run's figure.
  auto shares = [&](auto of) {
    std::vector<double> v;
    for (const Round& rd : rounds) {
      if (auto x = of(rd)) v.push_back(*x);
    }
    return v;
  };
  auto ratio = [](double x, double y) -> std::optional<double> {
    if (y > 0) return x / y;
    return std::nullopt;
  };
  const std::vector<double> of_relay =
      shares([&](const Round& rd) { return ratio(rd.b.receive_rate, rd.r.receive_rate); });
  const std::vector<double> of_stand_in = shares([&](const Round& rd) -> std::optional<double> {
    if (!rd.s) return std::nullopt;
    return ratio(rd.b.receive_rate, rd.s->receive_rate);
  });
  const std::vector<double> stand_in_of_relay =
      shares([&](const Round& rd) -> std::optional<double> {
        if (!rd.s) return std::nullopt;
        return ratio(rd.s->receive_rate, rd.r.receive_rate);
      });
  const std::vector<double> load_rates =
      shares([&](const Round& rd) -> std::optional<double> { return rd.b.receive_rate; });
  if (rounds.size() > 1) {
    auto list = [](const std::vector<double>& v, double scale, const char* unit) {
      std::string out;
      char buf[48];
      for (double x : v) {
        std::snprintf(buf, sizeof buf, "%s%.0f%s", out.empty() ? "" : ", ", x * scale, unit);
        out += buf;
      }
      std::snprintf(buf, sizeof buf, " (median %.0f%s)", Median(v) * scale, unit);
      return out + buf;
    };
    std::printf("\nrounds: the driver's load %s\n", list(load_rates, 1, " msg/s").c_str());
    std::printf("        of the relay rate %s\n", list(of_relay, 100, "%").c_str());
    if (!of_stand_in.empty()) {
      std::printf("        of the stand-in's %s\n", list(of_stand_in, 100, "%").c_str());
      std::printf("        the stand-in's own share of the relay rate %s\n",
                  list(stand_in_of_relay, 100, "%").c_str());
    }
  }

  // (c) latency at half that rate, through the driver and, for comparison, the relay alone.
  const double half = a.latency_rate > 0 ? a.latency_rate : Median(load_rates) / 2;
  testsupport::Process sched;
  if (!a.sched.empty()) {
    // perf itself on the other CPUs, where there are any: it writes every switch it sees.
    std::vector<std::string> argv;
    if (!other_cpus.empty()) argv = {"taskset", "-c", other_cpus};
    argv.insert(argv.end(), {"perf", "sched", "record", "-o", a.sched});
    if (other_cpus.empty()) {
      argv.emplace_back("-a");
    } else {
      argv.insert(argv.end(), {"-C", peer_cpus});
    }
    if (!sched.Start(argv)) std::printf("note: perf sched did not start\n");
    std::this_thread::sleep_for(500ms);  // perf attaches
  }
  bus.Record(true);
  const double c_cpu_before = a.stand_in ? 0 : testsupport::CpuSeconds(driver.pid());
  share_of.Begin();
  auto c_run = phase(bus, "bench", a.latency_seconds, half, 5s);
  if (!c_run) return 1;
  const Phase c = *c_run;
  const std::string latency_cores = share_of.End(c.to - c.from);
  const double c_cpu = a.stand_in ? 0 : testsupport::CpuSeconds(driver.pid()) - c_cpu_before;
  std::string sched_summary;
  if (sched.pid() > 0) {
    sched.Signal(SIGINT);
    if (sched.Wait(60s) < 0) sched.Stop(2s);
    std::vector<std::pair<std::string, pid_t>> procs = share_of.procs;
    for (auto& [name, pid] : procs) {
      if (pid == 0) pid = getpid();
    }
    procs.emplace_back("publisher", devices.last_pid());
    sched_summary = SummariseSched(a.sched, procs);
  }
  Percentiles lat = Summarise(bus.Latencies());
  bus.Record(false);
  relay.Record(true);
  auto cr_run = phase(relay, "relay", std::min(a.latency_seconds, 3.0), half, 3s);
  if (!cr_run) return 1;
  const Phase cr = *cr_run;
  Percentiles rlat = Summarise(relay.Latencies());
  relay.Record(false);
  std::printf(
      "latency %.1f s at %.0f msg/s: received %llu of %llu, lost %llu; p50 %.3f ms, "
      "p90 %.3f ms, p99 %.3f ms, max %.3f ms\n",
      a.latency_seconds, half, static_cast<unsigned long long>(c.received),
      static_cast<unsigned long long>(c.to - c.from), static_cast<unsigned long long>(c.lost()),
      lat.p50, lat.p90, lat.p99, lat.max);
  std::printf("        %s\n", latency_cores.c_str());
  if (!sched_summary.empty()) {
    std::printf("        %s\n        (perf sched timehist -s -i %s)\n", sched_summary.c_str(),
                a.sched.c_str());
  }
  std::printf("        relay alone at the same rate: p50 %.3f ms, p99 %.3f ms, lost %llu\n",
              rlat.p50, rlat.p99, static_cast<unsigned long long>(cr.lost()));

  // (d) memory.
  const long hwm = a.stand_in ? -1 : testsupport::ProcStatus(driver.pid(), "VmHWM");
  const long rss = a.stand_in ? -1 : testsupport::ProcStatus(driver.pid(), "VmRSS");
  if (!a.stand_in) {
    std::printf("memory  driver peak resident (VmHWM) %.1f MB, resident now %.1f MB\n",
                static_cast<double>(hwm) / 1024, static_cast<double>(rss) / 1024);
  }

  // The three-tag job's relay target is 70%; the four-tag job's, with a bigger message and a
  // tag more to scale, 60%.
  const double share = Median(of_relay), share_target = a.tags == 4 ? 0.6 : 0.7;
  uint64_t lost = c.lost(), full_load_messages = 0;
  for (const Round& rd : rounds) {
    lost += rd.b.lost();
    full_load_messages += rd.b.to - rd.b.from;
  }
  const char* of_rounds = rounds.size() > 1 ? ", the rounds' median" : "";
  std::printf(
      "\ntargets: >= %.0f%% of relay %s (%.0f%%%s); no loss %s (%llu); p99 < 2 ms at half "
      "load %s (%.3f ms, relay p99 %.3f ms); < 64 MB resident %s (%.1f MB)\n",
      share_target * 100, share >= share_target ? "met" : "MISSED", share * 100, of_rounds,
      lost == 0 ? "met" : "MISSED", static_cast<unsigned long long>(lost),
      lat.p99 < 2 ? "met" : "MISSED", lat.p99, rlat.p99,
      a.stand_in ? "n/a" : (hwm >= 0 && hwm < 64 * 1024 ? "met" : "MISSED"),
      static_cast<double>(std::max(hwm, 0L)) / 1024);
  if (!of_stand_in.empty()) {
    const double of = Median(of_stand_in);
    std::printf("load through the driver >= 90%% of the stand-in's %s (%.0f%%%s)\n",
                of >= 0.9 ? "met" : "MISSED", of * 100, of_rounds);
  }
  if (!a.stand_in) {
    // Every message of the run's publications, including those a phase lost.
    auto per_message = [](double cpu_s, uint64_t messages) {
      return messages > 0 ? cpu_s * 1e6 / static_cast<double>(messages) : 0.0;
    };
    const double full = per_message(cpu, full_load_messages),
                 at_half = per_message(c_cpu, c.to - c.from);
    std::printf(
        "driver CPU per message: %.1f us at full load %s (<= 15), %.1f us at %.0f msg/s %s "
        "(<= 20)\n",
        full, full <= 15 ? "met" : "MISSED", at_half, half, at_half <= 20 ? "met" : "MISSED");
  }
  if (a.stand_in) {
    if (stand_in->failures.load() > 0) {
      std::printf("stand-in: %llu forwards failed\n",
                  static_cast<unsigned long long>(stand_in->failures.load()));
    }
  } else if (driver.Running()) {
    int status = driver.Stop(10s);
    if (status != 0) std::printf("note: the driver exited with status %d on SIGTERM\n", status);
  } else {
    std::printf("FAILED: the driver ended during the run\n%s\n", driver_log().c_str());
    return 1;
  }
  if (g_stop.load()) {
    std::printf("interrupted\n");
    return 1;
  }
  return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--publish") {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    return PublisherMain(argc, argv);
  }
  Args a;
  a.driver = testsupport::ExecutableDir() + "/../bin/mqtt-driver";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "e2e_bench: missing value of %s\n\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--driver") {
      a.driver = value();
    } else if (arg == "--seconds") {
      a.seconds = Positive(arg, value());
    } else if (arg == "--latency-seconds") {
      a.latency_seconds = Positive(arg, value());
    } else if (arg == "--relay-seconds") {
      a.relay_seconds = Positive(arg, value());
    } else if (arg == "--rounds") {
      const double n = Positive(arg, value());
      a.rounds = static_cast<int>(std::min(n, 1000.0));
      if (a.rounds < 1 || a.rounds != n) {
        std::fprintf(stderr, "e2e_bench: --rounds takes a whole number from 1 to 1000\n\n%s",
                     kUsage);
        return 2;
      }
    } else if (arg == "--devices") {
      a.devices = static_cast<int>(Positive(arg, value()));
    } else if (arg == "--wait") {
      a.wait = Positive(arg, value());
    } else if (arg == "--log-level") {
      a.log_level = static_cast<int>(Positive(arg, value()));
    } else if (arg == "--vm") {
      a.vm = static_cast<int>(Positive(arg, value()));
    } else if (arg == "--tags") {
      a.tags = static_cast<int>(Positive(arg, value()));
      if (a.tags != 3 && a.tags != 4) {
        std::fprintf(stderr, "e2e_bench: --tags is 3 or 4, not %d\n\n%s", a.tags, kUsage);
        return 2;
      }
    } else if (arg == "--latency-rate") {
      a.latency_rate = Positive(arg, value());
    } else if (arg == "--perf") {
      a.perf = value();
    } else if (arg == "--sched") {
      a.sched = value();
    } else if (arg == "--harness-cpus") {
      a.harness_cpus = value();
    } else if (arg == "--soak") {
      a.soak = Positive(arg, value());
    } else if (arg == "--spool") {
      a.spool = true;
    } else if (arg == "--stand-in") {
      a.stand_in = true;
    } else if (arg == "--no-compare") {
      a.compare = false;
    } else if (arg == "--instance") {
      a.instance = true;
    } else if (arg == "--quick") {
      a.seconds = 5;
      a.latency_seconds = 3;
      a.relay_seconds = 2;
      a.rounds = 1;
    } else {
      std::fprintf(stderr, "e2e_bench: unknown argument %s\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(a);
}
