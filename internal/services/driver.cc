#include "internal/services/driver.h"

#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/cores.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/thread_name.h"
#include "internal/model/config.h"
#include "internal/services/instance_client.h"
#include "internal/services/table_client.h"
#include "internal/services/task_scheduler.h"
#include "jsbase/runtime.h"
#include "json/decode.h"
#include "logger/logger.h"
#include "sdk/driver/settings.h"
#include "utils/errlog.h"

namespace internal::services {

namespace entity = sdk::driver::entity;

namespace {

// Names up to 64 frames of the calling thread's current stack, one per line. backtrace_symbols
// returns a single block, so one free releases all the names; if it returns null the result is
// empty.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; names && i < n; ++i) {
    out += names.get()[i];
    out += '\n';
  }
  return out;
}

// Compares the whole key without regard to case: "PassWord" matches, "password2" fails on its
// length.
bool IsPasswordKey(const std::string& key) {
  static constexpr std::string_view kPassword = "password";
  if (key.size() != kPassword.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != kPassword[i]) return false;
  }
  return true;
}

// Walks objects and arrays to any depth and overwrites in place. A password "abc" becomes six
// stars, which hide its length too; an empty one stays empty, so the log still shows that none was
// set.
void MaskPasswords(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsPasswordKey(it.key()) && it->is_string()) {
        if (!it->get_ref<const std::string&>().empty()) *it = "******";
      } else {
        MaskPasswords(*it);
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) MaskPasswords(e);
  }
}

// The command request: only what Run reads of it, checked for the types it must have.
struct Cmd {
  // Kept as raw JSON because Execute hands the chosen op on to the client whole.
  std::vector<nlohmann::json> Ops;
  nlohmann::json Params;  // object or null
};

// Parses without exceptions and treats a null field like an absent one. A document that is just
// null succeeds with no ops, so the caller must check for that; after false, `out` may be partly
// filled.
bool DecodeCmd(const std::string& text, Cmd& out) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return false;
  if (doc.is_null()) return true;
  for (const char* key : {"table", "tableData", "name"}) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_null() && !it->is_string()) return false;
  }
  if (auto it = doc.find("ops"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& op : *it) {
      if (!op.is_object() && !op.is_null()) return false;
      // A null op becomes an empty object, so that Execute can search it and report the absent
      // param.
      out.Ops.push_back(op.is_null() ? nlohmann::json::object() : op);
    }
  }
  if (auto it = doc.find("params"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    out.Params = *it;
  }
  return true;
}

}  // namespace

