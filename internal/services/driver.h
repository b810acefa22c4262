// The MQTT device connector, as handed to the host: one model client per device table, or
// one instance client for all tables (built by Start), command routing (Run, BatchRun) and
// the fixed answers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "sdk/driver/driver.h"

// Declared only: the clients bring the script engine's headers, which the process's entry
// point and the link have no use for.
namespace internal::model {
struct Table;
struct InstanceConfig;
}  // namespace internal::model

namespace internal::services {

class AppHolder;
class InstanceClient;
class TableClient;
class TaskScheduler;

class MqttClientDriver : public sdk::driver::Driver {
 public:
  MqttClientDriver();
  ~MqttClientDriver() override;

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
                    const nlohmann::json& config) override;
  base::Error Stop(const base::Context& ctx, sdk::driver::App& app) override;
  base::Result<sdk::driver::entity::Any> WriteTag(
      const base::Context& ctx, sdk::driver::App& app,
      const sdk::driver::entity::Command& command) override;

  size_t TableClientCount() const;
  std::shared_ptr<TableClient> GetTableClient(const std::string& table_id) const;
  // The model clients of the current start, in no particular order.
  std::vector<std::shared_ptr<TableClient>> TableClients() const;
  bool OnlyInstanceTopic() const { return only_instance_topic_.load(); }
  // The instance client of the last instance-mode start that created one.
  std::shared_ptr<InstanceClient> GetInstanceClient() const;
  // The scheduler of awaited commands and response scripts (for tests and benchmarks).
  const TaskScheduler& scheduler() const { return *scheduler_; }

  // Where Run sends a command once it has found the client: the client's SendCommand.
  // Replaceable so the routing can be checked on its own.
  using Sender = std::function<base::Result<std::optional<std::string>>(
      TableClient& client, const base::Context& ctx, const std::string& serial_no,
      const std::string& device_id, const nlohmann::json& op)>;
  void SetSender(Sender sender) { sender_ = std::move(sender); }

 private:
  base::Result<sdk::driver::entity::Any> Execute(const base::Context& ctx, sdk::driver::App& app,
                                                 const sdk::driver::entity::Command& command);
  // Start's instance-mode branch: builds the instance client and runs its start here.
  base::Error StartInstance(const base::Context& req_ctx, const base::Context& ctx,
                            const base::Context& driver_ctx, const base::CancelFunc& driver_cancel,
                            const std::vector<model::Table>& kept,
                            const model::InstanceConfig& cfg);
  // Cancels the current start and disconnects its clients; the caller holds mu_ exclusively.
  void TearDownLocked();
  void ReapFinishedTasks();

  std::shared_ptr<AppHolder> apps_;
  // Awaited commands and response scripts of every client this driver builds. Its tasks hold
  // their clients, so it is shut down before the driver goes: a pending wait never holds up
  // the process's exit.
  std::unique_ptr<TaskScheduler> scheduler_;
  std::atomic<bool> only_instance_topic_{false};
  Sender sender_;

  // Held exclusively only while the fields below are torn down or replaced; shared by Run
  // while it picks a client.
  mutable std::shared_mutex mu_;
  base::Context ctx_;                                                  // guarded by mu_
  std::optional<base::CancelFunc> cancel_;                             // guarded by mu_
  std::map<std::string, std::shared_ptr<TableClient>> table_clients_;  // guarded by mu_
  // Kept until an instance-mode start creates a new one: commands in instance mode go to it
  // even when the latest creation failed (and then fail at publication).
  std::shared_ptr<InstanceClient> instance_client_;  // guarded by mu_

  // The start tasks of the table clients; each holds its client until its start returns.
  struct StartTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<StartTask> tasks_;  // guarded by tasks_mu_
};

// The configuration document with every broker password replaced, for the debug log.
std::string MaskConfigForLog(const nlohmann::json& config);

}  // namespace internal::services
