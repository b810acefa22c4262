// Script VM costs: resident memory per live VM, creation (libraries untouched, lodash
// touched, all nine touched), and a default-script ParseHandle call, with the script
// limits off and on; a parse result into the host records, and the whole parse step.
//
// The VMs live on an executor thread and the benchmark thread only waits for them, so the
// times are wall-clock times (UseRealTime); on a shared machine compare medians of the
// repetitions and note the load average printed in the header.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "internal/model/config.h"
#include "internal/services/jsvm.h"
#include "jsbase/jsbase.h"
#include "jsbase/runtime.h"
#include "json/decode.h"

namespace {

constexpr int kRepetitions = 5;

jsbase::ExecutorPtr Exec() {
  static jsbase::ExecutorPtr exec = *jsbase::NewExecutor("bench");
  return exec;
}

size_t Resident() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The default parse script of the platform: the payload as JSON text to one result.
constexpr const char* kDefaultScript = R"(
function ParseHandle(topic, payload) {
  var data = JSON.parse(payload.toString());
  return [{ id: data.id, values: data.values }];
}
)";

constexpr double kMiB = 1 << 20;

constexpr const char* kAllNine =
    "[bcd, Buffer, lodash, cryptoJs, moment, xmlJs, formulajsformulajs, iconvLite, forge].length";

// Resident memory per executor, in the shape of a parse worker: an executor thread of its own
// with one VM on the default script, idle (the VM made, no call yet) and after calls (the
// Buffer library compiled and run, the nursery and JIT code in use). The first executor also
// carries what the engine keeps once per process; the slope over the next ones is what each
// further parse worker adds. Registered first, so it runs in a fresh process.
void BM_ResidentPerExecutor(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  constexpr int kExecutors = 8;
  const std::string payload = R"({"id":"dev-1","values":{"temp":21.5,"hum":40}})";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  for (auto _ : state) {
    std::vector<std::pair<jsbase::ExecutorPtr, jsbase::VmPtr>> workers;
    std::vector<size_t> rss{Resident()};
    for (int i = 0; i < kExecutors; i++) {
      auto exec = jsbase::NewExecutor("resident-" + std::to_string(i));
      if (!exec.ok()) {
        state.SkipWithError(exec.error().Text().c_str());
        return;
      }
      auto vm = jsbase::GetVmOn(*exec);
      if (!vm.ok() || !(*vm)->EvalJson(kDefaultScript).ok()) {
        state.SkipWithError("VM setup failed");
        return;
      }
      for (int c = 0; c < calls; c++) {
        auto r = (*vm)->CallGlobalJson("ParseHandle", {std::string("t"), jsbase::BytesArg{bytes}});
        if (!r.ok()) {
          state.SkipWithError(r.error().Text().c_str());
          return;
        }
      }
      workers.emplace_back(*exec, *vm);
      rss.push_back(Resident());
    }
    state.counters["MiB_first"] = (double(rss[1]) - double(rss[0])) / kMiB;
    state.counters["MiB_per_executor"] =
        (double(rss[kExecutors]) - double(rss[1])) / (kExecutors - 1) / kMiB;
    state.counters["MiB_total"] = double(rss[kExecutors]) / kMiB;
    double heap = 0;
    for (auto& w : workers) heap += double(w.first->heap_bytes());
    state.counters["heap_MiB_per_executor"] = heap / kExecutors / kMiB;
  }
}
BENCHMARK(BM_ResidentPerExecutor)
    ->ArgName("calls")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Resident memory per live VM, each VM in one of three states: the default script evaluated
// (libraries lazy), after one ParseHandle call (which loads the Buffer library, as a parse
// worker's VM holds it), with lodash touched as well, and with all nine touched. Runs first, on an
// executor of its own, after a shrinking collection and malloc_trim, so memory that earlier work
// freed but the process kept cannot absorb the new VMs. The figure is the slope between 100 and 300
// live VMs (20 and 60 with all nine), so fixed costs (the nursery, shared shapes and atoms)
// cancel out; the average over all of them and the engine's own GC-heap figure per VM are
// shown beside it.
enum class Touch { kNone, kParse, kLodash, kAllNine };

