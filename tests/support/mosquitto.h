// A mosquitto broker of the test's own on a free loopback port, stopped by PID.
//
//   testsupport::Mosquitto broker;
//   ASSERT_TRUE(broker.Start());
//   ... connect to 127.0.0.1:broker.port() ...
//   broker.Restart();  // same port
#pragma once

#include <string>

#include "tests/support/process.h"

namespace testsupport {

class Mosquitto {
 public:
  struct Options {
    // Removes the queue limits, for throughput runs.
    bool throughput = false;
    // Lines for the listener (TLS files, require_certificate, ...).
    std::string listener_extra;
  };
  Mosquitto() : Mosquitto(Options{}) {}
  explicit Mosquitto(Options options);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker (on a free port the first time, on the same port afterwards) and waits
  // until it accepts connections. False when it did not come up.
  bool Start();
  void Stop();
  bool Restart();
  bool Running();

  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }
  // The broker's own log (stderr and stdout) so far.
  std::string Log() const;

 private:
  Options options_;
  TempDir dir_;
  int port_ = 0;
  bool up_once_ = false;  // it has listened on port_: a restart keeps the port
  Process proc_;
};

}  // namespace testsupport
