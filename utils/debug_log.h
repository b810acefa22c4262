// The log lines of one script-debugging run, captured for its answer instead of logged.
//
//   auto log = std::make_shared<utils::Log>();
//   log->Info({"a", 1.0, true});   // {"level":"INFO","time":"…","msg":"a 1 true"}
//   answer.Logs = log->Logs();
//
// Values are script values already taken to the host: texts, numbers, true/false, null
// (null and undefined), arrays, objects, and a Buffer as an nlohmann binary value.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace utils {

// One captured line.
struct Syslog {
  std::string Level;
  std::string Time;
  std::string Msg;
};
constexpr auto DescribeFields(const Syslog*) {
  return std::make_tuple(base::Field("Level", "level", &Syslog::Level),
                         base::Field("Time", "time", &Syslog::Time),
                         base::Field("Msg", "msg", &Syslog::Msg));
}

// The lines of one debug request, in call order. Lines are appended on the script's
// executor and read by the request once the script is done; the lock makes no such
// ordering necessary.
class Log {
 public:
  void Debug(const std::vector<nlohmann::json>& values);
  void Info(const std::vector<nlohmann::json>& values);
  void Warn(const std::vector<nlohmann::json>& values);
  void Error(const std::vector<nlohmann::json>& values);

  std::vector<Syslog> Logs() const;

 private:
  void append(const char* level, const std::vector<nlohmann::json>& values);

  mutable std::mutex mu_;
  std::vector<Syslog> logs_;  // guarded by mu_
};

// The values in their default text forms, separated by single spaces: texts unchanged,
// numbers in shortest form, true/false, null as "<nil>", arrays as "[a b]", objects as
// "map[k:v …]" in key order, binary values (Buffers) as their bytes "[1 2]".
std::string PlainText(const std::vector<nlohmann::json>& values);

}  // namespace utils
