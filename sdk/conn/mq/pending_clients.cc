// Placeholder until the bus clients land: every kind fails honestly.
#include "sdk/conn/mq/mq.h"

namespace sdk::conn::mq {

base::Result<Client> NewRabbitClient(const RabbitMQConfig&) {
  return base::NewError("RabbitMQ bus client not available in this build");
}
base::Result<Client> NewKafkaClient(const KafkaConfig&) {
  return base::NewError("Kafka bus client not available in this build");
}

}  // namespace sdk::conn::mq
