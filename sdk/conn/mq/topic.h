// Topic helpers shared by the bus clients.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sdk::conn::mq {

// The parts joined with `sep` ("a", "b" → "a/b").
std::string JoinParts(const std::vector<std::string>& parts, std::string_view sep);

// Whether an MQTT topic filter (with "+" and "#") matches a topic name, as a broker decides.
bool MQTTFilterMatches(std::string_view filter, std::string_view topic);

}  // namespace sdk::conn::mq
