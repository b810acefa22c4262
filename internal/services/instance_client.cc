#include "internal/services/instance_client.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace internal::services {

base::Result<std::shared_ptr<InstanceClient>> NewInstanceClient(
    const base::Context& start_ctx, const base::Context& driver_ctx,
    const std::vector<model::Table>& tables, const model::InstanceConfig& instance,
    std::shared_ptr<const AppHolder> apps, TaskScheduler* tasks) {
  std::shared_ptr<InstanceClient> c(new InstanceClient());
  c->instance_ = true;
  // The instance's own script, whatever the tables have: a table's script knows only its
  // table's devices.
  auto vm = NewInstanceJsVM(start_ctx, instance.ID, instance.Device.Settings.Javascript);
  if (!vm.ok()) return base::Errorf("创建初始化脚本执行器失败, %+v", vm.error());
  c->vm_ = std::move(*vm);

  // The connection, the topic and the "deviceNotFound" event come from the instance level.
  model::Table& self = c->table_config_;
  self.Id = instance.ID;
  self.Device.Settings = instance.Device.Settings;
  self.Device.Tags = instance.Device.Tags;
  self.Device.Commands = instance.Device.Commands;
  self.Device.Events = instance.Device.Events;

  c->tables_ = tables;
  // Indexed after the copy: the indexes point into the client's own tables.
  for (const auto& t : c->tables_) {
    auto& devices = c->table_devices_[t.Id];
    for (const auto& d : t.Devices) {
      devices[d.Id] = &d;
      c->table_of_[&d] = t.Id;
    }
    for (const auto& d : t.Devices) {
      std::string_view cid = base::TrimSpace(d.Config.Settings.CustomId);
      if (!cid.empty()) c->custom_id_to_device_id_[t.Id][std::string(cid)] = d.Id;
    }
  }
  for (const auto& [table, devices] : c->table_devices_) c->device_count_ += devices.size();
  c->Init(start_ctx, driver_ctx, std::move(apps), tasks, 2 * c->table_devices_.size());
  return c;
}

// Tables are searched in the configuration's order: a device listed in several tables is
// found in the first of them.
const model::Device* InstanceClient::GetDevice(const std::string& id) const {
  for (const auto& t : tables_) {
    auto devices = table_devices_.find(t.Id);
    if (devices == table_devices_.end()) continue;
    if (auto d = devices->second.find(id); d != devices->second.end()) return d->second;
  }
  return nullptr;
}

const model::Device* InstanceClient::GetDeviceByCustomId(const std::string& custom_id) const {
  for (const auto& t : tables_) {
    auto ids = custom_id_to_device_id_.find(t.Id);
    if (ids == custom_id_to_device_id_.end()) continue;
    auto id = ids->second.find(custom_id);
    if (id != ids->second.end()) return GetDevice(id->second);
  }
  return nullptr;
}

std::string InstanceClient::TableOf(const model::Device& device) const {
  auto it = table_of_.find(&device);
  return it == table_of_.end() ? device.TableId : it->second;
}

base::Result<std::optional<std::string>> InstanceClient::SendCommand(const base::Context& ctx,
                                                                     const std::string& serial_no,
                                                                     const std::string& table_id,
                                                                     const std::string& device_id,
                                                                     const nlohmann::json& op) {
  auto devices = table_devices_.find(table_id);
  if (devices == table_devices_.end()) {
    CountCommandError();
    return base::Errorf("设备表不存在: %s", device_id);
  }
  auto device = devices->second.find(device_id);
  if (device == devices->second.end()) {
    CountCommandError();
    return base::Errorf("设备不存在: %s", device_id);
  }
  return SendToDevice(ctx, serial_no, table_id, *device->second, op);
}

void InstanceClient::TopicSets(const logger::Logger&, std::map<std::string, int>& data,
                               std::map<std::string, int>&) const {
  // Exactly the instance's topic, as configured (even empty); devices' own topics and
  // response topics are not subscribed in this mode.
  data[table_config_.Device.Settings.Topic] = 0;
}

size_t InstanceClient::DeviceCount() const { return device_count_; }

base::Result<std::shared_ptr<JSvm>> InstanceClient::NewParseVm(const jsbase::ExecutorPtr& exec) {
  return NewJsVMWithInstanceClient(driver_start_ctx_, table_config_.Id,
                                   table_config_.Device.Settings.Javascript, cli().get(), this,
                                   exec);
}

std::string InstanceClient::PointTable(const model::Device& device) const {
  // Empty in this mode: the host finds the device's table, or refuses a device that is in
  // several tables.
  return device.TableId;
}

std::string InstanceClient::EventTable() const {
  // A device that matched nothing has no table; the platform files events under a table, so
  // the event names the first table served (in the configuration's order).
  return tables_.empty() ? std::string() : tables_.front().Id;
}

}  // namespace internal::services
