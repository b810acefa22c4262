// The connector's configuration document as the driver manager sends it with each start
// request, and the three steps that complete it before any client is built:
// InstanceConfigDefaultVault, MergeInstAndTableConfig and MergeConfig.
//
// Settings that may be absent are optional: absent differs from false, 0 or empty text.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/record.h"
#include "sdk/driver/entity/tag.h"

namespace internal::model {

// Broker, TLS and script settings, at instance and at table level. The user interface
// labels each field with the text in its comment.
struct Settings {
  std::string Server;                         // "服务器地址和端口"
  std::string Username;                       // "用户名"
  std::string Password;                       // "密码"
  std::optional<double> Qos;                  // "服务指令"
  std::string ClientID;                       // "客户端ID"
  std::string Javascript;                     // "脚本"
  std::string Ssl;                            // "ssl": TLS only when exactly "true"
  std::optional<std::string> CertType;        // "证书类型"
  std::optional<bool> SslSecure;              // "是否验证"
  std::optional<std::string> CaFile;          // "CA文件"
  std::optional<std::string> ClientCertFile;  // "客户端证书"
  std::optional<std::string> ClientKeyFile;   // "客户端key文件"
  std::string Topic;                          // "订阅的topic"
  std::optional<bool> UseNodeTopic;           // "只使用设备配置的topic"
  std::optional<bool> OnlyUseInstanceTopic;   // "只使用实例配置的topic和脚本"
};
constexpr auto DescribeFields(const Settings*) {
  using C = Settings;
  return std::make_tuple(
      base::Field("Server", "server", &C::Server),
      base::Field("Username", "username", &C::Username),
      base::Field("Password", "password", &C::Password), base::Field("Qos", "qos", &C::Qos),
      base::Field("ClientID", "clientId", &C::ClientID),
      base::Field("Javascript", "javascript", &C::Javascript), base::Field("Ssl", "ssl", &C::Ssl),
      base::Field("CertType", "certtype", &C::CertType),
      base::Field("SslSecure", "sslsecure", &C::SslSecure),
      base::Field("CaFile", "cafile", &C::CaFile),
      base::Field("ClientCertFile", "clientcertfile", &C::ClientCertFile),
      base::Field("ClientKeyFile", "clientkeyfile", &C::ClientKeyFile),
      base::Field("Topic", "topic", &C::Topic),
      base::Field("UseNodeTopic", "usenodetopic", &C::UseNodeTopic),
      base::Field("OnlyUseInstanceTopic", "onlyUseInstanceTopic", &C::OnlyUseInstanceTopic));
}

// The host's tag with the type that governs conversion of parsed values.
struct Tag : sdk::driver::entity::Tag {
  std::optional<std::string> DataType;
};
constexpr auto DescribeFields(const Tag*) {
  using T = sdk::driver::entity::Tag;
  return std::make_tuple(
      base::Field("ID", "id", &T::ID), base::Field("Name", "name", &T::Name),
      base::Field("TagValue", "tagValue", &T::TagValue), base::Field("Fixed", "fixed", &T::Fixed),
      base::Field("Mod", "mod", &T::Mod), base::Field("Range", "range", &T::Range),
      base::Field("DataType", "dataType", &Tag::DataType));
}

// One operation of a configured command.
struct Op {
  int64_t CommandRetryCount = 0;
  std::string Param;
  int64_t ResponseTimeout = 0;  // seconds
  std::string ResponseTopic;
  std::string Tag;
  std::string Topic;
  nlohmann::json Value;  // "值"
};
constexpr auto DescribeFields(const Op*) {
  return std::make_tuple(
      base::Field("CommandRetryCount", "commandRetryCount", &Op::CommandRetryCount),
      base::Field("Param", "param", &Op::Param),
      base::Field("ResponseTimeout", "responseTimeout", &Op::ResponseTimeout),
      base::Field("ResponseTopic", "responseTopic", &Op::ResponseTopic),
      base::Field("Tag", "tag", &Op::Tag), base::Field("Topic", "topic", &Op::Topic),
      base::Field("Value", "Value", &Op::Value));
}

struct TableCommand {
  std::string Name;  // the key by which command lists are merged
  std::vector<Op> Ops;
  std::map<std::string, nlohmann::json> Params;
};
constexpr auto DescribeFields(const TableCommand*) {
  return std::make_tuple(base::Field("Name", "name", &TableCommand::Name),
                         base::Field("Ops", "ops", &TableCommand::Ops),
                         base::Field("Params", "params", &TableCommand::Params));
}

struct Event {
  std::string Id;
  std::string Name;
};
constexpr auto DescribeFields(const Event*) {
  return std::make_tuple(base::Field("Id", "id", &Event::Id),
                         base::Field("Name", "name", &Event::Name));
}

// Instance level ("驱动配置", "数据点列表", "指令列表", "事件列表").
struct InstanceDeviceConfig {
  model::Settings Settings;
  std::vector<Tag> Tags;
  std::vector<TableCommand> Commands;
  std::vector<Event> Events;
};
constexpr auto DescribeFields(const InstanceDeviceConfig*) {
  using C = InstanceDeviceConfig;
  return std::make_tuple(base::Field("Settings", "settings", &C::Settings),
                         base::Field("Tags", "tags", &C::Tags),
                         base::Field("Commands", "commands", &C::Commands),
                         base::Field("Events", "events", &C::Events));
}

// Table level, same fields.
struct Config {
  model::Settings Settings;
  std::vector<Tag> Tags;
  std::vector<TableCommand> Commands;
  std::vector<Event> Events;
};
constexpr auto DescribeFields(const Config*) {
  using C = Config;
  return std::make_tuple(base::Field("Settings", "settings", &C::Settings),
                         base::Field("Tags", "tags", &C::Tags),
                         base::Field("Commands", "commands", &C::Commands),
                         base::Field("Events", "events", &C::Events));
}

struct DeviceSettings {
  std::string CustomId;  // the identifier devices use in their own messages
  std::string Topic;
};
constexpr auto DescribeFields(const DeviceSettings*) {
  return std::make_tuple(base::Field("CustomId", "deviceName", &DeviceSettings::CustomId),
                         base::Field("Topic", "topic", &DeviceSettings::Topic));
}

struct DeviceConfig {
  std::vector<Tag> Tags;
  std::vector<TableCommand> Commands;
  DeviceSettings Settings;
};
constexpr auto DescribeFields(const DeviceConfig*) {
  return std::make_tuple(base::Field("Tags", "tags", &DeviceConfig::Tags),
                         base::Field("Commands", "commands", &DeviceConfig::Commands),
                         base::Field("Settings", "settings", &DeviceConfig::Settings));
}

struct Device {
  std::string TableId;  // set only by MergeConfig; never in JSON
  std::string Id;
  std::string ProjectId;
  std::string ModelId;
  DeviceConfig Config;
};
constexpr auto DescribeFields(const Device*) {
  return std::make_tuple(base::Field("TableId", "", &Device::TableId),
                         base::Field("Id", "id", &Device::Id),
                         base::Field("ProjectId", "project", &Device::ProjectId),
                         base::Field("ModelId", "modelId", &Device::ModelId),
                         base::Field("Config", "device", &Device::Config));
}

struct Table {
  std::string Id;
  std::string ProjectId;
  model::Config Device;
  std::vector<model::Device> Devices;
};
constexpr auto DescribeFields(const Table*) {
  return std::make_tuple(base::Field("Id", "id", &Table::Id),
                         base::Field("ProjectId", "project", &Table::ProjectId),
                         base::Field("Device", "device", &Table::Device),
                         base::Field("Devices", "devices", &Table::Devices));
}

struct InstanceConfig {
  std::string ID;
  std::string GroupId;
  std::string RunMode;
  std::string Name;
  std::string DriverType;
  InstanceDeviceConfig Device;
  std::vector<Table> Tables;
};
constexpr auto DescribeFields(const InstanceConfig*) {
  using C = InstanceConfig;
  return std::make_tuple(
      base::Field("ID", "id", &C::ID), base::Field("GroupId", "groupId", &C::GroupId),
      base::Field("RunMode", "runMode", &C::RunMode), base::Field("Name", "name", &C::Name),
      base::Field("DriverType", "driverType", &C::DriverType),
      base::Field("Device", "device", &C::Device), base::Field("Tables", "tables", &C::Tables));
}

// The script used by a table that has none (and by script debugging by default).
extern const std::string_view kDefaultScript;

// Completes the instance-level settings in place: afterwards every optional one is present.
void InstanceConfigDefaultVault(InstanceConfig& config);

// The table with the instance's settings filled in where the table has none, the default
// script when neither has one (with a warning line naming the table), and the instance's
// tags, commands and events merged in.
Table MergeInstAndTableConfig(const base::Context& ctx, const InstanceConfig& instance,
                              const Table& table);

// The table with every device completed by the table's tags and commands.
Table MergeConfig(const Table& table);

}  // namespace internal::model
