// `TableClient`: the connector's client for one device table (model) in per-table mode.
//
// It owns one MQTT connection to the table's broker, subscribes the devices' data topics and
// the commands' response topics, indexes the devices by id and by custom id, and runs the
// parse workers that turn received messages into points:
//
//   auto c = NewTableClient(start_ctx, driver_ctx, table, apps);   // indexes, VM, queue
//   std::jthread task([&] { if (auto e = c.value()->start()) ...; });  // connect loop
//   ...
//   c.value()->CleanFn();  // after the driver context is cancelled
//
// Threads: the connection's own reading thread runs the message routing (a full parse queue
// makes it wait, which holds the broker back); connect / lost / reconnecting notifications run
// on one thread of the client's own, in order; each parse worker runs in turns, tasks of an
// executor of the parse pool that other tables' workers share. Command waits, re-sends and
// response scripts run on the driver's task scheduler, whose tasks hold the client: a wait
// outlives a Stop or a new Start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/metrics.h"
#include "base/task_queue.h"
#include "internal/model/config.h"
#include "internal/services/jsvm.h"
#include "internal/services/mqtt_cli.h"
#include "internal/services/parse_queue.h"
#include "internal/services/result_points.h"
#include "internal/services/task_scheduler.h"
#include "logger/logger.h"
#include "sdk/conn/mqttc/client.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/entity/point.h"

namespace internal::services {

// The host services of the process, set once by the driver's first Start or Run.
class AppHolder {
 public:
  sdk::driver::App* Get() const { return app_.load(std::memory_order_acquire); }
  // Stores `app` if none is stored yet; true when it did.
  bool SetOnce(sdk::driver::App* app) {
    sdk::driver::App* expected = nullptr;
    return app_.compare_exchange_strong(expected, app, std::memory_order_acq_rel);
  }

 private:
  std::atomic<sdk::driver::App*> app_{nullptr};
};

// Devices per parse worker: the host setting "vm"; absent, 0 or unusable means 200.
int DevicesPerParseWorker();
// n = devices / per_worker + 1.
int ParseWorkerCount(size_t devices, int per_worker);

// The id of the script VM that handles a response received on `topic`: "<table>-<uuid>", the
// uuid the name-based (version 3, MD5) UUID of the topic in the OID name space.
std::string ResponseVmId(const std::string& table_id, const std::string& topic);

// Counts refused messages for a log line at most once a second: Note returns the count to
// log when a line is due (and starts counting anew), nothing otherwise. Safe from any thread.
class DropCounter {
 public:
  std::optional<uint64_t> Note();

 private:
  std::atomic<uint64_t> since_log_{0};
  std::atomic<int64_t> last_log_ms_{0};
};

class TableClient : public ModelClient, public std::enable_shared_from_this<TableClient> {
 public:
  ~TableClient() override;
  TableClient(const TableClient&) = delete;
  TableClient& operator=(const TableClient&) = delete;

  // Configures the MQTT client, starts the parse workers and connects, retrying every 3 s
  // until connected or until the driver context is cancelled. Call once.
  base::Error Start();
  // Disconnects the broker connection (250 ms quiesce); nothing before start has made one.
  void CleanFn();

  const model::Device* GetDevice(const std::string& id) const override;
  const model::Device* GetDeviceByCustomId(const std::string& custom_id) const override;
  std::string TableId() const override { return table_config_.Id; }
  sdk::driver::App* HostApp() const override { return apps_ ? apps_->Get() : nullptr; }
  void ResponseArrived(const std::string& serial_no) override;

  // Turns one operation into a publication through the table's command script and, when the
  // operation asks for it, awaits the device's response in the background, re-sending after
  // every wait period without one. The script's result text, or none when it is empty.
  base::Result<std::optional<std::string>> SendCommand(const base::Context& ctx,
                                                       const std::string& serial_no,
                                                       const std::string& device_id,
                                                       const nlohmann::json& op);
  // Runs the script's ResponseHandle on a fresh VM made for this one message (on `executor`
  // when called on its thread).
  base::Error Response(const std::string& vm_id, const std::string& topic,
                       std::span<const uint8_t> payload, MqttPublisher* mqtt_client,
                       const jsbase::ExecutorPtr& executor = nullptr);
  // Whether a command with this serial number awaits its response.
  bool Awaiting(const std::string& serial_no) const;

