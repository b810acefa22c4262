// WritePoints of a point with 5 numeric fields, each with scaling, rounding and a "valid"
// range with two conditions, into a bus that only counts bytes; and the two parts of its
// cost, decimal arithmetic and JSON writing, measured alone on the same data.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

#include "json/decode.h"
#include "json/writer.h"
#include "sdk/driver/convert/convert.h"
#include "sdk/driver/points.h"

namespace {

using sdk::driver::convert::Decimal;
namespace entity = sdk::driver::entity;
namespace numberx = sdk::utils::numberx;

class CountingMQ : public sdk::conn::mq::MQ {
 public:
  void Callback(std::shared_ptr<sdk::conn::mq::Callback>) override {}
  base::Error Consume(const base::Context&, const std::vector<std::string>&, int,
                      sdk::conn::mq::Handler) override {
    return {};
  }
  base::Error Publish(const base::Context&, const std::vector<std::string>&,
                      std::string_view body) override {
    bytes.fetch_add(body.size(), std::memory_order_relaxed);
    return {};
  }
  base::Error UnSubscription(const base::Context&, const std::vector<std::string>&) override {
    return {};
  }
  std::atomic<uint64_t> bytes{0};
};

class OneTable : public sdk::driver::DeviceTableIndex {
 public:
  std::optional<std::string> TableOf(const std::string&) const override { return "t1"; }
  size_t TableCount(const std::string&) const override { return 1; }
};

entity::Tag BenchTag(int i) {
  entity::Tag t;
  std::string doc =
      R"({"id":"temperature_)" + std::to_string(i) +
      R"(","tagValue":{"minRaw":0,"maxRaw":4095,"minValue":-40,"maxValue":125},)"
      R"("fixed":2,"range":{"method":"valid","active":"latest","invalidAction":"save",)"
      R"("conditions":[{"mode":"number","condition":"range","minValue":-50,"maxValue":150,"defaultCondition":true},)"
      R"({"mode":"rate","condition":"range","minValue":-20,"maxValue":20}]}})";
  (void)json::Unmarshal(doc, t);
  return t;
}

entity::Point BenchPoint(const std::string& device, int64_t n) {
  entity::Point p;
  p.Table = "t1";
  p.ID = device;
  p.UnixTime = 1700000000000 + n;
  for (int i = 0; i < 5; ++i) {
    p.Fields.push_back(entity::Field{BenchTag(i), numberx::Value(1234.5 + i * 37.25 + (n % 7))});
  }
  return p;
}

CountingMQ g_bus;
OneTable g_index;
sdk::driver::ValueCache g_cache;
const sdk::driver::Points g_points(g_bus, g_index, g_cache,
                                   {"p1", std::chrono::seconds(60), [] { return std::string(); }});

void BM_WritePoints(benchmark::State& state) {
  // One device per thread, as separate parse workers report separate devices.
  std::string device = "device-" + std::to_string(state.thread_index());
  std::vector<entity::Point> points;
  for (int n = 0; n < 7; ++n) points.push_back(BenchPoint(device, n));
  size_t i = 0;
  for (auto _ : state) {
    base::Error err = g_points.WritePoints(base::Context(), points[i++ % points.size()]);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePoints)->Threads(1)->Threads(2)->UseRealTime();

// Decimal part: for each of the 5 fields, the raw decimal, Value, the previous value and Range.
void BM_DecimalPart(benchmark::State& state) {
  entity::Point p = BenchPoint("d", 0);
  std::optional<Decimal> previous = Decimal::FromFloat64(77.1);
  for (auto _ : state) {
    for (const auto& f : p.Fields) {
      Decimal raw = Decimal::FromFloat64(*f.Value.get_if<double>());
      Decimal v = sdk::driver::convert::Value(f.Tag, raw);
      auto r = sdk::driver::convert::Range(&*f.Tag.Range, previous, v);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecimalPart);

// JSON part: encoding the message body of such a point.
void BM_JsonPart(benchmark::State& state) {
  entity::WritePoint w;
  w.ID = "device-0";
  w.Source = "device";
  w.UnixTime = 1700000000000;
  for (int i = 0; i < 5; ++i) w.Fields["temperature_" + std::to_string(i)] = 49.74 + i * 1.25;
  for (auto _ : state) {
    auto body = json::Marshal(w);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonPart);

}  // namespace

BENCHMARK_MAIN();
