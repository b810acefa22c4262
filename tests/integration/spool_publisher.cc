// A driver-like publisher for the bus spool tests and benchmark: publishes numbered messages for
// several devices through NewMQ with the spool enabled, at a given rate, and reports its
// progress on stdout so that a test can kill it at a known point.
//
//   spool_publisher PORT SPOOL_DIR FROM COUNT RATE DEVICES
//
// Message i (FROM <= i < FROM+COUNT) goes to data/p/t/dev<i % DEVICES> with the body "i".
// Prints "published N" (the messages handed over so far) every 50 messages and "drained" once
// the spool is empty again after the last, then closes the client and exits.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/metrics.h"
#include "logger/logger.h"
#include "sdk/conn/mq/mq.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT SPOOL_DIR FROM COUNT RATE DEVICES\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];
  const long from = std::atol(argv[3]), count = std::atol(argv[4]);
  const double rate = std::atof(argv[5]);
  const long devices = std::atol(argv[6]);

  sdk::conn::mq::Config config;
  config.Type = "mqtt";
  config.MQTT.Host = "127.0.0.1";
  config.MQTT.Port = port;
  config.Spool.Enable = true;
  config.Spool.Path = dir;
  auto client = sdk::conn::mq::NewMQ(config);
  if (!client.ok()) {
    std::fprintf(stderr, "NewMQ: %s\n", client.error().Text().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < count; ++n) {
    const long i = from + n;
    if (rate > 0) {
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(static_cast<long>(n * 1e6 / rate)));
    }
    if (auto err = client->mq->Publish(base::Context::Background(),
                                       {"data", "p", "t", "dev" + std::to_string(i % devices)},
                                       std::to_string(i))) {
      std::fprintf(stderr, "publish %ld: %s\n", i, err.Text().c_str());
      return 1;
    }
    if ((n + 1) % 50 == 0) {
      std::printf("published %ld\n", i + 1);
      std::fflush(stdout);
    }
  }
  auto& spooled = base::metrics::GetGauge("bus_spool_messages", "");
  // The gauge is refreshed at least every 50 ms: give it time to see the last messages.
  std::this_thread::sleep_for(300ms);
  while (spooled.Value() > 0) std::this_thread::sleep_for(20ms);
  std::printf("drained\n");
  std::fflush(stdout);
  client->close();
  return 0;
}
