// RabbitMQ bus client on librabbitmq (rabbitmq-c).
//
// A librabbitmq connection must not be used from two threads at once, so the publishing
// connection sits behind one lock and keeps one channel, in confirm mode, for all
// publishes: channels never pile up, and a publish to a missing exchange (which the broker
// answers by closing the channel) fails instead of vanishing. A closed channel is opened
// again by the next publish. Each subscription has a connection and a thread of its own.
//
// The keep-alive thread also watches the publishing connection: once it is lost it dials
// again (at most once a second, outside the lock, so publishers meet the lost connection at
// once instead of waiting behind a dial), and it tells the registered callbacks of each loss
// and each new connection, so that readiness follows the bus.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/thread_name.h"
#include "logger/logger.h"
#include "sdk/conn/mq/bus_metrics.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/rabbit_names.h"
#include "sdk/conn/mq/spool.h"
#include "sdk/conn/mq/topic.h"

namespace sdk::conn::mq {

base::Result<std::string> ResolveExchange(const base::Context& ctx, const RabbitMQConfig& config) {
  if (const std::string* v = ExchangeFromContext(ctx)) return *v;
  if (!config.Exchange.empty()) return config.Exchange;
  return base::NewError("context exchange not found");
}

base::Result<std::string> ResolveQueue(const base::Context& ctx, const RabbitMQConfig& config) {
  if (const std::string* v = QueueFromContext(ctx)) return *v;
  if (!config.Queue.empty()) return config.Queue;
  return base::NewError("context queue not found");
}

namespace {

using namespace std::chrono_literals;

// What a publish or close meets while the connection is lost (until it is dialled again).
base::Error NotOpen() {
  return base::NewError("Exception (504) Reason: \"channel/connection is not open\"");
}

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr amqp_channel_t kChannel = 1;
// How long a publish waits for the broker's confirmation.
constexpr int kConfirmSeconds = 30;
// The least time between two dials of a lost publishing connection, and how long the
// keep-alive thread's dial waits for the socket (Close waits for that thread).
constexpr auto kRedialEvery = std::chrono::seconds(1);
constexpr int kRedialConnectSeconds = 5;

struct ConnDeleter {
  void operator()(amqp_connection_state_t c) const {
    // Best effort: tells the broker we leave; the connection is freed either way.
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
};
using Conn = std::unique_ptr<amqp_connection_state_t_, ConnDeleter>;

struct BareConnDeleter {
  void operator()(amqp_connection_state_t c) const { amqp_destroy_connection(c); }
};

std::string Bytes(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The text of a failed RPC reply.
base::Error ReplyError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return base::NewError("missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return base::NewError(amqp_error_string2(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return base::Errorf("Exception (%d) Reason: %q", m->reply_code, Bytes(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return base::Errorf("Exception (%d) Reason: %q", m->reply_code, Bytes(m->reply_text));
      }
      return base::Errorf("unexpected server method 0x%x", r.reply.id);
  }
  return base::NewError("unknown RPC reply");
}

// Opens and logs in a connection. The user name and password go as separate fields, so
// any character in them works; an empty virtual host means the default one, "/". The login
// is bounded by librabbitmq's handshake time-out (12 s).
base::Result<Conn> Dial(const RabbitMQConfig& config, int connect_seconds = 30) {
  std::unique_ptr<amqp_connection_state_t_, BareConnDeleter> bare(amqp_new_connection());
  if (!bare) return base::NewError("out of memory");
  amqp_socket_t* socket = amqp_tcp_socket_new(bare.get());  // owned by the connection
  if (!socket) return base::NewError("creating TCP socket");
  timeval timeout{connect_seconds, 0};
  int rc = amqp_socket_open_noblock(socket, config.Host.c_str(), static_cast<int>(config.Port),
                                    &timeout);
  if (rc != AMQP_STATUS_OK) return base::NewError(amqp_error_string2(rc));
  Conn conn(bare.release());
  std::string vhost = config.VHost.empty() ? "/" : config.VHost;
  // librabbitmq announces the locale "en_US" itself.
  amqp_rpc_reply_t r =
      amqp_login(conn.get(), vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                 config.Username.c_str(), config.Password.c_str());
  if (base::Error err = ReplyError(r)) return err;
  return conn;
}

// A subscription: its own connection, read by its own thread.
struct Subscription {
  std::string tag;
  int split = 0;
  Handler handler;
  Conn conn;
  std::jthread reader;
};

class RabbitClient final : public MQ, public ConfirmedPublisher {
 public:
  explicit RabbitClient(RabbitMQConfig config) : config_(std::move(config)) {}
  ~RabbitClient() override { Close(); }

