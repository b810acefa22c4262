// MQTT bus client on our own MQTT connection (sdk/conn/mqttc).
//
// A publication at QoS 0 is written to the socket by the calling thread itself: no hand-off
// to a sending thread and back, which is what the point path pays for on every point. The
// connection's reading thread must never wait for an answer of the broker (it is the one
// that would read it), so the connect/lost notifications and the message handlers are handed
// to threads of ours: a callback may then subscribe or publish and wait for the result.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/task_queue.h"
#include "logger/logger.h"
#include "sdk/conn/mq/bus_metrics.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/spool.h"
#include "sdk/conn/mq/topic.h"
#include "sdk/conn/mqttc/client.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

// Threads that run message handlers; messages are not kept in order.
constexpr int kHandlerThreads = 4;

// A command whose connection dropped under it may never be answered; no caller (a point
// writer, a Connect callback, shutdown) may be blocked for good by it.
constexpr auto kCommandTimeout = std::chrono::seconds(30);

// A batch (points or spooled messages: both carry `parts` and `body`) as the connection
// writes it; each message's topic is kept in `topics`, which must outlive the result.
template <class Msg>
std::vector<mqttc::Client::Outgoing> WireMessages(std::span<const Msg> batch,
                                                  std::vector<std::string>& topics) {
  topics.clear();
  topics.reserve(batch.size());  // no reallocation: the messages point into it
  std::vector<mqttc::Client::Outgoing> out;
  out.reserve(batch.size());
  for (const Msg& m : batch) {
    topics.push_back(JoinParts(m.parts, "/"));
    out.push_back(
        {topics.back(),
         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.body.data()), m.body.size())});
  }
  return out;
}

class MQTTClient final : public MQ, public ConfirmedPublisher {
 public:
  MQTTClient() : metrics_(PublishMetrics::For("mqtt")) {}
  ~MQTTClient() override { Close(); }

  base::Error Open(const MQTTConfig& config) {
    mqttc::Options opts;
    if (base::Error err = mqttc::ParseServer(config.DNS(), opts)) return err;
    // No client identifier: with the clean flag the broker assigns one.
    if (!config.Username.empty()) opts.username = config.Username;
    if (!config.Password.empty()) opts.password = config.Password;
    opts.auto_reconnect = true;
    opts.min_retry = 1s;
    // A bus that is back is found again within seconds, not minutes.
    opts.max_retry = 5s;
    // The settings carry these three too, but the bus always uses the values below.
    opts.connect_timeout = 20s;
    opts.keep_alive = 60s;

    // The handlers may use `this`: Close (run by the destructor at the latest) ends the
    // connection's thread before anything they touch goes away.
    mqttc::Client::Handlers h;
    h.connected = [this] { events_.Push([this] { OnConnect(); }); };
    h.lost = [this](const base::Error& cause) {
      events_.Push([this, cause = cause.Text()] { OnLost(cause); });
    };
    h.message = [this](const mqttc::MessagePtr& msg) { Dispatch(msg); };
    cli_ = std::make_unique<mqttc::Client>(std::move(opts), std::move(h));
    if (base::Error err = cli_->Connect(base::Context::Background())) {
      cli_.reset();
      return err;
    }
    // The first connection's notification is handled before the client is handed out, so a
    // callback registered afterwards is called from the next (re)connection on, never racing
    // with the connection that is still being set up.
    std::unique_lock lock(first_mu_);
    first_cv_.wait_for(lock, 20s, [this] { return first_connect_handled_; });
    return {};
  }

  void Close() {
    std::call_once(close_once_, [this] {
      // 250 ms for pending work.
      if (cli_) cli_->Disconnect(250ms);
      events_.Join();
      handlers_.Join();
    });
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lock(cb_mu_);
    callbacks_.push_back(std::move(cb));
  }

  base::Error Consume(const base::Context&, const std::vector<std::string>& parts, int split,
                      Handler handler) override {
    std::string filter = JoinParts(parts, "/");
    // Registered before subscribing, so that a message right after the SUBACK finds it.
    {
      std::unique_lock lock(subs_mu_);
      subs_.push_back(Subscription{filter, split, std::move(handler)});
    }
    auto codes = cli_->Subscribe({{filter, 0}}, kCommandTimeout);
    if (!codes.ok()) {
      RemoveSubscription(filter);
      return base::Errorf("MQTT subscribe %s: %s", filter, codes.error());
    }
    if (!codes->empty() && codes->front() >= 0x80) {
      RemoveSubscription(filter);
      return base::Errorf("subscribe %s refused by the broker", filter);
    }
    return {};
  }

