// `mqttc::Client`: an MQTT 3.1.1 client connection built for the device side of the driver.
//
// Each client owns one socket and, while the socket has something to read, one thread of its
// own. That thread reads the broker's packets in large blocks, answers the protocol
// (acknowledgements, unless the message's taker is to send them: Options::ack_when_taken) and
// hands every received publication to the message handler. The handler may wait: while it
// does, this connection reads nothing more, the socket's buffers fill and the broker is held
// back through TCP. No other connection of the process is affected, which is the point of
// owning the thread (the general-purpose library the bus uses runs all its connections on one
// thread). A connection that has read nothing for a while (Options::idle_park) gives its
// thread up: its socket waits with those of the process's other idle connections on one
// watching thread, and the first bytes, error or hang-up start a reading thread for it again.
// A busy connection never parks, so its reading costs what it did with a thread for good.
// A client may instead be read by a thread of its owner's (ReadHost): the one that consumes
// its messages, which then need no hand-over between threads.
// Keep-alive has one thread for every connection of the process, so that a held reader does
// not look like a dead client to the broker, nor a broker that answers it like a dead one to
// us; it pings parked connections too, and the answer wakes them.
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
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct addrinfo;

namespace sdk::conn::mqttc {

// Looks a host name up like getaddrinfo(3), whose results freeaddrinfo(3) releases.
using Resolver = std::function<int(const std::string& host, const std::string& port,
                                   const ::addrinfo& hints, ::addrinfo** res)>;

// The acknowledgement a QoS 1 or 2 publication is owed, when the client leaves it to the
// message's taker (Options::ack_when_taken). Sent by Acknowledge, or when the last reference to
// the message goes; acknowledgements leave in the order the publications came, so one that
// is held holds those after it.
class Receipt;

struct Message {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
  std::shared_ptr<Receipt> receipt;  // none for QoS 0 or when the client acknowledges itself
};
using MessagePtr = std::shared_ptr<const Message>;

// Sends `m`'s acknowledgement (and those before it that are due); nothing when it has none or
// it went already. Any thread; may wait up to the connection's answer time-out to write.
void Acknowledge(const Message& m);

// A thread of the owner's that reads a connection in place of one of the client's: the
// thread that consumes the connection's messages, so that a message is read and handled
// without a hand-over between threads. The client hands the connection to it whenever it
// would otherwise wait for the socket; handlers then run on the host's thread, during the
// client's read there. While a call that waits for the broker's answer is made, or when
// something goes wrong, a thread of the client's reads instead, and hands the connection back
// afterwards.
class ReadHost {
 public:
  virtual ~ReadHost() = default;
  // Calls `ready` once on the host's thread when `fd` can be read or has an error or hang-up;
  // a token for Cancel, or 0 when the host cannot watch it (the client reads itself).
  virtual uint64_t Watch(int fd, std::function<void()> ready) = 0;
  // Takes a watch back; true when `ready` had not been called and never will be.
  virtual bool Cancel(uint64_t token) = 0;
  // Whether the calling thread is the host's.
  virtual bool OnHostThread() const = 0;
};

struct TlsOptions {
  bool enabled = false;
  // Check the broker's certificate chain and its name.
  bool verify = true;
  // Trusted CA certificates (PEM); empty means the system's trust store.
  std::string ca_file;
  // Client certificate and key (PEM), both or neither.
  std::string cert_file, key_file;
};

// Which of the TLS files a check refused.
enum class TlsFile { kCa, kKeyPair, kCertificate };
struct TlsFileError {
  TlsFile file;
  base::Error err;
};
// The TLS files of `t`, checked before any connection is made, with the texts operators know
// from other tools ("open <path>: no such file or directory"): the CA file must be readable
// (with `ca_required`, an empty name is refused too rather than meaning the system's trust
// store); a client certificate and key, when both are named, must be readable PEM and belong
// together. A certificate file whose first certificate does not parse is kCertificate.
// Every connection of a client checks its files this way before it first dials.
std::optional<TlsFileError> CheckTlsFiles(const TlsOptions& t, bool ca_required = false);

struct Options {
  std::string host;
  int port = 1883;
  std::string client_id;
  // A password needs a user name: the protocol forbids one without the other.
  std::optional<std::string> username, password;
  // Always a clean session: nothing of a session is kept to resume across connections.
  std::chrono::seconds keep_alive{60};
  std::chrono::milliseconds connect_timeout{20000};
  // How host names are looked up; empty means getaddrinfo. A lookup runs on a thread of its
  // own and is bounded by the connect time-out and cancellation; one still running when the
  // next attempt begins is waited for again rather than doubled.
  Resolver resolver;
  // Automatic reconnection after a loss: the first attempt after `min_retry`, the wait doubling
  // while attempts fail or connections end soon after they were made, each wait drawn at
  // random from its upper half. `max_retry` bounds the wait (and `min_retry` with it): the
  // longest a broker that is back waits for us.
  bool auto_reconnect = true;
  std::chrono::milliseconds min_retry{1000}, max_retry{600000};
  // A packet from the broker with a longer body is a protocol error and ends the connection.
  size_t max_incoming = 16 << 20;
  // Answers the client owes the broker (acknowledgements, pings) give up after this long, and
  // the connection ends: an unanswered publication holds the broker's in-flight window.
  std::chrono::milliseconds answer_timeout{10000};
  // Inbound QoS 1 and 2 publications are acknowledged when their taker says so (Acknowledge)
  // or lets go of them, not by the reading thread on arrival: the broker's in-flight window
  // then holds it back while the reading thread stays free to read answers. Not every broker
  // keeps to its window (mosquitto 2.0.11 sends past it once acknowledgements flow), so a
  // taker still needs a bound of its own.
  bool ack_when_taken = false;
  // A connection that has read nothing for this long parks: its reading thread ends, and one
  // thread of the process watches the socket until something comes (a thread per idle
  // connection was most of the threads of a driver with many tables at rest). Zero keeps the
  // thread for good.
  std::chrono::milliseconds idle_park{2000};
  TlsOptions tls;
};

// What kind of failure a connection error is, for classification; its text is for people.
enum class ErrorKind { kOther, kRefused, kAuth, kTimeout, kReset, kEof, kTls, kDns, kInvalid };

class ConnError : public base::ErrorValue {
 public:
  ConnError(ErrorKind kind, std::string text, base::Error cause = {})
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  base::Error Unwrap() const override { return cause_; }
  // An end of stream is also base::Eof(), for code that knows only that.
  bool Matches(const base::Error& target) const override;
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
  std::string text_;
  base::Error cause_;
};
base::Error NewConnError(ErrorKind kind, std::string text, base::Error cause = {});
// The kind of the first connection error in `err`'s chain; kOther when there is none.
ErrorKind KindOf(const base::Error& err);

// The wait before a reconnection attempt: a random point in the upper half of `backoff`, so
// that clients which lost the same broker do not come back in step.
std::chrono::milliseconds JitteredWait(std::chrono::milliseconds backoff);

// Parses "tcp://host:port" style addresses. Schemes ssl, tls, tcps, mqtts and mqtt+ssl ask
// for TLS (default port 8883), tcp and mqtt do not (1883); no scheme means tcp.
base::Error ParseServer(const std::string& server, Options& o);

// The texts of the CONNACK refusals, which operators and the error classifier know; empty
// for codes outside 1..5.
std::string ConnackText(int code);

class Client {
 public:
  struct Handlers {
    // After every successful connection, first and automatic ones alike.
    std::function<void()> connected;
    // When an established connection ends other than by Disconnect.
    std::function<void(const base::Error& cause)> lost;
    // Before each automatic reconnection attempt.
    std::function<void()> reconnecting;
    std::function<void(MessagePtr)> message;
  };

