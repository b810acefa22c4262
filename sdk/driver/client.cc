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
#include "base/metrics.h"
#include "base/thread_name.h"
#include "driver/driver.grpc.pb.h"
#include "json/decode.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "sdk/driver/connection.h"
#include "sdk/driver/grpc/metadata.h"
#include "sdk/driver/request_pool.h"

namespace sdk::driver {

// ---- results -----------------------------------------------------------------------------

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

enum class Kind { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };

struct StreamInfo {
  Kind kind;
  const char* name;  // the method, as metrics label it
  const char* prefix;
  const char* module;
  const char* send_error;
  size_t workers;    // requests of this stream handled at the same time
  size_t capacity;   // requests waiting beyond those; more are answered as busy
  bool abandonable;  // work worth cancelling once nobody can hear its answer
};

// Commands may wait on devices for long, so they get the most workers; a Start runs alone
// (Starts are applied one after the other). Commands, tag writes and batch commands act on
// devices and run to their end; the other requests only produce their answer, or (a Start)
// stop being worth finishing once nobody can hear it.
constexpr StreamInfo kStreams[] = {
    {Kind::kSchema, "SchemaStream", "schema", "Schema", "schema: 配置返回到驱动管理错误", 2, 16,
     true},
    {Kind::kStart, "StartStream", "start", "启动驱动", "start: 启动驱动结果返回到驱动管理错误", 1,
     16, true},
    {Kind::kRun, "RunStream", "执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误",
     16, 1024, false},
    {Kind::kWriteTag, "WriteTagStream", "写数据点", "写数据点",
     "写数据点: 写数据点执行结果返回到驱动管理错误", 16, 1024, false},
    {Kind::kBatchRun, "BatchRunStream", "批量执行指令", "批量执行指令",
     "批量执行指令: 批量执行指令结果返回到驱动管理错误", 16, 1024, false},
    {Kind::kDebug, "DebugStream", "调试", "调试", "调试: 调试结果返回到驱动管理错误", 2, 16, true},
    {Kind::kHttpProxy, "HttpProxyStream", "httpProxy", "Http代理",
     "httpProxy: 请求结果返回到驱动管理错误", 4, 64, true},
};
constexpr int kStreamTotal = static_cast<int>(std::size(kStreams));

// The metrics of one stream, looked up once.
struct StreamMetrics {
  base::metrics::Counter* ok;
  base::metrics::Counter* failed;
  base::metrics::Counter* busy;
  base::metrics::Counter* superseded;
  base::metrics::Counter* oversized;
  base::metrics::Counter* lost;
  base::metrics::Gauge* depth;
};

const StreamMetrics& MetricsOf(const StreamInfo& info) {
  static const std::vector<StreamMetrics> all = [] {
    std::vector<StreamMetrics> m;
    const char* requests_help = "Requests received from the driver manager, by outcome.";
    for (const auto& s : kStreams) {
      auto outcome = [&](const char* o) {
        return &base::metrics::GetCounter("driver_link_requests_total", requests_help,
                                          {{"stream", s.name}, {"outcome", o}});
      };
      m.push_back(StreamMetrics{
          outcome("ok"), outcome("error"), outcome("busy"), outcome("superseded"),
          outcome("oversized"),
          &base::metrics::GetCounter("driver_link_answers_lost_total",
                                     "Answers that could not be delivered (stream ended or "
                                     "send failed).",
                                     {{"stream", s.name}}),
          &base::metrics::GetGauge("driver_link_queue_depth", "Requests waiting for a worker.",
                                   {{"stream", s.name}})});
    }
    return m;
  }();
  return all[static_cast<size_t>(&info - kStreams)];
}

base::metrics::Counter& BusyTotal() {
  static auto& c =
      base::metrics::GetCounter("driver_link_requests_busy_total",
                                "Requests refused at once because their stream's queue was full.");
  return c;
}

// The text of a result: `message` for most streams, `data` for debug and HTTP proxy.
template <class Send>
void SetText(Send& msg, std::string text) {
  if constexpr (std::is_same_v<Send, ::driver::Debug> ||
                std::is_same_v<Send, ::driver::HttpProxyResult>) {
    msg.set_data(std::move(text));
  } else {
    msg.set_message(std::move(text));
  }
}

enum class Sent { kSent, kEnded, kFailed };

// A Start between its receipt and its run: what the host reads of the configuration and the
// document handed to the driver, both from the one parse on receipt.
struct PendingStart {
  Instance instance;
  nlohmann::json config;
};

// One open stream, shared by its receive loop and the request handlers answering on it.
// Sends are serialised by `write_mu`; once the receive loop has ended, nothing more is sent.
template <class Send, class Recv>
struct OpenStream {
  ::grpc::ClientContext call;  // declared first: outlives `rw`
  std::unique_ptr<::grpc::ClientReaderWriter<Send, Recv>> rw;
  std::mutex write_mu;
  bool ended = false;  // guarded by write_mu
  // Ends with the stream: the requests whose answers would be lost with it derive from it.
  base::Context alive;
  base::CancelFunc end;
  std::shared_ptr<RequestPool> pool;

