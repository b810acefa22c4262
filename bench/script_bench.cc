// Script VM costs: creation (libraries untouched, lodash touched, all nine touched), a
// default-script ParseHandle call, and resident memory per live VM.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "jsbase/jsbase.h"

namespace {

jsbase::ExecutorPtr Exec() {
  static jsbase::ExecutorPtr exec = *jsbase::NewExecutor("bench");
  return exec;
}

void Create(benchmark::State& state, const char* touch) {
  auto exec = Exec();
  for (auto _ : state) {
    auto vm = jsbase::GetVmOn(exec);
    if (!vm.ok()) state.SkipWithError(vm.error().Text().c_str());
    if (touch) {
      auto r = (*vm)->EvalJson(touch);
      if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    }
  }
}
void BM_VmCreateLazy(benchmark::State& s) { Create(s, nullptr); }
void BM_VmCreateLodash(benchmark::State& s) { Create(s, "typeof _.chunk"); }
void BM_VmCreateAllNine(benchmark::State& s) {
  Create(s, "[bcd, Buffer, lodash, cryptoJs, moment, xmlJs, formulajsformulajs, iconvLite, "
            "forge].length");
}
BENCHMARK(BM_VmCreateLazy)->Unit(benchmark::kMillisecond)->ComputeStatistics("median", [](const std::vector<double>& v) { auto c = v; std::sort(c.begin(), c.end()); return c[c.size() / 2]; })->Repetitions(5);
BENCHMARK(BM_VmCreateLodash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmCreateAllNine)->Unit(benchmark::kMillisecond);

// The default parse script of the platform: the payload as JSON text to one result.
constexpr const char* kDefaultScript = R"(
function ParseHandle(topic, payload) {
  var data = JSON.parse(payload.toString());
  return [{ id: data.id, values: data.values }];
}
)";

struct ParseResult {
  std::string id;
  nlohmann::json values;
};

void BM_ParseHandle(benchmark::State& state) {
  auto exec = Exec();
  auto vm = *jsbase::GetVmOn(exec);
  (void)vm->EvalJson(kDefaultScript);
  const std::string payload = R"({"id":"dev-1","values":{"temp":21.5,"hum":40}})";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  // The calls run on the executor's own thread, as a parse worker with a dedicated
  // executor does: no hand-off per message.
  exec->Run([&] {
    for (auto _ : state) {
      auto json = vm->CallGlobalJson("ParseHandle", {std::string("t/data"), jsbase::BytesArg{bytes}});
      if (!json.ok()) {
        state.SkipWithError(json.error().Text().c_str());
        break;
      }
      auto doc = nlohmann::json::parse(*json);
      std::vector<ParseResult> results;
      for (auto& e : doc) results.push_back({e["id"].get<std::string>(), e["values"]});
      benchmark::DoNotOptimize(results);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHandle);

// The same call handed off from another thread per message.
void BM_ParseHandleHandOff(benchmark::State& state) {
  auto vm = *jsbase::GetVmOn(Exec());
  (void)vm->EvalJson(kDefaultScript);
  const std::string payload = R"({"id":"dev-1","values":{"temp":21.5,"hum":40}})";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  for (auto _ : state) {
    auto json = vm->CallGlobalJson("ParseHandle", {std::string("t/data"), jsbase::BytesArg{bytes}});
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHandleHandOff);

size_t Resident() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_ResidentPerLiveVm(benchmark::State& state) {
  auto exec = Exec();
  for (auto _ : state) {
    std::vector<jsbase::VmPtr> vms;
    const size_t before = Resident();
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n; i++) {
      auto vm = *jsbase::GetVmOn(exec);
      (void)vm->EvalJson(kDefaultScript);
      vms.push_back(vm);
    }
    const size_t after = Resident();
    state.counters["MiB_per_vm"] = double(after - before) / n / (1 << 20);
  }
}
BENCHMARK(BM_ResidentPerLiveVm)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
