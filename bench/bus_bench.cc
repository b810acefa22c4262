// Publish throughput of the three bus clients, each publish waiting for its completion,
// from 1 and from 4 threads, against brokers started here on loopback ports. The raw relay
// rate of the same mosquitto (one fast publisher, one subscriber) is measured in the same
// run as the yardstick for the MQTT bus.
//
// Run: build/bench/bus_bench [--benchmark_filter=Mqtt]
#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "sdk/conn/mq/mq.h"
#include "tests/support/kafka_mock.h"
#include "tests/support/mosquitto.h"
#include "tests/support/rabbitmq.h"

namespace {

using namespace std::chrono_literals;

const std::string kBody(200, 'x');  // about the size of one data point message

// A plain Paho client that counts what it receives on a filter.
class Counter {
 public:
  Counter(int port, const std::string& filter)
      : cli_("tcp://127.0.0.1:" + std::to_string(port), "bench-sub-" + filter) {
    // Set before connecting, so no message arrives without a handler; Paho calls it on a thread of
    // its own, hence the atomic count.
    cli_.set_message_callback([this](mqtt::const_message_ptr) { ++count; });
    mqtt::connect_options o;
    o.set_clean_session(true);
    cli_.connect(o)->wait();
    cli_.subscribe(filter, 0)->wait();
  }
  // Disconnecting throws if the connection is already gone, and an exception leaving a destructor
  // would end the program.
  ~Counter() {
    try {
      cli_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
  }
  // Declared before cli_ so that it is destroyed after it: the callback may still increment it
  // while the client shuts down.
  std::atomic<uint64_t> count{0};

 private:
  mqtt::async_client cli_;
};

// The broker is declared first and so destroyed last, after the destructor body has closed the bus
// and the sink has disconnected. If the broker or the client fails to start, bus keeps its default
// state, which PublishLoop checks.
struct MqttPeer {
  testsupport::Mosquitto broker{
      testsupport::Mosquitto::Options{.throughput = true, .listener_extra = {}}};
  sdk::conn::mq::Client bus;
  std::unique_ptr<Counter> sink;  // the broker relays every bus message to one subscriber
  MqttPeer() {
    if (!broker.Start()) return;
    sdk::conn::mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = broker.port();
    auto r = sdk::conn::mq::NewMQTTClient(c);
    if (r.ok()) bus = r.value();
    // This filter does not match relay/x, so BM_MosquittoRelay, on the same broker, still has one
    // subscriber.
    sink = std::make_unique<Counter>(broker.port(), "bus/#");
  }
  ~MqttPeer() {
    if (bus.close) bus.close();
  }
};
// Built on the first call, once even if four benchmark threads arrive together, and shared by the
// relay and bus measurements.
MqttPeer& Mqtt() {
  static MqttPeer peer;
  return peer;
}

// The broker's own relay rate: one publisher as fast as Paho sends, one subscriber.
void BM_MosquittoRelay(benchmark::State& state) {
  MqttPeer& peer = Mqtt();
  constexpr int kMsgs = 100000;
  for (auto _ : state) {
    // The constructor waits for the subscription to complete; QoS 0 messages published earlier
    // would not reach it.
    Counter sub(peer.broker.port(), "relay/#");
    // The loop below does not wait for deliveries, so Paho's buffer must have room for the whole
    // run or publish would throw.
    mqtt::async_client pub("tcp://127.0.0.1:" + std::to_string(peer.broker.port()), "bench-pub",
                           mqtt::create_options(MQTTVERSION_3_1_1, kMsgs + 10));
    mqtt::connect_options o;
    o.set_clean_session(true);
    pub.connect(o)->wait();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMsgs; ++i) pub.publish("relay/x", kBody.data(), kBody.size(), 0, false);
    auto deadline = start + 120s;
    // QoS 0 allows loss, so the wait has a limit, and the rate counts what arrived: 60,000
    // messages after 120 s would give 500/s.
    while (sub.count.load() < kMsgs && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["relay_msgs_per_s"] = static_cast<double>(sub.count.load()) / secs;
    state.counters["received"] = static_cast<double>(sub.count.load());
    pub.disconnect()->wait();
  }
}
BENCHMARK(BM_MosquittoRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

template <class Peer>
void PublishLoop(benchmark::State& state, Peer& peer, const std::vector<std::string>& parts,
                 const base::Context& ctx) {
  if (!peer.bus.mq) {
    state.SkipWithError("bus not connected");
    return;
  }
  uint64_t errors = 0;
  for (auto _ : state) {
    if (peer.bus.mq->Publish(ctx, parts, kBody)) ++errors;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["errors"] = static_cast<double>(errors);
  // Counters are summed over the threads, then a rate is divided by elapsed time: four threads
  // with 3,000 publishes each in 3 s report 4,000/s.
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MqttBusPublish(benchmark::State& state) {
  PublishLoop(state, Mqtt(), {"bus", "p1", "t1", "d1"}, base::Context::Background());
}
// Wall time, since CPU time would leave out the waiting for completions and overstate the rate.
BENCHMARK(BM_MqttBusPublish)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3);

struct KafkaPeer {
  testsupport::KafkaMock cluster;
  sdk::conn::mq::Client bus;
  KafkaPeer() {
    if (!cluster.ok() || !cluster.CreateTopic("data", 4)) return;
    sdk::conn::mq::KafkaConfig c;
    c.Brokers = {cluster.bootstraps()};
    auto r = sdk::conn::mq::NewKafkaClient(c);
    if (r.ok()) bus = r.value();
  }
  ~KafkaPeer() {
    if (bus.close) bus.close();
  }
};

void BM_KafkaBusPublish(benchmark::State& state) {
  // Static in the function, so the cluster starts only if this benchmark runs, and its threads
  // share one client.
  static KafkaPeer peer;
  PublishLoop(state, peer, {"data", "p1", "t1", "d1"}, base::Context::Background());
}
BENCHMARK(BM_KafkaBusPublish)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3);

struct RabbitPeer {
  testsupport::RabbitMQ broker;
  sdk::conn::mq::Client bus;
  RabbitPeer() {
    if (!broker.Start()) {
      std::fprintf(stderr, "rabbitmq-server did not start:\n%s\n", broker.Log().c_str());
      return;
    }
    sdk::conn::mq::RabbitMQConfig c;
    c.Host = "127.0.0.1";
    c.Port = broker.port();
    // RabbitMQ by default admits guest only from loopback, and it declares the amq.topic exchange
    // itself, so neither needs setting up.
    c.Username = "guest";
    c.Password = "guest";
    c.Exchange = "amq.topic";
    auto r = sdk::conn::mq::NewRabbitClient(c);
    if (r.ok()) bus = r.value();
  }
  ~RabbitPeer() {
    if (bus.close) bus.close();
  }
};

void BM_RabbitBusPublish(benchmark::State& state) {
  static RabbitPeer peer;
  PublishLoop(state, peer, {"data", "p1", "t1", "d1"}, base::Context::Background());
}
BENCHMARK(BM_RabbitBusPublish)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
