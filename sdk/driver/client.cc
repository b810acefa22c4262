#include "sdk/driver/client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "driver/driver.grpc.pb.h"
#include "json/decode.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "sdk/driver/connection.h"
#include "sdk/driver/grpc/metadata.h"

namespace sdk::driver {

// ---- device-to-table index ----------------------------------------------------------------

std::optional<DeviceTable> DeviceTables::Lookup(const std::string& device) const {
  std::shared_lock lk(mu_);
  auto it = cacheConfig_.find(device);
  if (it == cacheConfig_.end()) return std::nullopt;
  DeviceTable found{it->second, 0};
  if (auto n = cacheConfigNum_.find(device); n != cacheConfigNum_.end()) {
    found.tables = n->second.size();
  }
  return found;
}

std::set<std::string> DeviceTables::TablesOf(const std::string& device) const {
  std::shared_lock lk(mu_);
  auto it = cacheConfigNum_.find(device);
  return it == cacheConfigNum_.end() ? std::set<std::string>{} : it->second;
}

void DeviceTables::Rebuild(const std::vector<InstanceTable>& tables) {
  std::unordered_map<std::string, std::string> last;
  std::unordered_map<std::string, std::set<std::string>> all;
  for (const auto& table : tables) {
    for (const auto& device : table.Devices) {
      all[device.Id].insert(table.Id);
      last[device.Id] = table.Id;
    }
  }
  std::unique_lock lk(mu_);
  cacheConfig_ = std::move(last);
  cacheConfigNum_ = std::move(all);
}

size_t DeviceTables::size() const {
  std::shared_lock lk(mu_);
  return cacheConfig_.size();
}

// ---- results and errors ------------------------------------------------------------------

std::string EncodeGrpcResult(const base::Result<entity::Any>& result) {
  entity::GrpcResult record;
  if (!result.ok()) {
    record.Code = 400;
    record.Error = result.error().Text();
  } else {
    record.Code = 200;
    record.Result = *result;
  }
  auto text = json::Marshal(record);
  return text.ok() ? std::move(*text) : std::string();
}

namespace {
const char* CodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Unknown";
}
}  // namespace

base::Error StatusError(int code, const std::string& message) {
  return base::NewError(base::Format("rpc error: code = %s desc = %s", CodeName(code), message));
}

base::Error StatusError(const ::grpc::Status& status) {
  return StatusError(static_cast<int>(status.error_code()), status.error_message());
}

base::Error ConnectionClosingError() {
  return StatusError(static_cast<int>(::grpc::StatusCode::CANCELLED),
                     "grpc: the client connection is closing");
}

// ---- connection --------------------------------------------------------------------------

base::Result<std::shared_ptr<Connection>> Connection::Dial(const grpc::Config& settings) {
  try {
    int64_t limit = settings.Limit << 20;
    int bytes = static_cast<int>(std::clamp<int64_t>(limit, 0, INT_MAX));
    ::grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(bytes);
    args.SetMaxSendMessageSize(bytes);
    auto conn = std::make_shared<Connection>();
    conn->channel_ =
        ::grpc::CreateCustomChannel(base::Format("%s:%d", settings.Host, settings.Port),
                                    ::grpc::InsecureChannelCredentials(), args);
    if (!conn->channel_) return base::Errorf("grpc.Dial error: %w", base::NewError("no channel"));
    conn->stub_ = ::driver::DriverService::NewStub(conn->channel_);
    return conn;
  } catch (const std::exception& e) {
    return base::Errorf("grpc.Dial error: %w", base::NewError(e.what()));
  }
}

void Connection::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto* call : calls_) call->TryCancel();
}

bool Connection::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Connection::CallScope::CallScope(Connection& conn, ::grpc::ClientContext& call,
                                 const base::Context& ctx)
    : conn_(conn), call_(call) {
  {
    std::lock_guard lk(conn_.mu_);
    conn_.calls_.insert(&call_);
    // A context cancelled before its call exists cancels the call as soon as it is made.
    if (conn_.closed_) call_.TryCancel();
  }
  done_ = ctx.OnDone([this] { call_.TryCancel(); });
}

