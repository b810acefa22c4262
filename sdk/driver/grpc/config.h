// Settings of the driver-manager link (key "driverGrpc" of the host settings).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/duration.h"
#include "base/record.h"

namespace sdk::driver::grpc {

// Holds the link settings as plain values and pairs each member with its name and key for the
// record code. Health is nested in Config as a group of its own, and numbers and durations start
// at zero.
struct Health {
  base::Duration RequestTime{0};
  int64_t Retry = 0;
};
constexpr auto DescribeFields(const Health*) {
  return std::make_tuple(base::Field("RequestTime", "requestTime", &Health::RequestTime),
                         base::Field("Retry", "retry", &Health::Retry));
}

struct Config {
  std::string Host;
  int64_t Port = 0;
  // The type is written with its namespace because the member takes the same name.
  grpc::Health Health;
  base::Duration WaitTime{0};
  base::Duration Timeout{0};
  int64_t Limit = 0;  // MiB; the byte limit is Limit << 20
};
// The pointer only selects the overload and is never read. A new member needs its own entry here
// to be described.
constexpr auto DescribeFields(const Config*) {
  return std::make_tuple(base::Field("Host", "host", &Config::Host),
                         base::Field("Port", "port", &Config::Port),
                         base::Field("Health", "health", &Config::Health),
                         base::Field("WaitTime", "waitTime", &Config::WaitTime),
                         base::Field("Timeout", "timeout", &Config::Timeout),
                         base::Field("Limit", "limit", &Config::Limit));
}

}  // namespace sdk::driver::grpc
