#include "sdk/conn/mq/mq.h"

namespace sdk::conn::mq {
namespace {
// The context keys "exchange" and "queue" of the RabbitMQ client.
const base::ContextKey<std::string> kExchangeKey;
const base::ContextKey<std::string> kQueueKey;
}  // namespace

base::Context WithExchange(const base::Context& ctx, std::string name) {
  return ctx.WithValue(kExchangeKey, std::move(name));
}
base::Context WithQueue(const base::Context& ctx, std::string name) {
  return ctx.WithValue(kQueueKey, std::move(name));
}
const std::string* ExchangeFromContext(const base::Context& ctx) { return ctx.Value(kExchangeKey); }
const std::string* QueueFromContext(const base::Context& ctx) { return ctx.Value(kQueueKey); }

}  // namespace sdk::conn::mq
