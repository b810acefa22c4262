// `mqttCli`: the one MQTT connection of a model client, as the connector uses it.
//
// The connection has one message handler; the wrapper routes each received message to the
// handlers whose subscriptions match it. Handlers are called on the connection's own reading
// thread: a handler that waits holds up reading from the broker (the parse queue relies on
// this for back-pressure), and a handler must never wait for an answer of this same
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "internal/services/jsvm.h"
#include "sdk/conn/mqttc/client.h"

namespace internal::services {

using MessageHandler = std::function<void(const sdk::conn::mqttc::MessagePtr&)>;

// Checks a subscription request as a whole: one bad entry refuses all of it, so that a
// table never runs with half of its topics.
base::Error ValidateSubscription(const std::map<std::string, int>& topics);

class MqttCli final : public MqttPublisher {
 public:
  // `client` must outlive the wrapper's use; the wrapper does not own it.
  explicit MqttCli(sdk::conn::mqttc::Client* client) : client_(client) {}

  // QoS 0, not retained; waits for completion.
  base::Error Publish(const std::string& topic, std::span<const uint8_t> payload);
  base::Error Publish(const std::string& topic, uint8_t qos, bool retained,
                      std::span<const uint8_t> payload) override;
  // One request for all topics. `route` names the handler: subscribing again under the same
  // route replaces its topics (a clean session subscribes anew on every connection).
  base::Error MultiTopicSubscribe(const std::map<std::string, int>& topics,
                                  const std::string& route, MessageHandler handler);

  // Calls on the connection waiting for an answer of the broker.
  int AwaitingAnswers() const { return client_->AwaitingAnswers(); }

  // Called from the connection's message handler: runs each matching route's handler once.
  void Dispatch(const sdk::conn::mqttc::MessagePtr& msg) const;

 private:
  struct Route {
    std::unordered_set<std::string> exact;  // topics without wildcards
    std::vector<std::string> wildcard;      // filters with + or #
    std::shared_ptr<const MessageHandler> handler;
  };
  bool Matches(const Route& r, const std::string& topic) const;

  sdk::conn::mqttc::Client* const client_;
  mutable std::shared_mutex routes_mu_;
  std::map<std::string, Route> routes_;  // guarded by routes_mu_
};

}  // namespace internal::services
