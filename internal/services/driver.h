// The MQTT device connector, as handed to the host. Schema, WriteTag and Debug give their
// fixed answers; the connector's other operations are not built yet and say so.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "sdk/driver/driver.h"

namespace internal::services {

class MqttClientDriver : public sdk::driver::Driver {
 public:
  MqttClientDriver() = default;

  base::Result<sdk::driver::entity::Any> BatchRun(
      const base::Context& ctx, sdk::driver::App& app,
      const sdk::driver::entity::BatchCommand& command) override;
  base::Result<sdk::driver::entity::Any> Debug(const base::Context& ctx, sdk::driver::App& app,
                                               const std::string& data) override;
  base::Result<sdk::driver::entity::Any> HttpProxy(const base::Context& ctx, sdk::driver::App& app,
                                                   const std::string& type,
                                                   const sdk::driver::Header& header,
                                                   const std::string& body) override;
  base::Result<sdk::driver::entity::Any> Run(const base::Context& ctx, sdk::driver::App& app,
                                             const sdk::driver::entity::Command& command) override;
  base::Result<std::string> Schema(const base::Context& ctx, sdk::driver::App& app) override;
  base::Error Start(const base::Context& ctx, sdk::driver::App& app,
                    const std::string& config) override;
  base::Error Stop(const base::Context& ctx, sdk::driver::App& app) override;
  base::Result<sdk::driver::entity::Any> WriteTag(
      const base::Context& ctx, sdk::driver::App& app,
      const sdk::driver::entity::Command& command) override;

  size_t TableClientCount() const;

 private:
  // Per-table MQTT clients, by table id; empty until the connector is built.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<void>> tableClients_;  // guarded by mu_
};

// The error of the operations that the connector does not offer yet.
base::Error NotBuiltError(const std::string& operation);

}  // namespace internal::services