  Sent Write(const Send& msg) {
    std::lock_guard lk(write_mu);
    if (ended) return Sent::kEnded;
    return rw->Write(msg) ? Sent::kSent : Sent::kFailed;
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
  std::atomic<int32_t> stream_count{0};
  DeviceTables devices;

  // Request contexts are not derived from the link's; this one only ends with the Client so
  // that no handler outlives it.
  base::Context requests_root;
  base::CancelFunc cancel_requests;

  std::mutex supervisor_mu;
  std::jthread supervisor;  // guarded by supervisor_mu

  // Request handlers hold the Impl through this, so that one still running after ~Client
  // (it ignored its cancellation) finds everything but the App alive.
  std::weak_ptr<Impl> self;
  std::shared_ptr<LiveWorkers> live = std::make_shared<LiveWorkers>();

  // Starts are applied one at a time, in the order received; a newer one cancels the one in
  // the driver and makes older ones answer as superseded.
  std::mutex start_mu;
  uint64_t start_latest = 0;  // guarded by start_mu: sequence of the newest Start
  std::optional<base::CancelFunc> start_running;  // guarded by start_mu: the Start in the driver
  // The newest queued Start until it runs. A newer one empties it: it will only be answered
  // as superseded, and a large configuration should not wait in memory for that.
  std::shared_ptr<PendingStart> start_queued;  // guarded by start_mu

  // True while the latest health call of the running link was answered.
  std::atomic<bool> health_answered{false};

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
      health_answered.store(false);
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
      base::Error err = RunStream(info, *c, sctx);
      // Our own cancellation (a stop, or the link starting over) ends the stream with the
      // connection: no failure, the line after the loop says so.
      if (child.Done()) break;
      if (err) {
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
    auto [alive, end] = base::WithCancel(requests_root);
    stream->alive = alive;
    stream->end = end;
    stream->pool = std::make_shared<RequestPool>(std::string("link ") + info.name, info.workers,
                                                 info.capacity, live, *MetricsOf(info).depth);
    stream_count.fetch_add(1);

    for (;;) {
      Recv request;
      if (!stream->rw->Read(&request)) break;
      // Nothing a request does may end the receiving loop (and with it the stream).
      try {
        auto size = static_cast<int64_t>(request.ByteSizeLong());
        if (size > LimitBytes()) {
          RefuseOversized(info, stream, request, size);
          continue;
        }
        Dispatch(info, stream, std::move(request));
      } catch (const std::exception& e) {
        logger::WithContext(logger::NewErrorContext(sctx, base::NewError(e.what())))
            .Errorf("%s: 请求处理错误", info.prefix);
      } catch (...) {
        logger::WithContext(sctx).Errorf("%s: 请求处理错误", info.prefix);
      }
    }

    stream_count.fetch_sub(1);
    bool half_closed;
    {
      std::lock_guard lk(stream->write_mu);
      stream->ended = true;
      half_closed = stream->rw->WritesDone();
    }
    stream->end();  // cancels the work that is not worth finishing unheard
    stream->pool->Close();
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
  base::Context RequestContext(const StreamInfo& info, const base::Context& parent,
                               const Recv& request, base::CancelFunc& cancel) {
    auto [ctx, c] = base::WithTimeout(parent, options.settings.Timeout);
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

  int64_t LimitBytes() const { return options.settings.Limit << 20; }

  // Sends one answer. A result above the message limit would end the whole stream inside
  // gRPC, so it is replaced by an error of its own; an answer nobody can receive any more is
  // reported, since the manager will never learn what became of its request.
  template <class Send, class Recv>
  void Answer(const StreamInfo& info, const std::shared_ptr<OpenStream<Send, Recv>>& stream,
              const base::Context& ctx, Send& msg) {
    const auto& m = MetricsOf(info);
    auto size = static_cast<int64_t>(msg.ByteSizeLong());
    if (size > LimitBytes()) {
      m.oversized->Inc();
      logger::WithContext(ctx).Warnf("%s: 结果超过消息上限,改为错误应答,request=%s,大小=%d",
                                     info.prefix, msg.request(), size);
      SetText(msg, EncodeGrpcResult(base::NewError(
                       base::Format("结果大小%d字节超过消息上限%d字节(driverGrpc.limit=%d)", size,
                                    LimitBytes(), options.settings.Limit))));
    }
    switch (stream->Write(msg)) {
      case Sent::kSent:
        return;
      case Sent::kEnded:
        m.lost->Inc();
        logger::WithContext(ctx).Warnf("%s: stream已结束,结果未送达,request=%s", info.prefix,
                                       msg.request());
        return;
      case Sent::kFailed:
        m.lost->Inc();
        logger::WithContext(logger::NewErrorContext(ctx, base::NewError("EOF")))
            .Errorf("%s", info.send_error);
        logger::WithContext(ctx).Warnf("%s: stream已结束,结果未送达,request=%s", info.prefix,
                                       msg.request());
        return;
    }
  }

  template <class Send, class Recv>
  void AnswerNow(const StreamInfo& info, const std::shared_ptr<OpenStream<Send, Recv>>& stream,
                 const Recv& request, const base::Error& err) {
    Send result;
    result.set_request(request.request());
    SetText(result, EncodeGrpcResult(err));
    Answer(info, stream,
           logger::NewModuleContext(WithGroup(base::Context::Background()), info.module), result);
  }

  // The channel receives messages up to twice the limit (see Connection::Dial), so that a
  // request above it is refused here on its own and its stream stays open.
  template <class Send, class Recv>
  void RefuseOversized(const StreamInfo& info,
                       const std::shared_ptr<OpenStream<Send, Recv>>& stream, const Recv& request,
                       int64_t size) {
    MetricsOf(info).oversized->Inc();
    logger::WithContext(
        logger::NewModuleContext(WithGroup(base::Context::Background()), info.module))
        .Warnf("%s: 请求超过消息上限,已拒绝,request=%s,大小=%d", info.prefix, request.request(),
               size);
    AnswerNow(info, stream, request,
              base::NewError(base::Format("请求大小%d字节超过消息上限%d字节(driverGrpc.limit=%d)",
                                          size, LimitBytes(), options.settings.Limit)));
  }

  template <class Send, class Recv>
  void Dispatch(const StreamInfo& info, const std::shared_ptr<OpenStream<Send, Recv>>& stream,
                Recv request) {
    std::shared_ptr<PendingStart> pending;
    uint64_t sequence = 0;
    if constexpr (std::is_same_v<Recv, ::driver::StartRequest>) {
      pending = ParseStart(stream, request);
      if (!pending) return;
    }
    auto impl = self.lock();
    const auto& m = MetricsOf(info);
    auto shared = std::make_shared<Recv>(std::move(request));
    RequestPool::Task task;
    task.abandon = [impl, &info, stream, shared] {
      impl->AnswerNow(info, stream, *shared, base::NewError(kStreamEndedText));
    };
    bool queued;
    if constexpr (std::is_same_v<Recv, ::driver::StartRequest>) {
      // Only a Start that was queued supersedes the running one: one refused as busy must
      // leave the current configuration alone.
      task.abandon = [impl, &info, stream, shared, pending] {
        impl->DropPendingStart(pending);
        impl->AnswerNow(info, stream, *shared, base::NewError(kStreamEndedText));
      };
      std::lock_guard lk(start_mu);
      sequence = start_latest + 1;
      task.run = [impl, &info, stream, shared, pending, sequence] {
        impl->RunStart(info, stream, *shared, pending, sequence);
      };
      queued = stream->pool->Submit(std::move(task));
      if (queued) {
        start_latest = sequence;
        if (start_running) (*start_running)();
        if (start_queued) *start_queued = PendingStart{};
        start_queued = pending;
      }
    } else {
      task.run = [impl, &info, stream, shared] { impl->Run(info, stream, *shared); };
      queued = stream->pool->Submit(std::move(task));
    }
    if (!queued) {
      m.busy->Inc();
      BusyTotal().Inc();
      AnswerNow(info, stream, *shared, base::NewError(kBusyText));
    }
  }

  template <class Send, class Recv>
  void Run(const StreamInfo& info, const std::shared_ptr<OpenStream<Send, Recv>>& stream,
           const Recv& request) {
    base::CancelFunc cancel;
    const base::Context& parent = info.abandonable ? stream->alive : requests_root;
    base::Context ctx = RequestContext(info, parent, request, cancel);
    Send result;
    result.set_request(request.request());
    bool ok = Call(ctx, result, [&] { return Handle(info, ctx, request, result); });
    cancel();
    (ok ? MetricsOf(info).ok : MetricsOf(info).failed)->Inc();
    Answer(info, stream, ctx, result);
  }

  // Runs a handler, turning an exception into a failed result. True when it succeeded.
  template <class Send, class Fn>
  static bool Call(const base::Context& ctx, Send& out, Fn&& handle) {
    base::Error err;
    try {
      return handle();
    } catch (const std::exception& e) {
      err = base::Errorf("请求处理异常: %s", std::string(e.what()));
    } catch (...) {
      err = base::NewError("请求处理异常");
    }
    logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("%s", err.Text());
    SetText(out, EncodeGrpcResult(err));
    return false;
  }

  bool Handle(const StreamInfo&, const base::Context& ctx, const ::driver::SchemaRequest&,
              ::driver::SchemaResult& out) {
    auto schema = driver->Schema(ctx, app);
    base::Result<entity::Any> value = schema.ok() ? base::Result<entity::Any>(entity::Any(*schema))
                                                  : base::Result<entity::Any>(schema.error());
    out.set_message(EncodeGrpcResult(value));
    return value.ok();
  }

  bool Handle(const StreamInfo& info, const base::Context& ctx, const ::driver::RunRequest& req,
              ::driver::RunResult& out) {
    entity::Command command{req.tableid(), req.id(), req.serialno(), req.command()};
    auto value = info.kind == Kind::kWriteTag ? driver->WriteTag(ctx, app, command)
                                              : driver->Run(ctx, app, command);
    out.set_message(EncodeGrpcResult(value));
    return value.ok();
  }

  bool Handle(const StreamInfo&, const base::Context& ctx, const ::driver::BatchRunRequest& req,
              ::driver::BatchRunResult& out) {
    entity::BatchCommand command{
        req.tableid(), {req.id().begin(), req.id().end()}, req.serialno(), req.command()};
    auto value = driver->BatchRun(ctx, app, command);
    out.set_message(EncodeGrpcResult(value));
    return value.ok();
  }

  bool Handle(const StreamInfo&, const base::Context& ctx, const ::driver::Debug& req,
              ::driver::Debug& out) {
    auto value = driver->Debug(ctx, app, req.data());
    out.set_data(EncodeGrpcResult(value));
    return value.ok();
  }

  bool Handle(const StreamInfo&, const base::Context& ctx, const ::driver::HttpProxyRequest& req,
              ::driver::HttpProxyResult& out) {
    Header header;
    // proto3 bytes carry no presence: an empty field counts as absent.
    if (!req.headers().empty()) {
      if (auto err = json::Unmarshal(req.headers(), header)) {
        out.set_data(EncodeGrpcResult(base::Errorf("httpProxy流错误:%v", err)));
        return false;
      }
    }
    auto value = driver->HttpProxy(ctx, app, req.type(), header, req.data());
    out.set_data(EncodeGrpcResult(value));
    return value.ok();
  }

  // Parses a start configuration, the only time it is parsed, before the request is queued:
  // the host's part is decoded from the document, which then goes to the driver as it is.
  // The request's bytes are released here. Null when the configuration was refused (and
  // answered here).
  template <class Send>
  std::shared_ptr<PendingStart> ParseStart(
      const std::shared_ptr<OpenStream<Send, ::driver::StartRequest>>& stream,
      ::driver::StartRequest& request) {
    auto pending = std::make_shared<PendingStart>();
    base::Error err;
    if (auto doc = json::Parse(request.config()); !doc.ok()) {
      err = doc.error();
    } else {
      pending->config = std::move(*doc);
      err = json::FromJson(pending->config, pending->instance);
    }
    std::string().swap(*request.mutable_config());
    if (err) {
      Send result;
      result.set_request(request.request());
      result.set_message(EncodeGrpcResult(err));
      if (stream->Write(result) != Sent::kSent) {
        base::Context sctx = logger::NewModuleContext(base::Context::Background(), "启动驱动");
        logger::WithContext(logger::NewErrorContext(sctx, base::NewError("EOF")))
            .Errorf("start: 解析配置的错误返回到驱动管理错误");
      }
      return nullptr;
    }
    return pending;
  }

  // A queued Start that will never run lets go of its documents.
  void DropPendingStart(const std::shared_ptr<PendingStart>& pending) {
    std::lock_guard lk(start_mu);
    *pending = PendingStart{};
    if (start_queued == pending) start_queued.reset();
  }

  // One Start, on the start stream's only worker. The host's view of the configuration (log
  // level, group, device index) is applied here rather than on receipt, so that it always
  // belongs to the configuration the driver runs.
  template <class Send>
  void RunStart(const StreamInfo& info,
                const std::shared_ptr<OpenStream<Send, ::driver::StartRequest>>& stream,
                const ::driver::StartRequest& request, const std::shared_ptr<PendingStart>& pending,
                uint64_t sequence) {
    const auto& m = MetricsOf(info);
    Send result;
    result.set_request(request.request());
    base::CancelFunc cancel;
    base::Context ctx;
    bool current = false;
    PendingStart start;
    {
      std::lock_guard lk(start_mu);
      current = sequence == start_latest;
      if (!current) {
        m.superseded->Inc();
        SetText(result, EncodeGrpcResult(base::NewError(kSupersededText)));
        ctx = logger::NewModuleContext(WithGroup(base::Context::Background()), info.module);
      } else {
        ctx = RequestContext(info, stream->alive, request, cancel);
        start_running = cancel;
        start = std::move(*pending);
        if (start_queued == pending) start_queued.reset();
      }
    }
    if (!current) {
      Answer(info, stream, ctx, result);
      return;
    }
    const Instance& instance = start.instance;
    if (instance.Debug) logger::SetLevel(*instance.Debug ? 5 : 4);
    if (!instance.GroupId.empty()) options.set_group(instance.GroupId);
    devices.Rebuild(instance.Tables);
    ctx = logger::NewModuleContext(WithGroup(ctx), info.module);
    bool ok = Call(ctx, result, [&] {
      auto err = driver->Start(ctx, app, start.config);
      SetText(result, EncodeGrpcResult(err ? base::Result<entity::Any>(err)
                                           : base::Result<entity::Any>(entity::Any())));
      return !err;
    });
    bool superseded;
    {
      std::lock_guard lk(start_mu);
      superseded = sequence != start_latest;
      if (!superseded) start_running.reset();
    }
    cancel();
    if (superseded) {
      m.superseded->Inc();
      SetText(result, EncodeGrpcResult(base::NewError(kSupersededText)));
    } else {
      (ok ? m.ok : m.failed)->Inc();
    }
    Answer(info, stream, ctx, result);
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
        health_answered.store(!err);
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
        int32_t count = stream_count.load();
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
    auto err = c.Unary(ctx, response, [&](::grpc::ClientContext* call) {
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
    : impl_(std::make_shared<Impl>(std::move(options), app, std::move(driver))) {
  impl_->self = impl_;
}

Client::~Client() {
  Stop();
  impl_->cancel_requests();
  // Handlers that heed their cancelled context end within this; one that does not is left
  // running (it keeps the link's state alive) rather than holding up the shutdown.
  auto live = impl_->live;
  std::unique_lock lk(live->mu);
  if (!live->cv.wait_for(lk, kHandlerGrace, [&] { return live->count == 0; })) {
    logger::Warnf("驱动管理连接: %d 个请求处理未响应取消,不再等待", live->count);
  }
}

void Client::Start() {
  std::lock_guard lk(impl_->supervisor_mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  impl_->stream_count.store(0);
  base::Context ctx = logger::NewModuleContext(base::Context::Background(), "运行驱动");
  ctx = impl_->WithGroup(ctx);
  auto [root, cancel] = base::WithCancel(ctx);
  impl_->root = root;
  impl_->clean = cancel;
  impl_->supervisor = std::jthread([impl = impl_.get()] {
    base::NameThisThread("link");
    impl->Supervise();
  });
}

void Client::Stop() { impl_->Stop(); }

int32_t Client::StreamCount() const { return impl_->stream_count.load(); }

std::string Client::NotReadyReason() const {
  {
    std::lock_guard lk(impl_->supervisor_mu);
    if (!impl_->started || impl_->stopped) return "驱动管理连接未运行";
  }
  int32_t count = impl_->stream_count.load();
  if (count < kStreamTotal) {
    return base::Format("驱动管理连接: 已打开流数量=%d,应为=%d", count, kStreamTotal);
  }
  if (!impl_->health_answered.load()) return "驱动管理连接: 最近一次健康检查未得到应答";
  return "";
}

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