// Works on a copy, since Start still decodes the real passwords from the same document. Invalid
// UTF-8 is replaced in the output; the default handler would throw and a log line would end the
// start.
std::string MaskConfigForLog(const nlohmann::json& config) {
  nlohmann::json doc = config;
  MaskPasswords(doc);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Re-sends and response scripts wait on the shared script executors (two, and up to one per
// core under load) and on the broker sockets; a thread per core keeps every executor busy
// without one slow script stalling every wait, and no fewer than four.
int TaskThreads() { return std::max(4, base::UsableCores()); }
constexpr std::chrono::milliseconds kDefaultScriptTimeout{10000};

}  // namespace

namespace {

// An absent, unreadable or negative setting gives the default; zero is passed on as it is.
std::chrono::milliseconds ScriptCallLimit() {
  auto text = sdk::driver::SettingText("script.timeout");
  if (!text) return kDefaultScriptTimeout;
  auto d = base::ParseDuration(*text);
  if (!d.ok() || d->count() < 0) {
    logger::Default().Warnf("script.timeout %q is not a duration (such as \"10s\"); using %s",
                            *text, base::FormatDuration(kDefaultScriptTimeout));
    return kDefaultScriptTimeout;
  }
  // Rounded up so that a tiny positive limit does not turn into zero: 0.4 ms becomes 1 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

// `script.maxHeap`: bytes per script executor; 0 turns the bound off.
size_t ScriptHeapLimit() {
  auto text = sdk::driver::SettingText("script.maxHeap");
  if (!text) return jsbase::kDefaultHeapLimit;
  size_t bytes = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, bytes);
  // The number must fill the whole text: "64MB" stops at the M and falls back to the default, as
  // do empty, negative and overflowing values.
  if (ec != std::errc() || ptr != end) {
    logger::Default().Warnf("script.maxHeap %q is not a number of bytes; using %d", *text,
                            jsbase::kDefaultHeapLimit);
    return jsbase::kDefaultHeapLimit;
  }
  return bytes;
}

}  // namespace

MqttClientDriver::MqttClientDriver()
    : apps_(std::make_shared<AppHolder>()),
      scheduler_(std::make_unique<TaskScheduler>(TaskThreads())) {
  // A user's script that never returns must not hold its table (or every table sharing its
  // executor) for good.
  jsbase::SetCallLimit(ScriptCallLimit());
  // Nor one that allocates without end take the process down.
  jsbase::SetHeapLimit(ScriptHeapLimit());
  sender_ = [](TableClient& client, const base::Context& ctx, const std::string& serial_no,
               const std::string& device_id, const nlohmann::json& op) {
    return client.SendCommand(ctx, serial_no, device_id, op);
  };
}

MqttClientDriver::~MqttClientDriver() {
  // Response messages still waiting for an executor are not handled on the way out (again
  // below, for those that came in while the connections closed).
  jsbase::DropShortCalls(scheduler_.get());
  std::map<std::string, std::shared_ptr<TableClient>> old;
  {
    std::unique_lock lock(mu_);
    TearDownLocked();
    old.swap(table_clients_);
  }
  old.clear();
  std::vector<StartTask> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
  // Last: the waits still pending hold their clients, which go with them.
  scheduler_->Shutdown();
  jsbase::DropShortCalls(scheduler_.get());
}

// The caller holds mu_ exclusively. Clients are ended but not removed, so after a Stop the next
// Start calls CleanFn on the same ones again; CleanFn has to accept that.
void MqttClientDriver::TearDownLocked() {
  if (cancel_) (*cancel_)();
  for (auto& [id, c] : table_clients_) c->CleanFn();
  if (instance_client_) instance_client_->CleanFn();
}

// Joins only threads that have set their flag, so the wait under the lock is short. With three
// tasks of which two are done, two are erased and the third stays for a later Start or the
// destructor.
void MqttClientDriver::ReapFinishedTasks() {
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](StartTask& t) {
    if (!t.done->load()) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
}

base::Error MqttClientDriver::Start(const base::Context& req_ctx, sdk::driver::App& app,
                                    const nlohmann::json& config) {
  logger::Logger log = logger::WithContext(req_ctx);
  if (!apps_->Get()) {
    log.Infof("驱动启动");
    apps_->SetOnce(&app);
  }
  // The request context ends with this call; the clients log like it for their whole life.
  const base::Context ctx = base::WithoutCancel(req_ctx);

  std::map<std::string, std::shared_ptr<TableClient>> old;
  base::Context driver_ctx;
  std::optional<base::CancelFunc> driver_cancel;
  {
    std::unique_lock lock(mu_);
    TearDownLocked();
    old.swap(table_clients_);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = c;
    cancel_ = cancel;
    driver_ctx = c;
    driver_cancel = cancel;
  }
  // The old clients are gone (workers ended, connections closed) before any new one
  // connects.
  old.clear();
  ReapFinishedTasks();
  // What the old tables held (their parse workers' script heaps, queues, connection
  // buffers) is freed now; without this, ten re-applied Starts under traffic left resident
  // memory a tenth above its level.
  base::ReturnFreedMemory();

  if (log.Enabled(logger::Level::kDebug)) log.Debugf("服务启动,配置=%s", MaskConfigForLog(config));

  model::InstanceConfig cfg;
  if (base::Error err = json::FromJson(config, cfg)) {
    logger::WithContext(logger::NewErrorContext(req_ctx, err)).Errorf("驱动启动: 反序列化配置失败");
    return err;
  }
  if (cfg.Tables.empty()) {
    log.Errorf("驱动启动: 无设备表信息");
    return base::NewError("驱动启动: 无设备表信息");
  }
  model::InstanceConfigDefaultVault(cfg);
  std::vector<model::Table> kept;
  for (const auto& t : cfg.Tables) {
    model::Table merged = model::MergeInstAndTableConfig(ctx, cfg, t);
    if (merged.Devices.empty()) {
      log.Infof("驱动启动: 该设备表%s下没有设备", t.Id);
      continue;
    }
    kept.push_back(std::move(merged));
  }

  if (cfg.Device.Settings.OnlyUseInstanceTopic.value_or(false)) {
    only_instance_topic_ = true;
    log.Infof("只用实例客户端");
    return StartInstance(req_ctx, ctx, driver_ctx, *driver_cancel, kept, cfg);
  }
  only_instance_topic_ = false;

  std::map<std::string, std::shared_ptr<TableClient>> built;
  for (auto& t : kept) {
    model::Table table = model::MergeConfig(t);
    base::Context start_ctx = logger::NewTableContext(ctx, table.Id);
    auto client = NewTableClient(start_ctx, driver_ctx, table, apps_, scheduler_.get());
    if (!client.ok()) {
      utils::LogDetailError(ctx, client.error(),
                            base::Format("驱动启动: 创建客户端失败, 设备表=%s", table.Id));
      continue;
    }
    built.insert_or_assign(table.Id, std::move(*client));
  }
  {
    std::unique_lock lock(mu_);
    // A later Start or a Stop may have come in meanwhile: then these clients are not the
    // current ones and must not start.
    if (driver_ctx.Done()) return {};
    table_clients_ = built;
  }

  std::lock_guard lock(tasks_mu_);
  // The last table up reaps the others' threads (each kept its stack until joined: 3 MB for
  // 100 tables) and gives back what the start freed: the configuration document and its
  // copies, scattered among what the tables keep, left about 12 MB free inside the allocator
  // with 100 tables of 100 devices, which it keeps until asked. The driver outlives the
  // thread: its end joins every start thread.
  auto starting = std::make_shared<std::atomic<size_t>>(built.size());
  for (auto& [id, client] : built) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(StartTask{
        done, std::jthread([this, client, done, starting, ctx, id = id] {
          base::NameThisThread("start " + id);
          if (base::Error err = client->Start()) {
            utils::LogDetailError(logger::NewTableContext(ctx, id), err,
                                  base::Format("驱动启动: 启动设备表mqtt客户端, 设备表=%s", id));
          }
          if (starting->fetch_sub(1) == 1) {
            ReapFinishedTasks();
            base::ReturnFreedMemory();
          }
          // Only now: a thread that reaps is never joined by another that reaps too.
          done->store(true);
        })});
  }
  return {};
}

