// Settings of the message bus (key "mq" of the host settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/record.h"

namespace sdk::conn::mq {

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t ProtocolVersion = 0;

  // "tcp://host:port"
  std::string DNS() const;
};
constexpr auto DescribeFields(const MQTTConfig*) {
  using C = MQTTConfig;
  return std::make_tuple(base::Field("Host", "host", &C::Host),
                         base::Field("Port", "port", &C::Port),
                         base::Field("Username", "username", &C::Username),
                         base::Field("Password", "password", &C::Password),
                         base::Field("KeepAlive", "keepAlive", &C::KeepAlive),
                         base::Field("ConnectTimeout", "connectTimeout", &C::ConnectTimeout),
                         base::Field("ProtocolVersion", "protocolVersion", &C::ProtocolVersion));
}

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  // "amqp://user:password@host:port/vhost", inserted as they are. For display only; the
  // client logs in with the separate fields.
  std::string DNS() const;
};
constexpr auto DescribeFields(const RabbitMQConfig*) {
  using C = RabbitMQConfig;
  return std::make_tuple(
      base::Field("Host", "host", &C::Host), base::Field("Port", "port", &C::Port),
      base::Field("Username", "username", &C::Username),
      base::Field("Password", "password", &C::Password), base::Field("VHost", "vHost", &C::VHost),
      base::Field("Exchange", "exchange", &C::Exchange), base::Field("Queue", "queue", &C::Queue));
}

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
};
constexpr auto DescribeFields(const KafkaConfig*) {
  using C = KafkaConfig;
  return std::make_tuple(base::Field("Brokers", "Brokers", &C::Brokers),
                         base::Field("Version", "Version", &C::Version),
                         base::Field("GroupID", "GroupID", &C::GroupID),
                         base::Field("ClientID", "ClientID", &C::ClientID),
                         base::Field("MaxOpenRequests", "MaxOpenRequests", &C::MaxOpenRequests),
                         base::Field("Balancer", "Balancer", &C::Balancer),
                         base::Field("Partition", "Partition", &C::Partition),
                         base::Field("AutoCommit", "AutoCommit", &C::AutoCommit));
}

// The bus spool (keys "mq.spool.*"); see spool.h. Off unless enabled.
struct SpoolConfig {
  bool Enable = false;
  std::string Path;                         // a directory; the database file is made inside it
  int64_t MaxBytes = int64_t{1} << 30;      // bound of the messages kept on disk
  int64_t MemoryBytes = int64_t{16} << 20;  // bound of the messages kept in memory
};

struct Config {
  std::string Type;
  base::Duration Timeout{0};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
  // Not among the described fields: the settings dump stays as it is without a spool; the
  // spool logs its own settings when it is enabled.
  SpoolConfig Spool;
};
constexpr auto DescribeFields(const Config*) {
  using C = Config;
  return std::make_tuple(
      base::Field("Type", "type", &C::Type), base::Field("Timeout", "timeout", &C::Timeout),
      base::Field("MQTT", "mqtt", &C::MQTT), base::Field("Rabbit", "rabbit", &C::Rabbit),
      base::Field("Kafka", "kafka", &C::Kafka));
}

}  // namespace sdk::conn::mq
