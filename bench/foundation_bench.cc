// Cost of the two things every data path does: a structured log line and a JSON record.
#include <benchmark/benchmark.h>

#include <atomic>

#include "json/writer.h"
#include "logger/logger.h"
#include "logger/sink.h"

namespace {

// Counts bytes instead of writing them, so the figure is the logger's own cost.
class CountingSink : public logger::Sink {
 public:
  void Write(std::string_view line) override { bytes.fetch_add(line.size()); }
  // Shared by all instances and atomic, since the two-thread run makes one sink per thread and
  // both may be writing at once.
  static inline std::atomic<uint64_t> bytes{0};
};

void BM_JsonLogLineFiveContextFields(benchmark::State& state) {
  logger::Config c;
  c.Level = 4;
  c.Format = "json";
  c.syslog = {"p1-svc1-mqtt1", "p1"};
  logger::InitLoggerWithSink(c, std::make_unique<CountingSink>());
  auto ctx = logger::NewTDMContext(base::Context::Background(), "table1", "device-0042", "解析");
  ctx = logger::NewGroupContext(ctx, "group-a");
  ctx = logger::NewDetailContext(ctx, "parse failed: unexpected token");
  // The context is built once above, each call extending the previous result, so the timed part is
  // WithContext and Errorf alone.
  for (auto _ : state) {
    logger::WithContext(ctx).Errorf("数据处理脚本执行错误, %s", "topic/a/b");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonLogLineFiveContextFields)->ThreadRange(1, 2)->UseRealTime();

struct Record {
  std::string id = "device-0042";
  std::string cid = "custom-42";
  std::string source = "device";
  double temperature = 21.375;
  double humidity = 48.2;
  int64_t time = 1765875600123;
  bool online = true;
  std::string note = "a<b & c>d";
  std::vector<double> samples{1.5, 2.25, 3.0};
  std::map<std::string, std::string> types{{"t1", "number"}, {"t2", "string"}};
};
// The pointer is never read; its type alone selects this overload. Each entry ties two names to a
// member, so a member added to Record needs an entry here to be described.
constexpr auto DescribeFields(const Record*) {
  return std::make_tuple(
      base::Field("ID", "id", &Record::id), base::Field("CID", "cid", &Record::cid),
      base::Field("Source", "source", &Record::source),
      base::Field("Temperature", "temperature", &Record::temperature),
      base::Field("Humidity", "humidity", &Record::humidity),
      base::Field("Time", "time", &Record::time), base::Field("Online", "online", &Record::online),
      base::Field("Note", "note", &Record::note),
      base::Field("Samples", "samples", &Record::samples),
      base::Field("Types", "types", &Record::types));
}

void BM_JsonWriterTenFields(benchmark::State& state) {
  Record r;
  size_t bytes = 0;
  // A new writer each pass puts its construction and buffer growth into the figure, while the
  // record is built once outside.
  for (auto _ : state) {
    json::Writer w;
    json::WriteValue(w, r);
    // SetBytesProcessed takes the total for the run, so sizes are summed: 1000 passes over a
    // 200-byte result give 200000.
    bytes += w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonWriterTenFields);

}  // namespace

BENCHMARK_MAIN();
