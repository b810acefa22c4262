// MQTT 3.1.1 packets as bytes: the few the client writes, and what it reads, decoded without
// any state so that the decoding can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdk::conn::mqttc::packet {

enum Type : uint8_t {
  kNone = 0,
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the protocol can express.
constexpr size_t kMaxRemaining = 268435455;
// The longest string (topic, filter, client identifier) the protocol can carry.
constexpr size_t kMaxString = 65535;

// Appends the variable-length encoding of `n`; false (nothing appended) above kMaxRemaining.
bool PutRemainingLength(std::vector<uint8_t>& out, size_t n);

struct ConnectFields {
  std::string_view client_id;
  const std::string* username = nullptr;
  const std::string* password = nullptr;
  uint16_t keep_alive_seconds = 60;
};

// The builders return an empty vector when the packet would not fit the protocol's lengths;
// topics and filters are expected to have passed CheckTopic / CheckFilter.
std::vector<uint8_t> Connect(const ConnectFields& f);
std::vector<uint8_t> Publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                             bool retained, uint16_t id);
// The same PUBLISH appended to `out`, for several packets that leave in one write; false (and
// nothing appended) when it would not fit the protocol's lengths.
bool AppendPublish(std::vector<uint8_t>& out, std::string_view topic,
                   std::span<const uint8_t> payload, uint8_t qos, bool retained, uint16_t id);
std::vector<uint8_t> Subscribe(uint16_t id,
                               const std::vector<std::pair<std::string, uint8_t>>& filters);
std::vector<uint8_t> Unsubscribe(uint16_t id, const std::vector<std::string>& filters);
// PUBACK, PUBREC, PUBREL, PUBCOMP: a type and a packet id.
std::vector<uint8_t> Ack(Type type, uint16_t id);
std::vector<uint8_t> Simple(Type type);  // PINGREQ, DISCONNECT

// Why `topic` cannot be published to; empty when it can.
std::string CheckTopic(std::string_view topic);
// Why `filter` cannot be subscribed to; empty when it can.
std::string CheckFilter(std::string_view filter);

// The frame at the start of `data`: header byte, where the body starts and its length.
struct Frame {
  uint8_t header = 0;
  size_t body_offset = 0;
  size_t body_length = 0;
  size_t total() const { return body_offset + body_length; }
};
enum class FrameStatus { kComplete, kNeedMore, kMalformed };
// kComplete fills `f` (the body may still be incomplete: compare f.total() with the data);
// kNeedMore when even the length is not all there.
FrameStatus ReadFrame(std::span<const uint8_t> data, Frame& f);

struct PublishView {
  std::string_view topic;
  std::span<const uint8_t> payload;
  uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
  uint16_t id = 0;
};
// A PUBLISH body; nullopt when malformed (QoS 3, lengths beyond the body).
std::optional<PublishView> ParsePublish(uint8_t header, std::span<const uint8_t> body);

// One packet from the broker and what it asks of the client. Views point into the bytes given
// to ParseIncoming.
struct Incoming {
  Type type = kNone;
  uint16_t id = 0;                 // acknowledgements, SUBACK, PUBLISH with QoS 1 or 2
  PublishView publish;             // PUBLISH
  std::span<const uint8_t> codes;  // SUBACK: one per filter
  // The acknowledgement the client owes for it (PUBACK, PUBREC, PUBREL, PUBCOMP), or kNone.
  Type answer = kNone;
  size_t size = 0;  // the whole packet; on kNeedMore the bytes it needs when known, else 0
};
enum class ParseStatus { kPacket, kNeedMore, kMalformed, kTooLarge };
// The packet at the start of `data`. Bodies longer than `max_body` are kTooLarge before any of
// the body is looked at; kMalformed and kTooLarge set `why`.
ParseStatus ParseIncoming(std::span<const uint8_t> data, size_t max_body, Incoming& in,
                          std::string& why);

}  // namespace sdk::conn::mqttc::packet