  const model::Table& TableConfig() const { return table_config_; }
  // The connection wrapper; nullptr until start has created the MQTT client.
  std::shared_ptr<MqttCli> cli() const;
  // The topic sets start subscribes (filled by start).
  std::map<std::string, int> DataTopics() const;
  std::map<std::string, int> ResponseTopics() const;
  int ParseWorkers() const { return workers_started_.load(); }
  // Whether the broker connection is up now.
  bool Connected() const;

  // Writes the points through the host, their publications together; each failure is logged.
  void WritePoints(const base::Context& ctx, const std::vector<sdk::driver::entity::Point>& points);

 protected:
  TableClient();  // out of line: its members' types are complete only in the .cc

  // Where the instance client (which serves every table over one connection) differs.
  // The topic sets start subscribes.
  virtual void TopicSets(const logger::Logger& log, std::map<std::string, int>& data,
                         std::map<std::string, int>& responses) const;
  // The devices the parse workers are counted for.
  virtual size_t DeviceCount() const;
  // A parse worker's script VM, living on `exec`.
  virtual base::Result<std::shared_ptr<JSvm>> NewParseVm(const jsbase::ExecutorPtr& exec);
  // The table a point of `device` is written for (empty: the host finds it).
  virtual std::string PointTable(const model::Device& device) const;
  // The table the "deviceNotFound" event names.
  virtual std::string EventTable() const;

  // The command step, publication and response wait of SendCommand, once the device is found.
  base::Result<std::optional<std::string>> SendToDevice(const base::Context& ctx,
                                                        const std::string& serial_no,
                                                        const std::string& table_id,
                                                        const model::Device& device,
                                                        const nlohmann::json& op);
  // A command that failed before its command step (unknown table or device).
  void CountCommandError();
  // The part of construction both clients share, once table_config_ is set: the contexts,
  // the metrics and the parse queue of `capacity` messages, closed when `driver_ctx` ends.
  void Init(const base::Context& start_ctx, const base::Context& driver_ctx,
            std::shared_ptr<const AppHolder> apps, TaskScheduler* tasks, size_t capacity);

  // The instance client's handler texts name no table.
  bool instance_ = false;

 private:
  friend base::Result<std::shared_ptr<TableClient>> NewTableClient(const base::Context&,
                                                                   const base::Context&,
                                                                   const model::Table&,
                                                                   std::shared_ptr<const AppHolder>,
                                                                   TaskScheduler*);

  struct Metrics;
  struct WaitTask;

  // The MQTT client's handlers.
  void OnConnect();
  void OnLost(const base::Error& cause);
  void OnReconnecting();
  void MqttClientParseHandler(const sdk::conn::mqttc::MessagePtr& msg);
  void ResponseHandler(const sdk::conn::mqttc::MessagePtr& msg);
  void HandleResponse(const sdk::conn::mqttc::MessagePtr& msg, const jsbase::ExecutorPtr& exec);

  // The wait task of one awaited command.
  void StartWait(std::shared_ptr<WaitTask> w);
  void NextWaitPeriod(std::shared_ptr<WaitTask> w);
  void EndWaitPeriod(std::shared_ptr<WaitTask> w);
  void Resend(const WaitTask& w);
  void PutAwaited(const std::string& serial_no);
  void RemoveAwaited(const std::string& serial_no);

  // The parse pipeline.
  void Parse();
  // A parse worker's log contexts and loggers (table; module "驱动调试"; module "报文接收").
  struct WorkerLogs {
    base::Context table_ctx, parse_ctx;
    logger::Logger parse, recv;
  };
  struct ParseWorker;
  class ParseReadHost;
  // Lets the executor of the table's only parse worker read `conn` (before it connects).
  void ReadOnParseWorker(sdk::conn::mqttc::Client& conn);
  // Whether this is the thread of the parse worker that reads the connection.
  bool OnReadingParseWorker() const;
  // One turn of a worker on its executor: the first makes its VM; each takes one batch (or
  // what is left of the last one) and posts the next turn while messages remain. A turn
  // names its worker by pointer (the posted task then fits in std::function without an
  // allocation): parse_workers_ holds them for the client's life, which outlasts every turn.
  void ParseTurn(ParseWorker* w);
  // Queues the worker's next turn on its executor; the caller has set it scheduled.
  void PostTurn(ParseWorker* w);
  // Executor thread: the worker's VM; false when it could not be made (logged).
  bool StartParseWorker(ParseWorker& w);
  // Executor thread: the worker's end; nothing of the client is touched after it.
  void EndParseWorker(ParseWorker& w);
  // Posts a turn for the first idle worker (one with no turn queued or running).
  void WakeParseWorker();
  // Posts a turn for every idle worker (the queue was closed: each ends).
  void WakeAllParseWorkers();
  // The message's points are added to `points`, which the worker writes after its batch.
  void HandleMessage(JSvm& vm, const WorkerLogs& logs, const sdk::conn::mqttc::MessagePtr& msg,
                     std::vector<sdk::driver::entity::Point>& points);
  void StopWorkers();
  // Closes the parse queue; what it still held is counted and logged once.
  void DiscardQueued();

