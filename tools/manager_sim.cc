/*
 * Plays the server side of driver.DriverService, so that a driver can connect, receive requests
 * and have its results collected. Each stream call runs in Serve, which registers a Slot under the
 * stream's name and reads results until the stream ends. The Send methods go the other way: they
 * take a new request id, find the Slot by name and write through it, and the caller passes that id
 * to WaitResult or TakeResult. Activity is also recorded as events, which go to the sink and can
 * be searched with WaitEvent. One mutex guards the shared maps, and one condition variable wakes
 * the waiting calls.
 */
#include "tools/manager_sim.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "driver/driver.grpc.pb.h"
#include "sdk/driver/grpc/metadata.h"

namespace tools {

// These texts are also the keys of the stream maps, so they must match the names that the handlers
// pass to Serve and the Send methods pass to Send.
const std::vector<std::string> kStreamNames = {"SchemaStream",   "StartStream",    "RunStream",
                                               "WriteTagStream", "BatchRunStream", "DebugStream",
                                               "HttpProxyStream"};

// Takes an exact name or one digit: "NOT_SERVING" and "2" both give 2, while "serving" and "4"
// give -1.
int ParseHealthStatus(const std::string& text) {
  static const std::map<std::string, int> kNames = {
      {"UNKNOWN", 0}, {"SERVING", 1}, {"NOT_SERVING", 2}, {"SERVICE_UNKNOWN", 3}};
  if (auto it = kNames.find(text); it != kNames.end()) return it->second;
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '3') return text[0] - '0';
  return -1;
}

namespace {

// A JSON value for a byte field: the document itself when it is JSON, else the text.
nlohmann::json Document(const std::string& bytes) {
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  // The text becomes a JSON string value, so bytes that do not parse still fit into an event.
  if (doc.is_discarded()) return bytes;
  return doc;
}

// These overloads let the Serve template read the payload of any result type; the last two keep it
// in data instead of message.
const std::string& ResultText(const ::driver::SchemaResult& r) { return r.message(); }
const std::string& ResultText(const ::driver::StartResult& r) { return r.message(); }
const std::string& ResultText(const ::driver::RunResult& r) { return r.message(); }
const std::string& ResultText(const ::driver::BatchRunResult& r) { return r.message(); }
const std::string& ResultText(const ::driver::Debug& r) { return r.data(); }
const std::string& ResultText(const ::driver::HttpProxyResult& r) { return r.data(); }

// One open stream as the server sees it.
struct Slot {
  uint64_t id = 0;
  ::grpc::ServerContext* ctx = nullptr;
  // A gRPC stream allows one write at a time, and requests may come from several threads. The lock
  // also keeps write from being cleared in the middle of a call.
  std::mutex write_mu;
  // Sends one request message; set by the stream's handler.
  std::function<bool(const google::protobuf::Message&)> write;  // guarded by write_mu
};

}  // namespace

// This is the gRPC service itself, so its methods run on server threads, several at once. Where
// both locks are needed, mu is taken before a slot's write_mu; the reverse order could deadlock.
// The atomic fields are read without mu.
struct ManagerSim::Impl final : public ::driver::DriverService::Service {
  explicit Impl(Sink s) : sink(std::move(s)) {}

  // May be empty. It is called without mu held and from several threads, so it must cope with
  // concurrent calls.
  Sink sink;
  std::unique_ptr<::grpc::Server> server;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<nlohmann::json> events;                      // guarded by mu
  // Keyed by request id. A second result with the same id replaces the first, and an entry stays
  // until TakeResult removes it.
  std::map<std::string, std::string> results;              // guarded by mu
  // Holds one slot for each stream name, the newest. Shared ownership lets Send go on using a slot
  // that has just been removed here.
  std::map<std::string, std::shared_ptr<Slot>> open;       // guarded by mu
  std::map<std::string, int> opens;                        // guarded by mu
  std::map<std::string, nlohmann::json> metadata;          // guarded by mu
  std::map<std::string, bool> refused;                     // guarded by mu
  std::map<std::string, UnaryAnswer> answers;              // guarded by mu
  // No value means that no start request is sent on open; an empty text is still sent.
  std::optional<std::string> start_config;                 // guarded by mu
  std::vector<std::pair<int, std::string>> health_errors;  // guarded by mu
  uint64_t next_slot = 0;                                  // guarded by mu
  std::atomic<int> health_status{1};
  std::atomic<bool> health_hang{false};
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> record_events{true};
  std::atomic<uint64_t> next_request{0};

