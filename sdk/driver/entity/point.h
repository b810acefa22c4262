// A data point as a driver reports it, and the bus message built from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "sdk/driver/entity/tag.h"
#include "sdk/utils/numberx/value.h"

namespace sdk::driver::entity {

struct Field {
  entity::Tag Tag;
  // May hold no value at all; such a field is logged and left out.
  sdk::utils::numberx::Value Value;
};
constexpr auto DescribeFields(const Field*) {
  return std::make_tuple(base::Field("Tag", "tag", &Field::Tag),
                         base::Field("Value", "value", &Field::Value));
}

struct Point {
  std::string Table;  // empty: looked up from the device id
  std::string ID;
  std::string CID;
  std::vector<entity::Field> Fields;
  int64_t UnixTime = 0;  // milliseconds since the Unix epoch; 0: now
  // Passed on unchanged; absent is written as null.
  std::optional<std::map<std::string, std::string>> FieldTypes;
};
constexpr auto DescribeFields(const Point*) {
  using C = Point;
  return std::make_tuple(base::Field("Table", "table", &C::Table), base::Field("ID", "id", &C::ID),
                         base::Field("CID", "cid", &C::CID),
                         base::Field("Fields", "fields", &C::Fields),
                         base::Field("UnixTime", "time", &C::UnixTime),
                         base::Field("FieldTypes", "fieldTypes", &C::FieldTypes));
}

// The bus message body of one point.
struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source;
  std::map<std::string, sdk::utils::numberx::Value> Fields;
  int64_t UnixTime = 0;
  std::optional<std::map<std::string, std::string>> FieldTypes;
};
constexpr auto DescribeFields(const WritePoint*) {
  using C = WritePoint;
  return std::make_tuple(base::Field("ID", "id", &C::ID), base::Field("CID", "cid", &C::CID),
                         base::Field("Source", "source", &C::Source),
                         base::Field("Fields", "fields", &C::Fields),
                         base::Field("UnixTime", "time", &C::UnixTime),
                         base::Field("FieldTypes", "fieldTypes", &C::FieldTypes));
}

}  // namespace sdk::driver::entity