// Unlike the table path, this one waits for the client's start, so a failure reaches the caller.
// The returned error is a short general text; the cause goes to the log.
base::Error MqttClientDriver::StartInstance(const base::Context& req_ctx, const base::Context& ctx,
                                            const base::Context& driver_ctx,
                                            const base::CancelFunc& driver_cancel,
                                            const std::vector<model::Table>& kept,
                                            const model::InstanceConfig& cfg) {
  auto client = NewInstanceClient(ctx, driver_ctx, kept, cfg, apps_, scheduler_.get());
  if (!client.ok()) {
    utils::LogDetailError(ctx, client.error(), "驱动启动: 创建实例客户端失败");
    return base::NewError("创建实例客户端失败");
  }
  std::shared_ptr<InstanceClient> instance = std::move(*client);
  std::shared_ptr<InstanceClient> previous;
  {
    std::unique_lock lock(mu_);
    // A later Start or a Stop came in meanwhile: this client is not the current one.
    if (driver_ctx.Done()) return {};
    previous = std::exchange(instance_client_, instance);
  }
  // Its end waits for its workers: not under the lock that Run takes.
  previous.reset();
  // The start waits for the first connection, outside the lock, so that a Stop can cancel
  // it. A newer Start cannot reach the driver before this one returns; it cancels this
  // request instead, which ends the wait the same way.
  base::DoneCallback abandon = req_ctx.OnDone([driver_cancel] { driver_cancel(); });
  base::Error err = instance->Start();
  // Removes the callback once the wait is over. Left in place, a cancellation of the finished
  // request would cancel the running client's context as well.
  abandon.Reset();
  if (err) {
    utils::LogDetailError(ctx, err, "驱动启动: 启动实例客户端失败");
    return base::NewError("启动实例客户端失败");
  }
  return {};
}

base::Error MqttClientDriver::Stop(const base::Context& ctx, sdk::driver::App&) {
  logger::Logger log = logger::WithContext(ctx);
  log.Infof("停止驱动: 开始");
  std::unique_lock lock(mu_);
  if (!table_clients_.empty() || instance_client_) {
    TearDownLocked();
    // Released before memory is handed back, so that commands waiting for mu_ are not held up by
    // it.
    lock.unlock();
    base::ReturnFreedMemory();
    log.Infof("停止驱动: 完成");
  } else if (cancel_) {
    (*cancel_)();
  }
  return {};
}

// Turns any exception from Execute into an error result, so that one bad command cannot unwind
// into the host. Errors that Execute returns pass through unchanged.
base::Result<entity::Any> MqttClientDriver::Run(const base::Context& ctx, sdk::driver::App& app,
                                                const entity::Command& command) {
  try {
    return Execute(ctx, app, command);
  } catch (const std::exception& e) {
    logger::WithContext(ctx).Errorf("执行指令失败,stack=%s", StackTrace());
    return base::Errorf("执行指令: panic, %+v", std::string(e.what()));
  } catch (...) {
    logger::WithContext(ctx).Errorf("执行指令失败,stack=%s", StackTrace());
    return base::Errorf("执行指令: panic, %+v", std::string("unknown fault"));
  }
}

