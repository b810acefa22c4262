// Point reporting: checks a driver's point, converts its numeric values by their tags'
// settings, keeps the previous values the range rules ask for, and publishes the point as
// one JSON message on the bus under "data", project, table, device.
//
// The host services object owns one Points and delegates `WritePoints` to it. It is called
// from many worker tasks at once; each call has its own field map and publishing context.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/entity/point.h"
#include "sdk/driver/table_index.h"
#include "sdk/driver/value_cache.h"

namespace sdk::driver {

class Points {
 public:
  struct Options {
    std::string project;     // host setting `project`
    base::Duration timeout;  // host setting `mq.timeout`: bounds each publish
    // Host setting `groupId`, read per point (a start request may replace it).
    std::function<std::string()> group_id;
  };

  // All references must outlive this object.
  Points(sdk::conn::mq::MQ& bus, const DeviceTableIndex& index, ValueCache& cache_value,
         Options options);

  // Checks the point (table found, device id, fields) and reports it.
  base::Error WritePoints(const base::Context& ctx, const entity::Point& point) const;

 private:
  // The work after the checks. `group`: the log fields of the table and group are still to
  // be added to ctx (from WritePoints); null: ctx carries them already.
  base::Error report(const base::Context& ctx, const std::string& table, const std::string* group,
                     const entity::Point& point) const;

  sdk::conn::mq::MQ& bus_;
  const DeviceTableIndex& index_;
  ValueCache& cache_value_;  // concurrent by itself
  Options options_;
};

}  // namespace sdk::driver
