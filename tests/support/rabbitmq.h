// A rabbitmq-server node of the test's own: temporary node name, data directory and ports,
// stopped with rabbitmqctl and, with its epmd, by PID.
//
//   testsupport::RabbitMQ broker;
//   ASSERT_TRUE(broker.Start()) << broker.Log();   // about 6 s
//   ... connect to 127.0.0.1:broker.port() as guest/guest ...
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class RabbitMQ {
 public:
  RabbitMQ();
  ~RabbitMQ();
  RabbitMQ(const RabbitMQ&) = delete;
  RabbitMQ& operator=(const RabbitMQ&) = delete;

  // Starts the node and waits until it serves AMQP. False when it did not come up in time.
  bool Start(std::chrono::seconds timeout = std::chrono::seconds(120));
  void Stop();

  int port() const { return port_; }
  const std::string& node() const { return node_; }
  // Runs rabbitmqctl against this node; returns its exit status and fills `out`.
  int Ctl(const std::vector<std::string>& args, std::string* out = nullptr);
  // The node's log files and the server's own output, for failure messages.
  std::string Log() const;

 private:
  std::map<std::string, std::string> Env() const;

  TempDir dir_;
  std::string node_;
  int port_ = 0, dist_port_ = 0, epmd_port_ = 0;
  Process epmd_;
  Process server_;
  bool started_ = false;
};

}  // namespace testsupport
