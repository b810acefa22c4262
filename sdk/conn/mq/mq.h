// The message bus client interface. Callers address a message by a list of topic parts
// ("data", project, table, device); each client maps the parts onto its bus.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/config.h"

namespace sdk::conn::mq {

class MQ;

// Notified after the bus connection is (re)established or lost.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual base::Error Connect(MQ& mq) = 0;
  virtual base::Error Lost(MQ& mq) = 0;
};

// Called once per received message: topic, topic split by the split count, body.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   const std::string& body)>;

// One message of MQ::PublishMany; the body belongs to the caller.
struct Publication {
  std::vector<std::string> parts;
  std::string_view body;
};

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual base::Error Consume(const base::Context& ctx, const std::vector<std::string>& parts,
                              int split, Handler handler) = 0;
  // Safe to call from many threads at once.
  virtual base::Error Publish(const base::Context& ctx, const std::vector<std::string>& parts,
                              std::string_view body) = 0;
  // Publishes the messages in order, each as Publish would, and returns each one's result. A
  // client may hand them to its bus together (the MQTT client: in one write); nothing is held
  // back for later calls.
  virtual std::vector<base::Error> PublishMany(const base::Context& ctx,
                                               std::span<const Publication> msgs) {
    std::vector<base::Error> errs;
    errs.reserve(msgs.size());
    for (const Publication& m : msgs) errs.push_back(Publish(ctx, m.parts, m.body));
    return errs;
  }
  virtual base::Error UnSubscription(const base::Context& ctx,
                                     const std::vector<std::string>& parts) = 0;
};

// What a factory hands back: the client and its close operation (called once, at shutdown).
struct Client {
  std::shared_ptr<MQ> mq;
  std::function<void()> close;
};

// Splits by the split count: n > 0 at most n parts (the last keeps the rest), 0 none,
// n < 0 at every separator.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);

// The RabbitMQ client reads the exchange and queue names from the context first (keys
// "exchange" and "queue"), then from its settings.
base::Context WithExchange(const base::Context& ctx, std::string name);
base::Context WithQueue(const base::Context& ctx, std::string name);
// The names attached by WithExchange / WithQueue, or nullptr.
const std::string* ExchangeFromContext(const base::Context& ctx);
const std::string* QueueFromContext(const base::Context& ctx);

// Picks the client by Type, compared without regard to case; "未知mq类型" otherwise.
base::Result<Client> NewMQ(const Config& config);

}  // namespace sdk::conn::mq

namespace sdk::conn::mq {

// The three clients; each is connected when it returns without error.
base::Result<Client> NewMQTTClient(const MQTTConfig& config);
base::Result<Client> NewRabbitClient(const RabbitMQConfig& config);
// `ordered`: for the bus spool, which needs a partition's messages in order and each once
// (the idempotent producer).
base::Result<Client> NewKafkaClient(const KafkaConfig& config, bool ordered = false);

}  // namespace sdk::conn::mq
