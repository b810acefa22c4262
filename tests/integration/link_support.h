// Shared pieces of the link's integration tests: a driver that records what the host hands
// it and a logger writing to a file the tests read back. The host services are
// testsupport::FakeApp with its platform calls sent through the link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "sdk/driver/client.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/platform.h"
#include "tests/support/fake_app.h"

namespace linktest {

namespace entity = sdk::driver::entity;

// Answers at once, except a Run whose serial number is "slow", which waits for Release().
class RecordingDriver : public sdk::driver::Driver {
 public:
  std::atomic<int> starts{0};
  std::atomic<int> proxies{0};
  std::atomic<bool> debug_at_start{false};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;                   // guarded by mu
  sdk::driver::Header last_header;         // guarded by mu
  std::string last_config;                 // guarded by mu: as the JSON writer prints it
  std::vector<std::string> run_fields;     // guarded by mu: module, table, record, group
  std::chrono::nanoseconds run_budget{0};  // guarded by mu: deadline left at the call

  void Release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }

  base::Result<entity::Any> BatchRun(const base::Context&, sdk::driver::App&,
                                     const entity::BatchCommand& c) override {
    return entity::Any{{"table", c.Table}, {"ids", c.Ids}, {"command", c.Command}};
  }
  base::Result<entity::Any> Debug(const base::Context&, sdk::driver::App&,
                                  const std::string& data) override {
    return entity::Any{{"echo", data}};
  }
  base::Result<entity::Any> HttpProxy(const base::Context&, sdk::driver::App&,
                                      const std::string& type, const sdk::driver::Header& header,
                                      const std::string& body) override {
    ++proxies;
    std::lock_guard lk(mu);
    last_header = header;
    return entity::Any{{"type", type}, {"body", body}};
  }
  base::Result<entity::Any> Run(const base::Context& ctx, sdk::driver::App&,
                                const entity::Command& c) override {
    if (c.SerialNo == "slow") {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return released || ctx.Done(); });
    }
    if (c.SerialNo == "fail") return base::NewError("设备离线");
    if (c.SerialNo == "ctx") {
      std::lock_guard lk(mu);
      run_fields = {logger::FromModuleContext(ctx), logger::FromTableContext(ctx),
                    logger::FromTableDataContext(ctx), logger::FromGroupContext(ctx)};
      auto deadline = ctx.Deadline();
      run_budget = deadline ? *deadline - base::Clock::now() : std::chrono::nanoseconds(0);
    }
    return entity::Any{{"id", c.Id}, {"serialNo", c.SerialNo}};
  }
  base::Result<std::string> Schema(const base::Context&, sdk::driver::App&) override {
    return std::string("{\"type\":\"object\"}");
  }
  base::Error Start(const base::Context&, sdk::driver::App&,
                    const nlohmann::json& config) override {
    debug_at_start = logger::IsLevelEnabled(5);
    std::lock_guard lk(mu);
    last_config = config.dump();
    ++starts;
    return {};
  }
  base::Error Stop(const base::Context&, sdk::driver::App&) override { return {}; }
  base::Result<entity::Any> WriteTag(const base::Context&, sdk::driver::App&,
                                     const entity::Command& c) override {
    return entity::Any{{"written", c.Command}};
  }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until `pred` holds or the time is up.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace linktest
