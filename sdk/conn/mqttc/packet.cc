/*
 * Turns MQTT 3.1.1 packets into bytes and back. On the way out, most builders collect a body and
 * Framed puts the type byte and length before it, while AppendPublish works out the length first
 * and writes straight into the given buffer. On the way in, ParseIncoming has ReadFrame find the
 * packet's bounds, checks them against the limit and the bytes at hand, then decodes by type,
 * leaving PUBLISH bodies to ParsePublish. No state is kept between calls, and decoded topics,
 * payloads and codes are views that last only as long as the input bytes.
 */
#include "sdk/conn/mqttc/packet.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace sdk::conn::mqttc::packet {

namespace {

// High byte first, as MQTT sends its integers: 0x1234 becomes 0x12, 0x34.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

// The length prefix has 16 bits, so callers must rule out anything above kMaxString first: 65536
// bytes would get the prefix 0 and the reader would lose its place.
void PutString(std::vector<uint8_t>& out, std::string_view s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::vector<uint8_t> Framed(uint8_t header, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  // Five is the most that can precede a body: one header byte and up to four length bytes.
  out.reserve(body.size() + 5);
  out.push_back(header);
  if (!PutRemainingLength(out, body.size())) return {};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const char* TypeName(uint8_t type) {
  static const char* const names[] = {"reserved",  "CONNECT",  "CONNACK",     "PUBLISH",
                                      "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                      "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                      "PINGREQ",   "PINGRESP", "DISCONNECT",  "reserved"};
  // The mask keeps the index inside the sixteen names whatever byte is passed.
  return names[type & 15];
}

// What topics and filters share: a length the protocol can carry, UTF-8 without NUL.
std::string CheckString(std::string_view s, const char* what) {
  if (s.empty()) return base::Format("empty %s", what);
  if (s.size() > kMaxString) {
    return base::Format("%s of %d bytes is longer than %d", what, s.size(), kMaxString);
  }
  // Steps by whole UTF-8 sequences, so each check starts at a character's first byte. A sequence
  // length of 0 must end the loop, or i would stop advancing.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return base::Format("%s contains a NUL character", what);
    const size_t n = base::Utf8SequenceAt(s, i);
    if (n == 0) return base::Format("%s is not valid UTF-8", what);
    i += n;
  }
  return {};
}

}  // namespace

bool PutRemainingLength(std::vector<uint8_t>& out, size_t n) {
  if (n > kMaxRemaining) return false;
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 321 = 65 + 2
  // * 128 gives 0xC1, 0x02. The test comes after the body because 0 still needs one byte.
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(b);
  } while (n > 0);
  return true;
}

std::vector<uint8_t> Connect(const ConnectFields& f) {
  std::vector<uint8_t> body;
  PutString(body, "MQTT");
  body.push_back(4);  // 3.1.1
  // Always a clean session: the client keeps no state across connections to resume one.
  uint8_t flags = 0x02;
  if (f.username) flags |= 0x80;
  if (f.password) flags |= 0x40;
  // The flags tell the broker which strings follow the client id; with both a username and a
  // password they are 0xC2.
  body.push_back(flags);
  PutU16(body, f.keep_alive_seconds);
  // Has to come before the PutString calls below, which would cut a longer size down to 16 bits.
  if (f.client_id.size() > kMaxString || (f.username && f.username->size() > kMaxString) ||
      (f.password && f.password->size() > kMaxString)) {
    return {};
  }
  // The order is fixed by the protocol: client id, username, password. The strings carry no tag,
  // so the reader relies on the order and the flags alone.
  PutString(body, f.client_id);
  if (f.username) PutString(body, *f.username);
  if (f.password) PutString(body, *f.password);
  return Framed(kConnect << 4, body);
}