void BM_ResidentPerLiveVm(benchmark::State& state) {
  const auto touch = static_cast<Touch>(state.range(0));
  auto exec_or = jsbase::NewExecutor("resident");
  if (!exec_or.ok()) {
    state.SkipWithError(exec_or.error().Text().c_str());
    return;
  }
  jsbase::ExecutorPtr exec = *exec_or;
  const std::string payload = R"({"id":"dev-1","values":{"temp":21.5,"hum":40}})";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  // Fewer VMs with all nine libraries touched: the machine is shared.
  const size_t kFirst = touch == Touch::kAllNine ? 20 : 100;
  const size_t kAll = touch == Touch::kAllNine ? 60 : 300;
  std::string failure;
  for (auto _ : state) {
    std::vector<jsbase::VmPtr> vms;
    auto add = [&](size_t until) {
      while (vms.size() < until) {
        auto vm = jsbase::GetVmOn(exec);
        if (!vm.ok()) {
          failure = vm.error().Text();
          return false;
        }
        auto r = (*vm)->EvalJson(kDefaultScript);
        if (r.ok() && touch != Touch::kNone) {
          r = (*vm)->CallGlobalJson("ParseHandle", {std::string("t"), jsbase::BytesArg{bytes}});
        }
        if (r.ok() && touch == Touch::kLodash) r = (*vm)->EvalJson("typeof _.chunk");
        if (r.ok() && touch == Touch::kAllNine) r = (*vm)->EvalJson(kAllNine);
        if (!r.ok()) {
          failure = r.error().Text();
          return false;
        }
        vms.push_back(*vm);
      }
      return true;
    };
    // Warm the executor with a dropped VM.
    bool ok = add(1);
    vms.clear();
    const size_t heap0 = exec->CollectNow();
    malloc_trim(0);
    const size_t rss0 = Resident();
    ok = ok && add(kFirst);
    exec->CollectNow();
    const size_t rss1 = Resident();
    ok = ok && add(kAll);
    if (!ok) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const size_t heap2 = exec->CollectNow();
    const size_t rss2 = Resident();
    if (exec->live_vms() != static_cast<int>(kAll)) {
      state.SkipWithError("VMs were lost");
      return;
    }
    state.counters["MiB_per_vm"] = (double(rss2) - double(rss1)) / (kAll - kFirst) / kMiB;
    state.counters["MiB_per_vm_avg"] = (double(rss2) - double(rss0)) / kAll / kMiB;
    state.counters["heap_MiB_per_vm"] = (double(heap2) - double(heap0)) / kAll / kMiB;
    state.counters["live_vms"] = double(exec->live_vms());
  }
}
BENCHMARK(BM_ResidentPerLiveVm)
    ->ArgName("touch")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void Create(benchmark::State& state, const char* touch) {
  auto exec = Exec();
  for (auto _ : state) {
    auto vm = jsbase::GetVmOn(exec);
    if (!vm.ok()) {
      state.SkipWithError(vm.error().Text().c_str());
      break;
    }
    if (touch) {
      auto r = (*vm)->EvalJson(touch);
      if (!r.ok()) {
        state.SkipWithError(r.error().Text().c_str());
        break;
      }
    }
  }
}
// Each iteration also drops its VM, so the explicit collections of dropped VMs are part of
// the figure.
void BM_VmCreateLazy(benchmark::State& s) { Create(s, nullptr); }
void BM_VmCreateLodash(benchmark::State& s) { Create(s, "typeof _.chunk"); }
// What a command response pays: its payload arrives as a Buffer in a fresh VM.
void BM_VmCreateBuffer(benchmark::State& s) { Create(s, "Buffer.from([1, 2]).length"); }
void BM_VmCreateAllNine(benchmark::State& s) { Create(s, kAllNine); }
BENCHMARK(BM_VmCreateLazy)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_VmCreateBuffer)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_VmCreateLodash)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_VmCreateAllNine)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

