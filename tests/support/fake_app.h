// The host services (`App`) for tests of a driver or of the link: records what a driver
// reports (points, events, driver logs, run logs) and answers the platform calls itself, or,
// when `link` is set, sends them through that link to the driver manager.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/driver/client.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/entity/point.h"
#include "sdk/driver/platform.h"

namespace testsupport {

class FakeApp : public sdk::driver::App {
 public:
  using Any = sdk::driver::entity::Any;
  struct DriverLog {
    std::string level, table, id;
    Any message;
  };

  // Set before the driver runs.
  std::string project_id = "p1";
  sdk::driver::Client* link = nullptr;  // the platform calls go through it when set
  base::Error run_log_error;            // what RunLog answers without a link
  // Without a link: RunLog never answers, as a stalled manager; only the call's own deadline
  // (or 30 s) ends it.
  std::atomic<bool> run_log_stalls{false};
  // What WritePoints answers for a point it recorded; none: every point is taken.
  std::function<base::Error(const sdk::driver::entity::Point&)> point_result;
  // Called with each event WriteEvent records (without a link); it may throw, as a faulty
  // host would.
  std::function<void(const sdk::driver::entity::Event&)> on_event;

  base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                         const sdk::driver::DecodeInto& out) override {
    if (link) return sdk::driver::FindDevice(*link, ctx, table, id, out);
    return {};
  }
  std::string GetProjectId() override { return link ? link->Options().project : project_id; }
  void LogDebug(const std::string& t, const std::string& i, const Any& m) override {
    Record(logs_, {"debug", t, i, m});
  }
  void LogError(const std::string& t, const std::string& i, const Any& m) override {
    Record(logs_, {"error", t, i, m});
  }
  void LogInfo(const std::string& t, const std::string& i, const Any& m) override {
    Record(logs_, {"info", t, i, m});
  }
  void LogWarn(const std::string& t, const std::string& i, const Any& m) override {
    Record(logs_, {"warn", t, i, m});
  }
  base::Error RunLog(const base::Context& ctx, const sdk::driver::entity::Log& log) override {
    if (link) return sdk::driver::RunLog(*link, ctx, log);
    {
      std::lock_guard lock(mu_);
      run_log_deadline_ = ctx.Deadline();
    }
    Record(run_logs_, log);
    if (run_log_stalls.load()) {
      if (!ctx.WaitFor(std::chrono::seconds(30))) return base::NewError("never answered");
      return ctx.Err();
    }
    return run_log_error;
  }
  void Start(std::shared_ptr<sdk::driver::Driver>) override {}
  base::Error UpdateTableData(const base::Context& ctx, const std::string& table,
                              const std::string& id,
                              const std::map<std::string, Any>& data) override {
    if (link) return sdk::driver::UpdateTableData(*link, ctx, table, id, data);
    return {};
  }
  base::Error WriteEvent(const base::Context& ctx, const sdk::driver::entity::Event& e) override {
    if (link) return sdk::driver::WriteEvent(*link, ctx, e);
    Record(events_, e);
    if (on_event) on_event(e);
    return {};
  }
  base::Error WritePoints(const base::Context&, const sdk::driver::entity::Point& p) override {
    Record(points_, p);
    return point_result ? point_result(p) : base::Error();
  }
  base::Error WriteWarning(const base::Context&, const sdk::driver::entity::Warn&) override {
    return {};
  }
  base::Error WriteWarningRecovery(const base::Context&, const std::string&, const std::string&,
                                   const sdk::driver::entity::WarnRecovery&) override {
    return {};
  }

  // Waits until at least `n` points were written.
  bool WaitPoints(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return points_.size() >= n; });
  }
  std::vector<sdk::driver::entity::Point> Points() { return Copy(points_); }
  std::vector<sdk::driver::entity::Event> Events() { return Copy(events_); }
  std::vector<DriverLog> Logs() { return Copy(logs_); }
  std::vector<sdk::driver::entity::Log> RunLogs() { return Copy(run_logs_); }
  // The deadline of the last RunLog's context (none: it had none).
  std::optional<base::Clock::time_point> RunLogDeadline() {
    std::lock_guard lock(mu_);
    return run_log_deadline_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    points_.clear();
    events_.clear();
    logs_.clear();
    run_logs_.clear();
    run_log_deadline_.reset();
  }

 private:
  template <class T>
  void Record(std::vector<T>& into, T item) {
    {
      std::lock_guard lock(mu_);
      into.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  template <class T>
  std::vector<T> Copy(const std::vector<T>& from) {
    std::lock_guard lock(mu_);
    return from;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sdk::driver::entity::Point> points_;           // guarded by mu_
  std::vector<sdk::driver::entity::Event> events_;           // guarded by mu_
  std::vector<DriverLog> logs_;                              // guarded by mu_
  std::vector<sdk::driver::entity::Log> run_logs_;           // guarded by mu_
  std::optional<base::Clock::time_point> run_log_deadline_;  // guarded by mu_
};

}  // namespace testsupport
