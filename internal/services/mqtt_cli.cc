#include "internal/services/mqtt_cli.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "base/format.h"
#include "sdk/conn/mq/topic.h"

namespace internal::services {

namespace {

using namespace std::chrono_literals;

// A command whose connection dropped under it may never be answered; no caller (a parse
// worker's script, a connect handler, a command request) may be blocked for good.
constexpr auto kCommandTimeout = 30s;

bool HasWildcard(std::string_view t) { return t.find_first_of("+#") != std::string_view::npos; }

}  // namespace

base::Error ValidateSubscription(const std::map<std::string, int>& topics) {
  for (const auto& [topic, qos] : topics) {
    if (topic.empty()) return base::NewError("invalid Topic; empty string");
    if (qos < 0 || qos > 2) return base::NewError("invalid QoS");
    auto hash = topic.find('#');
    if (hash != std::string::npos && hash != topic.size() - 1) {
      return base::NewError("invalid Topic; multi-level wildcard must be last level");
    }
  }
  return {};
}

base::Error MqttCli::Publish(const std::string& topic, std::span<const uint8_t> payload) {
  return Publish(topic, 0, false, payload);
}

base::Error MqttCli::Publish(const std::string& topic, uint8_t qos, bool retained,
                             std::span<const uint8_t> payload) {
  return client_->Publish(topic, payload, qos, retained, kCommandTimeout);
}

base::Error MqttCli::MultiTopicSubscribe(const std::map<std::string, int>& topics,
                                         const std::string& route, MessageHandler handler) {
  if (auto err = ValidateSubscription(topics)) return err;
  if (topics.empty()) return {};
  // Routed before subscribing, so that a message right after the answer finds its handler.
  {
    Route r;
    for (const auto& [t, q] : topics) {
      if (HasWildcard(t)) {
        r.wildcard.push_back(t);
      } else {
        r.exact.insert(t);
      }
    }
    r.handler = std::make_shared<const MessageHandler>(std::move(handler));
    std::unique_lock lock(routes_mu_);
    routes_[route] = std::move(r);
  }
  std::vector<std::pair<std::string, uint8_t>> filters;
  for (const auto& [t, q] : topics) filters.emplace_back(t, static_cast<uint8_t>(q));
  auto granted = client_->Subscribe(filters, kCommandTimeout);
  if (!granted.ok()) return granted.error();
  // An answer of 0x80 (or above) refuses the topic.
  for (uint8_t code : *granted) {
    if (code >= 0x80) return base::NewError("subscription refused by the broker");
  }
  return {};
}

bool MqttCli::Matches(const Route& r, const std::string& topic) const {
  if (r.exact.contains(topic)) return true;
  for (const auto& f : r.wildcard) {
    if (sdk::conn::mq::MQTTFilterMatches(f, topic)) return true;
  }
  return false;
}

void MqttCli::Dispatch(const sdk::conn::mqttc::MessagePtr& msg) const {
  const std::string& topic = msg->topic;
  // Handlers may wait (a full parse queue), so they run outside the lock: a subscription
  // made meanwhile must not wait for them.
  std::vector<std::shared_ptr<const MessageHandler>> matched;
  matched.reserve(2);
  {
    std::shared_lock lock(routes_mu_);
    for (const auto& [name, r] : routes_) {
      if (Matches(r, topic)) matched.push_back(r.handler);
    }
  }
  for (const auto& h : matched) (*h)(msg);
}

}  // namespace internal::services
