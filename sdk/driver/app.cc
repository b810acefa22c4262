#include "sdk/driver/app.h"

#include <signal.h>

#include <cstring>

#include "base/format.h"
#include "logger/logger.h"
#include "sdk/driver/diagnostics.h"

namespace sdk::driver {
namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGKILL: return "killed";
    default: return base::Format("signal %d", sig);
  }
}

base::Error Fail(std::string text, int status) {
  return base::Error(std::make_shared<AppError>(std::move(text), status));
}

}  // namespace

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int app::WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

base::Result<std::shared_ptr<app>> NewAppWith(const BusFactory& bus) {
  const Config& c = Cfg;
  if (c.ServiceID.empty()) return Fail("服务id不能为空", 2);
  if (c.Driver.ID.empty() || c.Driver.Name.empty()) return Fail("驱动id或name不能为空", 2);
  logger::Config lc = c.Log;
  lc.syslog.ProjectId = c.Project;
  lc.syslog.ServiceName = base::Format("%s-%s-%s", c.Project, c.ServiceID, c.Driver.ID);
  Cfg.Log.syslog = lc.syslog;
  logger::InitLogger(lc);
  logger::Debugf("配置: %+v", MaskedForLog(Cfg));

  auto client = bus(c.MQ);
  if (!client.ok()) return Fail(base::Format("初始化消息队列错误,%s", client.error()), 2);

  std::shared_ptr<app> a(new app());
  a->mq_ = client->mq;
  a->clean_ = client->close;
  a->stopped_ = false;
  if (c.Pprof.Enable) {
    a->diagnostics_ = std::make_unique<DiagnosticsServer>(c.Pprof.Host, c.Pprof.Port);
  }
  return a;
}

base::Result<std::shared_ptr<app>> NewApp() { return NewAppWith(conn::mq::NewMQ); }

app::~app() = default;

std::string app::GetProjectId() { return Cfg.Project; }

void app::Start(std::shared_ptr<Driver> driver) {
  stopped_ = false;
  int sig = WaitForStopSignal();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  if (driver) {
    if (auto err = driver->Stop(base::Context::Background(), *this)) {
      logger::Warnf("驱动停止: %v", err);
    }
  }
  stopped_ = true;
  if (clean_) clean_();
  diagnostics_.reset();
  logger::Debugf("关闭服务: 信号=%v", SignalName(sig));
}

// ---- services not wired yet: honest errors until the link and reporting exist ----------

static base::Error NotConnected() { return base::NewError("driver-manager link not available"); }

base::Error app::FindDevice(const base::Context&, const std::string&, const std::string& id,
                            const DecodeInto&) {
  if (id.empty()) return base::NewError("设备ID为空");
  return NotConnected();
}
void app::LogDebug(const std::string&, const std::string&, const entity::Any&) {}
void app::LogError(const std::string&, const std::string&, const entity::Any&) {}
void app::LogInfo(const std::string&, const std::string&, const entity::Any&) {}
void app::LogWarn(const std::string&, const std::string&, const entity::Any&) {}
void app::Log(const std::string&, const entity::Any&) {}
base::Error app::RunLog(const base::Context&, const entity::Log&) { return NotConnected(); }
base::Error app::UpdateTableData(const base::Context&, const std::string&, const std::string&,
                                 const std::map<std::string, entity::Any>&) {
  return NotConnected();
}
base::Error app::WriteEvent(const base::Context&, const entity::Event&) { return NotConnected(); }
base::Error app::WritePoints(const base::Context&, const entity::Point&) {
  return NotConnected();
}
base::Error app::WriteWarning(const base::Context&, const entity::Warn&) {
  return NotConnected();
}
base::Error app::WriteWarningRecovery(const base::Context&, const std::string&,
                                      const std::string&, const entity::WarnRecovery&) {
  return NotConnected();
}

}  // namespace sdk::driver