bool AppendPublish(std::vector<uint8_t>& out, std::string_view topic,
                   std::span<const uint8_t> payload, uint8_t qos, bool retained, uint16_t id) {
  if (topic.size() > kMaxString) return false;
  // Topic length prefix, topic, packet id if there is one, payload. Topic "a/b" at QoS 1 with 10
  // payload bytes gives 2 + 3 + 2 + 10 = 17.
  const size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  // Both size checks precede the first write, which is what leaves `out` untouched when the result
  // is false.
  if (remaining > kMaxRemaining) return false;
  // Grown by doubling, so that appending many packets stays linear.
  if (out.capacity() - out.size() < remaining + 5)
    out.reserve(std::max(out.size() + remaining + 5, out.capacity() * 2));
  // Type in the high four bits, then QoS in bits 1 and 2 and retained in bit 0: QoS 1 retained is
  // 0x33. The duplicate bit (8) is never set here.
  out.push_back(static_cast<uint8_t>(kPublish << 4 | (qos & 3) << 1 | (retained ? 1 : 0)));
  // Cannot fail, since `remaining` was compared with the same limit above.
  PutRemainingLength(out, remaining);
  PutString(out, topic);
  // A QoS 0 packet has no id field, so `id` is ignored then; writing it would make the receiver
  // take two extra bytes as payload.
  if (qos > 0) PutU16(out, id);
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

std::vector<uint8_t> Publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                             bool retained, uint16_t id) {
  std::vector<uint8_t> out;
  if (!AppendPublish(out, topic, payload, qos, retained, id)) return {};
  return out;
}

std::vector<uint8_t> Subscribe(uint16_t id,
                               const std::vector<std::pair<std::string, uint8_t>>& filters) {
  std::vector<uint8_t> body;
  PutU16(body, id);
  for (const auto& [f, q] : filters) {
    // One filter that is too long drops the whole packet, not just that filter.
    if (f.size() > kMaxString) return {};
    PutString(body, f);
    body.push_back(q);
  }
  // The protocol demands the flags 0010 here, which makes the first byte 0x82; Unsubscribe gets
  // 0xA2 the same way.
  return Framed(kSubscribe << 4 | 0x02, body);
}

std::vector<uint8_t> Unsubscribe(uint16_t id, const std::vector<std::string>& filters) {
  std::vector<uint8_t> body;
  PutU16(body, id);
  for (const auto& f : filters) {
    if (f.size() > kMaxString) return {};
    PutString(body, f);
  }
  return Framed(kUnsubscribe << 4 | 0x02, body);
}

// The body is the packet id alone, so the length is a constant 2: PUBREL for id 10 is 0x62, 0x02,
// 0x00, 0x0A.
std::vector<uint8_t> Ack(Type type, uint16_t id) {
  // PUBREL carries the flags 0010, the other acknowledgements none.
  const uint8_t header = static_cast<uint8_t>(type << 4 | (type == kPubrel ? 0x02 : 0));
  return {header, 2, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xff)};
}

std::vector<uint8_t> Simple(Type type) { return {static_cast<uint8_t>(type << 4), 0}; }

std::string CheckTopic(std::string_view topic) {
  if (auto why = CheckString(topic, "topic"); !why.empty()) return why;
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return "wildcards + and # are not allowed in a topic to publish to";
  }
  return {};
}

std::string CheckFilter(std::string_view filter) {
  if (auto why = CheckString(filter, "filter"); !why.empty()) return why;
  size_t level_start = 0;
  // Runs one past the last character so that the end of the filter closes a level just as '/'
  // does. In "a/#" the levels end at 1 and 3, and # passes because 3 is the size; in "#/b" it ends
  // at 1 and is refused.
  for (size_t i = 0; i <= filter.size(); ++i) {
    if (i < filter.size() && filter[i] != '/') continue;
    const std::string_view level = filter.substr(level_start, i - level_start);
    if (level.find('#') != std::string_view::npos && (level != "#" || i != filter.size())) {
      return "# must be a whole level and the last one";
    }
    if (level.find('+') != std::string_view::npos && level != "+") return "+ must be a whole level";
    level_start = i + 1;
  }
  return {};
}

FrameStatus ReadFrame(std::span<const uint8_t> data, Frame& f) {
  if (data.size() < 2) return FrameStatus::kNeedMore;
  size_t length = 0, multiplier = 1, i = 1;
  for (;; ++i) {
    // Tested before asking for more data: after four length bytes that all announce another, no
    // further byte could make the packet valid.
    if (i > 4) return FrameStatus::kMalformed;  // at most four length bytes
    if (i >= data.size()) return FrameStatus::kNeedMore;
    const uint8_t b = data[i];
    // The reverse of PutRemainingLength: 0xC1, 0x02 gives 65 + 2 * 128 = 321, and the body then
    // starts at offset 3.
    length += (b & 0x7f) * multiplier;
    multiplier *= 128;
    if ((b & 0x80) == 0) break;
  }
  f.header = data[0];
  f.body_offset = i + 1;
  f.body_length = length;
  return FrameStatus::kComplete;
}

