/*
 * Serves health, readiness and metrics over HTTP from a background thread. The constructor
 * registers the routes first and then starts the thread, which checks the port and blocks in
 * listen. Failures there are only logged, so the caller gets no error. The thread and the
 * destructor share done_, which tells the destructor when it can stop asking the server to stop
 * and join.
 */
#include "sdk/driver/diagnostics.h"

#include <httplib.h>

#include <chrono>

#include "base/metrics.h"
#include "logger/logger.h"

namespace sdk::driver {
namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

}  // namespace

std::string DiagnosticsServer::Address(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

DiagnosticsServer::DiagnosticsServer(const std::string& host, const std::string& port,
                                     Readiness ready)
    : server_(std::make_unique<httplib::Server>()) {
  // Liveness only: a process waiting for its manager is alive and must not be restarted.
  server_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain");
  });
  server_->Get("/readyz",
               [ready = std::move(ready)](const httplib::Request&, httplib::Response& res) {
                 std::string reason = ready ? ready() : std::string();
                 if (reason.empty()) {
                   res.set_content("ok\n", "text/plain");
                   return;
                 }
                 res.status = 503;
                 res.set_content(reason + "\n", "text/plain; charset=utf-8");
               });
  server_->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    // The gauge is refreshed on each request, before rendering, so the reply carries the current
    // uptime. The cast drops fractions: 12.9 seconds is reported as 12.
    auto up = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart);
    base::metrics::GetGauge("process_uptime_seconds", "Seconds since the process started.")
        .Set(static_cast<int64_t>(up.count()));
    res.set_content(base::metrics::RenderPrometheus(), "text/plain; version=0.0.4");
  });
  std::string addr = Address(host, port);
  thread_ = std::jthread([this, host, port, addr] {
    // The guard sets done_ on each way out of the thread, including the early return for a bad
    // port. Otherwise the destructor would loop forever.
    struct MarkDone {
      std::atomic<bool>& d;
      ~MarkDone() { d.store(true); }
    } mark{done_};
    logger::Infof("pprof启动: 地址=%s", addr);
    int p = 0;
    try {
      // stoi throws on empty, non-numeric or too large text; -1 then sends these cases to the
      // range check below.
      p = std::stoi(port);
    } catch (...) {
      p = -1;
    }
    // An empty host listens on all IPv4 interfaces, though the logged address still shows it
    // empty, as in ":8080".
    std::string bind_host = host.empty() ? "0.0.0.0" : host;
    if (p < 0 || p > 65535) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr,
                     base::NewError("listen tcp " + addr + ": invalid port"));
      return;
    }
    if (!server_->listen(bind_host, p)) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr,
                     base::NewError("listen tcp " + addr + ": cannot listen on this address"));
    }
  });
}

DiagnosticsServer::~DiagnosticsServer() {
  // stop() before listen() began would be lost: repeat it until the thread has finished.
  while (!done_.load()) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace sdk::driver
