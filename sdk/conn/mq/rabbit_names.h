// Where the RabbitMQ client takes its exchange and queue names from: the context ("exchange",
// "queue") first, then the settings. Without either, "context exchange not found" /
// "context queue not found".
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/config.h"

namespace sdk::conn::mq {

base::Result<std::string> ResolveExchange(const base::Context& ctx, const RabbitMQConfig& config);
base::Result<std::string> ResolveQueue(const base::Context& ctx, const RabbitMQConfig& config);

}  // namespace sdk::conn::mq
