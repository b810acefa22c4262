// Host settings: command-line flags, environment, a settings file and built-in defaults,
// loaded once at start into the process-wide record `Cfg`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "logger/logger.h"
#include "sdk/conn/mq/config.h"
#include "sdk/driver/grpc/config.h"

namespace sdk::driver {

struct DriverIdentity {
  std::string ID;
  std::string Name;
};
constexpr auto DescribeFields(const DriverIdentity*) {
  return std::make_tuple(base::Field("ID", "id", &DriverIdentity::ID),
                         base::Field("Name", "name", &DriverIdentity::Name));
}

struct Pprof {
  bool Enable = false;
  std::string Host;
  std::string Port;
};
constexpr auto DescribeFields(const Pprof*) {
  return std::make_tuple(base::Field("Enable", "enable", &Pprof::Enable),
                         base::Field("Host", "host", &Pprof::Host),
                         base::Field("Port", "port", &Pprof::Port));
}

struct Config {
  std::string ServiceID;
  // Read it through GroupID() once the link runs: a start request may replace it.
  std::string GroupID;
  std::string Project;
  DriverIdentity Driver;
  grpc::Config DriverGrpc;
  logger::Config Log;
  conn::mq::Config MQ;
  driver::Pprof Pprof;
};
constexpr auto DescribeFields(const Config*) {
  return std::make_tuple(base::Field("ServiceID", "serviceId", &Config::ServiceID),
                         base::Field("GroupID", "groupId", &Config::GroupID),
                         base::Field("Project", "project", &Config::Project),
                         base::Field("Driver", "driver", &Config::Driver),
                         base::Field("DriverGrpc", "driverGrpc", &Config::DriverGrpc),
                         base::Field("Log", "log", &Config::Log),
                         base::Field("MQ", "mq", &Config::MQ),
                         base::Field("Pprof", "pprof", &Config::Pprof));
}

// The one process-wide settings record; written once by LoadSettings before any other
// thread exists. Only the group id changes later, through SetGroupID.
extern Config cfg;

// The group id as it is now (a start request may have replaced it); safe from any thread.
std::string GroupID();
// Replaces the group id as a whole.
void SetGroupID(const std::string& group);

// The product version, printed at start.
inline constexpr const char* kVersion = "v4.0.31";

// The largest `driverGrpc.limit` (MiB) whose byte value gRPC can take.
inline constexpr int64_t kMaxLimitMiB = 2047;

// What loading the settings ends in.
struct LoadOutcome {
  enum Kind { kOk, kHelp, kBadFlag, kFlagBinding, kReadError, kDecodeError, kInvalid } kind = kOk;
  // For kHelp and kBadFlag: the text for standard error (usage included).
  // For kInvalid: the whole message, naming the key and the value.
  // For the others: the error text that follows the fixed prefix.
  std::string message;
  // The exit status the process should end with (0 for kOk).
  int exit_status = 0;
};

// Parses the command line (argv[1..]), reads the environment and the settings file, and
// fills `out`. `environ` maps variable names to values (tests pass their own).
LoadOutcome LoadSettings(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environ, Config& out);

// The environment of this process as a map.
std::map<std::string, std::string> ProcessEnvironment();

// A single key read directly (e.g. "vm"): environment first, then the settings file; the
// text form, or nullopt when neither has it. Valid after LoadSettings.
std::optional<std::string> SettingText(const std::string& key);

// The settings for display: both bus passwords masked.
Config MaskedForLog(const Config& c);

// The flags' usage text.
std::string Usage(const std::string& program);

}  // namespace sdk::driver