Connection::CallScope::~CallScope() {
  done_.Reset();
  std::lock_guard lk(conn_.mu_);
  conn_.calls_.erase(&call_);
}

// ---- worker tasks ------------------------------------------------------------------------

namespace {

// Runs every submitted task at once on a thread of its own: an idle thread when one is
// free, a new one otherwise, so a request never waits for another. Threads idle for a while
// end and are joined by the next submission.
class TaskPool {
 public:
  ~TaskPool() {
    std::map<uint64_t, std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads = std::move(threads_);
    }
    cv_.notify_all();
    threads.clear();  // joins
  }

  void Submit(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    for (uint64_t id : exited_) threads_.erase(id);
    exited_.clear();
    queue_.push_back(std::move(fn));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    uint64_t id = next_id_++;
    threads_.emplace(id, std::jthread([this, id] { Loop(id); }));
  }

 private:
  void Loop(uint64_t id) {
    std::unique_lock lk(mu_);
    for (;;) {
      while (queue_.empty()) {
        if (stopping_) return;
        ++idle_;
        bool woke = cv_.wait_for(lk, std::chrono::seconds(30),
                                 [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        if (!woke) {
          exited_.push_back(id);
          return;
        }
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;   // guarded by mu_
  size_t idle_ = 0;                           // guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
  uint64_t next_id_ = 0;                      // guarded by mu_
  std::map<uint64_t, std::jthread> threads_;  // guarded by mu_
  std::vector<uint64_t> exited_;              // guarded by mu_
};

enum class Kind { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };

struct StreamInfo {
  Kind kind;
  const char* prefix;
  const char* module;
  const char* send_error;
};

constexpr StreamInfo kStreams[] = {
    {Kind::kSchema, "schema", "Schema", "schema: 配置返回到驱动管理错误"},
    {Kind::kStart, "start", "启动驱动", "start: 启动驱动结果返回到驱动管理错误"},
    {Kind::kRun, "执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误"},
    {Kind::kWriteTag, "写数据点", "写数据点", "写数据点: 写数据点执行结果返回到驱动管理错误"},
    {Kind::kBatchRun, "批量执行指令", "批量执行指令",
     "批量执行指令: 批量执行指令结果返回到驱动管理错误"},
    {Kind::kDebug, "调试", "调试", "调试: 调试结果返回到驱动管理错误"},
    {Kind::kHttpProxy, "httpProxy", "Http代理", "httpProxy: 请求结果返回到驱动管理错误"},
};
constexpr int kStreamTotal = static_cast<int>(std::size(kStreams));

// One open stream, shared by its receive loop and the request handlers answering on it.
// Sends are serialised by `write_mu`; once the receive loop has ended, nothing more is sent.
template <class Send, class Recv>
struct OpenStream {
  ::grpc::ClientContext call;  // declared first: outlives `rw`
  std::unique_ptr<::grpc::ClientReaderWriter<Send, Recv>> rw;
  std::mutex write_mu;
  bool ended = false;  // guarded by write_mu

  base::Error Write(const Send& msg) {
    std::lock_guard lk(write_mu);
    if (ended || !rw->Write(msg)) return base::NewError("EOF");
    return {};
  }
};

}  // namespace

// ---- the link ----------------------------------------------------------------------------

struct Client::Impl {
  Impl(LinkOptions o, App& a, std::shared_ptr<Driver> d)
      : options(std::move(o)), app(a), driver(std::move(d)) {
    if (!options.group) options.group = [] { return std::string(); };
    if (!options.set_group) options.set_group = [](const std::string&) {};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    requests_root = ctx;
    cancel_requests = cancel;
  }

  LinkOptions options;
  App& app;
  std::shared_ptr<Driver> driver;

  mutable std::shared_mutex lock;    // serialises connect and close
  std::shared_ptr<Connection> conn;  // guarded by lock
  base::CancelFunc clean;            // set once by Start (under supervisor_mu), before the
  base::Context root;                // supervisor runs; read-only afterwards
  std::atomic<int32_t> streamCount{0};
  DeviceTables devices;

  // Request contexts are not derived from the link's; this one only ends with the Client so
  // that no handler outlives it.
  base::Context requests_root;
  base::CancelFunc cancel_requests;

  std::mutex supervisor_mu;
  std::jthread supervisor;  // guarded by supervisor_mu
  TaskPool workers;         // declared last: joined first on destruction

  base::Context WithGroup(base::Context ctx) const {
    std::string group = options.group();
    if (!group.empty()) ctx = logger::NewGroupContext(ctx, group);
    return ctx;
  }

  // -- supervisor
  void Supervise() {
    while (!root.Done()) {
      base::Duration wait = options.settings.WaitTime;
      if (auto err = LinkRun()) logger::WithContext(root).Errorf("%s", err.Text());
      root.WaitFor(wait);
    }
  }

  base::Error LinkRun() {
    auto conn_or = Connect();
    if (!conn_or.ok()) return conn_or.error();
    std::shared_ptr<Connection> c = *conn_or;
    auto [child, cancel] = base::WithCancel(root);
    {
      std::vector<std::jthread> streams;
      for (const auto& info : kStreams) {
        streams.emplace_back([this, &info, c, child = child] { SuperviseStream(info, c, child); });
      }
      HealthCheck(child, *c);
      cancel();
      Close();
    }  // the stream supervisors see the cancelled context and end
    return {};
  }

  base::Result<std::shared_ptr<Connection>> Connect() {
    std::unique_lock lk(lock);
    logger::WithContext(root).Infof("连接driver: 配置=%+v", options.settings);
    auto c = Connection::Dial(options.settings);
    if (!c.ok()) return c.error();
    conn = *c;
    return conn;
  }

  void Close() {
    std::unique_lock lk(lock);
    if (conn) {
      conn->Close();
      conn.reset();
    }
  }

  // -- streams
  void SuperviseStream(const StreamInfo& info, const std::shared_ptr<Connection>& c,
                       const base::Context& child) {
    while (!child.Done()) {
      base::Context sctx =
          logger::NewModuleContext(WithGroup(base::Context::Background()), info.module);
      logger::WithContext(sctx).Infof("%s: 启动stream", info.prefix);
      if (auto err = RunStream(info, *c, sctx)) {
        logger::WithContext(logger::NewErrorContext(sctx, err))
            .Errorf("%s: stream创建错误", info.prefix);
      }
      child.WaitFor(options.settings.WaitTime);
    }
    logger::WithContext(
        logger::NewModuleContext(WithGroup(base::Context::Background()), info.module))
        .Infof("%s: 通过上下文关闭stream检查", info.prefix);
  }

  base::Error RunStream(const StreamInfo& info, Connection& c, const base::Context& sctx) {
    auto& stub = c.stub();
    switch (info.kind) {
      case Kind::kSchema:
        return Serve<::driver::SchemaResult, ::driver::SchemaRequest>(
            info, c, sctx, [&](auto* call) { return stub.SchemaStream(call); });
      case Kind::kStart:
        return Serve<::driver::StartResult, ::driver::StartRequest>(
            info, c, sctx, [&](auto* call) { return stub.StartStream(call); });
      case Kind::kRun:
        return Serve<::driver::RunResult, ::driver::RunRequest>(
            info, c, sctx, [&](auto* call) { return stub.RunStream(call); });
      case Kind::kWriteTag:
        return Serve<::driver::RunResult, ::driver::RunRequest>(
            info, c, sctx, [&](auto* call) { return stub.WriteTagStream(call); });
      case Kind::kBatchRun:
        return Serve<::driver::BatchRunResult, ::driver::BatchRunRequest>(
            info, c, sctx, [&](auto* call) { return stub.BatchRunStream(call); });
      case Kind::kDebug:
        return Serve<::driver::Debug, ::driver::Debug>(
            info, c, sctx, [&](auto* call) { return stub.DebugStream(call); });
      case Kind::kHttpProxy:
        return Serve<::driver::HttpProxyResult, ::driver::HttpProxyRequest>(
            info, c, sctx, [&](auto* call) { return stub.HttpProxyStream(call); });
    }
    return base::NewError("unknown stream");
  }

  template <class Send, class Recv, class Open>
  base::Error Serve(const StreamInfo& info, Connection& c, const base::Context& sctx, Open open) {
    auto stream = std::make_shared<OpenStream<Send, Recv>>();
    for (auto& [key, value] : grpc::StreamMetadata(options.service_id, options.project,
                                                   options.driver_id, options.driver_name)) {
      stream->call.AddMetadata(key, value);
    }
    // Registered before the open, so that closing the connection also ends an open that is
    // still waiting for the manager.
    Connection::CallScope scope(c, stream->call, base::Context::Background());
    stream->rw = open(&stream->call);
    // The blocking open only hands the call over; a channel that is not ready afterwards
    // means the call failed fast (manager unreachable, connection closed).
    if (c.channel().GetState(false) != GRPC_CHANNEL_READY || c.Closed()) {
      stream->call.TryCancel();
      ::grpc::Status status = stream->rw->Finish();
      {
        std::lock_guard lk(stream->write_mu);
        stream->ended = true;
      }
      return status.ok() ? base::NewError("EOF") : StatusError(status);
    }
    logger::WithContext(sctx).Infof("%s: stream连接成功", info.prefix);
    streamCount.fetch_add(1);

    for (;;) {
      Recv request;
      if (!stream->rw->Read(&request)) break;
      Dispatch(info, stream, std::move(request));
    }

    streamCount.fetch_sub(1);
    bool half_closed;
    {
      std::lock_guard lk(stream->write_mu);
      stream->ended = true;
      half_closed = stream->rw->WritesDone();
    }
    ::grpc::Status status = stream->rw->Finish();
    // After a broken call the half-close fails too; that is reported by the receive error.
    if (!half_closed && status.ok()) {
      logger::WithContext(logger::NewErrorContext(sctx, base::NewError("EOF")))
          .Errorf("%s: stream关闭错误", info.prefix);
    }
    return status.ok() ? base::NewError("EOF") : StatusError(status);
  }

  // -- requests
  template <class Recv>
  base::Context RequestContext(const StreamInfo& info, const Recv& request,
                               base::CancelFunc& cancel) {
    auto [ctx, c] = base::WithTimeout(requests_root, options.settings.Timeout);
    cancel = c;
    base::Context rctx = logger::NewModuleContext(WithGroup(ctx), info.module);
    if constexpr (std::is_same_v<Recv, ::driver::RunRequest>) {
      rctx = logger::NewTableDataContext(logger::NewTableContext(rctx, request.tableid()),
                                         request.id());
    } else if constexpr (std::is_same_v<Recv, ::driver::BatchRunRequest>) {
      rctx = logger::NewTableContext(rctx, request.tableid());
    }
    return rctx;
  }

  template <class Send, class Recv>
  void Answer(const StreamInfo& info, const std::shared_ptr<OpenStream<Send, Recv>>& stream,
              const base::Context& ctx, const Send& msg) {
    if (auto err = stream->Write(msg)) {
      logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("%s", info.send_error);
    }
  }

  template <class Send, class Recv>
  void Dispatch(const StreamInfo& info, const std::shared_ptr<OpenStream<Send, Recv>>& stream,
                Recv request) {
    if constexpr (std::is_same_v<Recv, ::driver::StartRequest>) {
      if (!PrepareStart(info, stream, request)) return;
    }
    workers.Submit([this, &info, stream, request = std::move(request)] {
      base::CancelFunc cancel;
      base::Context ctx = RequestContext(info, request, cancel);
      Send result;
      result.set_request(request.request());
      Handle(info, ctx, request, result);
      cancel();
      Answer(info, stream, ctx, result);
    });
  }

  void Handle(const StreamInfo&, const base::Context& ctx, const ::driver::SchemaRequest&,
              ::driver::SchemaResult& out) {
    auto schema = driver->Schema(ctx, app);
    base::Result<entity::Any> value = schema.ok() ? base::Result<entity::Any>(entity::Any(*schema))
                                                  : base::Result<entity::Any>(schema.error());
    out.set_message(EncodeGrpcResult(value));
  }

  void Handle(const StreamInfo&, const base::Context& ctx, const ::driver::StartRequest& req,
              ::driver::StartResult& out) {
    auto err = driver->Start(ctx, app, req.config());
    out.set_message(EncodeGrpcResult(err ? base::Result<entity::Any>(err)
                                         : base::Result<entity::Any>(entity::Any())));
  }

  void Handle(const StreamInfo& info, const base::Context& ctx, const ::driver::RunRequest& req,
              ::driver::RunResult& out) {
    entity::Command command{req.tableid(), req.id(), req.serialno(), req.command()};
    auto value = info.kind == Kind::kWriteTag ? driver->WriteTag(ctx, app, command)
                                              : driver->Run(ctx, app, command);
    out.set_message(EncodeGrpcResult(value));
  }

  void Handle(const StreamInfo&, const base::Context& ctx, const ::driver::BatchRunRequest& req,
              ::driver::BatchRunResult& out) {
    entity::BatchCommand command{
        req.tableid(), {req.id().begin(), req.id().end()}, req.serialno(), req.command()};
    out.set_message(EncodeGrpcResult(driver->BatchRun(ctx, app, command)));
  }

  void Handle(const StreamInfo&, const base::Context& ctx, const ::driver::Debug& req,
              ::driver::Debug& out) {
    out.set_data(EncodeGrpcResult(driver->Debug(ctx, app, req.data())));
  }

  void Handle(const StreamInfo&, const base::Context& ctx, const ::driver::HttpProxyRequest& req,
              ::driver::HttpProxyResult& out) {
    Header header;
    // proto3 bytes carry no presence: an empty field counts as absent.
    if (!req.headers().empty()) {
      if (auto err = json::Unmarshal(req.headers(), header)) {
        out.set_data(EncodeGrpcResult(base::Errorf("httpProxy流错误:%v", err)));
        return;
      }
    }
    out.set_data(EncodeGrpcResult(driver->HttpProxy(ctx, app, req.type(), header, req.data())));
  }

  // Reads what the host needs from a start configuration before the driver sees it. False
  // when the configuration was refused (and answered here).
  template <class Send>
  bool PrepareStart(const StreamInfo& info,
                    const std::shared_ptr<OpenStream<Send, ::driver::StartRequest>>& stream,
                    const ::driver::StartRequest& request) {
    base::Context sctx = logger::NewModuleContext(base::Context::Background(), "启动驱动");
    Instance instance;
    if (auto err = json::Unmarshal(request.config(), instance)) {
      Send result;
      result.set_request(request.request());
      result.set_message(EncodeGrpcResult(err));
      if (auto send_err = stream->Write(result)) {
        logger::WithContext(logger::NewErrorContext(sctx, send_err))
            .Errorf("start: 解析配置的错误返回到驱动管理错误");
      }
      return false;
    }
    (void)info;
    if (instance.Debug) logger::SetLevel(*instance.Debug ? 5 : 4);
    if (!instance.GroupId.empty()) options.set_group(instance.GroupId);
    devices.Rebuild(instance.Tables);
    return true;
  }

  // -- health check
  void HealthCheck(const base::Context& child, Connection& c) {
    const auto& s = options.settings;
    base::Context hctx = logger::NewModuleContext(WithGroup(root), "健康检查");
    logger::WithContext(hctx).Infof("健康检查: 启动");
    auto period = s.WaitTime * s.Health.Retry;
    auto next_check = base::Clock::now() + period;
    while (!child.Done()) {
      base::Context pctx = logger::NewModuleContext(WithGroup(child), "健康检查");
      auto log = logger::WithContext(pctx);
      log.Debugf("健康检查: 开始");
      bool given_up = true;
      for (int64_t attempt = 1; attempt <= s.Health.Retry + 1; ++attempt) {
        ::driver::HealthCheckResponse response;
        auto err = HealthRequest(child, c, response);
        if (err) {
          logger::WithContext(logger::NewErrorContext(pctx, err))
              .Errorf("健康检查: 健康检查第 %d 次错误", attempt);
          child.WaitFor(s.WaitTime);
          if (child.Done()) break;
          continue;
        }
        if (response.status() == ::driver::HealthCheckResponse::SERVING) {
          log.Debugf("健康检查: 正常");
          for (const auto& e : response.errors()) {
            log.Errorf("健康检查: code=%s,错误=%s", ::driver::Error_ErrorCode_Name(e.code()),
                       e.message());
          }
          given_up = false;
        } else if (response.status() == ::driver::HealthCheckResponse::SERVICE_UNKNOWN) {
          log.Errorf("健康检查: 服务端未找到本驱动服务");
        } else {
          given_up = false;
        }
        break;
      }
      if (child.Done()) break;
      if (given_up) return;
      if (base::Clock::now() > next_check) {
        next_check = base::Clock::now() + period;
        int32_t count = streamCount.load();
        log.Debugf("健康检查: 找到流数量=%d", count);
        if (count < kStreamTotal) {
          log.Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", kStreamTotal, count);
          return;
        }
      }
      child.WaitFor(s.WaitTime);
    }
    logger::WithContext(hctx).Infof("健康检查: 停止");
  }

  base::Error HealthRequest(const base::Context& child, Connection& c,
                            ::driver::HealthCheckResponse& response) {
    auto [ctx, cancel] = base::WithTimeout(child, options.settings.Health.RequestTime);
    ::driver::HealthCheckRequest request;
    request.set_service(options.service_id);
    request.set_projectid(options.project);
    request.set_driverid(options.driver_id);
    auto err = c.Unary(ctx, [&](::grpc::ClientContext* call) {
      return c.stub().HealthCheck(call, request, &response);
    });
    cancel();
    return err;
  }

  // -- stop
  void Stop() {
    std::jthread finished;
    {
      std::lock_guard lk(supervisor_mu);
      if (stopped) return;
      stopped = true;
      if (!started) return;  // nothing runs yet
      base::Context sctx =
          logger::NewModuleContext(WithGroup(base::Context::Background()), "运行驱动");
      logger::WithContext(sctx).Infof("停止驱动管理连接");
      clean();
      finished = std::move(supervisor);
    }
    Close();
  }  // joins the supervisor, which makes no new link run

  bool started = false;  // guarded by supervisor_mu
  bool stopped = false;  // guarded by supervisor_mu
};

Client::Client(LinkOptions options, App& app, std::shared_ptr<Driver> driver)
    : impl_(std::make_unique<Impl>(std::move(options), app, std::move(driver))) {}

Client::~Client() {
  Stop();
  impl_->cancel_requests();
}

void Client::Start() {
  std::lock_guard lk(impl_->supervisor_mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  impl_->streamCount.store(0);
  base::Context ctx = logger::NewModuleContext(base::Context::Background(), "运行驱动");
  ctx = impl_->WithGroup(ctx);
  auto [root, cancel] = base::WithCancel(ctx);
  impl_->root = root;
  impl_->clean = cancel;
  impl_->supervisor = std::jthread([impl = impl_.get()] { impl->Supervise(); });
}

void Client::Stop() { impl_->Stop(); }

int32_t Client::StreamCount() const { return impl_->streamCount.load(); }

const DeviceTables& Client::Devices() const { return impl_->devices; }

std::optional<DeviceTable> Client::LookupDevice(const std::string& device) const {
  return impl_->devices.Lookup(device);
}

const LinkOptions& Client::Options() const { return impl_->options; }

std::shared_ptr<Connection> Client::CurrentConnection() const {
  std::shared_lock lk(impl_->lock);
  return impl_->conn;
}

}  // namespace sdk::driver