  // All handlers run on the client's own reading thread, one at a time (after the connection
  // has parked, a new thread; while a ReadHost reads it, the host's thread).
  Client(Options o, Handlers h);
  // Closes the connection without a DISCONNECT and ends the threads; no handler runs after,
  // and a parked connection's socket is out of the watch. A handler may destroy its client;
  // it must touch nothing of the client's afterwards.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Lets `host` read the connection (see ReadHost). Before the first Connect only.
  void HostReads(std::shared_ptr<ReadHost> host) { host_ = std::move(host); }
  // Whether the host reads the connection now (for tests and monitoring).
  bool Hosted() const;

  // The first connection: waits for the broker's CONNACK, a failure, the connect time-out or
  // `ctx`. On success the client's thread takes over, and later losses are reconnected
  // automatically (when enabled). May be called again after a failure.
  base::Error Connect(const base::Context& ctx);

  // QoS 0 completes once the packet is written; QoS 1 and 2 wait for the broker's answer.
  // Invalid topics and filters are refused before anything is written, the connection stays.
  // Calls that wait for an answer fail at once on the client's own thread (in a handler):
  // only that thread can read the answer. From other threads they work while the connection
  // is parked too: the answer wakes it.
  base::Error Publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                      bool retained, std::chrono::milliseconds timeout);
  // QoS 1 publications, not retained, written in order in one go; each then waits for its
  // PUBACK, all within `timeout`. Returns how many from the front were acknowledged; `err`
  // says why the rest were not (an invalid topic or a packet too large: ErrorKind::kInvalid,
  // for the message right after the acknowledged ones).
  struct Outgoing {
    std::string_view topic;
    std::span<const uint8_t> payload;
  };
  size_t PublishBatch(std::span<const Outgoing> msgs, std::chrono::milliseconds timeout,
                      base::Error& err);
  // QoS 0 publications, not retained, in order and in one write: one system call for all of
  // them instead of one each. Each one's result is what Publish would have returned for it,
  // called for each in turn: a message refused for itself (an invalid topic, too large) fails
  // alone; when the write fails, the messages the socket took whole succeeded, the one it
  // stopped in has the error, and those after it are published one by one as they would have
  // been.
  std::vector<base::Error> PublishMany(std::span<const Outgoing> msgs,
                                       std::chrono::milliseconds timeout);
  // One SUBSCRIBE for all filters; the broker's answer per filter (0x80 = refused).
  base::Result<std::vector<uint8_t>> Subscribe(
      const std::vector<std::pair<std::string, uint8_t>>& filters,
      std::chrono::milliseconds timeout);
  base::Error Unsubscribe(const std::vector<std::string>& filters,
                          std::chrono::milliseconds timeout);

