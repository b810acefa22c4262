// The bus spool's figures, against a mosquitto of its own as the bus:
//
//   throughput  messages/s from four publishing threads to a subscriber, spool off and on
//               (healthy bus): the spool's cost is the ratio;
//   outage      the bus broker stopped for --outage seconds (default 60) while devices send
//               --rate messages/s (default 1000): every message must arrive, each device's in
//               order; the replay rate once the bus is back; the spool's memory (its gauge,
//               sampled every 10 ms) against mq.spool.memoryBytes, and the peak RSS.
//
// Run: build/bench/spool_bench [--messages N] [--outage S] [--rate R] [--memory BYTES]
// Exit status 1 when a message is missing or out of order, or the memory bound was exceeded.
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "sdk/conn/mq/mq.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Equal to kThreads in Throughput, so thread t publishes only to device t: thread 1 sends ids 1,
// 5, 9, all to dev1.
constexpr int kDevices = 4;

// Filled on the MQTT client's callback thread and read by the measuring thread. Its owner must
// outlive each Subscriber that holds a reference to it.
struct Sink {
  std::mutex mu;
  std::vector<std::pair<int, long>> got;  // device, id; guarded by mu
  // Receipts, repeats included. Raised after the append to got, so waiting loops can poll it
  // without taking the lock.
  std::atomic<long> count{0};
};

class Subscriber {
 public:
  // Returns only once the broker has confirmed the subscription, so what is published afterwards
  // falls under it. The callback is installed before connecting, leaving no moment when a message
  // could arrive without a handler. A failed connect or subscribe throws from wait().
  Subscriber(int port, Sink& sink, int qos)
      : cli_("tcp://127.0.0.1:" + std::to_string(port), "spool-bench-" + std::to_string(++seq)) {
    cli_.set_message_callback([&sink](mqtt::const_message_ptr m) {
      const std::string& t = m->get_topic();
      // Reads the digits behind the last "dev": a topic ending in dev2 gives 2.
      int device = std::atoi(t.c_str() + t.rfind("dev") + 3);
      {
        std::lock_guard l(sink.mu);
        sink.got.emplace_back(device, std::atol(m->get_payload_str().c_str()));
      }
      sink.count.fetch_add(1);
    });
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    cli_.connect(opts)->wait();
    cli_.subscribe("data/#", qos)->wait();
  }
  // Outage destroys a subscriber whose broker is already stopped, so the disconnect is attempted
  // only while connected and waits two seconds at most. An exception leaving a destructor would
  // end the process, hence the catch.
  ~Subscriber() {
    try {
      if (cli_.is_connected()) cli_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
  }

 private:
  // Numbers the client ids across all subscribers of the run. A broker drops an existing
  // connection when another client connects under the same id.
  static inline std::atomic<int> seq{0};
  mqtt::async_client cli_;
};

sdk::conn::mq::Config ConfigFor(int port, bool spool, const std::string& dir, int64_t memory) {
  sdk::conn::mq::Config c;
  c.Type = "mqtt";
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = port;
  c.Spool.Enable = spool;
  c.Spool.Path = dir;
  c.Spool.MemoryBytes = memory;
  return c;
}

// Consecutive ids rotate over the devices, so each device's ids rise in steps of four: dev3 gets
// 3, 7, 11.
std::vector<std::string> Topic(long i) {
  return {"data", "p", "t", "dev" + std::to_string(i % kDevices)};
}

// The kernel's high-water mark for the whole process, so the value printed by Outage also covers
// the throughput runs before it. atol skips the padding and stops at the unit; -1 means the line
// was not found.
long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Messages/s from the first publish to the last receipt; -1 when not all arrived.
double Throughput(testsupport::Mosquitto& broker, bool spool, long messages, const std::string& dir,
                  int64_t memory) {
  // Declared before the subscriber and therefore destroyed after it, as the callback writes here.
  Sink sink;
  Subscriber sub(broker.port(), sink, 0);
  auto client = sdk::conn::mq::NewMQ(ConfigFor(broker.port(), spool, dir, memory));
  if (!client.ok()) {
    std::printf("FAILED: %s\n", client.error().Text().c_str());
    return -1;
  }
  // Taken after both clients are set up, so connection time stays out of the figure.
  const auto start = Clock::now();
  std::vector<std::jthread> threads;
  constexpr int kThreads = 4;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (long i = t; i < messages; i += kThreads) {
        (void)client->mq->Publish(base::Context::Background(), Topic(i), std::to_string(i));
      }
    });
  }
  // Clearing the vector joins the threads. The 120 seconds below thus start after the last Publish
  // returned and cover only the remaining deliveries.
  threads.clear();
  const auto deadline = Clock::now() + 120s;
  while (sink.count.load() < messages && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const long got = sink.count.load();
  client->close();
  if (got < messages) {
    std::printf("  spool %s: only %ld of %ld arrived\n", spool ? "on" : "off", got, messages);
    return -1;
  }
  return static_cast<double>(messages) / secs;
}

