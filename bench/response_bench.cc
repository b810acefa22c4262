// One command response as the connector handles it: a fresh model script VM for the message
// (the table's script run at top level, the handlers found, the host objects made), the
// payload as a Buffer, ResponseHandle, and the VM dropped, in one hand-off to a shared
// executor, as the table client does it for each response message.
#include <benchmark/benchmark.h>

#include <string>

#include "base/context.h"
#include "internal/services/jsvm.h"
#include "logger/logger.h"

namespace {

using internal::services::ModelClient;

constexpr const char* kScript = R"js(
function ParseHandle(topic, buf) { return []; }
function CommandHandle(topic, id, op, client, serial) {
  return { sendTopic: "cmd/" + id, sendData: serial };
}
function ResponseHandle(client, topic, buf) {
  return buf.toString();
}
)js";

// The model client a response VM reports to: knows no device, drops the serial numbers.
class NoDevices : public ModelClient {
 public:
  const internal::model::Device* GetDevice(const std::string&) const override { return nullptr; }
  const internal::model::Device* GetDeviceByCustomId(const std::string&) const override {
    return nullptr;
  }
  std::string TableId() const override { return "t1"; }
  sdk::driver::App* HostApp() const override { return nullptr; }
  void ResponseArrived(const std::string&) override { ++arrived; }
  int arrived = 0;
};

void BM_ResponseVm(benchmark::State& state) {
  logger::Config c;
  c.Level = 3;
  c.Output = "stderr";
  logger::InitLogger(c);
  NoDevices client;
  const std::string payload = "s-1";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size());
  for (auto _ : state) {
    if (auto err = internal::services::RespondInFreshVm(
            base::Context::Background(), "t1-x", kScript, nullptr, &client, "resp/dev1", bytes)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.counters["responses/s"] =
      benchmark::Counter(static_cast<double>(client.arrived), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResponseVm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
