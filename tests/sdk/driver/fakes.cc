/*
 * Gives driver tests a bus that records or fails each publish, a table lookup over a plain map,
 * and a log that can be read back. The bus takes its mutex in each method here, so several threads
 * may publish while a test reads. CapturedLog redirects the process-wide logger and its destructor
 * sends it to stderr, so the lifetimes of two captures must not overlap.
 */
#include "tests/sdk/driver/fakes.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace sdk::driver::testing {

base::Error FakeMQ::Publish(const base::Context& ctx, const std::vector<std::string>& parts,
                            std::string_view body) {
  std::lock_guard lock(mu_);
  // A publish that fails is not recorded.
  if (fail_) return fail_;
  sent_.push_back(Published{parts, std::string(body), ctx.Deadline().has_value()});
  return {};
}

std::vector<Published> FakeMQ::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void FakeMQ::FailWith(base::Error e) {
  std::lock_guard lock(mu_);
  fail_ = std::move(e);
}

std::optional<std::string> FakeIndex::TableOf(const std::string& device) const {
  auto it = tables.find(device);
  // A device with an empty list counts as unknown; back() needs at least one element.
  if (it == tables.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

size_t FakeIndex::TableCount(const std::string& device) const {
  auto it = tables.find(device);
  return it == tables.end() ? 0 : it->second.size();
}

CapturedLog::CapturedLog() {
  char tmpl[] = "/tmp/drvlogXXXXXX";
  // mkstemp fills in the X's in place, hence the writable array. Only the name is needed, so the
  // descriptor is closed.
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  path_ = tmpl;
  logger::Config c;
  c.Level = 5;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = path_;
  logger::InitLogger(c);
}

CapturedLog::~CapturedLog() {
  logger::Config c;
  c.Level = 4;
  c.Format = "json";
  c.Output = "stderr";
  // The logger leaves the file before it is removed.
  logger::InitLogger(c);
  std::remove(path_.c_str());
}

std::vector<nlohmann::json> CapturedLog::Lines() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace sdk::driver::testing
