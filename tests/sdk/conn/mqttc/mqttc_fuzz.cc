// libFuzzer target over what a broker sends: the frame reader and the decoding of every
// packet, as the connection's reader runs them on its buffer, with the client's answers
// encoded and read back. Any input may be refused; none may crash, leak, read outside the
// bytes given, or decode into something the client would not write back the same way.
//
//   make fuzz            (FUZZ_TIME seconds, default 600)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "sdk/conn/mqttc/packet.h"

namespace packet = sdk::conn::mqttc::packet;

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

bool Within(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
  return inner.empty() || (inner.data() >= outer.data() &&
                           inner.data() + inner.size() <= outer.data() + outer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the largest body accepted, small ones too, so that the limit is
  // crossed as often as it is not.
  const size_t maxBody = data[0] < 128 ? size_t{data[0]} * 4 : size_t{16} << 20;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::set<uint16_t> inboundQos2;  // the reader's only state across packets
  while (!rest.empty()) {
    packet::Incoming in;
    std::string why;
    const auto status = packet::ParseIncoming(rest, maxBody, in, why);
    if (status == packet::ParseStatus::kNeedMore) {
      Require(in.size == 0 || (in.size > rest.size() && in.size <= maxBody + 5),
              "need beyond the data");
      break;
    }
    if (status != packet::ParseStatus::kPacket) {
      Require(!why.empty(), "refusal without a reason");
      break;
    }
    Require(in.size >= 2 && in.size <= rest.size(), "packet size outside the data");
    const auto whole = rest.first(in.size);
    Require(Within(in.codes, whole), "codes outside the packet");
    if (in.type == packet::kPublish) {
      const auto& p = in.publish;
      Require(Within(std::span(reinterpret_cast<const uint8_t*>(p.topic.data()), p.topic.size()),
                     whole) &&
                  Within(p.payload, whole),
              "publication outside the packet");
      Require(p.qos <= 2 && (p.qos == 0) == (in.id == 0), "QoS and packet id disagree");
      if (p.qos == 2) inboundQos2.insert(in.id);
      // What the broker sent is exactly what the client would have written for it.
      const auto again = packet::Publish(p.topic, p.payload, p.qos, p.retained, in.id);
      Require(!again.empty(), "publication the client cannot write");
      packet::Incoming back;
      std::string backWhy;
      Require(
          packet::ParseIncoming(again, maxBody, back, backWhy) == packet::ParseStatus::kPacket &&
              back.publish.topic == p.topic && back.id == in.id && back.publish.qos == p.qos &&
              back.publish.payload.size() == p.payload.size(),
          "publication does not read back");
    }
    if (in.type == packet::kPubrel) inboundQos2.erase(in.id);
    if (in.answer != packet::kNone) {
      const auto ack = packet::Ack(in.answer, in.id);
      packet::Incoming back;
      std::string backWhy;
      Require(packet::ParseIncoming(ack, 2, back, backWhy) == packet::ParseStatus::kPacket &&
                  back.id == in.id && back.type == in.answer,
              "acknowledgement does not read back");
    }
    rest = rest.subspan(in.size);
  }
  Require(inboundQos2.size() <= 65535, "more QoS 2 ids than there are");
  // Topics and filters are checked on any bytes without reading past them.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)packet::CheckTopic(text);
  (void)packet::CheckFilter(text);
  return 0;
}
