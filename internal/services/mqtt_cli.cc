#include "internal/services/mqtt_cli.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "base/format.h"
#include "logger/logger.h"
#include "sdk/conn/mq/topic.h"

namespace internal::services {

namespace {

using namespace std::chrono_literals;

// A command whose connection dropped under it may never be answered by Paho; no caller (a
// parse worker's script, a connect handler, a command request) may be blocked for good.
constexpr auto kCommandTimeout = 30s;

void Wait(const mqtt::token_ptr& tok, const char* what) {
  if (!tok->wait_for(kCommandTimeout)) {
    throw std::runtime_error(std::string("MQTT ") + what + ": no answer within 30s");
  }
}

bool HasWildcard(std::string_view t) { return t.find_first_of("+#") != std::string_view::npos; }

// Go's words for refused connections, which the error classifier and operators know.
std::string ConnackText(int rc) {
  switch (rc) {
    case 1: return "connection refused: unacceptable protocol version";
    case 2: return "connection refused: identifier rejected";
    case 3: return "connection refused: server unavailable";
    case 4: return "connection refused: bad user name or password";
    case 5: return "connection refused: not Authorized";
    default: return {};
  }
}

// A subscribe answer of 0x80 (or above) refuses the topic.
base::Error CheckSubscribeAnswer(const mqtt::token_ptr& tok) {
  try {
    const auto codes = tok->get_subscribe_response().get_reason_codes();
    for (auto c : codes) {
      if (c >= 0x80) return base::NewError("subscription refused by the broker");
    }
  } catch (const std::exception&) {
    // No answer record (an MQTT 3.1.1 single subscription may carry none): the token's
    // success is the answer.
  }
  return {};
}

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

base::Error PahoError(const std::exception& e) {
  if (const auto* me = dynamic_cast<const mqtt::exception*>(&e)) {
    std::string text = ConnackText(me->get_reason_code() ? me->get_reason_code()
                                                         : me->get_return_code());
    if (!text.empty()) return base::NewError(text);
  }
  return base::NewError(e.what());
}

base::Error MqttCli::Publish(const std::string& topic, std::span<const uint8_t> payload) {
  return Publish(topic, 0, false, payload);
}

base::Error MqttCli::Publish(const std::string& topic, uint8_t qos, bool retained,
                             std::span<const uint8_t> payload) {
  try {
    Wait(client_->publish(topic, payload.data(), payload.size(), qos, retained), "publish");
  } catch (const std::exception& e) {
    return PahoError(e);
  }
  return {};
}

base::Error MqttCli::Message(const std::string& topic, int qos, const std::string& route,
                             MessageHandler handler) {
  return MultiTopicSubscribe({{topic, qos}}, route, std::move(handler));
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
    std::unique_lock lock(routesMu_);
    routes_[route] = std::move(r);
  }
  try {
    auto filters = std::make_shared<mqtt::string_collection>();
    std::vector<int> qos;
    for (const auto& [t, q] : topics) {
      filters->push_back(t);
      qos.push_back(q);
    }
    auto tok = client_->subscribe(filters, qos);
    Wait(tok, "subscribe");
    return CheckSubscribeAnswer(tok);
  } catch (const std::exception& e) {
    return PahoError(e);
  }
}

base::Error MqttCli::UnSubscription(const std::vector<std::string>& topics) {
  for (const auto& t : topics) {
    try {
      Wait(client_->unsubscribe(t), "unsubscribe");
    } catch (const std::exception&) {
      logger::Errorf("取消订阅topic失败,topic:%s", t);
    }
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

void MqttCli::Dispatch(const mqtt::const_message_ptr& msg) const {
  const std::string& topic = msg->get_topic();
  // Handlers may wait (a full parse queue), so they run outside the lock: a subscription
  // made meanwhile must not wait for them.
  std::vector<std::shared_ptr<const MessageHandler>> matched;
  matched.reserve(2);
  {
    std::shared_lock lock(routesMu_);
    for (const auto& [name, r] : routes_) {
      if (Matches(r, topic)) matched.push_back(r.handler);
    }
  }
  for (const auto& h : matched) (*h)(msg);
}

}  // namespace internal::services