struct ParseResult {
  std::string id;
  nlohmann::json values;
};

// The default-script call, and for comparison the same call into handlers that do less:
// one that only decodes the payload text, and one that ignores its arguments (the host's
// own share: bytes to Buffer, the call, the result as JSON text, the host records).
constexpr const char* kTextOnlyScript = R"(
function ParseHandle(topic, payload) {
  var text = payload.toString();
  return [{ id: "dev-1", values: { n: text.length } }];
}
)";
constexpr const char* kConstantScript = R"(
function ParseHandle(topic, payload) {
  return [{ id: "dev-1", values: { temp: 21.5, hum: 40 } }];
}
)";

void ParseCalls(benchmark::State& state, const char* script) {
  auto exec = Exec();
  auto vm_or = jsbase::GetVmOn(exec);
  if (!vm_or.ok() || !(*vm_or)->EvalJson(script).ok()) {
    state.SkipWithError("VM setup failed");
    return;
  }
  jsbase::VmPtr vm = *vm_or;
  const std::string payload = R"({"id":"dev-1","values":{"temp":21.5,"hum":40}})";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  // The calls run on the executor's own thread, as a parse worker with a dedicated
  // executor does: no hand-off per message.
  exec->Run([&] {
    for (auto _ : state) {
      auto json =
          vm->CallGlobalJson("ParseHandle", {std::string("t/data"), jsbase::BytesArg{bytes}});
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
void BM_ParseHandle(benchmark::State& s) { ParseCalls(s, kDefaultScript); }
void BM_ParseHandleTextOnly(benchmark::State& s) { ParseCalls(s, kTextOnlyScript); }
void BM_ParseHandleConstant(benchmark::State& s) { ParseCalls(s, kConstantScript); }
BENCHMARK(BM_ParseHandle)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseHandleTextOnly)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseHandleConstant)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The default-script call with the script limits off (argument 0) and on (1: the
// defaults, a 10 s call limit and the 256 MiB memory bound), each on an executor of its
// own made under those settings. The limits cost a deadline armed per call and a memory
// measurement only for calls that run long; the two figures should stay within 3%.
// Compare with --benchmark_enable_random_interleaving on a shared machine.
void BM_ParseHandleLimits(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  // Each made once, by its initialiser: a static is destroyed before the engine's exit
  // handler runs only when it was made after NewExecutor registered that handler (an array
  // made empty first outlived it, and the process crashed at exit).
  static const jsbase::ExecutorPtr off = [] {
    jsbase::SetHeapLimit(0);
    return *jsbase::NewExecutor("limits-off");
  }();
  static const jsbase::ExecutorPtr with_limits = *jsbase::NewExecutor(
      "limits-on", jsbase::GcPolicy{.max_heap_bytes = jsbase::kDefaultHeapLimit});
  jsbase::SetCallLimit(std::chrono::milliseconds(on ? 10000 : 0));
  jsbase::SetHeapLimit(on ? jsbase::kDefaultHeapLimit : 0);
  jsbase::ExecutorPtr exec = on ? with_limits : off;
  auto vm_or = jsbase::GetVmOn(exec);
  if (!vm_or.ok() || !(*vm_or)->EvalJson(kDefaultScript).ok()) {
    state.SkipWithError("VM setup failed");
    return;
  }
  jsbase::VmPtr vm = *vm_or;
  const std::string payload = R"({"id":"dev-1","values":{"temp":21.5,"hum":40}})";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  exec->Run([&] {
    for (auto _ : state) {
      auto json =
          vm->CallGlobalJson("ParseHandle", {std::string("t/data"), jsbase::BytesArg{bytes}});
      if (!json.ok()) {
        state.SkipWithError(json.error().Text().c_str());
        break;
      }
      benchmark::DoNotOptimize(json);
    }
  });
  jsbase::SetCallLimit(std::chrono::milliseconds(0));
  jsbase::SetHeapLimit(jsbase::kDefaultHeapLimit);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHandleLimits)
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The same call handed off from another thread per message.
void BM_ParseHandleHandOff(benchmark::State& state) {
  auto vm_or = jsbase::GetVmOn(Exec());
  if (!vm_or.ok() || !(*vm_or)->EvalJson(kDefaultScript).ok()) {
    state.SkipWithError("VM setup failed");
    return;
  }
  jsbase::VmPtr vm = *vm_or;
  const std::string payload = R"({"id":"dev-1","values":{"temp":21.5,"hum":40}})";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  for (auto _ : state) {
    auto json = vm->CallGlobalJson("ParseHandle", {std::string("t/data"), jsbase::BytesArg{bytes}});
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHandleHandOff)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// A parse result taken into the host: its JSON text parsed into a document (argument 0) or the
// document built directly (1); and as far as the records the points are made of: the text
// decoded (2, the JSON round trip), the direct document decoded (3) or the records read straight
// from the engine's values (4, what a parse worker does). The script returns four tags of a
// device, as a typical parse script does.
void BM_ParseResultToHost(benchmark::State& state) {
  const int64_t how = state.range(0);
  auto vm_or = jsbase::GetVmOn(Exec());
  if (!vm_or.ok()) {
    state.SkipWithError("VM setup failed");
    return;
  }
  jsbase::VmPtr vm = *vm_or;
  base::Error err = vm->Run([&](jsbase::Scope& s) -> base::Error {
    JS::RootedValue result(s.cx());
    if (auto e = s.Eval(R"([{id: "dev-1", time: 1700000000000,
        values: {temp: 21.5, hum: 40, state: "on", count: 123456}}])",
                        "result.js", &result)) {
      return e;
    }
    for (auto _ : state) {
      if (how == 0) {
        auto text = s.ToJson(result);
        if (!text.ok()) return text.error();
        auto doc = nlohmann::json::parse(*text);
        benchmark::DoNotOptimize(doc);
      } else if (how == 1) {
        auto doc = s.PlainToHost(result);
        if (!doc) return base::NewError("not plain");
        benchmark::DoNotOptimize(doc);
      } else if (how == 2) {
        auto text = s.ToJson(result);
        if (!text.ok()) return text.error();
        auto records = internal::services::DecodeParseResults(*text);
        if (!records.ok()) return records.error();
        benchmark::DoNotOptimize(records);
      } else if (how == 3) {
        auto doc = s.PlainToHost(result);
        if (!doc) return base::NewError("not plain");
        internal::services::ParseResults records;
        json::ReadPath path;
        for (const auto& item : *doc) {
          internal::services::ParseResult r;
          if (auto e = internal::services::JsonRead(item, r, path)) return e;
          records.emplace_back(std::move(r));
        }
        benchmark::DoNotOptimize(records);
      } else {
        auto records = internal::services::PlainParseResults(s, result);
        if (!records) return base::NewError("not plain");
        benchmark::DoNotOptimize(records);
      }
    }
    return {};
  });
  if (err) state.SkipWithError(err.Text().c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseResultToHost)
    ->DenseRange(0, 4)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The whole parse step of a parse worker on the default script: the payload to a Buffer, the
// handler's call, the records; on the executor's own thread, as a worker with a dedicated
// executor runs it.
void BM_JsvmParse(benchmark::State& state) {
  auto exec = Exec();
  auto vm = internal::services::NewModelJsVM(base::Context::Background(), "bench",
                                             std::string(internal::model::kDefaultScript), exec);
  if (!vm.ok()) {
    state.SkipWithError(vm.error().Text().c_str());
    return;
  }
  const std::string payload =
      R"({"id":"dev001","values":{"t1":1234.5,"t2":2345.6,"t3":3456.7,"t4":4567.8},"time":1798000000000})";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  const std::string topic = "bench/dev001/data";
  exec->Run([&] {
    for (auto _ : state) {
      auto results = (*vm)->Parse(topic, bytes);
      if (!results.ok()) {
        state.SkipWithError(results.error().Text().c_str());
        break;
      }
      benchmark::DoNotOptimize(results);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsvmParse)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