  // Locks mu, which is not recursive, so callers must not hold it. The sink runs after the lock is
  // released and may therefore call methods that lock mu, but events from different threads can
  // reach it in another order than they are stored.
  void Emit(nlohmann::json event) {
    {
      std::lock_guard lk(mu);
      events.push_back(event);
    }
    cv.notify_all();
    if (sink) sink(event);
  }

  nlohmann::json DecodeMetadata(const ::grpc::ServerContext& ctx) {
    nlohmann::json md = nlohmann::json::object();
    // gRPC metadata keys are lower case, so these must be too. An absent key is left out of the
    // result.
    for (const char* key : {"serviceid", "projectid", "driverid", "drivername"}) {
      auto it = ctx.client_metadata().find(key);
      if (it == ctx.client_metadata().end()) continue;
      std::string hex(it->second.data(), it->second.size());
      std::string text;
      nlohmann::json entry = {{"hex", hex}};
      // The raw value is kept under "hex" in either case; "text" is added only if decoding
      // succeeds.
      if (sdk::driver::grpc::HexDecode(hex, text)) entry["text"] = text;
      md[key] = entry;
    }
    return md;
  }

  // Body shared by the stream handlers. It holds its server thread for the life of the stream,
  // since returning ends the call and makes rw and ctx invalid.
  template <class Req, class Res>
  ::grpc::Status Serve(const std::string& name, ::grpc::ServerContext* ctx,
                       ::grpc::ServerReaderWriter<Req, Res>* rw) {
    auto slot = std::make_shared<Slot>();
    slot->ctx = ctx;
    // Taking the base message type lets one Slot type serve all streams. The cast is valid only if
    // the message really is a Req, so each Send method must name the stream that carries its own
    // request type.
    slot->write = [rw](const google::protobuf::Message& m) {
      return rw->Write(static_cast<const Req&>(m));
    };
    std::optional<std::string> start;
    {
      std::lock_guard lk(mu);
      // Tested before anything is registered, so a refused stream leaves no slot, no count and no
      // event.
      if (refused[name]) {
        return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "stream refused by simulator");
      }
      slot->id = ++next_slot;
      // Replaces the slot of an earlier stream of this name that is still open. That stream's
      // handler keeps reading, but Send now reaches the new one.
      open[name] = slot;
      ++opens[name];
      metadata[name] = DecodeMetadata(*ctx);
      // Copied here and sent after the lock is released, because Emit and Metadata lock mu
      // themselves.
      if (name == "StartStream") start = start_config;
    }
    // Comes after the slot is registered, so whoever sees this event can send on the stream at
    // once.
    Emit({{"event", "streamOpened"}, {"stream", name}, {"metadata", Metadata(name)}});
    if (start) {
      // No caller receives this id; it can be learned from the requestSent event.
      auto id = NextRequest();
      ::driver::StartRequest req;
      req.set_request(id);
      req.set_config(*start);
      if (WriteOn(*slot, req)) {
        Emit({{"event", "requestSent"}, {"stream", name}, {"request", id}});
      }
    }
    Res result;
    // Read returns false once the driver has finished sending or the call is cancelled, as by
    // CloseStream or Shutdown.
    while (rw->Read(&result)) {
      const std::string& text = ResultText(result);
      {
        std::lock_guard lk(mu);
        // Stored before the event goes out, so a caller that has seen the event finds the result
        // without waiting.
        results[result.request()] = text;
      }
      // Without recording, the events list does not grow with each result. Emit is skipped, so the
      // waiters in WaitResult and TakeResult must be woken here.
      if (!record_events.load()) {
        cv.notify_all();
        result.Clear();
        continue;
      }
      Emit({{"event", "result"},
            {"stream", name},
            {"request", result.request()},
            {"message", text},
            {"document", Document(text)}});
      result.Clear();
    }
    {
      std::lock_guard lk(mu);
      auto it = open.find(name);
      // A newer stream of the same name may have taken the entry; comparing the slots keeps this
      // handler from removing it.
      if (it != open.end() && it->second == slot) open.erase(it);
      // Waits for a write in progress. Once write is cleared, a Send still holding the slot gets
      // false instead of using rw after this handler has returned.
      std::lock_guard wl(slot->write_mu);
      slot->write = nullptr;
    }
    cv.notify_all();
    Emit({{"event", "streamClosed"}, {"stream", name}});
    return ::grpc::Status::OK;
  }

  nlohmann::json Metadata(const std::string& name) {
    std::lock_guard lk(mu);
    auto it = metadata.find(name);
    return it == metadata.end() ? nlohmann::json() : it->second;
  }

  // One counter serves all streams, giving "sim-1", "sim-2" and so on, so ids from different
  // streams do not clash in results.
  std::string NextRequest() { return base::Format("sim-%d", ++next_request); }

  // Tests and calls under one lock, so the handler cannot clear write in between.
  static bool WriteOn(Slot& slot, const google::protobuf::Message& m) {
    std::lock_guard lk(slot.write_mu);
    return slot.write && slot.write(m);
  }

  // Expects m to carry id already, and returns id as the key for WaitResult. The slot is copied
  // under mu but written to without it, so a slow write here does not hold up other users of the
  // maps.
  base::Result<std::string> Send(const std::string& name, google::protobuf::Message& m,
                                 const std::string& id) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lk(mu);
      auto it = open.find(name);
      if (it != open.end()) slot = it->second;
    }
    if (!slot) return base::NewError(name + " is not open");
    if (!WriteOn(*slot, m)) return base::NewError(name + " closed while sending");
    // Emitted after the write, so a quick driver's result event can come before this one.
    if (record_events.load()) Emit({{"event", "requestSent"}, {"stream", name}, {"request", id}});
    return id;
  }

  // -- streams
  ::grpc::Status SchemaStream(
      ::grpc::ServerContext* c,
      ::grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>* s) override {
    return Serve("SchemaStream", c, s);
  }
  ::grpc::Status StartStream(
      ::grpc::ServerContext* c,
      ::grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>* s) override {
    return Serve("StartStream", c, s);
  }
  ::grpc::Status RunStream(
      ::grpc::ServerContext* c,
      ::grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* s) override {
    return Serve("RunStream", c, s);
  }
  ::grpc::Status WriteTagStream(
      ::grpc::ServerContext* c,
      ::grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* s) override {
    return Serve("WriteTagStream", c, s);
  }
  ::grpc::Status BatchRunStream(
      ::grpc::ServerContext* c,
      ::grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>* s) override {
    return Serve("BatchRunStream", c, s);
  }
  ::grpc::Status DebugStream(
      ::grpc::ServerContext* c,
      ::grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>* s) override {
    return Serve("DebugStream", c, s);
  }
  ::grpc::Status HttpProxyStream(
      ::grpc::ServerContext* c,
      ::grpc::ServerReaderWriter<::driver::HttpProxyRequest, ::driver::HttpProxyResult>* s)
      override {
    return Serve("HttpProxyStream", c, s);
  }

  // -- unary calls
  ::grpc::Status HealthCheck(::grpc::ServerContext* ctx, const ::driver::HealthCheckRequest* req,
                             ::driver::HealthCheckResponse* resp) override {
    // Read once, so the event and the reply show the same status even if it is changed meanwhile.
    int status = health_status.load();
    Emit({{"event", "healthCheck"},
          {"service", req->service()},
          {"projectId", req->projectid()},
          {"driverId", req->driverid()},
          {"hang", health_hang.load()},
          {"status", ::driver::HealthCheckResponse::ServingStatus_Name(
                         static_cast<::driver::HealthCheckResponse::ServingStatus>(status))}});
    if (health_hang.load()) {
      // Checks every 5 ms for a cancelled call, a shutdown or the end of the hang. The call fails
      // with DEADLINE_EXCEEDED in each case, even when the hang was lifted.
      while (!ctx->IsCancelled() && !shutting_down.load() && health_hang.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "not answering");
    }
    resp->set_status(static_cast<::driver::HealthCheckResponse::ServingStatus>(status));
    std::lock_guard lk(mu);
    for (const auto& [code, message] : health_errors) {
      auto* e = resp->add_errors();
      e->set_code(static_cast<::driver::Error::ErrorCode>(code));
      e->set_message(message);
    }
    return ::grpc::Status::OK;
  }

  // Uses the given result unless SetUnaryAnswer has stored an answer for this method name. A
  // stored answer replaces the whole reply, including the result.
  void Answer(const std::string& method, ::driver::Response* resp, const std::string& result) {
    UnaryAnswer a;
    a.result = result;
    {
      std::lock_guard lk(mu);
      if (auto it = answers.find(method); it != answers.end()) a = it->second;
    }
    resp->set_status(a.status);
    resp->set_code(a.code);
    resp->set_info(a.info);
    resp->set_result(a.result);
  }

  ::grpc::Status Event(::grpc::ServerContext*, const ::driver::Request* req,
                       ::driver::Response* resp) override {
    Emit({{"event", "event"}, {"project", req->project()}, {"data", Document(req->data())}});
    Answer("Event", resp, "");
    return ::grpc::Status::OK;
  }
  ::grpc::Status CommandLog(::grpc::ServerContext*, const ::driver::Request* req,
                            ::driver::Response* resp) override {
    Emit({{"event", "commandLog"}, {"project", req->project()}, {"data", Document(req->data())}});
    Answer("CommandLog", resp, "");
    return ::grpc::Status::OK;
  }
  ::grpc::Status UpdateTableData(::grpc::ServerContext*, const ::driver::Request* req,
                                 ::driver::Response* resp) override {
    Emit({{"event", "updateTableData"},
          {"project", req->project()},
          {"data", Document(req->data())}});
    auto doc = Document(req->data());
    // Echoes the data member: {"data":{"a":1}} is answered with {"a":1}, and a request without one
    // with {}.
    Answer("UpdateTableData", resp,
           doc.is_object() && doc.contains("data") ? doc["data"].dump() : "{}");
    return ::grpc::Status::OK;
  }
  ::grpc::Status FindTableData(::grpc::ServerContext*, const ::driver::TableDataRequest* req,
                               ::driver::Response* resp) override {
    Emit({{"event", "findTableData"},
          {"projectId", req->projectid()},
          {"service", req->service()},
          {"driverId", req->driverid()},
          {"tableId", req->tableid()},
          {"tableDataId", req->tabledataid()}});
    // Builds a record from the request alone: row "r1" of table "t1" gives
    // {"id":"r1","table":"t1"}.
    nlohmann::json record = {{"id", req->tabledataid()}, {"table", req->tableid()}};
    Answer("FindTableData", resp, record.dump());
    return ::grpc::Status::OK;
  }
};

