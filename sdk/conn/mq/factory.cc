#include <algorithm>
#include <cctype>

#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/spool.h"

namespace sdk::conn::mq {

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  parts.emplace_back(s);
  return parts;
}

namespace {

base::Result<Client> NewBusClient(const Config& config) {
  std::string kind = config.Type;
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (kind == "MQTT") return NewMQTTClient(config.MQTT);
  if (kind == "RABBIT") return NewRabbitClient(config.Rabbit);
  if (kind == "KAFKA") return NewKafkaClient(config.Kafka);
  return base::NewError("未知mq类型");
}

}  // namespace

base::Result<Client> NewMQ(const Config& config) {
  auto client = NewBusClient(config);
  if (!client.ok() || !config.Spool.Enable) return client;
  return NewSpooled(std::move(client).value(), config.Spool);
}

}  // namespace sdk::conn::mq