  base::Error Open() {
    auto conn = Dial(config_);
    if (!conn.ok()) return conn.error();
    std::lock_guard lock(mu_);
    conn_ = std::move(conn).value();
    conn_gen_ = 1;
    heartbeat_ = std::jthread([this](std::stop_token st) {
      base::NameThisThread("rabbit-beat");
      KeepAlive(st);
    });
    return {};
  }

  void Close() {
    std::call_once(close_once_, [this] {
      if (!heartbeat_.joinable()) return;  // never opened
      {
        heartbeat_.request_stop();
        heartbeat_.join();
      }
      std::vector<std::unique_ptr<Subscription>> subs;
      {
        std::lock_guard lock(subs_mu_);
        subs.swap(subs_);
      }
      subs.clear();  // stops and joins the readers
      std::lock_guard lock(mu_);
      if (!conn_) {
        logger::Errorf("rabbitmq close error: %s", NotOpen());
        return;
      }
      amqp_connection_state_t c = conn_.release();
      amqp_rpc_reply_t r = amqp_connection_close(c, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(c);
      if (base::Error err = ReplyError(r)) logger::Errorf("rabbitmq close error: %s", err);
    });
  }

  // Told of every loss and every new connection of the publishing connection, in order, on
  // the keep-alive thread; none after Close.
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lock(cb_mu_);
    callbacks_.push_back(std::move(cb));
  }

  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& parts,
                      std::string_view body) override {
    auto start = std::chrono::steady_clock::now();
    base::Error err;
    auto exchange = ResolveExchange(ctx, config_);
    if (!exchange.ok()) {
      err = exchange.error();
    } else {
      std::lock_guard lock(mu_);
      err = PublishLocked(*exchange, JoinParts(parts, "."), body);
    }
    metrics_.Record(start, err);
    return err;
  }

  // The spool's path. Unlike Publish, it dials again (at most once a second) when the
  // connection is gone: the spool keeps the messages until the broker is back.
  Confirmed PublishConfirmed(std::span<const Outgoing> batch) override {
    auto start = std::chrono::steady_clock::now();
    Confirmed c;
    std::vector<std::string> exchanges;
    exchanges.reserve(batch.size());
    for (const Outgoing& m : batch) {
      if (m.has_exchange) {
        exchanges.push_back(m.exchange);
      } else if (!config_.Exchange.empty()) {
        exchanges.push_back(config_.Exchange);
      } else {
        break;
      }
    }
    size_t sendable = exchanges.size();
    {
      std::lock_guard lock(mu_);
      if (!conn_ && std::chrono::steady_clock::now() - last_dial_ >= kRedialEvery) {
        last_dial_ = std::chrono::steady_clock::now();
        auto conn = Dial(config_);
        if (conn.ok()) {
          conn_ = std::move(conn).value();
          channel_open_ = false;
          ++conn_gen_;
        }
      }
      c = PublishBatchLocked(batch.first(sendable), exchanges);
    }
    if (c.count == sendable && sendable < batch.size()) {
      c.err = base::NewError("context exchange not found");
      c.refused = true;
    }
    for (size_t i = 0; i < c.count; ++i) metrics_.Record(start, {});
    if (c.err) metrics_.Record(start, c.err);
    return c;
  }