  base::Error Publish(const base::Context&, const std::vector<std::string>& parts,
                      std::string_view body) override {
    auto start = std::chrono::steady_clock::now();
    base::Error err = cli_->Publish(
        JoinParts(parts, "/"),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), 0,
        false, kCommandTimeout);
    metrics_.Record(start, err);
    return err;
  }

  // A parse worker's points of one batch: one write for all of them.
  std::vector<base::Error> PublishMany(const base::Context&,
                                       std::span<const Publication> msgs) override {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> topics;
    const auto out = WireMessages(msgs, topics);
    std::vector<base::Error> errs = cli_->PublishMany(out, kCommandTimeout);
    for (const base::Error& err : errs) metrics_.Record(start, err);
    return errs;
  }

  // The spool's path: QoS 1, so that the PUBACK tells the message arrived.
  Confirmed PublishConfirmed(std::span<const Outgoing> batch) override {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> topics;
    const auto msgs = WireMessages(batch, topics);
    Confirmed c;
    c.count = cli_->PublishBatch(msgs, kCommandTimeout, c.err);
    for (size_t i = 0; i < c.count; ++i) metrics_.Record(start, {});
    if (c.err) {
      metrics_.Record(start, c.err);
      c.refused = mqttc::KindOf(c.err) == mqttc::ErrorKind::kInvalid;
    }
    return c;
  }

  base::Error UnSubscription(const base::Context&, const std::vector<std::string>& parts) override {
    std::string filter = JoinParts(parts, "/");
    if (auto err = cli_->Unsubscribe({filter}, kCommandTimeout)) {
      return base::Errorf("MQTT unsubscribe %s: %s", filter, err);
    }
    RemoveSubscription(filter);
    return {};
  }

 private:
  struct Subscription {
    std::string filter;
    int split;
    Handler handler;
  };

  void RemoveSubscription(const std::string& filter) {
    std::unique_lock lock(subs_mu_);
    std::erase_if(subs_, [&](const Subscription& s) { return s.filter == filter; });
  }

  void Dispatch(const mqttc::MessagePtr& msg) {
    std::shared_lock lock(subs_mu_);
    const std::string& topic = msg->topic;
    for (const auto& sub : subs_) {
      if (!MQTTFilterMatches(sub.filter, topic)) continue;
      handlers_.Push([msg, split = sub.split, handler = sub.handler] {
        const std::string& t = msg->topic;
        handler(t, SplitN(t, "/", split), msg->payload);
      });
    }
  }

  void OnConnect() {
    logger::Infof("MQTT 已连接");
    {
      std::lock_guard lock(cb_mu_);
      for (const auto& cb : callbacks_) {
        if (base::Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
      }
    }
    {
      std::lock_guard lock(first_mu_);
      first_connect_handled_ = true;
    }
    first_cv_.notify_all();
  }

  void OnLost(const std::string& cause) {
    // A loss is worth a line even without a cause text.
    logger::Errorf("MQTT Lost错误: %s", cause.empty() ? std::string("connection lost") : cause);
    std::lock_guard lock(cb_mu_);
    for (const auto& cb : callbacks_) {
      if (base::Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
    }
  }

  const PublishMetrics metrics_;
  std::once_flag close_once_;

  std::mutex first_mu_;
  std::condition_variable first_cv_;
  bool first_connect_handled_ = false;  // guarded by first_mu_

  // Held while the callbacks run, so passes never interleave; a callback must not call
  // Callback on this client.
  std::mutex cb_mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by cb_mu_

  std::shared_mutex subs_mu_;
  std::vector<Subscription> subs_;  // guarded by subs_mu_

  // Connect/lost notifications, in the order they were reported.
  base::TaskQueue events_{{.threads = 1, .name = "bus-events"}};
  base::TaskQueue handlers_{{.threads = kHandlerThreads, .name = "bus-handler"}};
  // Set once by Open before the client is shared (the connection is itself thread-safe).
  // Last, so that it is destroyed first: its reading thread uses the members above.
  std::unique_ptr<mqttc::Client> cli_;
};

}  // namespace

base::Result<Client> NewMQTTClient(const MQTTConfig& config) {
  auto cli = std::make_shared<MQTTClient>();
  if (base::Error err = cli->Open(config)) return err;
  return Client{cli, [cli] { cli->Close(); }};
}

}  // namespace sdk::conn::mq
