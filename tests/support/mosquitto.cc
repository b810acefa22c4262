#include "tests/support/mosquitto.h"

#include <chrono>
#include <string>
#include <thread>

namespace testsupport {
using namespace std::chrono_literals;

Mosquitto::Mosquitto(Options options) : options_(options) {}

Mosquitto::~Mosquitto() { Stop(); }

bool Mosquitto::Start() {
  if (port_ == 0) port_ = FreePort();
  // A restart can find the port still held for a moment by the previous process. The port
  // can also have been taken since it was found free (by another test's listener, or as the
  // local end of some connection): then the broker exits at once, and a listener of another
  // process would still answer. So the listener must be the broker's own, and a broker that
  // never came up tries another port.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                       "allow_anonymous true\n"
                       "persistence false\n"
                       "set_tcp_nodelay true\n" +
                       options_.listener_extra;
    if (options_.throughput) conf += "max_queued_messages 1000000\nmax_inflight_messages 0\n";
    std::string path = dir_.Write("mosquitto.conf", conf);
    if (!proc_.Start({"mosquitto", "-c", path})) return false;
    if (WaitForPort(port_, 10s)) {
      for (int check = 0; check < 50 && proc_.Running(); ++check) {
        if (ListensOn(proc_.pid(), port_)) {
          up_once_ = true;
          return true;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    proc_.Stop(1s);
    if (!up_once_) port_ = FreePort();
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void Mosquitto::Stop() {
  if (proc_.pid() > 0) proc_.Stop(5s);
}

bool Mosquitto::Restart() {
  Stop();
  return Start();
}

bool Mosquitto::Running() { return proc_.pid() > 0 && proc_.Running(); }

std::string Mosquitto::Log() const { return proc_.Output() + proc_.Errors(); }

}  // namespace testsupport
