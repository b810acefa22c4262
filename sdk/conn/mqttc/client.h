// `mqttc::Client`: an MQTT 3.1.1 client connection built for the device side of the driver.
//
// Each client owns one socket and one thread of its own. That thread reads the broker's
// packets in large blocks, answers the protocol (acknowledgements, keep-alive) and hands every
// received publication to the message handler. The handler may wait: while it does, this
// connection reads nothing more, the socket's buffers fill and the broker is held back through
// TCP. No other connection of the process is affected, which is the point of owning the
// thread (the general-purpose library the bus uses runs all its connections on one thread).
//
// Anything that waits for the broker's answer (Subscribe, Unsubscribe, Publish with QoS 1 or
// 2) needs that thread free to read it: a message handler must never wait for such a call of
// its own connection. `AwaitingAnswers()` lets a waiting handler see that someone needs it.
//
//   mqttc::Client c(opts, {.connected = ..., .lost = ..., .message = ...});
//   if (auto err = c.Connect(ctx)) ...;      // first connection; automatic reconnection after
//   c.Subscribe({{"a/#", 0}}, 30s);
//   c.Publish("b", bytes, 0, false, 30s);
//   c.Disconnect(250ms);                       // or just destroy it
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sdk::conn::mqttc {

struct Message {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
};
using MessagePtr = std::shared_ptr<const Message>;

struct TlsOptions {
  bool enabled = false;
  // Check the broker's certificate chain and its name.
  bool verify = true;
  // Trusted CA certificates (PEM); empty means the system's trust store.
  std::string caFile;
  // Client certificate and key (PEM), both or neither.
  std::string certFile, keyFile;
};

struct Options {
  std::string host;
  int port = 1883;
  std::string clientId;
  std::optional<std::string> username, password;
  bool cleanSession = true;
  std::chrono::seconds keepAlive{60};
  std::chrono::milliseconds connectTimeout{20000};
  // Automatic reconnection after a loss: the first attempt after `minRetry`, the wait doubling
  // up to `maxRetry` while attempts fail.
  bool autoReconnect = true;
  std::chrono::milliseconds minRetry{1000}, maxRetry{600000};
  TlsOptions tls;
};

// Parses "tcp://host:port" style addresses. Schemes ssl, tls, tcps, mqtts and mqtt+ssl ask
// for TLS (default port 8883), tcp and mqtt do not (1883); no scheme means tcp.
base::Error ParseServer(const std::string& server, Options& o);

// Go's words for the CONNACK refusals, which operators and the error classifier know; empty
// for codes outside 1..5.
std::string ConnackText(int code);

class Client {
 public:
  struct Handlers {
    // After every successful connection, first and automatic ones alike.
    std::function<void()> connected;
    // When an established connection ends other than by Disconnect.
    std::function<void(const std::string& cause)> lost;
    // Before each automatic reconnection attempt.
    std::function<void()> reconnecting;
    std::function<void(MessagePtr)> message;
  };

  // All handlers run on the client's own thread, one at a time.
  Client(Options o, Handlers h);
  // Closes the connection without a DISCONNECT and ends the thread; no handler runs after.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first connection: waits for the broker's CONNACK, a failure, the connect time-out or
  // `ctx`. On success the client's thread takes over, and later losses are reconnected
  // automatically (when enabled). May be called again after a failure.
  base::Error Connect(const base::Context& ctx);

  // QoS 0 completes once the packet is written; QoS 1 and 2 wait for the broker's answer.
  base::Error Publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                      bool retained, std::chrono::milliseconds timeout);
  // One SUBSCRIBE for all filters; the broker's answer per filter (0x80 = refused).
  base::Result<std::vector<uint8_t>> Subscribe(
      const std::vector<std::pair<std::string, uint8_t>>& filters, std::chrono::milliseconds timeout);
  base::Error Unsubscribe(const std::vector<std::string>& filters, std::chrono::milliseconds timeout);

  // Sends DISCONNECT (after up to `quiesce` for answers still awaited) and closes; no
  // automatic reconnection follows. Connect may be called again afterwards.
  void Disconnect(std::chrono::milliseconds quiesce);

  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  // Calls waiting for an answer of the broker right now.
  int AwaitingAnswers() const { return awaiting_.load(std::memory_order_acquire); }

 private:
  struct Conn;
  struct Pending;

  base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx);
  void Loop(std::stop_token st);
  // Reads what the socket has; false when the connection ended (cause set).
  bool ReadSome(Conn& c, std::string& cause);
  // Handles the complete packets in the read buffer; false on a protocol error.
  bool HandlePackets(Conn& c, std::string& cause);
  // Whether OpenSSL holds decrypted bytes that a poll of the socket would not announce.
  static bool SslPending(Conn& c);
  base::Error Write(const std::shared_ptr<Conn>& c, const std::vector<uint8_t>& packet,
                    std::chrono::steady_clock::time_point deadline);
  base::Error WriteCurrent(const std::vector<uint8_t>& packet, std::chrono::milliseconds timeout);
  std::shared_ptr<Conn> Current() const;
  void Lose(const std::shared_ptr<Conn>& c, const std::string& cause, bool notify);
  // Registers a call that waits for an answer; 0 when every packet id is in use.
  uint16_t Register(std::shared_ptr<Pending> p);
  base::Result<std::vector<uint8_t>> Await(uint16_t id, const std::shared_ptr<Pending>& p,
                                           std::chrono::steady_clock::time_point deadline);
  // Drops a registered call (ForgetLocked: with mu_ held).
  void Forget(uint16_t id);
  void ForgetLocked(uint16_t id);
  // Registers a call, writes the packet `build` makes for its id and awaits the answer of
  // type `expect`; the answer's codes (SUBACK) or an error.
  base::Result<std::vector<uint8_t>> Call(uint8_t expect,
                                          const std::function<std::vector<uint8_t>(uint16_t id)>& build,
                                          std::chrono::milliseconds timeout);
  void Complete(uint16_t id, uint8_t type, std::vector<uint8_t> codes);
  void FailAll(const std::string& cause);

  const Options opts_;
  const Handlers handlers_;
  // Set by the constructor (TLS only) and shared by every connection of the client.
  std::shared_ptr<struct SslContext> ssl_;

  std::mutex connectMu_;  // one Connect or Disconnect at a time
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<Conn> conn_;   // guarded by mu_: the established connection, if any
  bool wanted_ = false;          // guarded by mu_: connected by Connect and not Disconnected
  std::map<uint16_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  uint16_t nextId_ = 0;          // guarded by mu_
  std::atomic<bool> connected_{false};
  std::atomic<int> awaiting_{0};
  std::jthread thread_;  // started by the first successful Connect, under connectMu_
};

}  // namespace sdk::conn::mqttc
