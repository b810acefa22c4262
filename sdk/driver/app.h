// The host services object: owns the bus client and the driver-manager link, implements the
// services handed to the driver, and runs the process until a stop signal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/client.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/points.h"
#include "sdk/driver/settings.h"
#include "sdk/driver/table_index.h"
#include "sdk/driver/value_cache.h"
#include "sdk/driver/warnings.h"

namespace sdk::driver {

class DiagnosticsServer;

// Why NewApp could not build the host services object; the process ends with `exit_status`
// after writing `message` to standard error.
struct AppFailure {
  std::string message;
  int exit_status = 2;
};

// Makes the bus client; the process uses conn::mq::NewMQ, tests may pass their own.
using BusFactory = std::function<base::Result<conn::mq::Client>(const conn::mq::Config&)>;

class HostApp : public App {
 public:
  ~HostApp() override;

  base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                         const DecodeInto& out) override;
  std::string GetProjectId() override;
  void LogDebug(const std::string& table, const std::string& id,
                const entity::Any& message) override;
  void LogError(const std::string& table, const std::string& id,
                const entity::Any& message) override;
  void LogInfo(const std::string& table, const std::string& id,
               const entity::Any& message) override;
  void LogWarn(const std::string& table, const std::string& id,
               const entity::Any& message) override;
  base::Error RunLog(const base::Context& ctx, const entity::Log& log) override;
  void Start(std::shared_ptr<Driver> driver) override;
  base::Error UpdateTableData(const base::Context& ctx, const std::string& table,
                              const std::string& id,
                              const std::map<std::string, entity::Any>& data) override;
  base::Error WriteEvent(const base::Context& ctx, const entity::Event& event) override;
  base::Error WritePoints(const base::Context& ctx, const entity::Point& point) override;
  std::vector<base::Error> WritePointsBatch(const base::Context& ctx,
                                            std::span<const entity::Point> points) override;
  base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn) override;
  base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table,
                                   const std::string& id,
                                   const entity::WarnRecovery& recovery) override;

  // Publishes a driver log line on the topic parts "logs" and `topic`.
  void Log(const std::string& topic, const entity::Any& message);

  // Blocks until SIGINT or SIGTERM; returns the signal. Start uses it; the signals must be
  // blocked in every thread (BlockStopSignals) before any thread starts.
  static int WaitForStopSignal();

  bool stopped() const { return stopped_.load(); }

  // Empty when the process can serve: the link is up and the bus connected; otherwise why
  // not (served by the diagnostics endpoint as /readyz).
  std::string NotReadyReason() const;

  // The link options built from the host settings.
  static LinkOptions LinkOptionsFromSettings();

 private:
  friend base::Result<std::shared_ptr<HostApp>> NewAppWith(const BusFactory& bus);
  HostApp() = default;

  // Point and warning reporting read the link's device-to-table index through this; before
  // the link exists no device has a table.
  struct LinkIndex : DeviceTableIndex {
    explicit LinkIndex(const HostApp* o) : owner(o) {}
    std::optional<std::string> TableOf(const std::string& device) const override;
    size_t TableCount(const std::string& device) const override;
    const HostApp* owner;
  };

  std::shared_ptr<conn::mq::MQ> mq_;
  // Follows the bus client's connect and lost notifications; it was connected when made.
  std::shared_ptr<std::atomic<bool>> bus_up_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> stopped_{false};
  std::function<void()> clean_;            // the bus client's close; set once by NewApp
  std::unique_ptr<Client> cli_;            // set once by Start, before the link runs
  std::atomic<Client*> cli_ptr_{nullptr};  // what the services read: cli_ once it exists
  ValueCache cache_value_;
  LinkIndex index_{this};
  std::unique_ptr<Points> points_;
  std::unique_ptr<Warnings> warnings_;
  std::unique_ptr<DiagnosticsServer> diagnostics_;
};

// Builds the host services object from `Cfg`: identity checks, logger, bus client,
// diagnostics endpoint. A failure carries the message and exit status for the process.
base::Result<std::shared_ptr<HostApp>> NewAppWith(const BusFactory& bus);
base::Result<std::shared_ptr<HostApp>> NewApp();

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so
// that WaitForStopSignal receives them.
void BlockStopSignals();

// The error value NewApp returns; its exit status for the process.
class AppError : public base::ErrorValue {
 public:
  AppError(std::string text, int status) : text_(std::move(text)), status_(status) {}
  std::string Text() const override { return text_; }
  int status() const { return status_; }

 private:
  std::string text_;
  int status_;
};

}  // namespace sdk::driver
