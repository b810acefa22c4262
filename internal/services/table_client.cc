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
// Response messages waiting for a thread of the scheduler's pool, for all tables together.
// Beyond it a response is refused (counted and logged): a device that floods its response
// topic must not grow the driver's memory; the command it answers is re-sent, if awaited.
constexpr size_t kMaxQueuedResponses = 10000;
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

int ParseWorkerCount(size_t devices, int perWorker) {
  if (perWorker <= 0) perWorker = kDefaultDevicesPerWorker;
  return static_cast<int>(devices / static_cast<size_t>(perWorker)) + 1;
}

std::string ResponseVmId(const std::string& tableId, const std::string& topic) {
  uuid_t ns, out;
  // 6ba7b812-9dad-11d1-80b4-00c04fd430c8, the OID name space of RFC 4122.
  static constexpr unsigned char kOid[16] = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::memcpy(ns, kOid, sizeof ns);
  uuid_generate_md5(out, ns, topic.data(), topic.size());
  char text[37];
  uuid_unparse_lower(out, text);
  return tableId + "-" + text;
}

std::optional<uint64_t> DropCounter::Note() {
  sinceLog_++;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastLogMs_.load();
  if (now - last < 1000 || !lastLogMs_.compare_exchange_strong(last, now)) return std::nullopt;
  return sinceLog_.exchange(0);
}

// ---- construction -------------------------------------------------------------------------

struct TableClient::Metrics : ConnectorMetrics {
  using ConnectorMetrics::ConnectorMetrics;
};

base::Result<std::shared_ptr<TableClient>> newTableClient(const base::Context& startCtx,
                                                          const base::Context& driverCtx,
                                                          const model::Table& table,
                                                          std::shared_ptr<const AppHolder> apps,
                                                          TaskScheduler* tasks) {
  std::shared_ptr<TableClient> c(new TableClient());
  auto vm = NewModelJsVM(startCtx, table.Id, table.Device.Settings.Javascript);
  if (!vm.ok()) return base::Errorf("创建初始化脚本执行器失败, %+v", vm.error());
  c->vm_ = std::move(*vm);

  c->tableConfig_ = table;
  // Indexed after the copy: the index points into the client's own table.
  for (const auto& d : c->tableConfig_.Devices) c->devices_[d.Id] = &d;
  for (const auto& d : c->tableConfig_.Devices) {
    std::string_view cid = base::TrimSpace(d.Config.Settings.CustomId);
    if (!cid.empty()) c->customI2deviceId_[std::string(cid)] = d.Id;
  }
  c->init(startCtx, driverCtx, std::move(apps), tasks, c->devices_.size());
  return c;
}

void TableClient::init(const base::Context& startCtx, const base::Context& driverCtx,
                       std::shared_ptr<const AppHolder> apps, TaskScheduler* tasks,
                       size_t capacity) {
  tasks_ = tasks;
  driverStartCtx_ = startCtx;
  ctx_ = driverCtx;
  apps_ = std::move(apps);
  metrics_ = std::make_unique<Metrics>(tableConfig_.Id);
  parseCh_ = std::make_unique<ParseQueue<sdk::conn::mqttc::MessagePtr>>(
      capacity, kMaxWaitingBytes, &metrics_->queueDepth, &metrics_->queueWaiting);
  // The end of the start that made this client ends its workers. (The destructor resets
  // this before anything it uses goes.)
  closeQueueOnDone_ = driverCtx.OnDone([this] { discardQueued(); });
}

TableClient::TableClient() = default;

TableClient::~TableClient() {
  closeQueueOnDone_.Reset();
  // Releases the connection's reading thread if it waits for room in the queue.
  discardQueued();
  std::unique_ptr<sdk::conn::mqttc::Client> client;
  {
    std::lock_guard lock(cliMu_);
    client = std::move(client_);
  }
  // Ends the connection first: a connect handler waiting for a subscription's answer gets
  // its failure at once instead of at its time-out.
  if (client) client->Disconnect(250ms);
  if (notifications_) notifications_->Join();
  stopWorkers();
  // Last: the scripts' `mqttClient` objects point at it until their workers are gone.
  client.reset();
}

