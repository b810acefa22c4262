#include "sdk/conn/mqttc/packet.h"

namespace sdk::conn::mqttc::packet {

namespace {

void PutLength(std::vector<uint8_t>& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(b);
  } while (n > 0);
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

void PutString(std::vector<uint8_t>& out, std::string_view s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::vector<uint8_t> Framed(uint8_t header, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  out.reserve(body.size() + 5);
  out.push_back(header);
  PutLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<uint8_t> Connect(const ConnectFields& f) {
  std::vector<uint8_t> body;
  PutString(body, "MQTT");
  body.push_back(4);  // 3.1.1
  uint8_t flags = 0;
  if (f.cleanSession) flags |= 0x02;
  if (f.username) flags |= 0x80;
  if (f.password) flags |= 0x40;
  body.push_back(flags);
  PutU16(body, f.keepAliveSeconds);
  PutString(body, f.clientId);
  if (f.username) PutString(body, *f.username);
  if (f.password) PutString(body, *f.password);
  return Framed(kConnect << 4, body);
}

std::vector<uint8_t> Publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                             bool retained, uint16_t id) {
  const size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  std::vector<uint8_t> out;
  out.reserve(remaining + 5);
  out.push_back(static_cast<uint8_t>(kPublish << 4 | (qos & 3) << 1 | (retained ? 1 : 0)));
  PutLength(out, remaining);
  PutString(out, topic);
  if (qos > 0) PutU16(out, id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> Subscribe(uint16_t id, const std::vector<std::pair<std::string, uint8_t>>& filters) {
  std::vector<uint8_t> body;
  PutU16(body, id);
  for (const auto& [f, q] : filters) {
    PutString(body, f);
    body.push_back(q);
  }
  return Framed(kSubscribe << 4 | 0x02, body);
}

std::vector<uint8_t> Unsubscribe(uint16_t id, const std::vector<std::string>& filters) {
  std::vector<uint8_t> body;
  PutU16(body, id);
  for (const auto& f : filters) PutString(body, f);
  return Framed(kUnsubscribe << 4 | 0x02, body);
}

std::vector<uint8_t> Ack(Type type, uint16_t id) {
  // PUBREL carries the flags 0010, the other acknowledgements none.
  const uint8_t header = static_cast<uint8_t>(type << 4 | (type == kPubrel ? 0x02 : 0));
  return {header, 2, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xff)};
}

std::vector<uint8_t> Simple(Type type) { return {static_cast<uint8_t>(type << 4), 0}; }

FrameStatus ReadFrame(std::span<const uint8_t> data, Frame& f) {
  if (data.size() < 2) return FrameStatus::kNeedMore;
  size_t length = 0, multiplier = 1, i = 1;
  for (;; ++i) {
    if (i > 4) return FrameStatus::kMalformed;  // at most four length bytes
    if (i >= data.size()) return FrameStatus::kNeedMore;
    const uint8_t b = data[i];
    length += (b & 0x7f) * multiplier;
    multiplier *= 128;
    if ((b & 0x80) == 0) break;
  }
  f.header = data[0];
  f.bodyOffset = i + 1;
  f.bodyLength = length;
  return FrameStatus::kComplete;
}

std::optional<PublishView> ParsePublish(uint8_t header, std::span<const uint8_t> body) {
  PublishView v;
  v.qos = (header >> 1) & 3;
  v.retained = (header & 1) != 0;
  v.duplicate = (header & 8) != 0;
  if (v.qos == 3 || body.size() < 2) return std::nullopt;
  const size_t topicLen = size_t{body[0]} << 8 | body[1];
  size_t at = 2 + topicLen;
  if (at > body.size()) return std::nullopt;
  v.topic = std::string_view(reinterpret_cast<const char*>(body.data()) + 2, topicLen);
  if (v.qos > 0) {
    if (at + 2 > body.size()) return std::nullopt;
    v.id = static_cast<uint16_t>(body[at] << 8 | body[at + 1]);
    at += 2;
  }
  v.payload = body.subspan(at);
  return v;
}

}  // namespace sdk::conn::mqttc::packet
