// Warnings (alarms) as a driver raises them, and the bus messages built from them.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "sdk/driver/entity/tag.h"
#include "sdk/utils/numberx/value.h"

namespace json {
class Writer;
struct ReadPath;
}  // namespace json

namespace sdk::driver::entity {

// A moment with the zone it was given in. Without an offset the moment is shown in the
// process's local zone.
struct Time {
  std::chrono::system_clock::time_point At;
  std::optional<std::chrono::seconds> Offset;

  // The current time in the local zone.
  static Time Now();
};

// RFC 3339 to the second, in the time's own zone: 2024-05-06T07:08:09+08:00, or ...Z in UTC.
std::string FormatRFC3339(const Time& t);
// The same with the fraction of a second, up to nine digits without trailing zeros (none
// when it is zero): 2024-05-06T07:08:09.12+08:00.
std::string FormatRFC3339Nano(const Time& t);
// Accepts RFC 3339 with or without fractions of a second.
base::Result<Time> ParseRFC3339(std::string_view text);

// As JSON a time is its RFC 3339 text (fractions of a second kept when there are any).
void JsonWrite(json::Writer& w, const Time& t);
base::Error JsonRead(const nlohmann::json& j, Time& out, json::ReadPath& path);

using WarnProcessed = std::string;
using WarnStatus = std::string;

// A tag with its value; in JSON the tag's members stand beside `value`, not nested.
struct WarnTag : Tag {
  sdk::utils::numberx::Value Value;
};
constexpr auto DescribeFields(const WarnTag*) {
  return std::make_tuple(
      base::Field("ID", "id", &Tag::ID), base::Field("Name", "name", &Tag::Name),
      base::Field("TagValue", "tagValue", &Tag::TagValue),
      base::Field("Fixed", "fixed", &Tag::Fixed), base::Field("Mod", "mod", &Tag::Mod),
      base::Field("Range", "range", &Tag::Range), base::Field("Value", "value", &WarnTag::Value));
}

struct Warn {
  std::string ID;
  std::string TableId;  // empty: looked up from the device id
  std::string TableDataId;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;  // absent: written as null
  std::optional<std::vector<std::string>> WarningType;
  WarnProcessed Processed;
  std::optional<entity::Time> Time;  // absent: now
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};
constexpr auto DescribeFields(const Warn*) {
  using C = Warn;
  return std::make_tuple(
      base::Field("ID", "id", &C::ID), base::Field("TableId", "tableId", &C::TableId),
      base::Field("TableDataId", "tableDataId", &C::TableDataId),
      base::Field("Level", "level", &C::Level), base::Field("Ruleid", "ruleid", &C::Ruleid),
      base::Field("Fields", "fields", &C::Fields),
      base::Field("WarningType", "type", &C::WarningType),
      base::Field("Processed", "processed", &C::Processed), base::Field("Time", "time", &C::Time),
      base::Field("Alert", "alert", &C::Alert), base::Field("Status", "status", &C::Status),
      base::Field("Handle", "handle", &C::Handle), base::Field("Desc", "desc", &C::Desc));
}

struct WarnSendTable {
  std::string ID;
};
constexpr auto DescribeFields(const WarnSendTable*) {
  return std::make_tuple(base::Field("ID", "id", &WarnSendTable::ID));
}

// The host's table record with only the device id filled: `table` is always empty and
// `data` always null.
struct WarnSendTableData {
  std::string TableID;
  std::string ID;
  nlohmann::json Data;  // null
};
constexpr auto DescribeFields(const WarnSendTableData*) {
  using C = WarnSendTableData;
  return std::make_tuple(base::Field("TableID", "table", &C::TableID),
                         base::Field("ID", "id", &C::ID), base::Field("Data", "data", &C::Data));
}

struct WarnSend {
  std::string ID;
  WarnSendTable Table;
  WarnSendTableData TableData;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  WarnProcessed Processed;
  std::string Time;
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};
constexpr auto DescribeFields(const WarnSend*) {
  using C = WarnSend;
  return std::make_tuple(
      base::Field("ID", "id", &C::ID), base::Field("Table", "table", &C::Table),
      base::Field("TableData", "tableData", &C::TableData),
      base::Field("Level", "level", &C::Level), base::Field("Ruleid", "ruleid", &C::Ruleid),
      base::Field("Fields", "fields", &C::Fields),
      base::Field("WarningType", "type", &C::WarningType),
      base::Field("Processed", "processed", &C::Processed), base::Field("Time", "time", &C::Time),
      base::Field("Alert", "alert", &C::Alert), base::Field("Status", "status", &C::Status),
      base::Field("Handle", "handle", &C::Handle), base::Field("Desc", "desc", &C::Desc));
}

struct WarnRecoveryData {
  std::optional<entity::Time> Time;  // absent: now
  std::optional<std::vector<WarnTag>> Fields;
};
constexpr auto DescribeFields(const WarnRecoveryData*) {
  using C = WarnRecoveryData;
  return std::make_tuple(base::Field("Time", "recoveryTime", &C::Time),
                         base::Field("Fields", "recoveryFields", &C::Fields));
}

struct WarnRecovery {
  std::optional<std::vector<std::string>> ID;  // ids of the warnings that recovered
  WarnRecoveryData Data;
};
constexpr auto DescribeFields(const WarnRecovery*) {
  return std::make_tuple(base::Field("ID", "id", &WarnRecovery::ID),
                         base::Field("Data", "data", &WarnRecovery::Data));
}

struct WarnRecoveryDataSend {
  std::string Time;
  std::optional<std::vector<WarnTag>> Fields;
};
constexpr auto DescribeFields(const WarnRecoveryDataSend*) {
  using C = WarnRecoveryDataSend;
  return std::make_tuple(base::Field("Time", "recoveryTime", &C::Time),
                         base::Field("Fields", "recoveryFields", &C::Fields));
}

struct WarnRecoverySend {
  std::optional<std::vector<std::string>> ID;
  WarnRecoveryDataSend Data;
};
constexpr auto DescribeFields(const WarnRecoverySend*) {
  return std::make_tuple(base::Field("ID", "id", &WarnRecoverySend::ID),
                         base::Field("Data", "data", &WarnRecoverySend::Data));
}

}  // namespace sdk::driver::entity
