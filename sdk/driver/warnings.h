// Warning reporting: fills in the table and the time a driver left out and publishes one
// JSON message per call ("warningStorage" for a warning, "warningUpdate" for a recovery).
// Keeps no state; safe from any number of tasks.
#pragma once

#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/entity/warn.h"
#include "sdk/driver/table_index.h"

namespace sdk::driver {

class Warnings {
 public:
  struct Options {
    std::string project;     // host setting `project`
    base::Duration timeout;  // host setting `mq.timeout`: bounds each publish
  };

  // All references must outlive this object.
  Warnings(sdk::conn::mq::MQ& bus, const DeviceTableIndex& index, Options options);

  // The caller's context is not used for publishing.
  base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn) const;
  base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table,
                                   const std::string& id,
                                   const entity::WarnRecovery& recovery) const;

 private:
  base::Error Publish(const char* kind, const std::string& table, const std::string& device,
                      const std::string& body) const;

  sdk::conn::mq::MQ& bus_;
  const DeviceTableIndex& index_;
  Options options_;
};

}  // namespace sdk::driver
