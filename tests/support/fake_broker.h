// A peer of the test's own on a loopback port, for the cases a real broker will not play:
// it accepts a connection (or, with `repeat`, one after another) and runs a script on it.
#pragma once

#include <functional>
#include <thread>

namespace testsupport {

class FakeBroker {
 public:
  struct Settings {
    // Fixes the accepted sockets' receive buffer, so that a peer that stops reading holds
    // the client back soon.
    int receive_buffer = 0;
    bool repeat = false;
  };
  explicit FakeBroker(std::function<void(int fd)> script)
      : FakeBroker(std::move(script), Settings{}) {}
  FakeBroker(std::function<void(int fd)> script, Settings settings);
  // Stops accepting and waits for the script that runs.
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace testsupport
