// Point reporting: checks a driver's point, converts its numeric values by their tags'
// settings, keeps the previous values the range rules ask for, and publishes the point as
// one JSON message on the bus under "data", project, table, device.
//
// The host services object owns one Points and delegates `WritePoints` to it. It is called
// from many worker tasks at once; each call has its own field map and publishing context.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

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
  // WritePoints of each point in turn, except that their publications go to the bus together
  // after the last one's checks (one write on an MQTT bus); each point's result in its place.
  std::vector<base::Error> WritePointsBatch(const base::Context& ctx,
                                            std::span<const entity::Point> points) const;

 private:
  // The checks of WritePoints: the point's table, or why it cannot be reported.
  base::Result<std::string> Check(const entity::Point& point) const;
  // The work after the checks up to the publication: the point's body. `group`: the log
  // fields of the table and group are still to be added to ctx (from WritePoints); null: ctx
  // carries them already.
  base::Result<std::string> Body(const base::Context& ctx, const std::string& table,
                                 const std::string* group, const entity::Point& point) const;
  // Body, then the publication.
  base::Error report(const base::Context& ctx, const std::string& table, const std::string* group,
                     const entity::Point& point) const;

  sdk::conn::mq::MQ& bus_;
  const DeviceTableIndex& index_;
  ValueCache& cache_value_;  // concurrent by itself
  Options options_;
};

}  // namespace sdk::driver
