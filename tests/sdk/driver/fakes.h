// Small in-memory stand-ins for the bus and the link's device records, and a captured log.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/conn/mq/mq.h"
#include "sdk/driver/table_index.h"

namespace sdk::driver::testing {

struct Published {
  std::vector<std::string> parts;
  std::string body;
  bool had_deadline = false;
};

class FakeMQ : public sdk::conn::mq::MQ {
 public:
  void Callback(std::shared_ptr<sdk::conn::mq::Callback> cb) override {
    std::lock_guard lk(mu_);
    callback_ = std::move(cb);
  }
  // The callback the bus's user registered, to play connection changes to it.
  std::shared_ptr<sdk::conn::mq::Callback> RegisteredCallback() const {
    std::lock_guard lk(mu_);
    return callback_;
  }
  base::Error Consume(const base::Context&, const std::vector<std::string>&, int,
                      sdk::conn::mq::Handler) override {
    return {};
  }
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& parts,
                      std::string_view body) override;
  base::Error UnSubscription(const base::Context&, const std::vector<std::string>&) override {
    return {};
  }

  std::vector<Published> Sent() const;
  void FailWith(base::Error e);

 private:
  mutable std::mutex mu_;
  std::vector<Published> sent_;                        // guarded by mu_
  base::Error fail_;                                   // guarded by mu_
  std::shared_ptr<sdk::conn::mq::Callback> callback_;  // guarded by mu_
};

class FakeIndex : public DeviceTableIndex {
 public:
  // device -> every table that lists it, the last one being the device's table.
  std::map<std::string, std::vector<std::string>> tables;
  std::optional<std::string> TableOf(const std::string& device) const override;
  size_t TableCount(const std::string& device) const override;
};

// Sends the process's log to a file as JSON lines at debug level, for the test's life.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  std::vector<nlohmann::json> Lines() const;

 private:
  std::string path_;
};

}  // namespace sdk::driver::testing
