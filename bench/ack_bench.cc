// When a device connection acknowledges inbound QoS 1: on arrival, by the reading thread, or
// when a parse worker takes the message (the broker's in-flight window then holds the broker
// back as well). Either way the parse queue is pushed as a table pushes it: the reading thread
// waits for room unless a call awaits the broker's answer. A flood of QoS 1 messages goes
// through a real mosquitto (default in-flight window of 20) into a parse queue like a table's,
// whose one worker spends a fixed time per message, while a prober publishes QoS 1 on the
// same connection every 20 ms and times the broker's answers.
//
// Reported per way: messages/s through the worker, the process's CPU per message beyond the
// worker's fixed work (producer, broker client and consumer together), the prober's answer
// times, and what the queue had to hold beyond its capacity or refuse.
//
// Run: build/bench/ack_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/services/parse_queue.h"
#include "sdk/conn/mqttc/client.h"
#include "tests/support/mosquitto.h"

namespace {

using namespace std::chrono_literals;
namespace mqttc = sdk::conn::mqttc;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 20000;
constexpr size_t kCapacity = 200;  // a table of 200 devices
constexpr size_t kMaxWaitingBytes = 16u << 20;
const std::string kBody(200, 'x');

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Spin(std::chrono::microseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

mqttc::Options Local(int port, const std::string& id) {
  mqttc::Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.client_id = id;
  return o;
}

// state.range(0): 0 acknowledges on arrival, 1 when taken; range(1): the worker's µs per message.
void BM_InboundQos1(benchmark::State& state) {
  const bool when_taken = state.range(0) == 1;
  const auto work = std::chrono::microseconds(state.range(1));
  testsupport::Mosquitto::Options mo;
  // The broker keeps its default in-flight window; its queue behind the window holds the
  // whole run, so that nothing is dropped there.
  mo.listener_extra = "max_queued_messages 1000000\n";
  testsupport::Mosquitto broker(mo);
  if (!broker.Start()) {
    state.SkipWithError("mosquitto did not start");
    return;
  }
  for (auto _ : state) {
    internal::services::ParseQueue<mqttc::MessagePtr> queue(kCapacity, kMaxWaitingBytes, nullptr,
                                                            nullptr);
    std::atomic<size_t> refused{0}, most_held{0};
    std::unique_ptr<mqttc::Client> sub;
    mqttc::Options so = Local(broker.port(), "bench-sub");
    so.ack_when_taken = when_taken;
    mqttc::Client::Handlers h;
    h.message = [&](mqttc::MessagePtr m) {
      if (m->topic != "flood") return;
      const size_t bytes = m->payload.size() + m->topic.size() + 128;
      using Pushed = internal::services::ParseQueue<mqttc::MessagePtr>::PushResult;
      // As a table does: the reading thread waits for room unless someone awaits an answer.
      mqttc::Client* c = sub.get();
      const Pushed r = queue.Push(std::move(m), bytes, [c] { return c->AwaitingAnswers() == 0; });
      if (r == Pushed::kRefused) refused++;
      const size_t held = queue.size();
      size_t seen = most_held.load();
      while (held > seen && !most_held.compare_exchange_weak(seen, held)) {
      }
    };
    sub = std::make_unique<mqttc::Client>(so, h);
    if (sub->Connect(base::Context::Background()) || !sub->Subscribe({{"flood", 1}}, 5s).ok()) {
      state.SkipWithError("subscriber did not connect");
      return;
    }
    std::atomic<int> parsed{0};
    std::jthread worker([&] {
      std::vector<mqttc::MessagePtr> batch;
      while (queue.PopSome(batch, 16)) {
        for (const auto& m : batch) mqttc::Acknowledge(*m);
        for (size_t i = 0; i < batch.size(); ++i) {
          Spin(work);
          parsed++;
        }
        batch.clear();
      }
    });

    mqttc::Client pub(Local(broker.port(), "bench-pub"), {});
    if (pub.Connect(base::Context::Background())) {
      state.SkipWithError("publisher did not connect");
      return;
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::jthread producer([&] {
      const auto payload = std::span(reinterpret_cast<const uint8_t*>(kBody.data()), kBody.size());
      std::vector<mqttc::Client::Outgoing> msgs(100, {"flood", payload});
      for (int sent = 0; sent < kMessages; sent += 100) {
        base::Error err;
        pub.PublishBatch(msgs, 30s, err);
      }
    });
    // The prober: one QoS 1 publication on the flooded connection every 20 ms.
    std::vector<double> answers;
    size_t failed = 0;
    while (parsed.load() < kMessages && Clock::now() - t0 < 120s) {
      const auto p0 = Clock::now();
      if (sub->Publish("probe", std::span(reinterpret_cast<const uint8_t*>(kBody.data()), 10), 1,
                       false, 10s)) {
        failed++;
      } else {
        answers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
      }
      std::this_thread::sleep_for(20ms);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    const double cpu = CpuSeconds() - cpu0;
    state.SetIterationTime(secs);
    queue.Close();
    worker.join();
    sub.reset();

    std::sort(answers.begin(), answers.end());
    auto at = [&](double q) {
      return answers.empty() ? 0.0 : answers[static_cast<size_t>(q * (answers.size() - 1))];
    };
    const double n = parsed.load();
    state.counters["msgs_per_s"] = n / secs;
    state.counters["parsed"] = n;
    state.counters["cpu_us_per_msg"] =
        (cpu - n * static_cast<double>(work.count()) / 1e6) / n * 1e6;
    state.counters["answer_ms_p50"] = at(0.5);
    state.counters["answer_ms_p99"] = at(0.99);
    state.counters["answer_ms_max"] = answers.empty() ? 0.0 : answers.back();
    state.counters["answers_failed"] = static_cast<double>(failed);
    state.counters["most_held"] = static_cast<double>(most_held.load());
    state.counters["refused"] = static_cast<double>(refused.load());
  }
}
BENCHMARK(BM_InboundQos1)
    ->ArgNames({"when_taken", "work_us"})
    ->Args({0, 50})
    ->Args({1, 50})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
