// A logger sink that keeps every line in memory, for tests that read the log back.
//
//   auto lines = std::make_shared<std::vector<std::string>>();
//   auto mu = std::make_shared<std::mutex>();
//   logger::InitLoggerWithSink(config, std::make_unique<testsupport::MemorySink>(lines, mu));
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "logger/sink.h"

namespace testsupport {

class MemorySink : public logger::Sink {
 public:
  MemorySink(std::shared_ptr<std::vector<std::string>> lines, std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(*mu_);
    lines_->emplace_back(line);
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;  // guarded by *mu_
  std::shared_ptr<std::mutex> mu_;
};

// The JSON log lines of `output` (one per line, as the driver writes them) whose "msg" is
// exactly `msg`.
inline std::vector<nlohmann::json> LogLines(const std::string& output, const std::string& msg) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    auto j = nlohmann::json::parse(output.substr(start, end - start), nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    start = end + 1;
  }
  return out;
}

// The end of a long output, for a failure message.
inline std::string Tail(const std::string& text, size_t bytes = 6000) {
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace testsupport
