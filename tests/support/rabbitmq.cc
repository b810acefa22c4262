/*
 * Runs a RabbitMQ node with its own name, ports, data directory and epmd, apart from a broker
 * already on the machine. Start writes the configuration, launches epmd and then the server, and
 * waits for the boot to finish; Stop ends them in reverse order. Ctl gives rabbitmqctl the same
 * Env() as the server, so that it reaches this node through this epmd.
 */
#include "tests/support/rabbitmq.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// The server drops to the rabbitmq user: everything it writes must belong to that user.
void GiveToRabbitmq(const std::string& root) {
  // Without such a user the files keep their owner. The same holds when chown is refused, as for a
  // process without root rights.
  passwd* pw = ::getpwnam("rabbitmq");
  if (!pw) return;
  std::error_code ec;
  if (::chown(root.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  for (auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  }
}
}  // namespace

RabbitMQ::RabbitMQ() {
  // The process id and a port number keep node names of parallel test runs apart, as in
  // bustest812x40001@localhost.
  node_ = "bustest" + std::to_string(::getpid()) + "x" + std::to_string(FreePort()) + "@localhost";
  port_ = FreePort();
  dist_port_ = FreePort();
  epmd_port_ = FreePort();
}

RabbitMQ::~RabbitMQ() { Stop(); }

std::map<std::string, std::string> RabbitMQ::Env() const {
  const std::string& d = dir_.path();
  return {
      {"RABBITMQ_NODENAME", node_},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
      {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_MNESIA_BASE", d + "/mnesia"},
      {"RABBITMQ_LOG_BASE", d + "/log"},
      {"RABBITMQ_FEATURE_FLAGS_FILE", d + "/mnesia/feature_flags"},
      {"RABBITMQ_CONFIG_FILE", d + "/rabbitmq.conf"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", d + "/enabled_plugins"},
      {"RABBITMQ_PID_FILE", d + "/rabbit.pid"},
  };
}

bool RabbitMQ::Start(std::chrono::seconds timeout) {
  dir_.Write("rabbitmq.conf", "loopback_users = none\nlisteners.tcp.default = 127.0.0.1:" +
                                  std::to_string(port_) + "\n");
  // An empty Erlang list: no plugins are enabled.
  dir_.Write("enabled_plugins", "[].\n");
  fs::create_directories(dir_.path() + "/mnesia");
  fs::create_directories(dir_.path() + "/log");
  // Comes after the files and directories are made, since it changes only what exists, and before
  // the server needs to write there.
  GiveToRabbitmq(dir_.path());
  // Our own epmd on our own port, so that its PID is ours to stop.
  if (!epmd_.Start({"epmd", "-port", std::to_string(epmd_port_), "-address", "127.0.0.1"})) {
    return false;
  }
  // The node registers with epmd while it boots, so epmd has to answer first.
  if (!WaitForPort(epmd_port_, 10s)) return false;
  if (!server_.Start({"rabbitmq-server"}, Env())) return false;
  // Set before the wait, so that Stop also shuts down a node whose boot failed or timed out.
  started_ = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A server that has exited will not open the port, so there is no point in waiting out the
    // timeout.
    if (!server_.Running()) return false;
    if (WaitForPort(port_, 1s)) {
      // Accepting connections comes before the boot has finished.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(
          deadline - std::chrono::steady_clock::now());
      // Gets the time that is left, but at least 5 s: with 2 s left it still waits up to 5.
      return Ctl({"await_startup", "--timeout", std::to_string(std::max<long>(left.count(), 5))}) ==
             0;
    }
  }
  return false;
}

void RabbitMQ::Stop() {
  if (started_) {
    started_ = false;
    // Asks for an orderly shutdown first; signals follow only if the server is still there after
    // 30 s.
    Ctl({"stop"});
    if (server_.Wait(30s) == -1) server_.Stop(5s);
  }
  if (epmd_.pid() > 0) epmd_.Stop(5s);
}

int RabbitMQ::Ctl(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"rabbitmqctl", "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p;
  if (!p.Start(argv, Env())) return -1;
  int st = p.Wait(120s);
  // A command that hangs is stopped and reported as -1, whatever status its end produced.
  if (st == -1) st = p.Stop(1s), st = -1;
  if (out) *out = p.Output();
  return st;
}

std::string RabbitMQ::Log() const {
  std::stringstream ss;
  ss << server_.Output() << server_.Errors();
  // With an error code, a log directory that cannot be opened yields no entries instead of an
  // exception.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir_.path() + "/log", ec)) {
    std::ifstream in(e.path());
    ss << "== " << e.path().filename().string() << "\n" << in.rdbuf();
  }
  return ss.str();
}

}  // namespace testsupport
