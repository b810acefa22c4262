// From a parse script's results to the points of the matched devices: the device match (custom
// id first, then device id), the conversion of each value by its tag's data type, and the
// point itself. Pure apart from its debug and error lines: the caller writes the points and
// raises the "deviceNotFound" event for what matched no device. Shared by the table clients
// and the instance client, which differ only in how they look devices up and in the table a
// point names.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/model/config.h"
#include "internal/services/jsvm.h"
#include "logger/logger.h"
#include "sdk/driver/entity/point.h"
#include "sdk/utils/numberx/value.h"

namespace internal::services {

// A parse result's value converted by the tag's data type; the error text on failure.
base::Result<sdk::utils::numberx::Value> ConvertByDataType(const std::string& data_type,
                                                           const nlohmann::json& value);

struct MappedPoints {
  std::vector<sdk::driver::entity::Point> points;
  // The results that named no known device, with their trimmed id.
  struct Unknown {
    std::string id;
    const ParseResult* result;  // points into the results given
  };
  std::vector<Unknown> unknown;
};

// `table_of` gives the table a point of the device names.
MappedPoints PointsOfResults(const ParseResults& results, const ModelClient& devices,
                             const std::function<std::string(const model::Device&)>& table_of,
                             const logger::Logger& log);

}  // namespace internal::services