  // Sends DISCONNECT (after up to `quiesce` for answers still awaited) and closes; no
  // automatic reconnection follows. Connect may be called again afterwards.
  void Disconnect(std::chrono::milliseconds quiesce);

  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  // Calls waiting for an answer of the broker right now.
  int AwaitingAnswers() const { return awaiting_.load(std::memory_order_acquire); }
  // Bytes the current connection holds for reading: one block, grown while a large packet
  // arrives and shrunk back after it; none while the connection is parked with nothing
  // unread.
  size_t ReadBufferBytes() const { return read_buffer_.load(std::memory_order_relaxed); }

 private:
  friend class Receipt;
  struct Conn;
  struct Pending;
  struct Lookup;

  base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx);
  // The reading thread's work, from the first Connect until the client's end or until it
  // parks; a thread started by Resume carries on with the connection that parked.
  void Loop(std::stop_token st);
  // Whether `c` has read nothing for the idle period.
  bool Idle(const Conn& c) const;
  // Hands `c` to the process's watch and gives it up (true): the calling reading thread must
  // then return at once, touching nothing of the client's. False, with `c` back, when the
  // client is ending or the socket cannot be watched.
  bool Park(std::shared_ptr<Conn>& c, const std::stop_token& st);
  // On the watching thread, once a parked socket has something: a reading thread again.
  // False when no thread could be started (the watch tries again later).
  bool Resume();
  // One hand-over of the connection to the host.
  struct Hosting;
  // Hands `c` to the host (true), like Park: the caller must then return at once, touching
  // nothing of the client's. False, with `c` back, while a call on the host's thread awaits
  // an answer, while OpenSSL holds bytes the socket would not announce, when the client is
  // ending or the host refuses.
  bool HostOut(std::shared_ptr<Conn>& c, const std::stop_token& st);
  // On the host's thread, once the hosted socket has something: reads and handles it, then
  // hands the connection to the host again or to a reading thread of the client's.
  void HostedRound(const std::shared_ptr<Hosting>& h);
  static void RunHosted(const std::shared_ptr<Hosting>& h);
  // A call on the host's thread is about to wait for an answer that only a read brings: a
  // reading thread of the client's takes the connection over, and keeps it until the call
  // is over (LeaveHostCall). False, doing nothing, on other threads.
  bool EnterHostCall();
  void LeaveHostCall();
  struct HostCall {
    explicit HostCall(Client& c) : client(c), counted(c.EnterHostCall()) {}
    ~HostCall() {
      if (counted) client.LeaveHostCall();
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    Client& client;
    const bool counted;
  };
  // After the stop request: once this returns the host runs nothing of the client's.
  void EndHosting();
  // Hands the connection in reading_ to a new reading thread, or to the watch when no thread
  // can be started (it starts one as soon as it can).
  void ReadOnOwnThread(const std::stop_token& st);
  friend class ReadWatch;
  // One keep-alive check, on the process's keep-alive thread (every quarter period, within
  // 50 ms and 1 s): sends PINGREQ when the connection has been quiet either way for a
  // keep-alive period and ends it when nothing at all was heard for a period after one; the
  // reader may be held meanwhile.
  void KeepAliveTick();
  friend class KeepAliveThread;
  // Reads what the socket has; an error when the connection ended.
  base::Error ReadSome(Conn& c);
  // Handles the complete packets in the read buffer; an error ends the connection.
  base::Error HandlePackets(const std::shared_ptr<Conn>& c, std::stop_token st);
  // Whether OpenSSL holds decrypted bytes that a poll of the socket would not announce.
  static bool SslPending(Conn& c);
  // `sent`, when given: how many of the bytes the socket took, also on failure.
  base::Error Write(const std::shared_ptr<Conn>& c, std::span<const uint8_t> bytes,
                    std::chrono::steady_clock::time_point deadline, size_t* sent = nullptr);
  base::Error WriteCurrent(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout,
                           size_t* sent = nullptr);
  std::shared_ptr<Conn> Current() const;
  // Ends `c` for every user at once (any thread): later writes fail, its awaited calls fail
  // with `why`. The `lost` handler is left to the client's thread.
  void Drop(const std::shared_ptr<Conn>& c, const base::Error& why);
  // Registers a call that waits for an answer; 0 when every packet id is in use.
  uint16_t Register(std::shared_ptr<Pending> p);
  base::Result<std::vector<uint8_t>> Await(uint16_t id, const std::shared_ptr<Pending>& p,
                                           std::chrono::steady_clock::time_point deadline);
  // Drops a registered call (ForgetLocked: with mu_ held).
  void Forget(uint16_t id);
  void ForgetLocked(uint16_t id);
  // Registers a call, writes the packet `build` makes for its id and awaits the answer of
  // type `expect` (`codes` of them for SUBACK); the answer's codes or an error.
  base::Result<std::vector<uint8_t>> Call(
      uint8_t expect, size_t codes, const std::function<std::vector<uint8_t>(uint16_t id)>& build,
      std::chrono::milliseconds timeout);
  void Complete(uint16_t id, uint8_t type, std::span<const uint8_t> codes);
  void FailAll(const base::Error& why);
  bool OnOwnThread() const {
    return std::this_thread::get_id() == loop_id_.load(std::memory_order_acquire);
  }

  const Options opts_;
  const Handlers handlers_;
  // Set by the constructor (TLS only) and shared by every connection of the client.
  std::shared_ptr<struct SslContext> ssl_;
  // The latest name lookup, which may outlive an attempt that gave up on it.
  std::mutex lookup_mu_;
  std::shared_ptr<Lookup> lookup_;  // guarded by lookup_mu_

  std::mutex connect_mu_;  // one Connect or Disconnect at a time
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<Conn> conn_;  // guarded by mu_: the established connection, if any
  bool wanted_ = false;         // guarded by mu_: connected by Connect and not Disconnected
  std::map<uint16_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  uint16_t next_id_ = 0;                                  // guarded by mu_
  std::atomic<bool> connected_{false};
  std::atomic<int> awaiting_{0};
  std::atomic<size_t> read_buffer_{0};
  // The reading thread's id while one runs (the host's during its round); none while the
  // connection is parked or hosted.
  std::atomic<std::thread::id> loop_id_{};
  // Asked by the client's end: the reading threads, one after another, all stop on it.
  std::stop_source stop_;
  bool started_ = false;  // guarded by connect_mu_: a reading thread was started by Connect
  std::mutex run_mu_;
  // Guarded by run_mu_: the reading thread now (started by Connect or Resume); a thread that
  // parks hands itself to the watch, which joins it.
  std::jthread reader_;
  // The reading threads' own, handed from one to the next through the watch or the host: the
  // connection that parked or is hosted, and the reconnection back-off.
  std::shared_ptr<Conn> reading_;
  std::chrono::milliseconds backoff_{0};
  std::shared_ptr<ReadHost> host_;  // set before the first Connect
  mutable std::mutex host_mu_;
  std::shared_ptr<Hosting> hosting_;  // guarded by host_mu_: the hand-over now, if any
  int host_calls_ = 0;                // guarded by host_mu_: calls on the host's thread waiting
};

}  // namespace sdk::conn::mqttc
