#include "sdk/conn/mq/config.h"

#include "base/format.h"

namespace sdk::conn::mq {

std::string MQTTConfig::DNS() const { return base::Format("tcp://%s:%d", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return base::Format("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

}  // namespace sdk::conn::mq
