/*
 * Builds the host services object, runs it until a stop signal and takes it down in a fixed order.
 * NewAppWith checks the settings, starts the logger, makes the bus client and builds point and
 * warning reporting on top of it; Start then creates the driver-manager link and blocks. Services
 * that need the link read it through the atomic cli_ptr_, which is null before Start and during
 * destruction, while logs, points and warnings go out over the bus client. BlockStopSignals has to
 * run before other threads start, or a signal could end the process instead of waking Start.
 */
#include "sdk/driver/app.h"

#include <signal.h>

#include <cstring>

#include "base/format.h"
#include "logger/logger.h"
#include "sdk/driver/diagnostics.h"
#include "sdk/driver/driverlog.h"
#include "sdk/driver/entity/point.h"
#include "sdk/driver/platform.h"

namespace sdk::driver {
namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGKILL:
      return "killed";
    default:
      return base::Format("signal %d", sig);
  }
}

// Wraps the text in an AppError so that the exit status travels with the error up to whoever ends
// the process.
base::Error Fail(std::string text, int status) {
  return base::Error(std::make_shared<AppError>(std::move(text), status));
}

// Shares ownership of the flag instead of pointing at the app, so a notification that comes late,
// after the app is gone, still writes to live memory.
class BusState : public conn::mq::Callback {
 public:
  explicit BusState(std::shared_ptr<std::atomic<bool>> up) : up_(std::move(up)) {}
  base::Error Connect(conn::mq::MQ&) override {
    up_->store(true);
    return {};
  }
  base::Error Lost(conn::mq::MQ&) override {
    up_->store(false);
    return {};
  }

 private:
  std::shared_ptr<std::atomic<bool>> up_;
};

}  // namespace

// A blocked signal stays pending, so one that arrives during startup is not lost: it ends the
// first sigwait at once.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int HostApp::WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // sigwait returns an error number on failure, and then the wait simply starts again; only a
  // signal from the set ends the loop.
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

base::Result<std::shared_ptr<HostApp>> NewAppWith(const BusFactory& bus) {
  const Config& c = cfg;
  // The identity checks come first, so a bad configuration fails before a logger or a bus
  // connection exists.
  if (c.ServiceID.empty()) return Fail("服务id不能为空", 2);
  if (c.Driver.ID.empty() || c.Driver.Name.empty()) return Fail("驱动id或name不能为空", 2);
  logger::Config lc = c.Log;
  lc.syslog.ProjectId = c.Project;
  // Project "p1", service "s1" and driver "d1" give the name "p1-s1-d1".
  lc.syslog.ServiceName = base::Format("%s-%s-%s", c.Project, c.ServiceID, c.Driver.ID);
  // The names were filled in on a copy; storing them back lets later readers of cfg see what the
  // logger was given.
  cfg.Log.syslog = lc.syslog;
  logger::InitLogger(lc);
  logger::Debugf("配置: %+v", MaskedForLog(cfg));

  auto client = bus(c.MQ);
  if (!client.ok()) return Fail(base::Format("初始化消息队列错误,%s", client.error()), 2);

  // The constructor is private and open to this function as a friend, which std::make_shared could
  // not use.
  std::shared_ptr<HostApp> a(new HostApp());
  a->mq_ = client->mq;
  a->mq_->Callback(std::make_shared<BusState>(a->bus_up_));
  a->clean_ = client->close;
  a->stopped_ = false;
  // Points and Warnings are handed references to the bus client and to members declared before
  // them. Members are destroyed in reverse order, so both go first; keep that order in the class.
  a->points_ = std::make_unique<Points>(*a->mq_, a->index_, a->cache_value_,
                                        Points::Options{c.Project, c.MQ.Timeout, &GroupID});
  a->warnings_ =
      std::make_unique<Warnings>(*a->mq_, a->index_, Warnings::Options{c.Project, c.MQ.Timeout});
  if (c.Pprof.Enable) {
    // The endpoint ends before the app (see Start), so the raw pointer stays valid.
    HostApp* self = a.get();
    a->diagnostics_ = std::make_unique<DiagnosticsServer>(
        c.Pprof.Host, c.Pprof.Port, [self] { return self->NotReadyReason(); });
  }
  return a;
}

base::Result<std::shared_ptr<HostApp>> NewApp() { return NewAppWith(conn::mq::NewMQ); }

HostApp::~HostApp() {
  // The link's request handlers use the services below: end them first.
  cli_ptr_.store(nullptr);
  // With the pointer already null, a service called while the link is being destroyed takes its
  // no-link path instead of reaching into the dying object.
  cli_.reset();
}

std::string HostApp::GetProjectId() { return cfg.Project; }

// Reports the first obstacle only, from the outside in: the bus, then whether a link exists, then
// the link's own reason. The first two reads are atomic because the diagnostics endpoint calls
// this through its callback.
std::string HostApp::NotReadyReason() const {
  if (!bus_up_->load()) return "消息总线未连接";
  Client* cli = cli_ptr_.load();
  if (!cli) return "驱动管理连接未运行";
  return cli->NotReadyReason();
}

LinkOptions HostApp::LinkOptionsFromSettings() {
  LinkOptions o;
  o.settings = cfg.DriverGrpc;
  o.project = cfg.Project;
  o.service_id = cfg.ServiceID;
  o.driver_id = cfg.Driver.ID;
  o.driver_name = cfg.Driver.Name;
  // The group goes in as an address, not as a value fixed at this point, and set_group is the way
  // to change it.
  o.group = &GroupID;
  o.set_group = &SetGroupID;
  return o;
}

