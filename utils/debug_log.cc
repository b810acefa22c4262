/*
 * Renders script values as one line of text and collects such lines in memory. The four level
 * methods differ only in the level name they give to append, which stamps the time, formats
 * through PlainText and stores the line under the lock. Logs takes the same lock and returns a
 * copy, so later lines do not alter what a caller holds.
 */
#include "utils/debug_log.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "sdk/driver/entity/warn.h"

namespace utils {

namespace {

// Appends to one shared string and recurses into arrays and objects. Nested texts get no quotes,
// so ["a b"] and ["a","b"] both come out as "[a b]".
void AppendPlain(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "<nil>";
      return;
    case T::string:
      out += v.get_ref<const std::string&>();
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_float:
      out += base::ShortestFloat(v.get<double>());
      return;
    case T::number_integer:
    case T::number_unsigned:
      // Integers skip the double conversion, which would round values beyond 2^53.
      out += v.dump();
      return;
    case T::binary: {
      out += '[';
      const auto& bytes = v.get_binary();
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(bytes[i]);
      }
      out += ']';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        AppendPlain(out, item);
      }
      out += ']';
      return;
    }
    case T::object: {
      // nlohmann's objects keep their keys in ascending byte order already.
      out += "map[";
      // Example: {"a":[1,2],"b":null} becomes "map[a:[1 2] b:<nil>]".
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        AppendPlain(out, it.value());
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string PlainText(const std::vector<nlohmann::json>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    AppendPlain(out, values[i]);
  }
  return out;
}

void Log::Debug(const std::vector<nlohmann::json>& values) { append("DEBUG", values); }
void Log::Info(const std::vector<nlohmann::json>& values) { append("INFO", values); }
void Log::Warn(const std::vector<nlohmann::json>& values) { append("WARN", values); }
void Log::Error(const std::vector<nlohmann::json>& values) { append("ERROR", values); }

std::vector<Syslog> Log::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

void Log::append(const char* level, const std::vector<nlohmann::json>& values) {
  // The line is built before locking, so slow formatting does not block other callers. With
  // concurrent callers the stored order is that of taking the lock, and times may be slightly out
  // of order.
  Syslog line{level, sdk::driver::entity::FormatRFC3339Nano(sdk::driver::entity::Time::Now()),
              PlainText(values)};
  std::lock_guard lock(mu_);
  logs_.push_back(std::move(line));
}

}  // namespace utils