// Producer and sampler run throughout while this thread stops the broker, waits, restarts it and
// follows the replay. The received ids are judged only after the producer has finished.
int Outage(testsupport::Mosquitto& broker, int outage, int rate, const std::string& dir,
           int64_t memory) {
  // One sink serves both subscribers, so ids received before and after the outage are checked as a
  // single sequence.
  Sink sink;
  // QoS 1 is at-least-once delivery: repeats are legitimate and are counted apart from losses.
  auto sub = std::make_unique<Subscriber>(broker.port(), sink, 1);
  auto client = sdk::conn::mq::NewMQ(ConfigFor(broker.port(), true, dir, memory));
  if (!client.ok()) {
    std::printf("FAILED: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto& mem_gauge = base::metrics::GetGauge("bus_spool_memory_bytes", "");
  auto& spooled = base::metrics::GetGauge("bus_spool_messages", "");
  std::atomic<int64_t> peak_memory{0};
  std::atomic<bool> sampling{true};
  std::jthread sampler([&] {
    while (sampling.load()) {
      // The sampler is the only writer, so a separate load and store cannot lose a maximum.
      peak_memory.store(std::max(peak_memory.load(), mem_gauge.Value()));
      std::this_thread::sleep_for(10ms);
    }
  });
  // Two seconds more than the outage: about one before the stop and one after the restart. The
  // defaults give 1000 * 62 = 62000 messages.
  const long total = static_cast<long>(rate) * (outage + 2);
  std::jthread producer([&] {
    const auto start = Clock::now();
    for (long i = 0; i < total; ++i) {
      // Each send time is computed from the start, not from the previous send, so a slow Publish
      // does not lower the overall rate. At 1000 messages/s, message 1500 is due after 1.5 s.
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
      (void)client->mq->Publish(base::Context::Background(), Topic(i), std::to_string(i));
    }
  });
  std::this_thread::sleep_for(1s);
  broker.Stop();
  sub.reset();
  std::printf("  bus stopped for %d s at %d messages/s\n", outage, rate);
  std::this_thread::sleep_for(std::chrono::seconds(outage));
  // Read before the broker starts again, while nothing can have been replayed yet.
  const int64_t stored_at_restart = spooled.Value();
  if (!broker.Start()) {
    std::printf("FAILED: the bus broker did not come back\n");
    return 1;
  }
  const auto back = Clock::now();
  sub = std::make_unique<Subscriber>(broker.port(), sink, 1);
  // The replay begins when the bus client reconnected; measured from the first message
  // received after the restart to the spool being empty.
  const long before = sink.count.load();
  while (sink.count.load() == before && Clock::now() - back < 120s)
    std::this_thread::sleep_for(1ms);
  const auto replay_start = Clock::now();
  while (spooled.Value() > 0 && Clock::now() - back < 300s) std::this_thread::sleep_for(1ms);
  const double replay_secs = std::chrono::duration<double>(Clock::now() - replay_start).count();
  // Ids are still being sent until here; the final wait of 60 seconds is counted from the last
  // one.
  producer.join();
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    // Counts distinct ids, because sink.count includes repeats: ten receipts with one repeat are
    // only nine messages.
    std::set<long> ids;
    {
      std::lock_guard l(sink.mu);
      for (const auto& g : sink.got) ids.insert(g.second);
    }
    if (static_cast<long>(ids.size()) >= total || Clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  // Stopped and joined before the peak is read for the report and the exit status.
  sampling = false;
  sampler.join();
  client->close();

  std::set<long> ids;
  std::map<int, long> last;
  long out_of_order = 0, repeats = 0;
  for (const auto& [device, id] : sink.got) {
    // A repeat is left out of the order check: 5, 9, 5 counts one repeat and nothing out of order.
    if (!ids.insert(id).second) {
      ++repeats;
      continue;
    }
    auto it = last.find(device);
    // Compares with the device's previous new id, not its highest: 1, 9, 5, 13 counts one, for the
    // 5.
    if (it != last.end() && id <= it->second) ++out_of_order;
    last[device] = id;
  }
  long missing = 0;
  for (long i = 0; i < total; ++i) missing += ids.count(i) ? 0 : 1;
  std::printf("  %ld messages, %ld missing, %ld out of order per device, %ld sent twice\n", total,
              missing, out_of_order, repeats);
  std::printf(
      "  waiting at the restart: %lld; replay: %.0f messages/s (%.2f s; new ones flowing too)\n",
      static_cast<long long>(stored_at_restart),
      replay_secs > 0 ? static_cast<double>(stored_at_restart) / replay_secs : 0.0, replay_secs);
  std::printf("  spool memory peak %lld bytes (bound %lld); peak RSS %ld KiB\n",
              static_cast<long long>(peak_memory.load()), static_cast<long long>(memory),
              PeakRssKiB());
  return missing == 0 && out_of_order == 0 && peak_memory.load() <= memory ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 200000;
  int outage = 60, rate = 1000;
  int64_t memory = 16 << 20;
  // Takes arguments in pairs: an unknown flag is skipped together with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--messages")
      messages = std::atol(argv[i + 1]);
    else if (a == "--outage")
      outage = std::atoi(argv[i + 1]);
    else if (a == "--rate")
      rate = std::atoi(argv[i + 1]);
    else if (a == "--memory")
      memory = std::atoll(argv[i + 1]);
  }
  // Line buffering shows each result as it is printed, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testsupport::Mosquitto broker(
      testsupport::Mosquitto::Options{.throughput = true, .listener_extra = ""});
  if (!broker.Start()) {
    std::printf("FAILED: mosquitto did not start\n");
    return 1;
  }
  testsupport::TempDir dir;
  std::printf("throughput, healthy bus, %ld messages from 4 threads:\n", messages);
  double off = Throughput(broker, false, messages, dir.path() + "/off", memory);
  double on = Throughput(broker, true, messages, dir.path() + "/on", memory);
  std::printf("  spool off %.0f messages/s, on %.0f messages/s: %.0f%%\n", off, on,
              off > 0 ? 100 * on / off : 0.0);
  std::printf("outage:\n");
  int status = Outage(broker, outage, rate, dir.path() + "/outage", memory);
  // A failed throughput run does not prevent the outage run, but still makes the exit status 1.
  return off > 0 && on > 0 ? status : 1;
}