ManagerSim::ManagerSim(Sink sink) : impl_(std::make_unique<Impl>(std::move(sink))) {}

// The server holds a plain pointer to impl_, so it must be stopped before impl_ is freed. After an
// earlier Shutdown this does nothing.
ManagerSim::~ManagerSim() { Shutdown(); }

base::Error ManagerSim::Listen(const std::string& host, int port) {
  ::grpc::ServerBuilder builder;
  // BuildAndStart fills port_ with the port really bound, which differs from port when that is 0.
  // It stays 0 if the bind fails, hence the test below.
  builder.AddListeningPort(base::Format("%s:%d", host, port), ::grpc::InsecureServerCredentials(),
                           &port_);
  builder.RegisterService(impl_.get());
  // 100 << 20 is 104857600 bytes, or 100 MiB; gRPC's default limit for received messages is 4 MiB.
  builder.SetMaxReceiveMessageSize(100 << 20);
  builder.SetMaxSendMessageSize(100 << 20);
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || port_ == 0) {
    return base::Errorf("cannot listen on %s:%d", host, port);
  }
  impl_->Emit({{"event", "listening"}, {"address", base::Format("%s:%d", host, port_)}});
  return {};
}

void ManagerSim::Shutdown() {
  if (!impl_->server) return;
  // Set before Wait, which blocks until the handlers return, so that a hanging HealthCheck leaves
  // its loop.
  impl_->shutting_down = true;
  // Ends the open streams at once rather than after a grace period.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->server.reset();
}

