// The script-debugging requests that reach the connector through the HTTP proxy, and the
// command document one of them carries.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace internal::model {

// A command request as the platform writes it. JSON numbers arrive as doubles.
struct Cmd {
  std::string Table;
  std::string TableData;  // the device id
  std::string Name;
  std::vector<std::map<std::string, nlohmann::json>> Ops;  // only the first one is run
  std::map<std::string, nlohmann::json> Params;            // looked up by an op's `param`
};
constexpr auto DescribeFields(const Cmd*) {
  return std::make_tuple(base::Field("Table", "table", &Cmd::Table),
                         base::Field("TableData", "tableData", &Cmd::TableData),
                         base::Field("Name", "name", &Cmd::Name),
                         base::Field("Ops", "ops", &Cmd::Ops),
                         base::Field("Params", "params", &Cmd::Params));
}

// "debugParse": a parse script run on a sample message.
struct DebugParseReq {
  std::string Topic;
  std::string Payload;     // its UTF-8 bytes are the message bytes
  std::string Javascript;  // empty: the default script
};
constexpr auto DescribeFields(const DebugParseReq*) {
  return std::make_tuple(base::Field("Topic", "topic", &DebugParseReq::Topic),
                         base::Field("Payload", "payload", &DebugParseReq::Payload),
                         base::Field("Javascript", "javascript", &DebugParseReq::Javascript));
}

// "debugCommand": a command script run on a sample command for a configured device.
struct DebugCommandReq {
  Cmd Command;
  std::string Javascript;  // empty: the default script
};
constexpr auto DescribeFields(const DebugCommandReq*) {
  return std::make_tuple(base::Field("Command", "command", &DebugCommandReq::Command),
                         base::Field("Javascript", "javascript", &DebugCommandReq::Javascript));
}

}  // namespace internal::model
