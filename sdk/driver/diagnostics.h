// The optional diagnostics HTTP endpoint: /healthz (liveness), /readyz (readiness) and
// /metrics (Prometheus text).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace sdk::driver {

class DiagnosticsServer {
 public:
  // Empty when ready, otherwise the reason.
  using Readiness = std::function<std::string()>;

  // Starts serving on host:port on a thread of its own; logs the address first, and an
  // error line when serving fails. The process carries on either way. Without `ready`,
  // /readyz answers like /healthz.
  DiagnosticsServer(const std::string& host, const std::string& port, Readiness ready = nullptr);
  ~DiagnosticsServer();

  // "host:port", with the host in brackets when it contains a colon.
  static std::string Address(const std::string& host, const std::string& port);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> done_{false};  // set by the serving thread when listen returned
  std::jthread thread_;
};

}  // namespace sdk::driver