void ManagerSim::SetStartConfig(std::optional<std::string> config) {
  std::lock_guard lk(impl_->mu);
  impl_->start_config = std::move(config);
}

void ManagerSim::SetHealthStatus(int status) { impl_->health_status = status; }

void ManagerSim::SetHealthErrors(std::vector<std::pair<int, std::string>> errors) {
  std::lock_guard lk(impl_->mu);
  impl_->health_errors = std::move(errors);
}

void ManagerSim::SetHealthHang(bool hang) { impl_->health_hang = hang; }

void ManagerSim::SetUnaryAnswer(const std::string& method, UnaryAnswer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->answers[method] = std::move(answer);
}

// Affects later opens only; a stream that is already open stays until it ends or CloseStream
// cancels it.
void ManagerSim::SetRefuseStream(const std::string& stream, bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->refused[stream] = refuse;
}

bool ManagerSim::CloseStream(const std::string& stream) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->open.find(stream);
  if (it == impl_->open.end()) return false;
  // ctx is still valid here because its handler must take mu to remove the slot before returning.
  // The cancel only starts the closing; use WaitOpenStreams to wait for the slot to go.
  it->second->ctx->TryCancel();
  return true;
}

int ManagerSim::OpenStreams() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->open.size());
}

// Waits for exactly n, not at least n, and returns false if the timeout passes first.
bool ManagerSim::WaitOpenStreams(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return static_cast<int>(impl_->open.size()) == n; });
}

