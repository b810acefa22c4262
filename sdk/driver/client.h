// The driver-manager link: keeps the process connected to the driver manager, serves its
// seven request streams against the `Driver`, watches the link with a health check and
// rebuilds it when the manager stops answering. It also carries the device-to-table index
// of the latest start configuration, read by point and warning reporting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/entity/entity.h"
#include "sdk/driver/grpc/config.h"

namespace sdk::driver {

// What the link needs from the host settings. `group` and `set_group` read and replace the
// group id as a whole (a start configuration may replace it).
struct LinkOptions {
  grpc::Config settings;
  std::string project;
  std::string service_id;
  std::string driver_id;
  std::string driver_name;
  std::function<std::string()> group;
  std::function<void(const std::string&)> set_group;
};

// The part of a start configuration the host reads itself.
struct InstanceTable {
  std::string Id;
  std::vector<entity::Device> Devices;
};
constexpr auto DescribeFields(const InstanceTable*) {
  return std::make_tuple(base::Field("Id", "id", &InstanceTable::Id),
                         base::Field("Devices", "devices", &InstanceTable::Devices));
}
struct Instance {
  std::string Id;
  std::optional<bool> Debug;  // absent: the log level stays as it is
  std::string GroupId;
  std::vector<InstanceTable> Tables;
};
constexpr auto DescribeFields(const Instance*) {
  return std::make_tuple(base::Field("Id", "id", &Instance::Id),
                         base::Field("Debug", "debug", &Instance::Debug),
                         base::Field("GroupId", "groupId", &Instance::GroupId),
                         base::Field("Tables", "tables", &Instance::Tables));
}

// One device's place in the latest start configuration.
struct DeviceTable {
  std::string table;  // the last table listing the device (cacheConfig)
  size_t tables = 0;  // how many tables list it (size of its cacheConfigNum set)
};

// cacheConfig (device → last table) and cacheConfigNum (device → all its tables). A start
// request replaces both at once, so a reader sees the old index or the new one, never a
// half-built one.
class DeviceTables {
 public:
  std::optional<DeviceTable> Lookup(const std::string& device) const;
  std::set<std::string> TablesOf(const std::string& device) const;
  // Rebuilds both maps from the tables of a start configuration, in order.
  void Rebuild(const std::vector<InstanceTable>& tables);
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> cache_config_;                // guarded by mu_
  std::unordered_map<std::string, std::set<std::string>> cache_config_num_;  // guarded by mu_
};

// The JSON text of a GrpcResult: code 200 with the value, or 400 with the error text and a
// null result. Empty when the value cannot be encoded.
std::string EncodeGrpcResult(const base::Result<entity::Any>& result);

// "rpc error: code = Unavailable desc = ..." for a failed call.
base::Error StatusError(int code, const std::string& message);

class Connection;

// The failure answered at once when a stream's request queue is full.
inline constexpr const char* kBusyText = "驱动繁忙,请稍后重试";
// The failure answering a Start that a newer Start replaced before it took effect.
inline constexpr const char* kSupersededText = "启动请求已被新的启动请求取代";
// Given to a queued request whose stream ended before it ran (the answer cannot arrive).
inline constexpr const char* kStreamEndedText = "stream已结束,请求未执行";
// How long ~Client waits for request handlers after cancelling them.
inline constexpr std::chrono::seconds kHandlerGrace{2};

class Client {
 public:
  Client(LinkOptions options, App& app, std::shared_ptr<Driver> driver);
  // Stops the link, cancels the request handlers still running and waits for them at most
  // kHandlerGrace; a handler still running then is left to finish on its own (the App must
  // outlive it).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the supervisor on a task of its own and returns at once.
  void Start();
  // Stops the supervisor and closes the connection; the streams end with it, so no new
  // request arrives once it returns.
  void Stop();

  int32_t StreamCount() const;
  // Empty while the link serves (all streams open, the latest health call answered);
  // otherwise why not.
  std::string NotReadyReason() const;
  const DeviceTables& Devices() const;
  std::optional<DeviceTable> LookupDevice(const std::string& device) const;
  const LinkOptions& Options() const;
  // The connection of the current link run; null between runs.
  std::shared_ptr<Connection> CurrentConnection() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sdk::driver