  base::Error Consume(const base::Context& ctx, const std::vector<std::string>& parts, int split,
                      Handler handler) override {
    auto queue = ResolveQueue(ctx, config_);
    if (!queue.ok()) return queue.error();
    auto exchange = ResolveExchange(ctx, config_);
    if (!exchange.ok()) return exchange.error();
    std::string key = JoinParts(parts, ".");

    auto conn = Dial(config_);
    if (!conn.ok()) return conn.error();
    amqp_connection_state_t c = conn->get();
    amqp_channel_open(c, kChannel);
    if (base::Error err = ReplyError(amqp_get_rpc_reply(c))) return err;
    amqp_queue_declare(c, kChannel, amqp_cstring_bytes(queue->c_str()), 0, /*durable=*/1,
                       /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
    if (base::Error err = ReplyError(amqp_get_rpc_reply(c))) return err;
    amqp_exchange_declare(c, kChannel, amqp_cstring_bytes(exchange->c_str()),
                          amqp_cstring_bytes("topic"), 0, /*durable=*/1, /*auto_delete=*/0,
                          /*internal=*/0, amqp_empty_table);
    if (base::Error err = ReplyError(amqp_get_rpc_reply(c))) return err;
    amqp_queue_bind(c, kChannel, amqp_cstring_bytes(queue->c_str()),
                    amqp_cstring_bytes(exchange->c_str()), amqp_cstring_bytes(key.c_str()),
                    amqp_empty_table);
    if (base::Error err = ReplyError(amqp_get_rpc_reply(c))) return err;
    amqp_basic_qos(c, kChannel, 0, 1, 0);
    if (base::Error err = ReplyError(amqp_get_rpc_reply(c))) return err;
    amqp_basic_consume(c, kChannel, amqp_cstring_bytes(queue->c_str()),
                       amqp_cstring_bytes(key.c_str()), 0, /*no_ack=*/1, 0, amqp_empty_table);
    if (base::Error err = ReplyError(amqp_get_rpc_reply(c))) return err;

    auto sub = std::make_unique<Subscription>();
    sub->tag = key;
    sub->split = split;
    sub->handler = std::move(handler);
    sub->conn = std::move(conn).value();
    Subscription* s = sub.get();
    sub->reader = std::jthread([s](std::stop_token st) {
      base::NameThisThread("rabbit-read");
      Read(*s, st);
    });
    std::lock_guard lock(subs_mu_);
    subs_.push_back(std::move(sub));
    return {};
  }

  // Cancels the consumer with the tag of these parts; does not wait for the broker's reply.
  base::Error UnSubscription(const base::Context&, const std::vector<std::string>& parts) override {
    std::string tag = JoinParts(parts, ".");
    std::lock_guard lock(subs_mu_);
    for (auto& s : subs_) {
      if (s->tag == tag) s->reader.request_stop();
    }
    return {};
  }

 private:
  static void Read(Subscription& s, std::stop_token st) {
    amqp_connection_state_t c = s.conn.get();
    while (!st.stop_requested()) {
      amqp_maybe_release_buffers(c);
      amqp_envelope_t env;
      timeval tv{1, 0};
      amqp_rpc_reply_t r = amqp_consume_message(c, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        std::string key = Bytes(env.routing_key);
        std::string body = Bytes(env.message.body);
        amqp_destroy_envelope(&env);
        s.handler(key, SplitN(key, ".", s.split), body);
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_TIMEOUT) {
        continue;
      }
      return;  // the delivery stream ended
    }
    amqp_basic_cancel(c, kChannel, amqp_cstring_bytes(s.tag.c_str()));
  }

  // Opens the publishing channel in confirm mode once per connection (needs mu_).
  base::Error OpenConfirmChannelLocked() {
    if (channel_open_) return {};
    amqp_connection_state_t c = conn_.get();
    amqp_channel_open(c, kChannel);
    if (base::Error err = ReplyError(amqp_get_rpc_reply(c))) return ConnectionFailed(err);
    amqp_confirm_select(c, kChannel);
    if (base::Error err = ReplyError(amqp_get_rpc_reply(c))) return ConnectionFailed(err);
    channel_open_ = true;
    next_tag_ = 1;
    return {};
  }

  // Every bus message is a transient text message.
  static amqp_basic_properties_t TextProperties() {
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    return props;
  }

  // Needs mu_.
  base::Error PublishLocked(const std::string& exchange, const std::string& key,
                            std::string_view body) {
    if (!conn_) return NotOpen();
    amqp_connection_state_t c = conn_.get();
    if (base::Error err = OpenConfirmChannelLocked()) return err;
    const amqp_basic_properties_t props = TextProperties();
    amqp_bytes_t data{body.size(), const_cast<char*>(body.data())};
    int rc = amqp_basic_publish(c, kChannel, amqp_cstring_bytes(exchange.c_str()),
                                amqp_cstring_bytes(key.c_str()), 0, 0, &props, data);
    if (rc != AMQP_STATUS_OK) return ConnectionFailed(base::NewError(amqp_error_string2(rc)));
    uint64_t tag = next_tag_++;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConfirmSeconds);
    while (true) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return base::NewError("no publish confirmation from the broker");
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      bool confirmed = false;
      if (base::Error err = WaitFrame(&tv, tag, confirmed)) return err;
      if (confirmed) return {};
    }
  }