// Counts accepted opens, including streams closed since; refused ones are not counted.
int ManagerSim::Opens(const std::string& stream) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->opens.find(stream);
  return it == impl_->opens.end() ? 0 : it->second;
}

nlohmann::json ManagerSim::Metadata(const std::string& stream) const {
  return impl_->Metadata(stream);
}

// Like the other Send methods, puts a fresh id into the message and gives the same id to Send. A
// failed send uses up its id.
base::Result<std::string> ManagerSim::SendSchema() {
  ::driver::SchemaRequest req;
  auto id = impl_->NextRequest();
  req.set_request(id);
  return impl_->Send("SchemaStream", req, id);
}

base::Result<std::string> ManagerSim::SendStart(const std::string& config) {
  ::driver::StartRequest req;
  auto id = impl_->NextRequest();
  req.set_request(id);
  req.set_config(config);
  return impl_->Send("StartStream", req, id);
}

// id is the caller's own field, while rid identifies the request. Both streams carry RunRequest,
// so write_tag can switch between them without breaking the cast in Serve.
base::Result<std::string> ManagerSim::SendRun(const std::string& table, const std::string& id,
                                              const std::string& serial, const std::string& command,
                                              bool write_tag) {
  ::driver::RunRequest req;
  auto rid = impl_->NextRequest();
  req.set_request(rid);
  req.set_tableid(table);
  req.set_id(id);
  req.set_serialno(serial);
  req.set_command(command);
  return impl_->Send(write_tag ? "WriteTagStream" : "RunStream", req, rid);
}

base::Result<std::string> ManagerSim::SendBatchRun(const std::string& table,
                                                   const std::vector<std::string>& ids,
                                                   const std::string& serial,
                                                   const std::string& command) {
  ::driver::BatchRunRequest req;
  // One request id covers the whole list, so the answer to a batch is stored as a single result.
  auto rid = impl_->NextRequest();
  req.set_request(rid);
  req.set_tableid(table);
  for (const auto& id : ids) req.add_id(id);
  req.set_serialno(serial);
  req.set_command(command);
  return impl_->Send("BatchRunStream", req, rid);
}

base::Result<std::string> ManagerSim::SendDebug(const std::string& data) {
  ::driver::Debug req;
  auto rid = impl_->NextRequest();
  req.set_request(rid);
  req.set_data(data);
  return impl_->Send("DebugStream", req, rid);
}

base::Result<std::string> ManagerSim::SendHttpProxy(const std::string& type,
                                                    const std::string& headers,
                                                    const std::string& data) {
  ::driver::HttpProxyRequest req;
  auto rid = impl_->NextRequest();
  req.set_request(rid);
  req.set_type(type);
  req.set_headers(headers);
  req.set_data(data);
  return impl_->Send("HttpProxyStream", req, rid);
}

// A result that arrived before the call is returned at once. It is copied and stays stored, so
// asking again gives it again.
std::optional<std::string> ManagerSim::WaitResult(const std::string& request,
                                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->results.count(request) > 0; })) {
    return std::nullopt;
  }
  return impl_->results.at(request);
}

// Searches from the oldest event, including those from before the call, and returns the first
// match; a repeated wait can find the same event again. match runs with mu held, so it must not
// call methods that lock mu.
std::optional<nlohmann::json> ManagerSim::WaitEvent(
    const std::function<bool(const nlohmann::json&)>& match,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  std::optional<nlohmann::json> found;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (const auto& e : impl_->events) {
      if (match(e)) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> ManagerSim::TakeResult(const std::string& request,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->results.count(request) > 0; })) {
    return std::nullopt;
  }
  // Removes the entry, so results do not pile up in long runs; another wait for this id succeeds
  // only if a further result arrives.
  auto node = impl_->results.extract(request);
  return std::move(node.mapped());
}

// Turning this off drops the result events and those for requests sent through Send. Stream opens
// and closes, health checks and unary calls are still recorded.
void ManagerSim::SetRecordEvents(bool record) { impl_->record_events = record; }

std::vector<nlohmann::json> ManagerSim::Events() const {
  std::lock_guard lk(impl_->mu);
  return impl_->events;
}

}  // namespace tools