// ---- look-ups -----------------------------------------------------------------------------

const model::Device* TableClient::GetDevice(const std::string& id) const {
  std::shared_lock lock(rwLock_);
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

const model::Device* TableClient::GetDeviceByCustomId(const std::string& customId) const {
  std::shared_lock lock(rwLock_);
  auto it = customI2deviceId_.find(customId);
  if (it == customI2deviceId_.end()) return nullptr;
  auto d = devices_.find(it->second);
  return d == devices_.end() ? nullptr : d->second;
}

void TableClient::ResponseArrived(const std::string& serialNo) { removeAwaited(serialNo); }

bool TableClient::Awaiting(const std::string& serialNo) const {
  std::lock_guard lock(responseMu_);
  return responseCache_.contains(serialNo);
}

void TableClient::putAwaited(const std::string& serialNo) {
  std::lock_guard lock(responseMu_);
  if (responseCache_.insert_or_assign(serialNo, 0).second) metrics_->commandsAwaited.Add(1);
}

void TableClient::removeAwaited(const std::string& serialNo) {
  std::lock_guard lock(responseMu_);
  if (responseCache_.erase(serialNo) > 0) metrics_->commandsAwaited.Add(-1);
}

std::shared_ptr<MqttCli> TableClient::mqttCli() const {
  std::lock_guard lock(cliMu_);
  return mqttCli_;
}

bool TableClient::Connected() const {
  std::lock_guard lock(cliMu_);
  return client_ && client_->IsConnected();
}

std::map<std::string, int> TableClient::dataTopics() const {
  std::lock_guard lock(cliMu_);
  return dataTopics_;
}

std::map<std::string, int> TableClient::responseTopics() const {
  std::lock_guard lock(cliMu_);
  return responseTopics_;
}

// ---- start --------------------------------------------------------------------------------

void TableClient::topicSets(const logger::Logger& log, std::map<std::string, int>& data,
                            std::map<std::string, int>& responses) const {
  const model::Settings& s = tableConfig_.Device.Settings;
  for (const auto& d : tableConfig_.Devices) {
    std::string_view t = base::TrimSpace(d.Config.Settings.Topic);
    if (!t.empty()) {
      data[std::string(t)] = 0;
    } else {
      log.Infof("设备%s没有配置topic", d.Id);
    }
  }
  if (!s.UseNodeTopic.value_or(false)) data[s.Topic] = 0;

  auto addResponse = [&](const model::TableCommand& cmd) {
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
  for (const auto& cmd : tableConfig_.Device.Commands) addResponse(cmd);
  for (const auto& d : tableConfig_.Devices) {
    for (const auto& cmd : d.Config.Commands) addResponse(cmd);
  }
}

size_t TableClient::deviceCount() const { return devices_.size(); }

base::Result<std::shared_ptr<JSvm>> TableClient::newParseVm(const jsbase::ExecutorPtr& exec) {
  return NewJsVMWithMqttClient(driverStartCtx_, tableConfig_.Id,
                               tableConfig_.Device.Settings.Javascript, mqttCli().get(), this,
                               exec);
}

std::string TableClient::pointTable(const model::Device&) const { return tableConfig_.Id; }

std::string TableClient::eventTable() const { return tableConfig_.Id; }

base::Error TableClient::start() {
  logger::Logger log = logger::WithContext(driverStartCtx_);
  const model::Settings& s = tableConfig_.Device.Settings;

  // The setting is a JSON number: truncated, then kept in one byte like the wire's QoS.
  const int qos = static_cast<uint8_t>(static_cast<int64_t>(s.Qos.value_or(0)));

  std::map<std::string, int> data, responses;
  topicSets(log, data, responses);
  for (auto& [topic, q] : data) q = qos;
  for (auto& [topic, q] : responses) q = qos;

  sdk::conn::mqttc::Options opts;
  if (base::Error err = sdk::conn::mqttc::ParseServer(s.Server, opts)) {
    utils::LogDetailError(driverStartCtx_, err, "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    return err;
  }
  const bool tlsScheme = opts.tls.enabled;
  opts.clientId = s.ClientID;
  opts.autoReconnect = true;
  opts.minRetry = 1s;
  opts.maxRetry = 600s;
  if (!s.Username.empty()) opts.username = s.Username;
  if (!s.Password.empty()) opts.password = s.Password;
  opts.connectTimeout = 20s;
  opts.keepAlive = 60s;
  // QoS 1/2 publications are acknowledged as the parse workers take them (responses at once):
  // the broker's in-flight window holds a table that cannot keep up, and the reading thread
  // stays free to read the answers a command or a script awaits.
  opts.ackWhenTaken = true;

  if (s.Ssl == "true" || tlsScheme) {
    sdk::conn::mqttc::TlsOptions& tls = opts.tls;
    tls.enabled = true;
    tls.verify = s.SslSecure.value_or(false) || s.Ssl != "true";
    if (!tls.verify) {
      log.Warnf(instance_ ? "创建mqtt客户端: 实例=%s 未开启sslsecure, 服务器证书不被验证"
                          : "创建mqtt客户端: 设备表=%s 未开启sslsecure, 服务器证书不被验证",
                tableConfig_.Id);
    }
    if (s.Ssl == "true" && s.CertType.value_or("") == "Self signed") {
      tls.caFile = s.CaFile.value_or("");
      const std::string certFile = s.ClientCertFile.value_or("");
      const std::string keyFile = s.ClientKeyFile.value_or("");
      if (!certFile.empty() && !keyFile.empty()) {
        tls.certFile = certFile;
        tls.keyFile = keyFile;
      }
      if (auto bad = sdk::conn::mqttc::CheckTlsFiles(tls, /*caRequired=*/true)) {
        const char* what = "创建mqtt客户端: 服务器证书Certificate错误";
        if (bad->file == sdk::conn::mqttc::TlsFile::kCa) {
          what = "创建mqtt客户端: 服务器证书certPool错误";
        } else if (bad->file == sdk::conn::mqttc::TlsFile::kKeyPair) {
          what = "创建mqtt客户端: 服务器证书clientKeyFile错误";
        }
        utils::LogDetailError(driverStartCtx_, bad->err, what);
        return bad->err;
      }
    }
    // Otherwise the system's trust store (an empty CA file).
  }

  notifications_ = std::make_unique<base::TaskQueue>(
      base::TaskQueue::Options{.threads = 1, .name = "notify " + tableConfig_.Id});
  base::TaskQueue* n = notifications_.get();
  sdk::conn::mqttc::Client::Handlers handlers;
  handlers.connected = [this, n] { n->Push([this] { onConnect(); }); };
  handlers.lost = [this, n](const base::Error& cause) {
    n->Push([this, cause] { onLost(cause); });
  };
  handlers.reconnecting = [this, n] { n->Push([this] { onReconnecting(); }); };
  handlers.message = [this](const sdk::conn::mqttc::MessagePtr& msg) {
    if (MqttCli* r = router_.load(std::memory_order_acquire)) r->Dispatch(msg);
  };
  auto client = std::make_unique<sdk::conn::mqttc::Client>(std::move(opts), std::move(handlers));
  auto cli = std::make_shared<MqttCli>(client.get());
  router_.store(cli.get(), std::memory_order_release);
  {
    std::lock_guard lock(cliMu_);
    dataTopics_ = std::move(data);
    responseTopics_ = std::move(responses);
    client_ = std::move(client);
    mqttCli_ = cli;
  }

  parse();

  sdk::conn::mqttc::Client* conn = nullptr;
  {
    std::lock_guard lock(cliMu_);
    conn = client_.get();
  }
  while (!ctx_.Done()) {
    base::Error err = conn->Connect(ctx_);
    if (!err) {
      if (ctx_.Done()) cleanFn();
      return {};
    }
    if (ctx_.Done()) break;
    utils::LogDetailError(driverStartCtx_, err, "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    // Cut short by cancellation: a stopped driver should not linger for a retry it will
    // not make.
    ctx_.WaitFor(kConnectRetryInterval);
  }
  log.Warnf("创建mqtt客户端: 未成功连接mqtt服务器(%s),退出连接重试进程", s.Server);
  return {};
}

void TableClient::cleanFn() {
  std::lock_guard lock(cliMu_);
  if (client_) client_->Disconnect(250ms);
}

// ---- handlers -----------------------------------------------------------------------------

void TableClient::onConnect() {
  logger::Logger log = logger::WithContext(driverStartCtx_);
  const std::string& tableId = tableConfig_.Id;
  if (instance_) {
    log.Infof("mqtt客户端: mqtt客户端已连接!");
  } else {
    log.Infof("mqtt客户端: mqtt客户端已连接! 设备表=%s", tableId);
  }
  auto cli = mqttCli();
  if (!cli) return;

  if (base::Error err = vm_->onConnect(this, cli.get())) {
    metrics_->CountScriptStop("OnConnectHandle", err);
    if (err.Text() != "未配置连接初始化脚本") {
      utils::LogDetailError(
          driverStartCtx_, err,
          instance_ ? std::string("mqtt客户端: 调用onConnect脚本失败")
                    : base::Format("mqtt客户端: 调用onConnect脚本失败, 设备表=%s", tableId));
    }
  }
  auto data = dataTopics();
  if (!data.empty()) {
    if (base::Error err = cli->MultiTopicSubscribe(
            data, "data",
            [this](const sdk::conn::mqttc::MessagePtr& m) { mqttClientParseHandler(m); })) {
      utils::LogDetailError(
          driverStartCtx_, err,
          instance_ ? std::string("创建mqtt客户端: 订阅上报主题失败")
                    : base::Format("创建mqtt客户端: 订阅上报主题失败, 设备表=%s", tableId));
    }
  }
  if (instance_) {
    log.Infof("创建mqtt客户端: 订阅上报topic, 订阅上报topic=%v", data);
    return;  // the instance connection has no response topics
  }
  log.Infof("创建mqtt客户端: 订阅上报topic, 设备表=%s, 订阅上报topic=%v", tableId, data);
  auto responses = responseTopics();
  if (!responses.empty()) {
    if (base::Error err = cli->MultiTopicSubscribe(
            responses, "response",
            [this](const sdk::conn::mqttc::MessagePtr& m) { responseHandler(m); })) {
      utils::LogDetailError(
          driverStartCtx_, err,
          base::Format("创建mqtt客户端: 订阅指令响应主题失败, 设备表=%s", tableId));
    }
  }
  log.Infof("创建mqtt客户端: 订阅指令响应, 设备表=%s, topic=%v", tableId, responses);
}

void TableClient::onLost(const base::Error& cause) {
  // A loss is worth a line even without a cause; the cause keeps its kind for the suggestion.
  base::Error err = cause ? cause : base::NewError("connection lost");
  utils::LogDetailError(driverStartCtx_, err, "mqtt客户端: MQTT连接断开");
}

void TableClient::onReconnecting() {
  logger::Logger log = logger::WithContext(driverStartCtx_);
  if (instance_) {
    log.Infof("mqtt客户端: mqtt客户端准备重连...");
  } else {
    log.Infof("mqtt客户端: 设备表%s mqtt客户端准备重连...", tableConfig_.Id);
  }
}

void TableClient::mqttClientParseHandler(const sdk::conn::mqttc::MessagePtr& msg) {
  metrics_->received.Inc();
  // What a waiting message costs: its texts and the record around them.
  const size_t bytes = msg->payload.size() + msg->topic.size() + 128;
  // Waiting for room holds this connection's reads, which is the point, unless a call on
  // the connection awaits the broker's answer: only this thread can read it.
  MqttCli* conn = router_.load(std::memory_order_acquire);
  auto mayWait = [conn] { return conn == nullptr || conn->AwaitingAnswers() == 0; };
  using Pushed = ParseQueue<sdk::conn::mqttc::MessagePtr>::PushResult;
  const Pushed pushed = parseCh_->Push(msg, bytes, mayWait);
  if (pushed == Pushed::kClosed) {
    // Arrived after the workers were told to end: never parsed.
    metrics_->discarded.Inc();
    return;
  }
  if (pushed != Pushed::kRefused) return;
  metrics_->dropped.Inc();
  if (auto n = messagesDropped_.Note()) {
    logger::WithContext(driverStartCtx_)
        .Errorf("报文解析: 设备表%s解析队列已满且等待的报文超过%dMiB, 丢弃报文%d条",
                tableConfig_.Id, kMaxWaitingBytes >> 20, *n);
  }
}

// ---- command delivery ---------------------------------------------------------------------

struct TableClient::WaitTask {
  std::shared_ptr<TableClient> client;  // outlives a Stop or a new Start, as the wait does
  std::string serialNo, deviceId;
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

base::Result<std::optional<std::string>> TableClient::sendCommand(const base::Context& ctx,
                                                                  const std::string& serialNo,
                                                                  const std::string& deviceId,
                                                                  const nlohmann::json& op) {
  const model::Device* device = GetDevice(deviceId);
  if (!device) {
    logger::WithContext(ctx).Debugf("指令脚本参数: 流水号=%s, 设备表=%s, 设备=%s, op=%+v", serialNo,
                                    tableConfig_.Id, deviceId, op);
    metrics_->commandErrors.Inc();
    return base::Errorf("设备不存在: %s", deviceId);
  }
  return sendToDevice(ctx, serialNo, tableConfig_.Id, *device, op);
}

void TableClient::countCommandError() { metrics_->commandErrors.Inc(); }

base::Result<std::optional<std::string>> TableClient::sendToDevice(const base::Context& ctx,
                                                                   const std::string& serialNo,
                                                                   const std::string& tableId,
                                                                   const model::Device& device,
                                                                   const nlohmann::json& op) {
  logger::Logger log = logger::WithContext(ctx);
  const std::string& deviceId = device.Id;
  log.Debugf("指令脚本参数: 流水号=%s, 设备表=%s, 设备=%s, op=%+v", serialNo, tableId, deviceId,
             op);
  auto fail = [this](base::Error err) {
    metrics_->commandErrors.Inc();
    return err;
  };

  auto opMap = OpMap(op);
  auto out = vm_->command(deviceId, device.Config.Settings.CustomId, opMap, serialNo);
  if (!out.ok()) metrics_->CountScriptStop("CommandHandle", out.error());
  if (!out.ok()) return fail(base::Errorf("执行指令脚本失败, %w", out.error()));
  if (!out->result.empty()) {
    log.Debugf("发送指令: 指令脚本返回结果, device=%s, sendTopic=%s, sendData =%v, result=%s",
               deviceId, out->sendTopic, out->sendData, out->result);
  } else {
    log.Debugf("发送指令: 指令脚本返回结果, device=%s, sendTopic=%s, sendData=%v", deviceId,
               out->sendTopic, out->sendData);
  }
  auto cli = mqttCli();
  if (!cli) return fail(base::NewError("mqtt: not connected"));
  if (base::Error err = cli->Publish(out->sendTopic, out->sendData)) return fail(err);
  metrics_->commandsSent.Inc();

  // Decided after the publication: a wrongly typed setting fails the request although the
  // command went out.
  auto timeout = op.find("responseTimeout");
  if (timeout == op.end()) {
    log.Warnf("发送指令: 指令未配置超时时间, device = %s", deviceId);
  } else if (!timeout->is_number()) {
    return fail(base::NewError("超时时间类型错误"));
  } else if (auto retries = op.find("commandRetryCount"); retries == op.end()) {
    log.Warnf("发送指令: 指令未配置重试次数, device = %s", deviceId);
  } else if (!retries->is_number()) {
    return fail(base::NewError("重试次数类型错误"));
  } else {
    auto w = std::make_shared<WaitTask>();
    w->client = shared_from_this();
    w->serialNo = serialNo;
    w->deviceId = deviceId;
    w->op = std::move(opMap);
    w->timeout = std::chrono::seconds(TruncateNumber(*timeout, 0, kMaxWaitSeconds));
    w->retries = TruncateNumber(*retries, 0, INT64_MAX);
    w->log = log;
    startWait(std::move(w));
  }
  if (out->result.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out->result));
}

void TableClient::startWait(std::shared_ptr<WaitTask> w) {
  putAwaited(w->serialNo);
  nextWaitPeriod(std::move(w));
}

void TableClient::nextWaitPeriod(std::shared_ptr<WaitTask> w) {
  if (w->period >= w->retries) {
    w->log.Warnf("发送指令: 指令(%s)重试%d次后,未收到指令响应,超时退出等待", w->serialNo,
                 w->retries);
    removeAwaited(w->serialNo);
    return;
  }
  w->log.Debugf("发送指令: 开始等待设备响应, device = %s", w->deviceId);
  // Not cut short by anything: a response only ends the wait when the period is over.
  const auto timeout = w->timeout;
  TableClient* self = this;
  if (!tasks_ || !tasks_->After(timeout, [self, w] { self->endWaitPeriod(w); })) {
    // The driver is going away: nobody is left to hear the answer.
    removeAwaited(w->serialNo);
  }
}

void TableClient::endWaitPeriod(std::shared_ptr<WaitTask> w) {
  if (!Awaiting(w->serialNo)) {
    w->log.Infof("发送指令: 已收到设备响应, %+v", base::Error());
    removeAwaited(w->serialNo);
    return;
  }
  w->log.Warnf("发送指令: 未收到设备响应, device = %s,重发消息", w->deviceId);
  resend(*w);
  w->period++;
  nextWaitPeriod(std::move(w));
}

void TableClient::resend(const WaitTask& w) {
  // The re-send names no custom id: scripts that need it must not rely on it here.
  auto out = vm_->command(w.deviceId, "", w.op, w.serialNo);
  if (!out.ok()) {
    metrics_->CountScriptStop("CommandHandle", out.error());
    w.log.Debugf("发送指令: 重发消息执行指令脚本失败, %+v", out.error());
    return;
  }
  w.log.Debugf("发送指令: 指令脚本返回结果, device = %s, sendTopic = %s, sendData = %v", w.deviceId,
               out->sendTopic, out->sendData);
  metrics_->commandResends.Inc();
  auto cli = mqttCli();
  base::Error err =
      cli ? cli->Publish(out->sendTopic, out->sendData) : base::NewError("mqtt: not connected");
  if (err) {
    w.log.Errorf("发送指令: 重发mqtt消息失败, device = %s, sendTopic = %s, sendData = %v",
                 w.deviceId, out->sendTopic, out->sendData);
  }
}

void TableClient::responseHandler(const sdk::conn::mqttc::MessagePtr& msg) {
  metrics_->responsesReceived.Inc();
  sdk::conn::mqttc::Acknowledge(*msg);
  // Handled on the scheduler's pool: the script may publish and wait for the broker's
  // answer, which only this (the reading) thread can read.
  std::shared_ptr<TableClient> self = weak_from_this().lock();
  if (self && tasks_ &&
      tasks_->TryPost([self, msg] { self->handleResponse(msg); }, kMaxQueuedResponses)) {
    return;
  }
  metrics_->responseErrors.Inc();
  if (auto n = responsesDropped_.Note()) {
    logger::WithContext(driverStartCtx_)
        .Errorf("接收指令响应消息: 设备表=%s 等待处理的响应报文超过%d条, 丢弃响应报文%d条",
                tableConfig_.Id, kMaxQueuedResponses, *n);
  }
}

void TableClient::handleResponse(const sdk::conn::mqttc::MessagePtr& msg) {
  const std::string& tableId = tableConfig_.Id;
  const std::string id = ResponseVmId(tableId, msg->topic);
  logger::WithContext(driverStartCtx_)
      .Debugf("接收指令响应消息: 接收到响应数据包: topic: %s, payload %s", msg->topic,
              msg->payload);
  auto cli = mqttCli();
  const auto t0 = std::chrono::steady_clock::now();
  base::Error err = response(id, msg->topic, AsBytes(msg->payload), cli.get());
  metrics_->responseSeconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (err) {
    metrics_->responseErrors.Inc();
    metrics_->CountScriptStop("ResponseHandle", err);
    utils::LogDetailError(
        driverStartCtx_, err,
        base::Format("接收指令响应消息: 设备表=%s 指令响应脚本处理数据包失败", tableId));
  }
}

base::Error TableClient::response(const std::string& vmId, const std::string& topic,
                                  std::span<const uint8_t> payload, MqttPublisher* mqttClient) {
  auto vm = NewJsVMWithMqttClient(driverStartCtx_, vmId, tableConfig_.Device.Settings.Javascript,
                                  mqttClient, this);
  if (!vm.ok()) return base::Errorf("创建脚本执行器失败, %+v", vm.error());
  return (*vm)->response(topic, payload);
}

// ---- parse pipeline -----------------------------------------------------------------------

void TableClient::parse() {
  const int n = ParseWorkerCount(deviceCount(), DevicesPerParseWorker());
  logger::Logger log = logger::WithContext(driverStartCtx_);
  if (instance_) {
    log.Infof("报文解析: 创建了%d个解析协程", n);
  } else {
    log.Infof("报文解析: 设备表%s创建了%d个解析协程", tableConfig_.Id, n);
  }
  std::lock_guard lock(workersMu_);
  for (int i = 0; i < n; ++i) {
    workers_.emplace_back([this, i] {
      // Each worker's VM lives on an executor of its own, and the worker loop runs on that
      // executor's thread: a parse call is then a plain function call, not a hand-off.
      // Named for the table: its thread carries the name, which `top -H` shows.
      auto exec = jsbase::NewExecutor("parse " + tableConfig_.Id);
      if (!exec.ok()) {
        logger::WithContext(logger::NewTableContext(driverStartCtx_, tableConfig_.Id))
            .Errorf("报文解析: 设备表%s创建脚本执行器_*%d*_失败, %s", tableConfig_.Id, i,
                    exec.error());
        return;
      }
      (*exec)->Run([&] { parseWorker(i, *exec); });
    });
  }
  workersStarted_ = n;
}

void TableClient::parseWorker(int n, jsbase::ExecutorPtr exec) {
  const std::string& tableId = tableConfig_.Id;
  // Built once per worker: a logger renders its context fields when it is made.
  WorkerLogs logs;
  // The instance client serves several tables: its workers' lines name none.
  logs.tableCtx = instance_ ? driverStartCtx_ : logger::NewTableContext(driverStartCtx_, tableId);
  logs.parseCtx = logger::NewModuleContext(logs.tableCtx, "驱动调试");
  logs.parse = logger::WithContext(logs.parseCtx);
  logs.recv = logger::WithContext(logger::NewModuleContext(logs.tableCtx, "报文接收"));
  const base::Context& tableCtx = logs.tableCtx;

  auto vm = newParseVm(exec);
  if (!vm.ok()) {
    logger::WithContext(tableCtx).Errorf("报文解析: 设备表%s创建脚本执行器_*%d*_失败, %s", tableId,
                                         n, vm.error());
    return;
  }
  {
    std::lock_guard lock(workersMu_);
    workerVms_.push_back(*vm);
  }
  workersRunning_++;
  std::vector<sdk::conn::mqttc::MessagePtr> batch;
  while (!ctx_.Done() && parseCh_->PopSome(batch, kParseBatch)) {
    // Taken, in the queue's order: the broker may send the next ones.
    for (const auto& msg : batch) sdk::conn::mqttc::Acknowledge(*msg);
    for (const auto& msg : batch) handleMessage(**vm, logs, msg);
    // The worker's loop is one long task of its executor, so the executor's collection
    // policy, which runs between tasks, is applied here, between messages.
    exec->AfterTask();
  }
  workersRunning_--;
  if (instance_) {
    logger::WithContext(driverStartCtx_).Infof("报文解析: 退出数据处理脚本执行进程%d", n);
  } else {
    logger::WithContext(driverStartCtx_)
        .Infof("报文解析: 设备表=%s退出数据处理脚本执行进程%d", tableId, n);
  }
}

void TableClient::handleMessage(JSvm& vm, const WorkerLogs& logs,
                                const sdk::conn::mqttc::MessagePtr& msg) {
  const std::string& topic = msg->topic;
  const std::string& payload = msg->payload;
  if (logs.recv.Enabled(logger::Level::kDebug)) {
    logs.recv.NewData(topic).Debugf("接收topic");
    logs.recv.NewData(payload).Debugf("接收payload");
  }
  const logger::Logger& log = logs.parse;
  const base::Context& tableCtx = logs.tableCtx;
  const base::Context& parseCtx = logs.parseCtx;

  auto t0 = std::chrono::steady_clock::now();
  auto results = vm.parse(topic, AsBytes(payload));
  metrics_->scriptSeconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (!results.ok()) {
    metrics_->parseErrors.Inc();
    metrics_->CountScriptStop("ParseHandle", results.error());
    log.Errorf("报文解析: 数据处理脚本执行失败, %s", results.error());
    return;
  }
  if (results->empty()) {
    metrics_->parseErrors.Inc();
    log.Errorf("报文解析: 数据处理脚本返回结果为空, data = %s, result = %+v", payload, *results);
    return;
  }

  MappedPoints mapped = PointsOfResults(
      *results, *this, [this](const model::Device& d) { return pointTable(d); }, log);
  for (const auto& unknown : mapped.unknown) {
    const std::string& id = unknown.id;
    for (const auto& ev : tableConfig_.Device.Events) {
      if (ev.Id != "deviceNotFound") continue;
      const std::string eventTableId = eventTable();
      entity::Event event;
      event.Table = eventTableId;
      event.ID = id;
      event.EventID = "deviceNotFound";
      event.UnixTime = 0;
      event.Data = {{"tableID", eventTableId},
                    {"deviceID", id},
                    {"msg", {{"topic", topic}, {"payload", payload}}}};
      sdk::driver::App* app = HostApp();
      base::Error err = app ? app->WriteEvent(base::Context::Background(), event)
                            : base::NewError("no host services yet");
      if (err) {
        utils::LogDetailError(tableCtx, err,
                              base::Format("发送事件失败, 设备表=%s, 设备=%s, 报文=%+v",
                                           eventTableId, id, *unknown.result));
      }
      break;
    }
  }
  std::vector<entity::Point>& points = mapped.points;
  if (!points.empty()) {
    // Written here, by the worker: a point's publication is a write to the bus socket by this
    // thread, cheaper than handing it to another thread. A slow bus slows the worker, which
    // leaves messages in the queue and holds the device broker back.
    writePoints(parseCtx, points);
  } else {
    log.Debugf("解析后values为空");
  }
}

void TableClient::writePoints(const base::Context& ctx, const std::vector<entity::Point>& points) {
  sdk::driver::App* app = HostApp();
  for (const auto& p : points) {
    base::Error err = app ? app->WritePoints(ctx, p) : base::NewError("no host services yet");
    if (err) {
      metrics_->pointErrors.Inc();
      utils::LogDetailError(ctx, err, base::Format("写数据点: 发送实时数据失败, point: %v", p));
    } else {
      metrics_->pointsWritten.Inc();
    }
  }
}

void TableClient::discardQueued() {
  if (!parseCh_) return;
  const size_t n = parseCh_->Close();
  if (n == 0) return;
  metrics_->discarded.Inc(n);
  logger::Logger log = logger::WithContext(driverStartCtx_);
  if (instance_) {
    log.Warnf("报文解析: 解析协程已停止, 丢弃解析队列中未解析的报文%d条", n);
  } else {
    log.Warnf("报文解析: 设备表%s的解析协程已停止, 丢弃解析队列中未解析的报文%d条", tableConfig_.Id,
              n);
  }
}

void TableClient::stopWorkers() {
  discardQueued();
  auto deadline = std::chrono::steady_clock::now() + kWorkerGrace;
  while (workersRunning_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(workersMu_);
    // A script that does not finish in time is stopped; its message is lost with the start.
    if (workersRunning_.load() > 0) {
      for (auto& vm : workerVms_) {
        if (auto v = vm.lock()) v->Interrupt("报文解析: 驱动停止, 脚本执行被中断");
      }
    }
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

}  // namespace internal::services
