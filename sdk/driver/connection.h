// One gRPC connection to the driver manager and the calls running on it. Closing it cancels
// every call registered on it, which is how the streams of a link run end.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/error.h"
#include "driver/driver.grpc.pb.h"
#include "sdk/driver/grpc/config.h"

namespace sdk::driver {

base::Error StatusError(const ::grpc::Status& status);
// What a call on a closed (or not yet made) connection fails with.
base::Error ConnectionClosingError();

class Connection {
 public:
  // Plaintext, message limits of `Limit` MiB both ways (the receiving side is checked by
  // the callers, see CheckReceived); does not wait for the peer.
  static base::Result<std::shared_ptr<Connection>> Dial(const grpc::Config& settings);

  ::driver::DriverService::Stub& stub() { return *stub_; }
  ::grpc::Channel& channel() { return *channel_; }

  // Cancels every registered call; calls registered later are cancelled at once.
  void Close();
  bool Closed() const;

  // Keeps a call registered for its lifetime, and cancels it when `ctx` is done.
  class CallScope {
   public:
    CallScope(Connection& conn, ::grpc::ClientContext& call, const base::Context& ctx);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    Connection& conn_;
    ::grpc::ClientContext& call_;
    base::DoneCallback done_;
  };

  // The failure for a received message above `Limit` MiB, which the channel lets through
  // (up to twice that) so that one oversized request does not end its stream.
  base::Error CheckReceived(const ::google::protobuf::MessageLite& message) const;

  // A unary call bounded by the caller's context (its deadline and its cancellation); its
  // `response` is held to the message limit.
  template <class Fn>
  base::Error Unary(const base::Context& ctx, const ::google::protobuf::MessageLite& response,
                    Fn&& fn) {
    ::grpc::ClientContext call;
    if (auto deadline = ctx.Deadline()) {
      call.set_deadline(std::chrono::system_clock::now() + (*deadline - base::Clock::now()));
    }
    CallScope scope(*this, call, ctx);
    ::grpc::Status status = fn(&call);
    if (!status.ok()) return StatusError(status);
    return CheckReceived(response);
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::driver::DriverService::Stub> stub_;
  int64_t limit_ = 0;  // bytes; set by Dial
  mutable std::mutex mu_;
  std::set<::grpc::ClientContext*> calls_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

}  // namespace sdk::driver