void HostApp::Start(std::shared_ptr<Driver> driver) {
  stopped_ = false;
  // The link is created once and kept if Start is called again. Its pointer is published before
  // the link runs, so a request handled right away already finds the services connected to it.
  if (!cli_) {
    cli_ = std::make_unique<Client>(LinkOptionsFromSettings(), *this, driver);
    cli_ptr_.store(cli_.get());
  }
  cli_->Start();
  int sig = WaitForStopSignal();
  // The link's intake ends first: a Start arriving while the driver stops would start its
  // tables again.
  cli_->Stop();
  // The driver stops while the bus client is still open and the link object still exists, so it
  // can use the services it is handed. An error is only logged, and the shutdown goes on.
  if (driver) {
    if (auto err = driver->Stop(base::Context::Background(), *this)) {
      logger::Warnf("驱动停止: %v", err);
    }
  }
  stopped_ = true;
  // The bus closes only after the driver has stopped, since points, warnings and driver logs sent
  // during the stop need it.
  if (clean_) clean_();
  diagnostics_.reset();
  logger::Debugf("关闭服务: 信号=%v", SignalName(sig));
}

// ---- services: delegated to the link, point and warning reporting, driver logs --------

namespace {
base::Error NoLink() { return base::NewError("driver-manager link not started"); }
}  // namespace

// An unknown device and a missing link give the same nullopt, so callers cannot tell the two
// apart; TableCount likewise returns 0 for both.
std::optional<std::string> HostApp::LinkIndex::TableOf(const std::string& device) const {
  Client* cli = owner->cli_ptr_.load();
  if (!cli) return std::nullopt;
  auto d = cli->LookupDevice(device);
  if (!d) return std::nullopt;
  return d->table;
}

size_t HostApp::LinkIndex::TableCount(const std::string& device) const {
  Client* cli = owner->cli_ptr_.load();
  if (!cli) return 0;
  auto d = cli->LookupDevice(device);
  return d ? d->tables : 0;
}

base::Error HostApp::FindDevice(const base::Context& ctx, const std::string& table,
                                const std::string& id, const DecodeInto& out) {
  Client* cli = cli_ptr_.load();
  // Even without a link an empty id is reported as such, ahead of the missing link, because
  // waiting for the link would not cure it. RunLog, UpdateTableData and WriteEvent follow the same
  // order.
  if (!cli) return id.empty() ? base::NewError("设备ID为空") : NoLink();
  return sdk::driver::FindDevice(*cli, ctx, table, id, out);
}

base::Error HostApp::RunLog(const base::Context& ctx, const entity::Log& log) {
  Client* cli = cli_ptr_.load();
  if (!cli) return log.SerialNo.empty() ? base::NewError("流水号为空") : NoLink();
  return sdk::driver::RunLog(*cli, ctx, log);
}

base::Error HostApp::UpdateTableData(const base::Context& ctx, const std::string& table,
                                     const std::string& id,
                                     const std::map<std::string, entity::Any>& data) {
  Client* cli = cli_ptr_.load();
  if (!cli) return (table.empty() || id.empty()) ? base::NewError("表或记录id为空") : NoLink();
  return sdk::driver::UpdateTableData(*cli, ctx, table, id, data);
}

base::Error HostApp::WriteEvent(const base::Context& ctx, const entity::Event& event) {
  Client* cli = cli_ptr_.load();
  if (!cli) {
    if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) {
      return base::NewError("表、设备或事件ID为空");
    }
    return NoLink();
  }
  return sdk::driver::WriteEvent(*cli, ctx, event);
}

// The log services use the bus and not the link, so they work before Start has created one. They
// return nothing, so a driver does not learn from them whether a line was sent.
void HostApp::LogDebug(const std::string& table, const std::string& id,
                       const entity::Any& message) {
  sdk::driver::LogDebug(*mq_, cfg.Project, table, id, message);
}
void HostApp::LogError(const std::string& table, const std::string& id,
                       const entity::Any& message) {
  sdk::driver::LogError(*mq_, cfg.Project, table, id, message);
}
void HostApp::LogInfo(const std::string& table, const std::string& id, const entity::Any& message) {
  sdk::driver::LogInfo(*mq_, cfg.Project, table, id, message);
}
void HostApp::LogWarn(const std::string& table, const std::string& id, const entity::Any& message) {
  sdk::driver::LogWarn(*mq_, cfg.Project, table, id, message);
}
void HostApp::Log(const std::string& topic, const entity::Any& message) {
  sdk::driver::Log(*mq_, topic, message);
}

base::Error HostApp::WritePoints(const base::Context& ctx, const entity::Point& point) {
  return points_->WritePoints(ctx, point);
}

// The fallback for App implementations without a batch path of their own: writes one point after
// another and carries on after a failure. The result has one entry per point in the same order, so
// errs[2] belongs to points[2].
std::vector<base::Error> App::WritePointsBatch(const base::Context& ctx,
                                               std::span<const entity::Point> points) {
  std::vector<base::Error> errs;
  errs.reserve(points.size());
  for (const entity::Point& p : points) errs.push_back(WritePoints(ctx, p));
  return errs;
}

// Replaces the one-by-one fallback and hands the whole batch to Points in a single call.
std::vector<base::Error> HostApp::WritePointsBatch(const base::Context& ctx,
                                                   std::span<const entity::Point> points) {
  return points_->WritePointsBatch(ctx, points);
}

// Needs no link check here: warnings_ exists from construction on and looks up tables through
// index_, which copes with a missing link itself.
base::Error HostApp::WriteWarning(const base::Context& ctx, const entity::Warn& warn) {
  return warnings_->WriteWarning(ctx, warn);
}

base::Error HostApp::WriteWarningRecovery(const base::Context& ctx, const std::string& table,
                                          const std::string& id,
                                          const entity::WarnRecovery& recovery) {
  return warnings_->WriteWarningRecovery(ctx, table, id, recovery);
}

}  // namespace sdk::driver
