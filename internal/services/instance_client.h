// `InstanceClient`: the connector's one client in instance mode (the instance-level setting
// "onlyUseInstanceTopic"). One MQTT connection configured at instance level, subscribed to
// the instance's topic only, runs the instance's script for the devices of every table.
//
// It is the table client with the differences of this mode, so the connection, the parse
// pipeline and the command delivery are the table client's own:
//   - the device indexes are kept per table and searched table by table;
//   - its points name no table: the host resolves the table from the device id and refuses a
//     device listed in several tables;
//   - commands name their table; there are no response topics, so an awaited command is
//     always re-sent until its retries are spent;
//   - its handler texts name no table, and its metrics are labelled with the instance id.
// `start` blocks until the first connection (or the driver context's end): the driver calls
// it synchronously, outside its lock.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/services/table_client.h"

namespace internal::services {

class InstanceClient final : public TableClient {
 public:
  const model::Device* GetDevice(const std::string& id) const override;
  const model::Device* GetDeviceByCustomId(const std::string& custom_id) const override;
  std::string TableOf(const model::Device& device) const override;

  // SendCommand with the request's table: "设备表不存在: %s" when the client serves no such
  // table, "设备不存在: %s" when that table has no such device (both name the device id).
  base::Result<std::optional<std::string>> SendCommand(const base::Context& ctx,
                                                       const std::string& serial_no,
                                                       const std::string& table_id,
                                                       const std::string& device_id,
                                                       const nlohmann::json& op);

  const std::string& InstanceId() const { return TableConfig().Id; }
  // The tables served, in the configuration's order.
  const std::vector<model::Table>& tables() const { return tables_; }

 protected:
  void TopicSets(const logger::Logger& log, std::map<std::string, int>& data,
                 std::map<std::string, int>& responses) const override;
  size_t DeviceCount() const override;
  base::Result<std::shared_ptr<JSvm>> NewParseVm(const jsbase::ExecutorPtr& exec) override;
  std::string PointTable(const model::Device& device) const override;
  std::string EventTable() const override;

 private:
  friend base::Result<std::shared_ptr<InstanceClient>> NewInstanceClient(
      const base::Context&, const base::Context&, const std::vector<model::Table>&,
      const model::InstanceConfig&, std::shared_ptr<const AppHolder>, TaskScheduler*);
  InstanceClient() = default;

  // Filled by NewInstanceClient and never written afterwards: read without a lock.
  std::vector<model::Table> tables_;
  using DeviceMap = std::unordered_map<std::string, const model::Device*>;
  std::unordered_map<std::string, DeviceMap> table_devices_;  // table id → device id → device
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>>
      custom_id_to_device_id_;  // table id → custom id → device id
  std::unordered_map<const model::Device*, std::string> table_of_;  // device → its table id
  size_t device_count_ = 0;
};

// Builds the client without connecting: the instance's script VM (never a table's script and
// never the default script), the per-table indexes and a parse queue of twice the number of
// tables. `tables` are the kept tables, merged with the instance but not completed per table.
base::Result<std::shared_ptr<InstanceClient>> NewInstanceClient(
    const base::Context& start_ctx, const base::Context& driver_ctx,
    const std::vector<model::Table>& tables, const model::InstanceConfig& instance,
    std::shared_ptr<const AppHolder> apps, TaskScheduler* tasks);

}  // namespace internal::services
