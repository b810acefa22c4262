#include "internal/services/table_client.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "internal/services/connector_metrics.h"
#include "logger/logger.h"
#include "sdk/driver/settings.h"
#include "utils/errlog.h"

namespace internal::services {

namespace numberx = sdk::utils::numberx;
namespace entity = sdk::driver::entity;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultDevicesPerWorker = 200;
constexpr auto kConnectRetryInterval = 3s;
// How long a cancelled start lets its parse workers finish the message at hand before their
// scripts are interrupted.
constexpr auto kWorkerGrace = 5s;
// Messages that wait for room in a table's full parse queue, in bytes. Beyond it a message
// is refused (counted and logged): memory stays bounded when a table's scripts cannot keep
// up for long.
constexpr size_t kMaxWaitingBytes = 16u << 20;
// Messages a parse worker takes from the queue at a time.
constexpr size_t kParseBatch = 16;
// A worker's turn on its executor ends after the message that takes it past this, even within
// a batch: the other tables' workers on the executor wait for one turn at most, which a
// script that runs until the call limit stops it makes the limit and this.
constexpr auto kParseTurn = 10ms;
// Response messages waiting for a shared executor, for all tables together.
// Beyond it a response is refused (counted and logged): a device that floods its response
// topic must not grow the driver's memory; the command it answers is re-sent, if awaited.
constexpr size_t kMaxQueuedResponses = 10000;
// How long the thread of a table's connection events stays after the last one.
constexpr std::chrono::milliseconds kNotifyIdle{5000};
// A wait period longer than this is taken as this long: far beyond any device's answer, and
// within what a clock's duration holds.
constexpr int64_t kMaxWaitSeconds = int64_t{100} * 365 * 24 * 3600;

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---- settings -----------------------------------------------------------------------------

int DevicesPerParseWorker() {
  auto text = sdk::driver::SettingText("vm");
  if (!text) return kDefaultDevicesPerWorker;
  std::string_view t = base::TrimSpace(*text);
  int v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // A negative count would leave a table without any worker: nothing would be parsed.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v <= 0)
    return kDefaultDevicesPerWorker;
  return v;
}

int ParseWorkerCount(size_t devices, int per_worker) {
  if (per_worker <= 0) per_worker = kDefaultDevicesPerWorker;
  return static_cast<int>(devices / static_cast<size_t>(per_worker)) + 1;
}

std::string ResponseVmId(const std::string& table_id, const std::string& topic) {
  uuid_t ns, out;
  // 6ba7b812-9dad-11d1-80b4-00c04fd430c8, the OID name space of RFC 4122.
  static constexpr unsigned char kOid[16] = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::memcpy(ns, kOid, sizeof ns);
  uuid_generate_md5(out, ns, topic.data(), topic.size());
  char text[37];
  uuid_unparse_lower(out, text);
  return table_id + "-" + text;
}

std::optional<uint64_t> DropCounter::Note() {
  since_log_++;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_log_ms_.load();
  if (now - last < 1000 || !last_log_ms_.compare_exchange_strong(last, now)) return std::nullopt;
  return since_log_.exchange(0);
}

// ---- construction -------------------------------------------------------------------------

struct TableClient::Metrics : ConnectorMetrics {
  using ConnectorMetrics::ConnectorMetrics;
};

base::Result<std::shared_ptr<TableClient>> NewTableClient(const base::Context& start_ctx,
                                                          const base::Context& driver_ctx,
                                                          const model::Table& table,
                                                          std::shared_ptr<const AppHolder> apps,
                                                          TaskScheduler* tasks) {
  std::shared_ptr<TableClient> c(new TableClient());
  auto vm = NewModelJsVM(start_ctx, table.Id, table.Device.Settings.Javascript);
  if (!vm.ok()) return base::Errorf("创建初始化脚本执行器失败, %+v", vm.error());
  c->vm_ = std::move(*vm);

  c->table_config_ = table;
  // Indexed after the copy: the index points into the client's own table.
  for (const auto& d : c->table_config_.Devices) c->devices_[d.Id] = &d;
  for (const auto& d : c->table_config_.Devices) {
    std::string_view cid = base::TrimSpace(d.Config.Settings.CustomId);
    if (!cid.empty()) c->custom_i2device_id_[std::string(cid)] = d.Id;
  }
  c->Init(start_ctx, driver_ctx, std::move(apps), tasks, c->devices_.size());
  return c;
}

void TableClient::Init(const base::Context& start_ctx, const base::Context& driver_ctx,
                       std::shared_ptr<const AppHolder> apps, TaskScheduler* tasks,
                       size_t capacity) {
  tasks_ = tasks;
  driver_start_ctx_ = start_ctx;
  ctx_ = driver_ctx;
  apps_ = std::move(apps);
  metrics_ = std::make_unique<Metrics>(table_config_.Id);
  parse_ch_ = std::make_unique<ParseQueue<sdk::conn::mqttc::MessagePtr>>(
      capacity, kMaxWaitingBytes, &metrics_->queue_depth, &metrics_->queue_waiting);
  // The end of the start that made this client ends its workers. (The destructor resets
  // this before anything it uses goes.)
  close_queue_on_done_ = driver_ctx.OnDone([this] { DiscardQueued(); });
}

TableClient::TableClient() = default;

TableClient::~TableClient() {
  close_queue_on_done_.Reset();
  // Releases the connection's reading thread if it waits for room in the queue.
  DiscardQueued();
  std::unique_ptr<sdk::conn::mqttc::Client> client;
  {
    std::lock_guard lock(cli_mu_);
    client = std::move(client_);
  }
  // Ends the connection first: a connect handler waiting for a subscription's answer gets
  // its failure at once instead of at its time-out.
  if (client) client->Disconnect(250ms);
  if (notifications_) notifications_->Join();
  StopWorkers();
  // Last: the scripts' `mqttClient` objects point at it until their workers are gone.
  client.reset();
}

// ---- look-ups -----------------------------------------------------------------------------

const model::Device* TableClient::GetDevice(const std::string& id) const {
  std::shared_lock lock(rw_lock_);
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

const model::Device* TableClient::GetDeviceByCustomId(const std::string& custom_id) const {
  std::shared_lock lock(rw_lock_);
  auto it = custom_i2device_id_.find(custom_id);
  if (it == custom_i2device_id_.end()) return nullptr;
  auto d = devices_.find(it->second);
  return d == devices_.end() ? nullptr : d->second;
}

void TableClient::ResponseArrived(const std::string& serial_no) { RemoveAwaited(serial_no); }

bool TableClient::Awaiting(const std::string& serial_no) const {
  std::lock_guard lock(response_mu_);
  return response_cache_.contains(serial_no);
}

void TableClient::PutAwaited(const std::string& serial_no) {
  std::lock_guard lock(response_mu_);
  if (response_cache_.insert_or_assign(serial_no, 0).second) metrics_->commands_awaited.Add(1);
}

void TableClient::RemoveAwaited(const std::string& serial_no) {
  std::lock_guard lock(response_mu_);
  if (response_cache_.erase(serial_no) > 0) metrics_->commands_awaited.Add(-1);
}

std::shared_ptr<MqttCli> TableClient::cli() const {
  std::lock_guard lock(cli_mu_);
  return mqtt_cli_;
}

bool TableClient::Connected() const {
  std::lock_guard lock(cli_mu_);
  return client_ && client_->IsConnected();
}

std::map<std::string, int> TableClient::DataTopics() const {
  std::lock_guard lock(cli_mu_);
  return data_topics_;
}

std::map<std::string, int> TableClient::ResponseTopics() const {
  std::lock_guard lock(cli_mu_);
  return response_topics_;
}

// ---- start --------------------------------------------------------------------------------

void TableClient::TopicSets(const logger::Logger& log, std::map<std::string, int>& data,
                            std::map<std::string, int>& responses) const {
  const model::Settings& s = table_config_.Device.Settings;
  for (const auto& d : table_config_.Devices) {
    std::string_view t = base::TrimSpace(d.Config.Settings.Topic);
    if (!t.empty()) {
      data[std::string(t)] = 0;
    } else {
      log.Infof("设备%s没有配置topic", d.Id);
    }
  }
  if (!s.UseNodeTopic.value_or(false)) data[s.Topic] = 0;

  auto add_response = [&](const model::TableCommand& cmd) {
    if (cmd.Ops.empty()) {
      log.Errorf("Ops为0");
      return;
    }
    const std::string& rt = cmd.Ops.front().ResponseTopic;
    if (!base::TrimSpace(rt).empty()) {
      responses[rt] = 0;
    } else {
      log.Infof("指令(%s)没有配置响应topic", cmd.Name);
    }
  };
  for (const auto& cmd : table_config_.Device.Commands) add_response(cmd);
  for (const auto& d : table_config_.Devices) {
    for (const auto& cmd : d.Config.Commands) add_response(cmd);
  }
}

size_t TableClient::DeviceCount() const { return devices_.size(); }

base::Result<std::shared_ptr<JSvm>> TableClient::NewParseVm(const jsbase::ExecutorPtr& exec) {
  return NewJsVMWithMqttClient(driver_start_ctx_, table_config_.Id,
                               table_config_.Device.Settings.Javascript, cli().get(), this, exec);
}

std::string TableClient::PointTable(const model::Device&) const { return table_config_.Id; }

std::string TableClient::EventTable() const { return table_config_.Id; }

base::Error TableClient::Start() {
  logger::Logger log = logger::WithContext(driver_start_ctx_);
  const model::Settings& s = table_config_.Device.Settings;

  // The setting is a JSON number: truncated, then kept in one byte like the wire's QoS.
  const int qos = static_cast<uint8_t>(static_cast<int64_t>(s.Qos.value_or(0)));

  std::map<std::string, int> data, responses;
  TopicSets(log, data, responses);
  for (auto& [topic, q] : data) q = qos;
  for (auto& [topic, q] : responses) q = qos;

  sdk::conn::mqttc::Options opts;
  if (base::Error err = sdk::conn::mqttc::ParseServer(s.Server, opts)) {
    utils::LogDetailError(driver_start_ctx_, err, "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    return err;
  }
  const bool tls_scheme = opts.tls.enabled;
  opts.client_id = s.ClientID;
  opts.auto_reconnect = true;
  opts.min_retry = 1s;
  opts.max_retry = 600s;
  if (!s.Username.empty()) opts.username = s.Username;
  if (!s.Password.empty()) opts.password = s.Password;
  opts.connect_timeout = 20s;
  opts.keep_alive = 60s;
  // QoS 1/2 publications are acknowledged as the parse workers take them (responses at once):
  // the broker's in-flight window holds a table that cannot keep up, and the reading thread
  // stays free to read the answers a command or a script awaits.
  opts.ack_when_taken = true;

  if (s.Ssl == "true" || tls_scheme) {
    sdk::conn::mqttc::TlsOptions& tls = opts.tls;
    tls.enabled = true;
    tls.verify = s.SslSecure.value_or(false) || s.Ssl != "true";
    if (!tls.verify) {
      log.Warnf(instance_ ? "创建mqtt客户端: 实例=%s 未开启sslsecure, 服务器证书不被验证"
                          : "创建mqtt客户端: 设备表=%s 未开启sslsecure, 服务器证书不被验证",
                table_config_.Id);
    }
    if (s.Ssl == "true" && s.CertType.value_or("") == "Self signed") {
      tls.ca_file = s.CaFile.value_or("");
      const std::string cert_file = s.ClientCertFile.value_or("");
      const std::string key_file = s.ClientKeyFile.value_or("");
      if (!cert_file.empty() && !key_file.empty()) {
        tls.cert_file = cert_file;
        tls.key_file = key_file;
      }
      if (auto bad = sdk::conn::mqttc::CheckTlsFiles(tls, /*caRequired=*/true)) {
        const char* what = "创建mqtt客户端: 服务器证书Certificate错误";
        if (bad->file == sdk::conn::mqttc::TlsFile::kCa) {
          what = "创建mqtt客户端: 服务器证书certPool错误";
        } else if (bad->file == sdk::conn::mqttc::TlsFile::kKeyPair) {
          what = "创建mqtt客户端: 服务器证书clientKeyFile错误";
        }
        utils::LogDetailError(driver_start_ctx_, bad->err, what);
        return bad->err;
      }
    }
    // Otherwise the system's trust store (an empty CA file).
  }

  // Its thread comes for the connection's events and goes when they are over.
  notifications_ = std::make_unique<base::TaskQueue>(base::TaskQueue::Options{
      .threads = 1, .name = "notify " + table_config_.Id, .idle_timeout = kNotifyIdle});
  base::TaskQueue* n = notifications_.get();
  sdk::conn::mqttc::Client::Handlers handlers;
  handlers.connected = [this, n] { n->Push([this] { OnConnect(); }); };
  handlers.lost = [this, n](const base::Error& cause) {
    n->Push([this, cause] { OnLost(cause); });
  };
  handlers.reconnecting = [this, n] { n->Push([this] { OnReconnecting(); }); };
  handlers.message = [this](const sdk::conn::mqttc::MessagePtr& msg) {
    if (MqttCli* r = router_.load(std::memory_order_acquire)) r->Dispatch(msg);
  };
  auto client = std::make_unique<sdk::conn::mqttc::Client>(std::move(opts), std::move(handlers));
  auto cli = std::make_shared<MqttCli>(client.get());
  router_.store(cli.get(), std::memory_order_release);
  {
    std::lock_guard lock(cli_mu_);
    data_topics_ = std::move(data);
    response_topics_ = std::move(responses);
    client_ = std::move(client);
    mqtt_cli_ = cli;
  }

  Parse();

  sdk::conn::mqttc::Client* conn = nullptr;
  {
    std::lock_guard lock(cli_mu_);
    conn = client_.get();
    ReadOnParseWorker(*conn);
  }
  while (!ctx_.Done()) {
    base::Error err = conn->Connect(ctx_);
    if (!err) {
      if (ctx_.Done()) CleanFn();
      return {};
    }
    if (ctx_.Done()) break;
    utils::LogDetailError(driver_start_ctx_, err, "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    // Cut short by cancellation: a stopped driver should not linger for a retry it will
    // not make.
    ctx_.WaitFor(kConnectRetryInterval);
  }
  log.Warnf("创建mqtt客户端: 未成功连接mqtt服务器(%s),退出连接重试进程", s.Server);
  return {};
}

void TableClient::CleanFn() {
  std::lock_guard lock(cli_mu_);
  if (client_) client_->Disconnect(250ms);
}

// ---- handlers -----------------------------------------------------------------------------

void TableClient::OnConnect() {
  logger::Logger log = logger::WithContext(driver_start_ctx_);
  const std::string& table_id = table_config_.Id;
  if (instance_) {
    log.Infof("mqtt客户端: mqtt客户端已连接!");
  } else {
    log.Infof("mqtt客户端: mqtt客户端已连接! 设备表=%s", table_id);
  }
  auto cli = this->cli();
  if (!cli) return;

  if (base::Error err = vm_->OnConnect(this, cli.get())) {
    metrics_->CountScriptStop("OnConnectHandle", err);
    if (err.Text() != "未配置连接初始化脚本") {
      utils::LogDetailError(
          driver_start_ctx_, err,
          instance_ ? std::string("mqtt客户端: 调用onConnect脚本失败")
                    : base::Format("mqtt客户端: 调用onConnect脚本失败, 设备表=%s", table_id));
    }
  }
  auto data = DataTopics();
  if (!data.empty()) {
    if (base::Error err = cli->MultiTopicSubscribe(
            data, "data",
            [this](const sdk::conn::mqttc::MessagePtr& m) { MqttClientParseHandler(m); })) {
      utils::LogDetailError(
          driver_start_ctx_, err,
          instance_ ? std::string("创建mqtt客户端: 订阅上报主题失败")
                    : base::Format("创建mqtt客户端: 订阅上报主题失败, 设备表=%s", table_id));
    }
  }
  if (instance_) {
    log.Infof("创建mqtt客户端: 订阅上报topic, 订阅上报topic=%v", data);
    return;  // the instance connection has no response topics
  }
  log.Infof("创建mqtt客户端: 订阅上报topic, 设备表=%s, 订阅上报topic=%v", table_id, data);
  auto responses = ResponseTopics();
  if (!responses.empty()) {
    if (base::Error err = cli->MultiTopicSubscribe(
            responses, "response",
            [this](const sdk::conn::mqttc::MessagePtr& m) { ResponseHandler(m); })) {
      utils::LogDetailError(
          driver_start_ctx_, err,
          base::Format("创建mqtt客户端: 订阅指令响应主题失败, 设备表=%s", table_id));
    }
  }
  log.Infof("创建mqtt客户端: 订阅指令响应, 设备表=%s, topic=%v", table_id, responses);
}

void TableClient::OnLost(const base::Error& cause) {
  // A loss is worth a line even without a cause; the cause keeps its kind for the suggestion.
  base::Error err = cause ? cause : base::NewError("connection lost");
  utils::LogDetailError(driver_start_ctx_, err, "mqtt客户端: MQTT连接断开");
}

void TableClient::OnReconnecting() {
  logger::Logger log = logger::WithContext(driver_start_ctx_);
  if (instance_) {
    log.Infof("mqtt客户端: mqtt客户端准备重连...");
  } else {
    log.Infof("mqtt客户端: 设备表%s mqtt客户端准备重连...", table_config_.Id);
  }
}

void TableClient::MqttClientParseHandler(const sdk::conn::mqttc::MessagePtr& msg) {
  metrics_->received.Inc();
  // What a waiting message costs: its texts and the record around them.
  const size_t bytes = msg->payload.size() + msg->topic.size() + 128;
  // Waiting for room holds this connection's reads, which is the point, unless a call on
  // the connection awaits the broker's answer: only this thread can read it.
  MqttCli* conn = router_.load(std::memory_order_acquire);
  // Nor on the parse worker's own thread, which reads the connection for it: the worker
  // could not make room while its thread waits. The host reads no more until there is room.
  const bool on_worker = OnReadingParseWorker();
  auto may_wait = [conn, on_worker] {
    return !on_worker && (conn == nullptr || conn->AwaitingAnswers() == 0);
  };
  using Pushed = ParseQueue<sdk::conn::mqttc::MessagePtr>::PushResult;
  const Pushed pushed = parse_ch_->Push(msg, bytes, may_wait);
  if (pushed == Pushed::kQueued || pushed == Pushed::kWaiting) WakeParseWorker();
  if (pushed == Pushed::kClosed) {
    // Arrived after the workers were told to end: never parsed.
    metrics_->discarded.Inc();
    return;
  }
  if (pushed != Pushed::kRefused) return;
  metrics_->dropped.Inc();
  if (auto n = messages_dropped_.Note()) {
    logger::WithContext(driver_start_ctx_)
        .Errorf("报文解析: 设备表%s解析队列已满且等待的报文超过%dMiB, 丢弃报文%d条",
                table_config_.Id, kMaxWaitingBytes >> 20, *n);
  }
}

// ---- command delivery ---------------------------------------------------------------------

struct TableClient::WaitTask {
  std::shared_ptr<TableClient> client;  // outlives a Stop or a new Start, as the wait does
  std::string serial_no, device_id;
  std::map<std::string, nlohmann::json> op;
  std::chrono::seconds timeout{0};
  int64_t retries = 0;
  int64_t period = 0;  // wait periods ended so far
  logger::Logger log;  // the command request's
};

namespace {

std::map<std::string, nlohmann::json> OpMap(const nlohmann::json& op) {
  std::map<std::string, nlohmann::json> out;
  if (op.is_object()) {
    for (auto it = op.begin(); it != op.end(); ++it) out.emplace(it.key(), it.value());
  }
  return out;
}

// A JSON number truncated towards zero into [lo, hi]; a double outside the 64-bit range may
// not be converted as it is.
int64_t TruncateNumber(const nlohmann::json& v, int64_t lo, int64_t hi) {
  double d = std::trunc(v.get<double>());
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

}  // namespace

base::Result<std::optional<std::string>> TableClient::SendCommand(const base::Context& ctx,
                                                                  const std::string& serial_no,
                                                                  const std::string& device_id,
                                                                  const nlohmann::json& op) {
  const model::Device* device = GetDevice(device_id);
  if (!device) {
    logger::WithContext(ctx).Debugf("指令脚本参数: 流水号=%s, 设备表=%s, 设备=%s, op=%+v",
                                    serial_no, table_config_.Id, device_id, op);
    metrics_->command_errors.Inc();
    return base::Errorf("设备不存在: %s", device_id);
  }
  return SendToDevice(ctx, serial_no, table_config_.Id, *device, op);
}

void TableClient::CountCommandError() { metrics_->command_errors.Inc(); }

base::Result<std::optional<std::string>> TableClient::SendToDevice(const base::Context& ctx,
                                                                   const std::string& serial_no,
                                                                   const std::string& table_id,
                                                                   const model::Device& device,
                                                                   const nlohmann::json& op) {
  logger::Logger log = logger::WithContext(ctx);
  const std::string& device_id = device.Id;
  log.Debugf("指令脚本参数: 流水号=%s, 设备表=%s, 设备=%s, op=%+v", serial_no, table_id, device_id,
             op);
  auto fail = [this](base::Error err) {
    metrics_->command_errors.Inc();
    return err;
  };

  auto op_map = OpMap(op);
  auto out = vm_->Command(device_id, device.Config.Settings.CustomId, op_map, serial_no);
  if (!out.ok()) metrics_->CountScriptStop("CommandHandle", out.error());
  if (!out.ok()) return fail(base::Errorf("执行指令脚本失败, %w", out.error()));
  if (!out->result.empty()) {
    log.Debugf("发送指令: 指令脚本返回结果, device=%s, sendTopic=%s, sendData =%v, result=%s",
               device_id, out->send_topic, out->send_data, out->result);
  } else {
    log.Debugf("发送指令: 指令脚本返回结果, device=%s, sendTopic=%s, sendData=%v", device_id,
               out->send_topic, out->send_data);
  }
  auto cli = this->cli();
  if (!cli) return fail(base::NewError("mqtt: not connected"));
  if (base::Error err = cli->Publish(out->send_topic, out->send_data)) return fail(err);
  metrics_->commands_sent.Inc();

  // Decided after the publication: a wrongly typed setting fails the request although the
  // command went out.
  auto timeout = op.find("responseTimeout");
  if (timeout == op.end()) {
    log.Warnf("发送指令: 指令未配置超时时间, device = %s", device_id);
  } else if (!timeout->is_number()) {
    return fail(base::NewError("超时时间类型错误"));
  } else if (auto retries = op.find("commandRetryCount"); retries == op.end()) {
    log.Warnf("发送指令: 指令未配置重试次数, device = %s", device_id);
  } else if (!retries->is_number()) {
    return fail(base::NewError("重试次数类型错误"));
  } else {
    auto w = std::make_shared<WaitTask>();
    w->client = shared_from_this();
    w->serial_no = serial_no;
    w->device_id = device_id;
    w->op = std::move(op_map);
    w->timeout = std::chrono::seconds(TruncateNumber(*timeout, 0, kMaxWaitSeconds));
    w->retries = TruncateNumber(*retries, 0, INT64_MAX);
    w->log = log;
    StartWait(std::move(w));
  }
  if (out->result.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out->result));
}

void TableClient::StartWait(std::shared_ptr<WaitTask> w) {
  PutAwaited(w->serial_no);
  NextWaitPeriod(std::move(w));
}

void TableClient::NextWaitPeriod(std::shared_ptr<WaitTask> w) {
  if (w->period >= w->retries) {
    w->log.Warnf("发送指令: 指令(%s)重试%d次后,未收到指令响应,超时退出等待", w->serial_no,
                 w->retries);
    RemoveAwaited(w->serial_no);
    return;
  }
  w->log.Debugf("发送指令: 开始等待设备响应, device = %s", w->device_id);
  // Not cut short by anything: a response only ends the wait when the period is over.
  const auto timeout = w->timeout;
  TableClient* self = this;
  if (!tasks_ || !tasks_->After(timeout, [self, w] { self->EndWaitPeriod(w); })) {
    // The driver is going away: nobody is left to hear the answer.
    RemoveAwaited(w->serial_no);
  }
}

void TableClient::EndWaitPeriod(std::shared_ptr<WaitTask> w) {
  if (!Awaiting(w->serial_no)) {
    w->log.Infof("发送指令: 已收到设备响应, %+v", base::Error());
    RemoveAwaited(w->serial_no);
    return;
  }
  w->log.Warnf("发送指令: 未收到设备响应, device = %s,重发消息", w->device_id);
  Resend(*w);
  w->period++;
  NextWaitPeriod(std::move(w));
}

void TableClient::Resend(const WaitTask& w) {
  // The re-send names no custom id: scripts that need it must not rely on it here.
  auto out = vm_->Command(w.device_id, "", w.op, w.serial_no);
  if (!out.ok()) {
    metrics_->CountScriptStop("CommandHandle", out.error());
    w.log.Debugf("发送指令: 重发消息执行指令脚本失败, %+v", out.error());
    return;
  }
  w.log.Debugf("发送指令: 指令脚本返回结果, device = %s, sendTopic = %s, sendData = %v",
               w.device_id, out->send_topic, out->send_data);
  metrics_->command_resends.Inc();
  auto cli = this->cli();
  base::Error err =
      cli ? cli->Publish(out->send_topic, out->send_data) : base::NewError("mqtt: not connected");
  if (err) {
    w.log.Errorf("发送指令: 重发mqtt消息失败, device = %s, sendTopic = %s, sendData = %v",
                 w.device_id, out->send_topic, out->send_data);
  }
}

void TableClient::ResponseHandler(const sdk::conn::mqttc::MessagePtr& msg) {
  metrics_->responses_received.Inc();
  sdk::conn::mqttc::Acknowledge(*msg);
  // Handled on the shared executor that makes the message's VM, with no thread between
  // (each hand-off a wake-up): the script may publish and wait for the broker's answer,
  // which only this (the reading) thread can read. Calls that wait for an executor are
  // tagged with the scheduler, the driver's, which drops them when it shuts down.
  std::shared_ptr<TableClient> self = weak_from_this().lock();
  if (self && tasks_ &&
      jsbase::PostShortCall(
          tasks_, [self, msg](const jsbase::ExecutorPtr& exec) { self->HandleResponse(msg, exec); },
          kMaxQueuedResponses)) {
    return;
  }
  metrics_->response_errors.Inc();
  if (auto n = responses_dropped_.Note()) {
    logger::WithContext(driver_start_ctx_)
        .Errorf("接收指令响应消息: 设备表=%s 等待处理的响应报文超过%d条, 丢弃响应报文%d条",
                table_config_.Id, kMaxQueuedResponses, *n);
  }
}

void TableClient::HandleResponse(const sdk::conn::mqttc::MessagePtr& msg,
                                 const jsbase::ExecutorPtr& exec) {
  const std::string& table_id = table_config_.Id;
  const std::string id = ResponseVmId(table_id, msg->topic);
  logger::WithContext(driver_start_ctx_)
      .Debugf("接收指令响应消息: 接收到响应数据包: topic: %s, payload %s", msg->topic,
              msg->payload);
  auto cli = this->cli();
  const auto t0 = std::chrono::steady_clock::now();
  base::Error err = Response(id, msg->topic, AsBytes(msg->payload), cli.get(), exec);
  metrics_->response_seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (err) {
    metrics_->response_errors.Inc();
    metrics_->CountScriptStop("ResponseHandle", err);
    utils::LogDetailError(
        driver_start_ctx_, err,
        base::Format("接收指令响应消息: 设备表=%s 指令响应脚本处理数据包失败", table_id));
  }
}

base::Error TableClient::Response(const std::string& vm_id, const std::string& topic,
                                  std::span<const uint8_t> payload, MqttPublisher* mqtt_client,
                                  const jsbase::ExecutorPtr& executor) {
  return RespondInFreshVm(driver_start_ctx_, vm_id, table_config_.Device.Settings.Javascript,
                          mqtt_client, this, topic, payload, executor);
}

// ---- parse pipeline -----------------------------------------------------------------------

// Reads a table's connection on the executor of its only parse worker (sdk::conn::mqttc::
// ReadHost). While the parse queue is full the socket is not watched: nothing more is read
// and the broker is held back through TCP, as a reading thread that waits for room holds it;
// the worker's next turn, which takes messages, watches it again.
class TableClient::ParseReadHost : public sdk::conn::mqttc::ReadHost {
 public:
  ParseReadHost(jsbase::ExecutorPtr exec, const ParseQueue<sdk::conn::mqttc::MessagePtr>* queue)
      : exec_(std::move(exec)), queue_(queue) {}
  // Never the executor's last reference on its own thread.
  ~ParseReadHost() override { jsbase::RetireExecutor(std::move(exec_)); }

  uint64_t Watch(int fd, std::function<void()> ready) override {
    std::lock_guard lock(mu_);
    const uint64_t token = next_token_++;
    if (queue_->Full()) {
      held_ = Held{token, fd, std::move(ready)};
      return token;
    }
    const uint64_t watch = exec_->WatchReadable(fd, std::move(ready));
    if (watch == 0) return 0;
    active_ = Active{token, watch};
    return token;
  }

  bool Cancel(uint64_t token) override {
    std::lock_guard lock(mu_);
    if (held_ && held_->token == token) {
      held_.reset();
      return true;
    }
    if (active_.token != token) return false;
    active_.token = 0;
    return exec_->CancelWatch(active_.watch);
  }

  bool OnHostThread() const override { return exec_->OnThread(); }

  // After a turn took messages: a watch held back for a full queue goes on.
  void Room() {
    std::lock_guard lock(mu_);
    if (!held_ || queue_->Full()) return;
    Held h = std::move(*held_);
    held_.reset();
    const uint64_t watch = exec_->WatchReadable(h.fd, h.ready);
    if (watch != 0) {
      active_ = Active{h.token, watch};
    } else {
      exec_->Post(std::move(h.ready));  // read at once instead: it finds what there is
    }
  }

 private:
  struct Held {
    uint64_t token;
    int fd;
    std::function<void()> ready;
  };
  struct Active {
    uint64_t token = 0;
    uint64_t watch = 0;
  };
  jsbase::ExecutorPtr exec_;
  const ParseQueue<sdk::conn::mqttc::MessagePtr>* const queue_;
  std::mutex mu_;
  uint64_t next_token_ = 1;   // guarded by mu_
  std::optional<Held> held_;  // guarded by mu_
  Active active_;             // guarded by mu_
};

// A parse worker. It runs in turns, tasks posted to its executor, which it shares with other
// tables' workers: a push that finds it idle posts its next turn, and a turn that leaves
// messages in the queue posts the next itself, behind what the other workers posted meanwhile.
struct TableClient::ParseWorker {
  int n = 0;
  // Held until the worker ends, then released off its thread (RetireExecutor): a pool that
  // changed its bound may hold it no more, and the last reference must not go there.
  jsbase::ExecutorPtr exec;
  // A turn is queued or running. At most one is, so the worker's messages keep their order;
  // cleared by a turn that found nothing to do, set by whoever posts the next.
  std::atomic<bool> scheduled{true};
  std::promise<void> done;  // set by its end
  std::future<void> ended = done.get_future();

  // Its executor's thread only.
  bool started = false;
  std::shared_ptr<JSvm> vm;
  WorkerLogs logs;
  // The batch taken (and acknowledged): handled up to `next`; the rest in the next turn.
  std::vector<sdk::conn::mqttc::MessagePtr> batch;
  size_t next = 0;
  std::vector<entity::Point> points;
};

void TableClient::ReadOnParseWorker(sdk::conn::mqttc::Client& conn) {
  if (read_host_) conn.HostReads(read_host_);
}

bool TableClient::OnReadingParseWorker() const { return read_host_ && read_host_->OnHostThread(); }

void TableClient::Parse() {
  const int n = ParseWorkerCount(DeviceCount(), DevicesPerParseWorker());
  logger::Logger log = logger::WithContext(driver_start_ctx_);
  if (instance_) {
    log.Infof("报文解析: 创建了%d个解析协程", n);
  } else {
    log.Infof("报文解析: 设备表%s创建了%d个解析协程", table_config_.Id, n);
  }
  // Placed one after the other: each goes to the least loaded executor, so a table's workers
  // spread as well as the tables.
  std::vector<std::shared_ptr<ParseWorker>> workers;
  for (int i = 0; i < n; ++i) {
    auto exec = jsbase::PlaceParseWorker();
    if (!exec.ok()) {
      logger::WithContext(logger::NewTableContext(driver_start_ctx_, table_config_.Id))
          .Errorf("报文解析: 设备表%s创建脚本执行器_*%d*_失败, %s", table_config_.Id, i,
                  exec.error());
      continue;
    }
    auto w = std::make_shared<ParseWorker>();
    w->n = i;
    w->exec = std::move(*exec);
    workers.push_back(std::move(w));
  }
  {
    std::lock_guard lock(workers_mu_);
    parse_workers_ = workers;
    workers_running_ = static_cast<int>(workers.size());
  }
  workers_started_ = n;
  // The common case, a table whose devices fit one parse worker: its executor reads the
  // connection, so that a message is read and parsed without a hand-over between threads.
  // Set before the worker's first turn, which reads it.
  if (workers.size() == 1) {
    read_host_ = std::make_shared<ParseReadHost>(workers.front()->exec, parse_ch_.get());
  }
  // The first turn makes the VM, on the executor it lives on: no thread of ours waits for it.
  for (const auto& w : workers) PostTurn(w.get());
}

bool TableClient::StartParseWorker(ParseWorker& w) {
  const std::string& table_id = table_config_.Id;
  // Built once per worker: a logger renders its context fields when it is made.
  WorkerLogs& logs = w.logs;
  // The instance client serves several tables: its workers' lines name none.
  logs.table_ctx =
      instance_ ? driver_start_ctx_ : logger::NewTableContext(driver_start_ctx_, table_id);
  logs.parse_ctx = logger::NewModuleContext(logs.table_ctx, "驱动调试");
  logs.parse = logger::WithContext(logs.parse_ctx);
  logs.recv = logger::WithContext(logger::NewModuleContext(logs.table_ctx, "报文接收"));

  auto vm = NewParseVm(w.exec);
  if (!vm.ok()) {
    logger::WithContext(logs.table_ctx)
        .Errorf("报文解析: 设备表%s创建脚本执行器_*%d*_失败, %s", table_id, w.n, vm.error());
    return false;
  }
  w.vm = std::move(*vm);
  std::lock_guard lock(workers_mu_);
  worker_vms_.push_back(w.vm);
  return true;
}

void TableClient::ParseTurn(ParseWorker* w) {
  if (!w->started) {
    w->started = true;
    if (!StartParseWorker(*w)) {
      EndParseWorker(*w);
      return;
    }
  }
  // An ended start leaves the rest of a batch its turns had not reached.
  if (ctx_.Done()) {
    EndParseWorker(*w);
    return;
  }
  if (w->next == w->batch.size()) {
    w->next = 0;
    if (!parse_ch_->TryPopSome(w->batch, kParseBatch)) {
      EndParseWorker(*w);
      return;
    }
    if (read_host_) read_host_->Room();
    // Taken, in the queue's order: the broker may send the next ones.
    for (const auto& msg : w->batch) sdk::conn::mqttc::Acknowledge(*msg);
  }
  const auto start = std::chrono::steady_clock::now();
  while (w->next < w->batch.size()) {
    // What a message's handling throws costs that message only: out of the turn it would end
    // the worker's turns for good (scheduled, but never posted again), and with them the
    // table's parsing.
    const sdk::conn::mqttc::MessagePtr& msg = w->batch[w->next++];
    std::optional<std::string> why;
    try {
      HandleMessage(*w->vm, w->logs, msg, w->points);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown exception";
    }
    if (why) {
      metrics_->parse_errors.Inc();
      w->logs.parse.Errorf("报文解析: 处理报文失败, topic = %s, %s", msg->topic, *why);
    }
    if (w->next < w->batch.size() && std::chrono::steady_clock::now() - start >= kParseTurn) break;
  }
  // The points of the messages taken together leave together, one write to the bus socket
  // instead of one each; none waits for a message that has not come yet.
  if (!w->points.empty()) {
    WritePoints(w->logs.parse_ctx, w->points);
    w->points.clear();
  }
  // The executor's collection policy runs after this task, between two turns.
  if (w->next == w->batch.size()) {
    w->batch.clear();
    w->next = 0;
    if (!parse_ch_->Ready()) {
      w->scheduled = false;
      // A push in between found the worker still scheduled and posted nothing.
      if (!parse_ch_->Ready() || w->scheduled.exchange(true)) return;
    }
  }
  PostTurn(w);
}

void TableClient::PostTurn(ParseWorker* w) {
  w->exec->Post([this, w] { ParseTurn(w); });
}

void TableClient::EndParseWorker(ParseWorker& w) {
  // Taken but not handled: counted like what the queue still held.
  if (w.next < w.batch.size()) metrics_->discarded.Inc(w.batch.size() - w.next);
  w.batch.clear();
  w.next = 0;
  if (w.vm) {
    w.vm.reset();
    if (instance_) {
      logger::WithContext(driver_start_ctx_).Infof("报文解析: 退出数据处理脚本执行进程%d", w.n);
    } else {
      logger::WithContext(driver_start_ctx_)
          .Infof("报文解析: 设备表=%s退出数据处理脚本执行进程%d", table_config_.Id, w.n);
    }
  }
  jsbase::UnplaceParseWorker(*w.exec);
  jsbase::RetireExecutor(std::move(w.exec));
  workers_running_--;
  // Last: the client may be gone once its end has seen this.
  w.done.set_value();
}

void TableClient::WakeParseWorker() {
  for (const auto& w : parse_workers_) {
    if (!w->scheduled.load(std::memory_order_relaxed) && !w->scheduled.exchange(true)) {
      // Read by the worker's own executor: the messages come out before the turns that were
      // queued while they waited in the socket, as they would have after a reading thread
      // of their own had posted the turn on their arrival.
      if (OnReadingParseWorker()) {
        ParseWorker* worker = w.get();
        worker->exec->PostNext([this, worker] { ParseTurn(worker); });
        return;
      }
      PostTurn(w.get());
      return;
    }
  }
}

void TableClient::WakeAllParseWorkers() {
  std::lock_guard lock(workers_mu_);
  for (const auto& w : parse_workers_) {
    if (!w->scheduled.exchange(true)) PostTurn(w.get());
  }
}

void TableClient::HandleMessage(JSvm& vm, const WorkerLogs& logs,
                                const sdk::conn::mqttc::MessagePtr& msg,
                                std::vector<entity::Point>& to_write) {
  const std::string& topic = msg->topic;
  const std::string& payload = msg->payload;
  if (logs.recv.Enabled(logger::Level::kDebug)) {
    logs.recv.NewData(topic).Debugf("接收topic");
    logs.recv.NewData(payload).Debugf("接收payload");
  }
  const logger::Logger& log = logs.parse;
  const base::Context& table_ctx = logs.table_ctx;

  auto t0 = std::chrono::steady_clock::now();
  auto results = vm.Parse(topic, AsBytes(payload));
  metrics_->script_seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (!results.ok()) {
    metrics_->parse_errors.Inc();
    metrics_->CountScriptStop("ParseHandle", results.error());
    log.Errorf("报文解析: 数据处理脚本执行失败, %s", results.error());
    return;
  }
  if (results->empty()) {
    metrics_->parse_errors.Inc();
    log.Errorf("报文解析: 数据处理脚本返回结果为空, data = %s, result = %+v", payload, *results);
    return;
  }

  MappedPoints mapped = PointsOfResults(
      *results, *this, [this](const model::Device& d) { return PointTable(d); }, log);
  for (const auto& unknown : mapped.unknown) {
    const std::string& id = unknown.id;
    for (const auto& ev : table_config_.Device.Events) {
      if (ev.Id != "deviceNotFound") continue;
      const std::string event_table_id = EventTable();
      entity::Event event;
      event.Table = event_table_id;
      event.ID = id;
      event.EventID = "deviceNotFound";
      event.UnixTime = 0;
      event.Data = {{"tableID", event_table_id},
                    {"deviceID", id},
                    {"msg", {{"topic", topic}, {"payload", payload}}}};
      sdk::driver::App* app = HostApp();
      base::Error err = app ? app->WriteEvent(base::Context::Background(), event)
                            : base::NewError("no host services yet");
      if (err) {
        utils::LogDetailError(table_ctx, err,
                              base::Format("发送事件失败, 设备表=%s, 设备=%s, 报文=%+v",
                                           event_table_id, id, *unknown.result));
      }
      break;
    }
  }
  std::vector<entity::Point>& points = mapped.points;
  if (!points.empty()) {
    // Written by the worker: a point's publication is a write to the bus socket by this
    // thread, cheaper than handing it to another thread. A slow bus slows the worker, which
    // leaves messages in the queue and holds the device broker back.
    for (auto& p : points) to_write.push_back(std::move(p));
  } else {
    log.Debugf("解析后values为空");
  }
}

void TableClient::WritePoints(const base::Context& ctx, const std::vector<entity::Point>& points) {
  sdk::driver::App* app = HostApp();
  std::vector<base::Error> errs;
  // A host that throws fails the points it was given, each logged below; the worker goes on.
  try {
    if (app) errs = app->WritePointsBatch(ctx, points);
  } catch (const std::exception& e) {
    errs.assign(points.size(), base::NewError(e.what()));
  } catch (...) {
    errs.assign(points.size(), base::NewError("unknown exception"));
  }
  for (size_t i = 0; i < points.size(); ++i) {
    const entity::Point& p = points[i];
    base::Error err = !app              ? base::NewError("no host services yet")
                      : i < errs.size() ? errs[i]
                                        : base::NewError("no result for the point");
    if (err) {
      metrics_->point_errors.Inc();
      utils::LogDetailError(ctx, err, base::Format("写数据点: 发送实时数据失败, point: %v", p));
    } else {
      metrics_->points_written.Inc();
    }
  }
}

void TableClient::DiscardQueued() {
  if (!parse_ch_) return;
  const size_t n = parse_ch_->Close();
  // Idle workers learn of the end in a turn of their own.
  WakeAllParseWorkers();
  if (n == 0) return;
  metrics_->discarded.Inc(n);
  logger::Logger log = logger::WithContext(driver_start_ctx_);
  if (instance_) {
    log.Warnf("报文解析: 解析协程已停止, 丢弃解析队列中未解析的报文%d条", n);
  } else {
    log.Warnf("报文解析: 设备表%s的解析协程已停止, 丢弃解析队列中未解析的报文%d条",
              table_config_.Id, n);
  }
}

void TableClient::StopWorkers() {
  DiscardQueued();
  auto deadline = std::chrono::steady_clock::now() + kWorkerGrace;
  while (workers_running_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::shared_ptr<ParseWorker>> workers;
  {
    std::lock_guard lock(workers_mu_);
    // A script that does not finish in time is stopped; its message is lost with the start.
    if (workers_running_.load() > 0) {
      for (auto& vm : worker_vms_) {
        if (auto v = vm.lock()) v->Interrupt("报文解析: 驱动停止, 脚本执行被中断");
      }
    }
    workers = parse_workers_;
  }
  // Each worker's last turn has run (the queue is closed, so every worker has one queued or
  // running): no turn of this client is left on any executor.
  for (auto& w : workers) w->ended.wait();
  // The executors the workers held are released on the watchdog's thread; none of them ends
  // here (the pool keeps them), unless the pool let go of one for a new memory bound.
  jsbase::FlushRetiredExecutors();
}

}  // namespace internal::services