std::optional<PublishView> ParsePublish(uint8_t header, std::span<const uint8_t> body) {
  PublishView v;
  v.qos = (header >> 1) & 3;
  v.retained = (header & 1) != 0;
  v.duplicate = (header & 8) != 0;
  // The size test guards the two reads of the topic length just below.
  if (v.qos == 3 || body.size() < 2) return std::nullopt;
  const size_t topic_len = size_t{body[0]} << 8 | body[1];
  // `at` is the offset of the next unread field. For a body 00 03 'a/b' 00 07 at QoS 1 it is 5
  // after the topic, and 7 once the id 7 is read.
  size_t at = 2 + topic_len;
  if (at > body.size()) return std::nullopt;
  v.topic = std::string_view(reinterpret_cast<const char*>(body.data()) + 2, topic_len);
  if (v.qos > 0) {
    if (at + 2 > body.size()) return std::nullopt;
    v.id = static_cast<uint16_t>(body[at] << 8 | body[at + 1]);
    at += 2;
  }
  // Whatever is left is the payload, since MQTT gives it no length of its own; it may be empty.
  v.payload = body.subspan(at);
  return v;
}

ParseStatus ParseIncoming(std::span<const uint8_t> data, size_t max_body, Incoming& in,
                          std::string& why) {
  in = Incoming{};
  Frame f;
  switch (ReadFrame(data, f)) {
    case FrameStatus::kNeedMore:
      return ParseStatus::kNeedMore;
    case FrameStatus::kMalformed:
      why = "malformed packet length";
      return ParseStatus::kMalformed;
    case FrameStatus::kComplete:
      break;
  }
  // Comes before the completeness check, so an oversized packet is refused from its length bytes
  // instead of being waited for.
  if (f.body_length > max_body) {
    why = base::Format("packet of %d bytes exceeds the maximum of %d", f.body_length, max_body);
    return ParseStatus::kTooLarge;
  }
  // The length is known but the body is not all there. With offset 3 and length 321, `size`
  // reports 324 as the total to collect, not the number still missing.
  if (f.total() > data.size()) {
    in.size = f.total();
    return ParseStatus::kNeedMore;
  }
  const std::span<const uint8_t> body = data.subspan(f.body_offset, f.body_length);
  const uint8_t type = f.header >> 4;
  const uint8_t flags = f.header & 15;
  in.type = static_cast<Type>(type);
  in.size = f.total();
  auto malformed = [&] {
    why = base::Format("malformed %s", TypeName(type));
    return ParseStatus::kMalformed;
  };
  // Reads two bytes unchecked, so call it only after a case has tested the body size.
  auto id = [&] { return static_cast<uint16_t>(body[0] << 8 | body[1]); };
  switch (type) {
    case kPublish: {
      auto v = ParsePublish(f.header, body);
      // An id of 0 is reserved by the protocol and could not be acknowledged.
      if (!v || (v->qos > 0 && v->id == 0)) return malformed();
      in.publish = *v;
      in.id = v->id;
      in.answer = v->qos == 1 ? kPuback : v->qos == 2 ? kPubrec : kNone;
      return ParseStatus::kPacket;
    }
    case kPuback:
    case kPubrec:
    case kPubrel:
    case kPubcomp:
    case kUnsuback:
      if (body.size() != 2 || flags != (type == kPubrel ? 2 : 0)) return malformed();
      in.id = id();
      // The middle of the QoS 2 exchange: PUBREC is answered with PUBREL and PUBREL with PUBCOMP,
      // while the other types here end an exchange.
      in.answer = type == kPubrec ? kPubrel : type == kPubrel ? kPubcomp : kNone;
      return ParseStatus::kPacket;
    case kSuback:
      // Two id bytes and at least one return code.
      if (body.size() < 3 || flags != 0) return malformed();
      in.id = id();
      in.codes = body.subspan(2);
      return ParseStatus::kPacket;
    case kConnack:
      if (body.size() != 2 || flags != 0) return malformed();
      // Both bytes are handed on: the session-present flags first, then the return code.
      in.codes = body;
      return ParseStatus::kPacket;
    case kPingresp:
      if (!body.empty() || flags != 0) return malformed();
      return ParseStatus::kPacket;
    // Also reached by types that only a client sends, such as SUBSCRIBE, and by the reserved
    // values 0 and 15.
    default:
      why = base::Format("unexpected packet type %d", static_cast<int>(type));
      return ParseStatus::kMalformed;
  }
}

}  // namespace sdk::conn::mqttc::packet
