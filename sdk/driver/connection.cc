#include "sdk/driver/connection.h"

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "sdk/driver/client.h"

namespace sdk::driver {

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

base::Result<std::shared_ptr<Connection>> Connection::Dial(const grpc::Config& settings) {
  try {
    int64_t limit = settings.Limit << 20;
    int bytes = static_cast<int>(std::clamp<int64_t>(limit, 0, INT_MAX));
    // gRPC ends the whole call on a message above its receive limit, and a stream carries
    // many requests: up to twice the limit is received, so that the link refuses a request
    // above the limit on its own and the stream stays open. Beyond that gRPC still ends the
    // stream, which bounds what one message may cost.
    int receive = static_cast<int>(std::clamp<int64_t>(2 * limit, 0, INT_MAX));
    ::grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(receive);
    args.SetMaxSendMessageSize(bytes);
    auto conn = std::make_shared<Connection>();
    conn->limit_ = limit;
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

base::Error Connection::CheckReceived(const ::google::protobuf::MessageLite& response) const {
  auto size = static_cast<int64_t>(response.ByteSizeLong());
  if (size <= limit_) return {};
  return StatusError(static_cast<int>(::grpc::StatusCode::RESOURCE_EXHAUSTED),
                     base::Format("Received message larger than max (%d vs. %d)", size, limit_));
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

}  // namespace sdk::driver
