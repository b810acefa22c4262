/*
 * Turns a version setting into comparable numbers, a message key into a partition number and a
 * subscription into a regular expression. No function keeps state between calls, so equal input
 * gives equal results and callers need no lock.
 */
#include "sdk/conn/mq/kafka_rules.h"

#include <zlib.h>

#include <charconv>
#include <vector>

#include "base/format.h"

namespace sdk::conn::mq::kafka {

std::string Version::Text() const {
  if (major == 0) return base::Format("0.%d.%d.%d", minor, patch, build);
  return base::Format("%d.%d.%d", major, minor, patch);
}

// The first differing number decides, so 0.10.2 is below 0.11.0; build is not compared.
bool Version::AtLeast(unsigned a, unsigned b, unsigned c) const {
  if (major != a) return major > a;
  if (minor != b) return minor > b;
  return patch >= c;
}

namespace {
// Dot-separated decimal numbers, exactly `want` of them.
bool ParseNumbers(std::string_view s, size_t want, std::vector<unsigned>& out) {
  while (true) {
    size_t dot = s.find('.');
    std::string_view n = s.substr(0, dot);
    unsigned v = 0;
    if (n.empty()) return false;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    // Rejects overflow and trailing characters such as "1a"; out may then hold earlier numbers.
    if (ec != std::errc() || p != n.data() + n.size()) return false;
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out.size() == want;
}
}  // namespace

base::Result<Version> ParseVersion(std::string_view s) {
  std::vector<unsigned> n;
  Version v;
  bool ok = false;
  if (s.size() >= 5) {
    if (s.front() == '0') {
      // The count check must come first, as it guards the indexing of n.
      ok = ParseNumbers(s, 4, n) && n[0] == 0;
      if (ok) v = Version{0, n[1], n[2], n[3]};
    } else {
      ok = ParseNumbers(s, 3, n);
      if (ok) v = Version{n[0], n[1], n[2], 0};
    }
  }
  if (!ok) return base::Errorf("invalid version `%s`", s);
  return v;
}

uint32_t Fnv1a32(std::string_view key) {
  uint32_t h = 2166136261u;
  // Unsigned bytes keep values from 0x80 up from sign-extending into the hash.
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t Crc32IEEE(std::string_view key) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
}

int32_t HashPartition(std::string_view key, int32_t count) {
  return static_cast<int32_t>(Fnv1a32(key) % static_cast<uint32_t>(count));
}

int32_t Crc32Partition(std::string_view key, int32_t count) {
  // An empty key has CRC 0, hence partition 0.
  return static_cast<int32_t>(Crc32IEEE(key) % static_cast<uint32_t>(count));
}

int32_t ReferenceHashPartition(std::string_view key, int32_t count) {
  // Dropping the top bit can change the partition: hash 0x80000001 with count 3 gives 1 here, but
  // 0 in HashPartition.
  return static_cast<int32_t>((Fnv1a32(key) & 0x7fffffffu) % static_cast<uint32_t>(count));
}

std::string TopicPattern(std::string_view joined) {
  std::string p = "^";
  for (char c : joined) {
    if (c == '+') {
      // Needs at least one character and stops at a slash: "a/+/c" becomes "^a/[^/]+/c$".
      p += "[^/]+";
    } else if (c == '#') {
      p += ".*";
    } else {
      p += c;
    }
  }
  p += "$";
  return p;
}

}  // namespace sdk::conn::mq::kafka
