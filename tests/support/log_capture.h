// A logger sink that keeps every line in memory, for tests that read the log back.
//
//   auto lines = std::make_shared<std::vector<std::string>>();
//   auto mu = std::make_shared<std::mutex>();
//   logger::InitLoggerWithSink(config, std::make_unique<testsupport::MemorySink>(lines, mu));
#pragma once

#include <memory>
#include <mutex>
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

}  // namespace testsupport
