#include "internal/services/driver.h"

#include <mutex>

#include "base/format.h"

namespace internal::services {

namespace entity = sdk::driver::entity;

base::Error NotBuiltError(const std::string& operation) {
  return base::Errorf("MQTT连接器尚未提供此操作: %s", operation);
}

base::Result<entity::Any> MqttClientDriver::BatchRun(const base::Context&, sdk::driver::App&,
                                                     const entity::BatchCommand&) {
  return NotBuiltError("BatchRun");
}

base::Result<entity::Any> MqttClientDriver::Debug(const base::Context&, sdk::driver::App&,
                                                  const std::string&) {
  return base::NewError("未实现");
}

base::Result<entity::Any> MqttClientDriver::HttpProxy(const base::Context&, sdk::driver::App&,
                                                      const std::string&,
                                                      const sdk::driver::Header&,
                                                      const std::string&) {
  return NotBuiltError("HttpProxy");
}

base::Result<entity::Any> MqttClientDriver::Run(const base::Context&, sdk::driver::App&,
                                                const entity::Command&) {
  return NotBuiltError("Run");
}

base::Result<std::string> MqttClientDriver::Schema(const base::Context&, sdk::driver::App&) {
  return std::string();
}

base::Error MqttClientDriver::Start(const base::Context&, sdk::driver::App&, const std::string&) {
  return NotBuiltError("Start");
}

base::Error MqttClientDriver::Stop(const base::Context&, sdk::driver::App&) { return {}; }

base::Result<entity::Any> MqttClientDriver::WriteTag(const base::Context&, sdk::driver::App&,
                                                     const entity::Command&) {
  return base::NewError("不支持数据点写入");
}

size_t MqttClientDriver::TableClientCount() const {
  std::shared_lock lk(mu_);
  return tableClients_.size();
}

}  // namespace internal::services
