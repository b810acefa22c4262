#include "internal/services/instance_client.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace internal::services {

base::Result<std::shared_ptr<InstanceClient>> newInstanceClient(
    const base::Context& startCtx, const base::Context& driverCtx,
    const std::vector<model::Table>& tables, const model::InstanceConfig& instance,
    std::shared_ptr<const AppHolder> apps, TaskScheduler* tasks) {
  std::shared_ptr<InstanceClient> c(new InstanceClient());
  c->instance_ = true;
  // The instance's own script, whatever the tables have: a table's script knows only its
  // table's devices.
  auto vm = NewInstanceJsVM(startCtx, instance.ID, instance.Device.Settings.Javascript);
  if (!vm.ok()) return base::Errorf("创建初始化脚本执行器失败, %+v", vm.error());
  c->vm_ = std::move(*vm);

  // The connection, the topic and the "deviceNotFound" event come from the instance level.
  model::Table& self = c->tableConfig_;
  self.Id = instance.ID;
  self.Device.Settings = instance.Device.Settings;
  self.Device.Tags = instance.Device.Tags;
  self.Device.Commands = instance.Device.Commands;
  self.Device.Events = instance.Device.Events;

  c->tables_ = tables;
  // Indexed after the copy: the indexes point into the client's own tables.
  for (const auto& t : c->tables_) {
    auto& devices = c->tableDevices_[t.Id];
    for (const auto& d : t.Devices) {
      devices[d.Id] = &d;
      c->tableOf_[&d] = t.Id;
    }
    for (const auto& d : t.Devices) {
      std::string_view cid = base::TrimSpace(d.Config.Settings.CustomId);
      if (!cid.empty()) c->customIdToDeviceId_[t.Id][std::string(cid)] = d.Id;
    }
  }
  for (const auto& [table, devices] : c->tableDevices_) c->deviceCount_ += devices.size();
  c->init(startCtx, driverCtx, std::move(apps), tasks, 2 * c->tableDevices_.size());
  return c;
}

// Tables are searched in the configuration's order: a device listed in several tables is
// found in the first of them.
const model::Device* InstanceClient::GetDevice(const std::string& id) const {
  for (const auto& t : tables_) {
    auto devices = tableDevices_.find(t.Id);
    if (devices == tableDevices_.end()) continue;
    if (auto d = devices->second.find(id); d != devices->second.end()) return d->second;
  }
  return nullptr;
}

const model::Device* InstanceClient::GetDeviceByCustomId(const std::string& customId) const {
  for (const auto& t : tables_) {
    auto ids = customIdToDeviceId_.find(t.Id);
    if (ids == customIdToDeviceId_.end()) continue;
    auto id = ids->second.find(customId);
    if (id != ids->second.end()) return GetDevice(id->second);
  }
  return nullptr;
}

std::string InstanceClient::TableOf(const model::Device& device) const {
  auto it = tableOf_.find(&device);
  return it == tableOf_.end() ? device.TableId : it->second;
}

base::Result<std::optional<std::string>> InstanceClient::sendCommand(const base::Context& ctx,
                                                                     const std::string& serialNo,
                                                                     const std::string& tableId,
                                                                     const std::string& deviceId,
                                                                     const nlohmann::json& op) {
  auto devices = tableDevices_.find(tableId);
  if (devices == tableDevices_.end()) {
    countCommandError();
    return base::Errorf("设备表不存在: %s", deviceId);
  }
  auto device = devices->second.find(deviceId);
  if (device == devices->second.end()) {
    countCommandError();
    return base::Errorf("设备不存在: %s", deviceId);
  }
  return sendToDevice(ctx, serialNo, tableId, *device->second, op);
}

void InstanceClient::topicSets(const logger::Logger&, std::map<std::string, int>& data,
                               std::map<std::string, int>&) const {
  // Exactly the instance's topic, as configured (even empty); devices' own topics and
  // response topics are not subscribed in this mode.
  data[tableConfig_.Device.Settings.Topic] = 0;
}

size_t InstanceClient::deviceCount() const { return deviceCount_; }

base::Result<std::shared_ptr<JSvm>> InstanceClient::newParseVm(const jsbase::ExecutorPtr& exec) {
  return NewJsVMWithInstanceClient(driverStartCtx_, tableConfig_.Id,
                                   tableConfig_.Device.Settings.Javascript, mqttCli().get(), this,
                                   exec);
}

std::string InstanceClient::pointTable(const model::Device& device) const {
  // Empty in this mode: the host finds the device's table, or refuses a device that is in
  // several tables.
  return device.TableId;
}

std::string InstanceClient::eventTable() const {
  // A device that matched nothing has no table; the platform files events under a table, so
  // the event names the first table served (in the configuration's order).
  return tables_.empty() ? std::string() : tables_.front().Id;
}

}  // namespace internal::services
