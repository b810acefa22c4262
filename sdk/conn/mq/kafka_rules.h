// The pure rules of the Kafka bus client: protocol version parsing, the partitioners and the
// MQTT-style subscription match. Kept apart so they can be checked without a cluster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sdk::conn::mq::kafka {

struct Version {
  unsigned major = 0, minor = 0, patch = 0, build = 0;
  // "2.8.0", or "0.10.2.0" for the 0.x line.
  std::string Text() const;
  bool AtLeast(unsigned a, unsigned b, unsigned c) const;
};

// "X.Y.Z" (X ≥ 1) or "0.X.Y.Z"; anything else → "invalid version `s`".
base::Result<Version> ParseVersion(std::string_view s);

// The default protocol version when none is configured.
inline constexpr std::string_view kDefaultVersion = "0.10.2.0";

uint32_t Fnv1a32(std::string_view key);
uint32_t Crc32IEEE(std::string_view key);

// Partition choice by the `Balancer` names; `count` > 0.
int32_t HashPartition(std::string_view key, int32_t count);           // "Hash" and default
int32_t Crc32Partition(std::string_view key, int32_t count);          // "CRC32Balancer"
int32_t ReferenceHashPartition(std::string_view key, int32_t count);  // "ReferenceHash"

// The regular expression of a subscription: "^" + joined parts with "+" → "[^/]+" and
// "#" → ".*" + "$"; other characters stay regular-expression syntax.
std::string TopicPattern(std::string_view joined);

}  // namespace sdk::conn::mq::kafka
