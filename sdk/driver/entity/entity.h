// Host records that cross the host-driver boundary and travel as JSON under these keys.
// Point, Field, Tag and the warning records live beside this file in their own headers.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace sdk::driver::entity {

// Any JSON value (the drivers' "any" results and event data).
using Any = nlohmann::json;

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;
  Any Data;
};
constexpr auto DescribeFields(const Event*) {
  return std::make_tuple(
      base::Field("Table", "table", &Event::Table), base::Field("ID", "id", &Event::ID),
      base::Field("EventID", "eventId", &Event::EventID),
      base::Field("UnixTime", "time", &Event::UnixTime), base::Field("Data", "data", &Event::Data));
}

struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;  // milliseconds since the Unix epoch
  std::string Desc;
};
constexpr auto DescribeFields(const Log*) {
  return std::make_tuple(base::Field("SerialNo", "serialNo", &Log::SerialNo),
                         base::Field("Status", "status", &Log::Status),
                         base::Field("UnixTime", "time", &Log::UnixTime),
                         base::Field("Desc", "desc", &Log::Desc));
}

struct TableData {
  std::string TableID;
  std::string ID;
  std::map<std::string, Any> Data;
};
constexpr auto DescribeFields(const TableData*) {
  return std::make_tuple(base::Field("TableID", "table", &TableData::TableID),
                         base::Field("ID", "id", &TableData::ID),
                         base::Field("Data", "data", &TableData::Data));
}

// Byte fields are never JSON-encoded by the host: these are built from stream requests.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  std::string Command;  // the command body (JSON) as received
};
constexpr auto DescribeFields(const Command*) {
  using C = entity::Command;
  return std::make_tuple(base::Field("Table", "table", &C::Table), base::Field("Id", "id", &C::Id),
                         base::Field("SerialNo", "serialNo", &C::SerialNo),
                         base::Field("Command", "", &C::Command));
}

struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  std::string Command;
};
constexpr auto DescribeFields(const BatchCommand*) {
  using C = BatchCommand;
  return std::make_tuple(
      base::Field("Table", "table", &C::Table), base::Field("Ids", "ids", &C::Ids),
      base::Field("SerialNo", "serialNo", &C::SerialNo), base::Field("Command", "", &C::Command));
}

struct GrpcResult {
  int64_t Code = 0;
  std::string Error;
  Any Result;  // null on failure
};
constexpr auto DescribeFields(const GrpcResult*) {
  return std::make_tuple(base::Field("Code", "code", &GrpcResult::Code),
                         base::Field("Error", "error", &GrpcResult::Error),
                         base::Field("Result", "result", &GrpcResult::Result));
}

struct Device {
  std::string Id;
};
constexpr auto DescribeFields(const Device*) {
  return std::make_tuple(base::Field("Id", "id", &Device::Id));
}

}  // namespace sdk::driver::entity