 protected:
  // Set by NewTableClient and never changed afterwards: read from any thread.
  base::Context driver_start_ctx_;
  base::Context ctx_;
  model::Table table_config_;
  std::shared_ptr<const AppHolder> apps_;
  // Owned by the driver, which outlives its clients (it ends the tasks that hold them).
  TaskScheduler* tasks_ = nullptr;
  std::unique_ptr<Metrics> metrics_;

  std::shared_ptr<JSvm> vm_;  // connect and command handling; serialised by its executor

 private:
  // Never written after construction; the lock is kept for the readers' sake.
  mutable std::shared_mutex rw_lock_;
  std::unordered_map<std::string, const model::Device*> devices_;    // guarded by rw_lock_
  std::unordered_map<std::string, std::string> custom_i2device_id_;  // guarded by rw_lock_

  // `responseCache`: serial number → marker, for the commands that await a response.
  mutable std::mutex response_mu_;
  std::unordered_map<std::string, int> response_cache_;  // guarded by response_mu_
  DropCounter responses_dropped_;

  std::unique_ptr<ParseQueue<sdk::conn::mqttc::MessagePtr>> parse_ch_;
  base::DoneCallback close_queue_on_done_;

  // Set by start.
  mutable std::mutex cli_mu_;
  std::unique_ptr<sdk::conn::mqttc::Client> client_;  // guarded by cli_mu_ for replacement
  std::shared_ptr<MqttCli> mqtt_cli_;                 // guarded by cli_mu_
  std::map<std::string, int> data_topics_;            // guarded by cli_mu_
  std::map<std::string, int> response_topics_;        // guarded by cli_mu_
  // The routing wrapper, for the connection's message handler (set before connecting).
  std::atomic<MqttCli*> router_{nullptr};

  // Connect / lost / reconnecting notifications, in the connection's order, on a thread of
  // ours: the connection reports them on its reading thread, where nothing may wait for an
  // answer of the broker, and the handlers subscribe and wait. Set by start before any
  // handler can use it; stopped by the destructor.
  std::unique_ptr<base::TaskQueue> notifications_;

  // The parse workers, each placed on an executor of the parse pool (ParseWorker). Set by
  // Parse before the connection exists and never changed afterwards: the reading thread,
  // which wakes them, reads it without the lock.
  std::mutex workers_mu_;
  std::vector<std::shared_ptr<ParseWorker>> parse_workers_;  // written under workers_mu_
  std::vector<std::weak_ptr<JSvm>> worker_vms_;              // guarded by workers_mu_
  std::atomic<int> workers_started_{0};
  DropCounter messages_dropped_;
  std::atomic<int> workers_running_{0};  // placed and not yet ended
  // The executor of a table's only parse worker reads the connection too; set by Parse
  // before the worker's first turn and before connecting, none for a table with several
  // workers.
  std::shared_ptr<ParseReadHost> read_host_;
};

// Builds the client without connecting: the table's script VM, both device indexes and the
// parse queue. `start_ctx` carries the table id as log table field; `driver_ctx` is the
// driver's current start context; `tasks` runs the command waits and response scripts.
base::Result<std::shared_ptr<TableClient>> NewTableClient(const base::Context& start_ctx,
                                                          const base::Context& driver_ctx,
                                                          const model::Table& table,
                                                          std::shared_ptr<const AppHolder> apps,
                                                          TaskScheduler* tasks);

}  // namespace internal::services
