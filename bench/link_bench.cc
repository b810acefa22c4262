// Round trip of a run request through the link: the simulated driver manager sends a
// RunRequest down the run stream, the link hands it to a driver that answers at once and
// sends the RunResult back. Requests per second with 1 and with 64 requests in flight.
#include <benchmark/benchmark.h>

#include <deque>

#include "logger/logger.h"
#include "sdk/driver/client.h"
#include "tests/support/fake_app.h"
#include "tools/manager_sim.h"

namespace {

namespace entity = sdk::driver::entity;

// Only Run puts data in its answer, the command's serial number and a fixed flag, with no work in
// between. The other overrides satisfy the interface with empty values; a default-constructed
// Error means success.
class EchoDriver : public sdk::driver::Driver {
 public:
  base::Result<entity::Any> BatchRun(const base::Context&, sdk::driver::App&,
                                     const entity::BatchCommand&) override {
    return entity::Any();
  }
  base::Result<entity::Any> Debug(const base::Context&, sdk::driver::App&,
                                  const std::string&) override {
    return entity::Any();
  }
  base::Result<entity::Any> HttpProxy(const base::Context&, sdk::driver::App&, const std::string&,
                                      const sdk::driver::Header&, const std::string&) override {
    return entity::Any();
  }
  base::Result<entity::Any> Run(const base::Context&, sdk::driver::App&,
                                const entity::Command& c) override {
    return entity::Any{{"serialNo", c.SerialNo}, {"ok", true}};
  }
  base::Result<std::string> Schema(const base::Context&, sdk::driver::App&) override {
    return std::string();
  }
  base::Error Start(const base::Context&, sdk::driver::App&, const nlohmann::json&) override {
    return {};
  }
  base::Error Stop(const base::Context&, sdk::driver::App&) override { return {}; }
  base::Result<entity::Any> WriteTag(const base::Context&, sdk::driver::App&,
                                     const entity::Command&) override {
    return entity::Any();
  }
};

// The library may call this several times while it settles the iteration count, and each call
// builds its own manager and client before the timed loop.
void BM_RunRoundTrip(benchmark::State& state) {
  logger::Config lc;
  lc.Level = 3;  // warn: the link's info lines stay out of the measurement
  lc.Format = "json";
  lc.Output = "stderr";
  logger::InitLogger(lc);

  tools::ManagerSim sim;
  sim.SetRecordEvents(false);
  // Port 0 lets the system pick a free port, so listening must come before sim.port() is read
  // below.
  if (auto err = sim.Listen("127.0.0.1", 0)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  sdk::driver::LinkOptions o;
  o.settings.Host = "127.0.0.1";
  o.settings.Port = sim.port();
  o.settings.Health.RequestTime = std::chrono::seconds(10);
  o.settings.Health.Retry = 3;
  o.settings.WaitTime = std::chrono::seconds(5);
  o.settings.Timeout = std::chrono::seconds(600);
  o.settings.Limit = 100;
  o.project = "p1";
  o.service_id = "svc1";
  o.driver_id = "mqtt1";
  o.driver_name = "mqtt";
  testsupport::FakeApp app;
  sdk::driver::Client client(o, app, std::make_shared<EchoDriver>());
  client.Start();
  // Waiting here keeps connection setup out of the timing and holds back requests until the
  // streams are open.
  if (!sim.WaitOpenStreams(7, std::chrono::seconds(20))) {
    state.SkipWithError("streams did not open");
    return;
  }

  const size_t in_flight = static_cast<size_t>(state.range(0));
  const std::string command = R"({"cmd":"on","params":{"level":3}})";
  std::deque<std::string> pending;
  int64_t done = 0;
  // An id is queued only after a successful send, so pending holds the requests still owed a
  // result, oldest first.
  auto send = [&] {
    auto id = sim.SendRun("t1", "d1", "s1", command);
    if (!id.ok()) return false;
    pending.push_back(*id);
    return true;
  };
  for (auto _ : state) {
    // Tops up the window. With 64 in flight the first pass sends 64 and each later pass sends one,
    // replacing the request just answered; with 1 it is strictly send, then wait.
    while (pending.size() < in_flight) {
      if (!send()) {
        state.SkipWithError("send failed");
        return;
      }
    }
    // Waits for the oldest request even if a later one is answered sooner, so a pass completes
    // exactly one.
    auto result = sim.TakeResult(pending.front(), std::chrono::seconds(20));
    if (!result) {
      state.SkipWithError("no result");
      return;
    }
    pending.pop_front();
    ++done;
  }
  // The loop leaves in_flight - 1 requests outstanding: 63 for 64, none for 1. They are collected
  // before the client stops, untimed and not counted in done.
  for (const auto& id : pending) (void)sim.TakeResult(id, std::chrono::seconds(20));
  state.SetItemsProcessed(done);
  state.counters["in_flight"] = static_cast<double>(in_flight);
  client.Stop();
}
// Wall time is used because this thread mostly waits, and its CPU time would overstate the rate.
BENCHMARK(BM_RunRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
