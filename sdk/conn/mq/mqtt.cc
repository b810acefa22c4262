// MQTT bus client on Paho C++ (mqtt::async_client).
//
// Paho runs its callbacks on its own single thread, and a token must not be waited on from
// that thread (the acknowledgement it waits for would be read by the same thread). So the
// connect/lost notifications and the message handlers are handed to threads of ours: a
// callback may then subscribe or publish and wait for the result.
#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "logger/logger.h"
#include "sdk/conn/mq/bus_metrics.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/tcp_nodelay.h"
#include "sdk/conn/mq/topic.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

// Publishes waiting in Paho's buffer; Paho's default of 100 makes publish fail under load.
constexpr int kMaxBufferedMessages = 65536;
// Threads that run message handlers; messages are not kept in order.
constexpr int kHandlerThreads = 4;

// A queue of tasks run by a fixed set of threads until stopped.
class TaskQueue {
 public:
  explicit TaskQueue(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this](std::stop_token st) { Run(st); });
    }
  }
  ~TaskQueue() { Stop(); }

  void Push(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  // Ends the threads after the task each is running; tasks not started are dropped.
  // Must not be called from one of the queue's own threads.
  void Stop() {
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(mu_);
    tasks_.clear();
  }

 private:
  void Run(std::stop_token st) {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [this] { return !tasks_.empty(); })) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::vector<std::jthread> threads_;        // set in the constructor
};

base::Error FromPaho(const std::exception& e) { return base::NewError(e.what()); }

// A command whose connection dropped under it may never be answered by Paho; no caller (a
// point writer, a Connect callback, shutdown) may be blocked for good by it. Throws like
// token::wait when the command failed.
constexpr auto kCommandTimeout = std::chrono::seconds(30);
base::Error WaitFor(const mqtt::token_ptr& tok, const std::string& what) {
  if (!tok->wait_for(kCommandTimeout)) {
    return base::NewError("MQTT " + what + ": no answer within 30s");
  }
  return {};
}

class MQTTClient final : public MQ {
 public:
  MQTTClient() : metrics_(PublishMetrics::For("mqtt")) {}
  ~MQTTClient() override { Close(); }

  base::Error Open(const MQTTConfig& config) {
    port_ = static_cast<int>(config.Port);
    try {
      mqtt::create_options create(MQTTVERSION_3_1_1);
      create.set_max_buffered_messages(kMaxBufferedMessages);
      // No client identifier: with the clean flag the broker assigns one.
      cli_ = std::make_unique<mqtt::async_client>(config.DNS(), "", create, nullptr);

      mqtt::connect_options opts;
      if (!config.Username.empty()) opts.set_user_name(config.Username);
      if (!config.Password.empty()) opts.set_password(config.Password);
      opts.set_clean_session(true);
      opts.set_automatic_reconnect(1s, 600s);
      // The settings carry these three too, but the bus always uses the values below.
      opts.set_connect_timeout(20s);
      opts.set_keep_alive_interval(60s);
      // Set explicitly: MQTTVERSION_DEFAULT would fall back to 3.1.
      opts.set_mqtt_version(MQTTVERSION_3_1_1);

      // The handlers may use `this`: Close (run by the destructor at the latest) silences
      // them before anything they touch goes away.
      cli_->set_connected_handler(
          [this](const std::string&) { events_.Push([this] { OnConnect(); }); });
      cli_->set_connection_lost_handler(
          [this](const std::string& cause) { events_.Push([this, cause] { OnLost(cause); }); });
      cli_->set_message_callback([this](mqtt::const_message_ptr msg) { Dispatch(std::move(msg)); });

      cli_->connect(opts)->wait();
    } catch (const std::exception& e) {
      cli_.reset();
      return FromPaho(e);
    }
    // The first connection's notification is handled before the client is handed out, so a
    // callback registered afterwards is called from the next (re)connection on, never racing
    // with the connection that is still being set up.
    std::unique_lock lock(firstMu_);
    firstCv_.wait_for(lock, 20s, [this] { return firstConnectHandled_; });
    return {};
  }

  void Close() {
    std::call_once(closeOnce_, [this] {
      if (cli_) {
        try {
          // 250 ms for pending work; the wait is bounded a little longer in case the
          // broker is gone and Paho never completes the token.
          cli_->disconnect(250)->wait_for(2s);
        } catch (const std::exception&) {
          // Already disconnected: nothing to release on the broker side.
        }
        try {
          cli_->disable_callbacks();
        } catch (const std::exception&) {
          // Refused while an automatic reconnection is under way (the broker is down);
          // the client is destroyed with this object, and its callbacks with it.
        }
      }
      events_.Stop();
      handlers_.Stop();
    });
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lock(cbMu_);
    callbacks_.push_back(std::move(cb));
  }

