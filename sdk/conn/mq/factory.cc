#include <algorithm>
#include <cctype>

#include "logger/logger.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/spool.h"
#include "sdk/conn/mqttc/client.h"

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

std::string KindOf(const Config& config) {
  std::string kind = config.Type;
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return kind;
}

base::Result<Client> NewBusClient(const Config& config) {
  const std::string kind = KindOf(config);
  if (kind == "MQTT") return NewMQTTClient(config.MQTT);
  if (kind == "RABBIT") return NewRabbitClient(config.Rabbit);
  if (kind == "KAFKA") return NewKafkaClient(config.Kafka, /*ordered=*/config.Spool.Enable);
  return base::NewError("未知mq类型");
}

// Whether a first connection failed for want of a reachable bus (the broker down, refusing
// connections, not answering, a name not resolved yet) rather than for its settings, which no
// later try would change.
bool Unreachable(const std::string& kind, const base::Error& err) {
  if (err.Is(ErrBusUnreachable())) return true;
  if (kind == "MQTT") {
    // Addresses that do not parse are plain errors; refused credentials and TLS failures are
    // the settings' too.
    if (!err.As<mqttc::ConnError>()) return false;
    const mqttc::ErrorKind k = mqttc::KindOf(err);
    return k != mqttc::ErrorKind::kInvalid && k != mqttc::ErrorKind::kAuth &&
           k != mqttc::ErrorKind::kTls;
  }
  // The RabbitMQ client's first connection is only the dial and the log-in.
  return kind == "RABBIT";
}

}  // namespace

base::Result<Client> NewMQ(const Config& config) {
  if (!config.Spool.Enable) return NewBusClient(config);
  if (base::Error err = CheckSpoolConfig(config.Spool)) return err;
  auto client = NewBusClient(config);
  if (client.ok()) return NewSpooled(std::move(client).value(), config.Spool);
  if (!Unreachable(KindOf(config), client.error())) return client;
  // The spool can take what is published until the bus is there: start without it.
  logger::Warnf(
      "bus not reachable at start, messages are kept in the spool until it is reached: %v",
      client.error());
  return NewSpooledDialing([config] { return NewBusClient(config); }, client.error(), config.Spool);
}

}  // namespace sdk::conn::mq