base::Result<entity::Any> MqttClientDriver::Execute(const base::Context& ctx, sdk::driver::App& app,
                                                    const entity::Command& command) {
  apps_->SetOnce(&app);
  logger::Logger log = logger::WithContext(ctx);
  if (log.Enabled(logger::Level::kDebug)) {
    log.Debugf("下发指令: 流水号=%s, 设备=%s, 指令内容=%s, 开始", command.SerialNo, command.Id,
               command.Command);
  }
  Cmd cmd;
  if (!DecodeCmd(command.Command, cmd) || cmd.Ops.empty()) {
    return base::Errorf("下发指令: op类型错误: %s", command.Id);
  }
  // Only the first op is run. It is a copy, because the value may be written into it below.
  nlohmann::json op = cmd.Ops.front();
  auto param = op.find("param");
  if (param == op.end()) return base::Errorf("下发指令: command未包含ops: %s", command.Id);
  // With param "speed" and params {"speed": 5}, the op gets value 5, replacing any value it had.
  // If param is not text or names no entry, the op keeps what it came with.
  if (param->is_string() && cmd.Params.is_object()) {
    auto p = cmd.Params.find(param->get<std::string>());
    if (p != cmd.Params.end()) op["value"] = *p;
  }

  // Picked under the lock, sent after it: a send may wait for its publication.
  std::shared_ptr<TableClient> client;
  std::shared_ptr<InstanceClient> instance;
  {
    // Shared, so commands can pick their clients side by side while Start and Stop are kept out.
    // The copied pointer keeps the client alive through the send even if a Start replaces it.
    std::shared_lock lock(mu_);
    if (only_instance_topic_) {
      if (!instance_client_) return base::NewError("下发指令: 实例客户端不存在");
      instance = instance_client_;
    } else {
      if (table_clients_.empty()) return base::Errorf("下发指令: 设备不存在: %s", command.Id);
      auto it = table_clients_.find(command.Table);
      if (it == table_clients_.end()) {
        return base::Errorf("下发指令: 设备表客户端不存在: %s", command.Id);
      }
      if (!it->second->GetDevice(command.Id)) {
        return base::Errorf("下发指令: 设备不存在: %s", command.Id);
      }
      client = it->second;
    }
  }
  // The instance client looks the table up itself.
  auto result = instance
                    ? instance->SendCommand(ctx, command.SerialNo, command.Table, command.Id, op)
                    : sender_(*client, ctx, command.SerialNo, command.Id, op);
  if (!result.ok()) {
    utils::LogDetailError(ctx, result.error(),
                          base::Format("下发指令: 流水号=%s, 表id=%s, 设备=%s, 失败",
                                       command.SerialNo, command.Table, command.Id));
    return result.error();
  }
  log.Debugf("下发指令: 流水号=%s, 表id=%s, 设备=%s, 完成", command.SerialNo, command.Table,
             command.Id);
  // A send may succeed without a value; the caller then gets an empty Any, not an error.
  if (!*result) return entity::Any();
  return entity::Any(**result);
}

// Sends the same command and serial number to each id in turn. Single results are dropped: with
// ids a, b, c and a failure at b, c is still sent and the batch reports success.
base::Result<entity::Any> MqttClientDriver::BatchRun(const base::Context& ctx,
                                                     sdk::driver::App& app,
                                                     const entity::BatchCommand& command) {
  logger::Logger log = logger::WithContext(ctx);
  log.Debugf("批量下发指令: 开始");
  for (const auto& id : command.Ids) {
    (void)Run(ctx, app, entity::Command{command.Table, id, command.SerialNo, command.Command});
  }
  log.Debugf("批量下发指令: 结束");
  return entity::Any();
}

base::Result<entity::Any> MqttClientDriver::Debug(const base::Context&, sdk::driver::App&,
                                                  const std::string&) {
  return base::NewError("未实现");
}

base::Result<std::string> MqttClientDriver::Schema(const base::Context&, sdk::driver::App&) {
  return std::string();
}

base::Result<entity::Any> MqttClientDriver::WriteTag(const base::Context&, sdk::driver::App&,
                                                     const entity::Command&) {
  return base::NewError("不支持数据点写入");
}

// Counts installed clients, so tables without devices or whose client could not be built are not
// included.
size_t MqttClientDriver::TableClientCount() const {
  std::shared_lock lock(mu_);
  return table_clients_.size();
}

std::shared_ptr<InstanceClient> MqttClientDriver::GetInstanceClient() const {
  std::shared_lock lock(mu_);
  return instance_client_;
}

// Null for an unknown id. The returned pointer shares ownership, so it stays valid after a later
// Start has emptied the map.
std::shared_ptr<TableClient> MqttClientDriver::GetTableClient(const std::string& table_id) const {
  std::shared_lock lock(mu_);
  auto it = table_clients_.find(table_id);
  return it == table_clients_.end() ? nullptr : it->second;
}

// A snapshot in order of table id; callers can work through it without holding mu_.
std::vector<std::shared_ptr<TableClient>> MqttClientDriver::TableClients() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<TableClient>> out;
  out.reserve(table_clients_.size());
  for (const auto& [id, client] : table_clients_) out.push_back(client);
  return out;
}

}  // namespace internal::services