  base::Error Consume(const base::Context&, const std::vector<std::string>& parts, int split,
                      Handler handler) override {
    std::string filter = JoinParts(parts, "/");
    // Registered before subscribing, so that a message right after the SUBACK finds it.
    {
      std::unique_lock lock(subsMu_);
      subs_.push_back(Subscription{filter, split, std::move(handler)});
    }
    // Right after a (re)connection, as when a Connect callback subscribes, Paho may still
    // refuse a command as disconnected or drop it as incomplete; neither is the broker's
    // answer, so ask again for a few seconds.
    for (int attempt = 0;; ++attempt) {
      try {
        auto tok = cli_->subscribe(filter, 0);
        if (auto err = WaitFor(tok, "subscribe " + filter)) {
          RemoveSubscription(filter);
          return err;
        }
        mqtt::subscribe_response rsp = tok->get_subscribe_response();
        const std::vector<mqtt::ReasonCode> codes = rsp.get_reason_codes();
        if (!codes.empty() && codes.front() >= 0x80) {
          RemoveSubscription(filter);
          return base::Errorf("subscribe %s refused by the broker", filter);
        }
        break;
      } catch (const mqtt::exception& e) {
        int rc = e.get_return_code();
        if ((rc == MQTTASYNC_OPERATION_INCOMPLETE || rc == MQTTASYNC_DISCONNECTED) &&
            attempt < 25) {
          std::this_thread::sleep_for(200ms);
          continue;
        }
        RemoveSubscription(filter);
        return FromPaho(e);
      } catch (const std::exception& e) {
        RemoveSubscription(filter);
        return FromPaho(e);
      }
    }
    return {};
  }

  base::Error Publish(const base::Context&, const std::vector<std::string>& parts,
                      std::string_view body) override {
    auto start = std::chrono::steady_clock::now();
    base::Error err;
    try {
      auto tok = cli_->publish(JoinParts(parts, "/"), body.data(), body.size(), 0, false);
      err = WaitFor(tok, "publish");
    } catch (const std::exception& e) {
      err = FromPaho(e);
    }
    metrics_.Record(start, err);
    return err;
  }

  base::Error UnSubscription(const base::Context&, const std::vector<std::string>& parts) override {
    std::string filter = JoinParts(parts, "/");
    try {
      if (auto err = WaitFor(cli_->unsubscribe(filter), "unsubscribe " + filter)) return err;
    } catch (const std::exception& e) {
      return FromPaho(e);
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
    std::unique_lock lock(subsMu_);
    std::erase_if(subs_, [&](const Subscription& s) { return s.filter == filter; });
  }

  void Dispatch(mqtt::const_message_ptr msg) {
    std::shared_lock lock(subsMu_);
    const std::string& topic = msg->get_topic();
    for (const auto& sub : subs_) {
      if (!MQTTFilterMatches(sub.filter, topic)) continue;
      handlers_.Push([msg, split = sub.split, handler = sub.handler] {
        const std::string& t = msg->get_topic();
        handler(t, SplitN(t, "/", split), msg->get_payload_str());
      });
    }
  }

  void OnConnect() {
    // Every publish waits for its completion: Nagle's delay would be paid on each one.
    if (port_ > 0) SetTcpNodelayTowards(port_);
    logger::Infof("MQTT 已连接");
    {
      std::lock_guard lock(cbMu_);
      for (const auto& cb : callbacks_) {
        if (base::Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
      }
    }
    {
      std::lock_guard lock(firstMu_);
      firstConnectHandled_ = true;
    }
    firstCv_.notify_all();
  }

  void OnLost(const std::string& cause) {
    // Paho usually reports a loss without a cause text.
    logger::Errorf("MQTT Lost错误: %s", cause.empty() ? std::string("connection lost") : cause);
    std::lock_guard lock(cbMu_);
    for (const auto& cb : callbacks_) {
      if (base::Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
    }
  }

  const PublishMetrics metrics_;
  int port_ = 0;  // the broker's; set once by Open
  // Set once by Open before the client is shared; Paho's client is itself thread-safe.
  std::unique_ptr<mqtt::async_client> cli_;
  std::once_flag closeOnce_;

  std::mutex firstMu_;
  std::condition_variable firstCv_;
  bool firstConnectHandled_ = false;  // guarded by firstMu_

  // Held while the callbacks run, so passes never interleave; a callback must not call
  // Callback on this client.
  std::mutex cbMu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by cbMu_

  std::shared_mutex subsMu_;
  std::vector<Subscription> subs_;  // guarded by subsMu_

  TaskQueue events_{1};  // connect/lost notifications, in the order Paho reported them
  TaskQueue handlers_{kHandlerThreads};
};

}  // namespace

base::Result<Client> NewMQTTClient(const MQTTConfig& config) {
  auto cli = std::make_shared<MQTTClient>();
  if (base::Error err = cli->Open(config)) return err;
  return Client{cli, [cli] { cli->Close(); }};
}

}  // namespace sdk::conn::mq