  // Publishes all of `batch` on the confirm channel, then waits for the broker's answers
  // (needs mu_).
  Confirmed PublishBatchLocked(std::span<const Outgoing> batch,
                               const std::vector<std::string>& exchanges) {
    Confirmed c;
    if (batch.empty()) return c;
    if (!conn_) {
      c.err = NotOpen();
      return c;
    }
    amqp_connection_state_t conn = conn_.get();
    if (base::Error err = OpenConfirmChannelLocked()) {
      c.err = err;
      return c;
    }
    const amqp_basic_properties_t props = TextProperties();
    const uint64_t first = next_tag_;
    for (size_t i = 0; i < batch.size(); ++i) {
      std::string key = JoinParts(batch[i].parts, ".");
      amqp_bytes_t data{batch[i].body.size(), const_cast<char*>(batch[i].body.data())};
      int rc = amqp_basic_publish(conn, kChannel, amqp_cstring_bytes(exchanges[i].c_str()),
                                  amqp_cstring_bytes(key.c_str()), 0, 0, &props, data);
      if (rc != AMQP_STATUS_OK) {
        c.err = ConnectionFailed(base::NewError(amqp_error_string2(rc)));
        return c;
      }
      ++next_tag_;
    }
    // Answers per message, by delivery tag; the count is the run confirmed from the front.
    std::vector<bool> acked(batch.size(), false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConfirmSeconds);
    size_t front_run = 0;
    auto front = [&] {
      while (front_run < acked.size() && acked[front_run]) ++front_run;
      return front_run;
    };
    auto mark = [&](uint64_t tag, bool multiple) {
      if (tag < first) return;
      size_t at = std::min<uint64_t>(tag - first, acked.size());
      if (multiple) {
        for (size_t i = front_run; i < at && i < acked.size(); ++i) acked[i] = true;
      }
      if (at < acked.size()) acked[at] = true;
    };
    while (front() < batch.size()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) {
        c.count = front();
        c.err = base::NewError("no publish confirmation from the broker");
        return c;
      }
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      amqp_frame_t frame;
      int rc = amqp_simple_wait_frame_noblock(conn, &frame, &tv);
      if (rc == AMQP_STATUS_TIMEOUT) continue;
      if (rc != AMQP_STATUS_OK) {
        c.count = front();
        c.err = ConnectionFailed(base::NewError(amqp_error_string2(rc)));
        return c;
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: {
          auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
          mark(ack->delivery_tag, ack->multiple);
          break;
        }
        case AMQP_BASIC_NACK_METHOD: {
          auto* nack = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
          c.count = front();
          if (nack->delivery_tag >= first + c.count) {
            c.err = base::NewError("message rejected by the broker");
            return c;
          }
          break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
          c.count = front();
          c.err = base::Errorf("Exception (%d) Reason: %q", m->reply_code, Bytes(m->reply_text));
          // NOT_FOUND: no such exchange; that message cannot go, the others may.
          c.refused = m->reply_code == AMQP_NOT_FOUND;
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          channel_open_ = false;
          return c;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
          c.count = front();
          base::Error err =
              base::Errorf("Exception (%d) Reason: %q", m->reply_code, Bytes(m->reply_text));
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          c.err = ConnectionFailed(err);
          return c;
        }
        default:
          break;
      }
    }
    c.count = batch.size();
    return c;
  }

  // Reads one frame (needs mu_). Sets `confirmed` when it acknowledges `tag`; answers and
  // reports a channel or connection closed by the broker.
  base::Error WaitFrame(timeval* tv, uint64_t tag, bool& confirmed) {
    amqp_connection_state_t c = conn_.get();
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame_noblock(c, &frame, tv);
    if (rc == AMQP_STATUS_TIMEOUT) return {};
    if (rc != AMQP_STATUS_OK) return ConnectionFailed(base::NewError(amqp_error_string2(rc)));
    if (frame.frame_type != AMQP_FRAME_METHOD) return {};
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        if (ack->delivery_tag == tag || (ack->multiple && ack->delivery_tag >= tag)) {
          confirmed = true;
        }
        return {};
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* nack = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        if (nack->delivery_tag == tag || (nack->multiple && nack->delivery_tag >= tag)) {
          return base::NewError("message rejected by the broker");
        }
        return {};
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        base::Error err =
            base::Errorf("Exception (%d) Reason: %q", m->reply_code, Bytes(m->reply_text));
        amqp_channel_close_ok_t ok{};
        amqp_send_method(c, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel_open_ = false;
        return err;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        base::Error err =
            base::Errorf("Exception (%d) Reason: %q", m->reply_code, Bytes(m->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return ConnectionFailed(err);
      }
      default:
        return {};
    }
  }

  // The connection is unusable: drop it (needs mu_). The keep-alive thread reports the loss
  // and dials again.
  base::Error ConnectionFailed(base::Error err) {
    if (conn_) {
      amqp_destroy_connection(conn_.release());
      lost_cause_ = err.Text();
    }
    channel_open_ = false;
    return err;
  }

  // librabbitmq sends and checks heartbeats only inside its calls: when no one publishes,
  // this keeps the connection alive and notices a channel the broker closed. It also dials a
  // lost connection again and reports the changes to the callbacks.
  void KeepAlive(std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    Reported reported;
    while (true) {
      {
        std::unique_lock l(m);
        if (cv.wait_for(l, st, 1s, [] { return false; })) return;
        if (st.stop_requested()) return;
      }
      bool redial = false;
      {
        std::lock_guard lock(mu_);
        if (conn_) {
          timeval tv{0, 0};
          bool unused = false;
          (void)WaitFrame(&tv, 0, unused);
          if (conn_) amqp_maybe_release_buffers(conn_.get());
        } else if (std::chrono::steady_clock::now() - last_dial_ >= kRedialEvery) {
          last_dial_ = std::chrono::steady_clock::now();
          redial = true;
        }
      }
      if (redial) Redial();
      Report(reported);
    }
  }

  // Dials outside mu_: a broker that does not answer would otherwise hold every publisher
  // for the dial's time-out.
  void Redial() {
    auto conn = Dial(config_, kRedialConnectSeconds);
    if (!conn.ok()) return;
    std::lock_guard lock(mu_);
    if (conn_) return;  // the spool's path was quicker; this one closes unused
    conn_ = std::move(conn).value();
    channel_open_ = false;
    ++conn_gen_;
  }

  // What the callbacks were last told: connected (as made) and which connection.
  struct Reported {
    bool up = true;
    uint64_t gen = 1;
  };

  // Tells the callbacks of a loss and of a new connection since the last report; a loss and
  // a new connection between two reports (the spool's path dialled) are told as both.
  void Report(Reported& reported) {
    bool up;
    uint64_t gen;
    std::string cause;
    {
      std::lock_guard lock(mu_);
      up = conn_ != nullptr;
      gen = conn_gen_;
      cause = lost_cause_;
    }
    const bool replaced = gen != reported.gen;
    if (reported.up && (!up || replaced)) {
      logger::Errorf("RabbitMQ Lost错误: %s", cause);
      Notify(false);
    }
    if (up && (!reported.up || replaced)) {
      logger::Infof("RabbitMQ 已连接");
      Notify(true);
    }
    reported = Reported{up, gen};
  }

  // A callback that fails ends the process, as with the other bus clients.
  void Notify(bool connected) {
    std::lock_guard lock(cb_mu_);
    for (const auto& cb : callbacks_) {
      if (connected) {
        if (base::Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
      } else {
        if (base::Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
      }
    }
  }

  const RabbitMQConfig config_;
  const PublishMetrics metrics_ = PublishMetrics::For("rabbit");

  std::mutex mu_;
  Conn conn_;                  // guarded by mu_: null once failed or closed
  bool channel_open_ = false;  // guarded by mu_: channel kChannel open in confirm mode
  uint64_t next_tag_ = 1;      // guarded by mu_: delivery tag of the next publish
  std::chrono::steady_clock::time_point last_dial_{};  // guarded by mu_: the latest re-dial
  uint64_t conn_gen_ = 0;   // guarded by mu_: which connection conn_ is (1 the first)
  std::string lost_cause_;  // guarded by mu_: why the latest connection was lost
  std::jthread heartbeat_;

  std::mutex subs_mu_;
  std::vector<std::unique_ptr<Subscription>> subs_;  // guarded by subs_mu_
  std::mutex cb_mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by cb_mu_
  std::once_flag close_once_;
};

}  // namespace

base::Result<Client> NewRabbitClient(const RabbitMQConfig& config) {
  auto cli = std::make_shared<RabbitClient>(config);
  if (base::Error err = cli->Open()) return base::Errorf("创建AMQP客户端错误: %+v", err);
  return Client{cli, [cli] { cli->Close(); }};
}

}  // namespace sdk::conn::mq
