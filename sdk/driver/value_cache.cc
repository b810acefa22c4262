#include "sdk/driver/value_cache.h"

#include <mutex>

namespace sdk::driver {
namespace {

// FNV-1a, 64 bits: it can be continued piece by piece, so that a key is hashed from its
// parts exactly as from its text.
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

uint64_t Continue(uint64_t h, std::string_view s) {
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

constexpr std::string_view kSep = "__";

// FNV-1a mixes its last bytes weakly into the high bits; the shard and the bucket are taken
// from a finished value.
uint64_t Finish(uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace

std::string ValueCache::Key(std::string_view table, std::string_view device, std::string_view tag) {
  std::string k;
  k.reserve(table.size() + device.size() + tag.size() + 4);
  k.append(table).append(kSep).append(device).append(kSep).append(tag);
  return k;
}

ValueCache::DeviceKey::DeviceKey(std::string_view table, std::string_view device)
    : table_(table),
      device_(device),
      hash_(Continue(Continue(Continue(Continue(kFnvOffset, table), kSep), device), kSep)) {}

ValueCache::TagKey::TagKey(const DeviceKey& device, std::string_view tag)
    : table_(device.table_),
      device_(device.device_),
      tag_(tag),
      hash_(Finish(Continue(device.hash_, tag))) {}

std::string ValueCache::TagKey::Text() const { return Key(table_, device_, tag_); }

size_t ValueCache::Hash::operator()(std::string_view key) const {
  return Finish(Continue(kFnvOffset, key));
}

bool ValueCache::Equal::operator()(const TagKey& a, std::string_view b) const {
  if (b.size() != a.table_.size() + a.device_.size() + a.tag_.size() + 2 * kSep.size())
    return false;
  for (std::string_view part : {a.table_, kSep, a.device_, kSep, a.tag_}) {
    if (b.substr(0, part.size()) != part) return false;
    b.remove_prefix(part.size());
  }
  return true;
}

ValueCache::Shard& ValueCache::ShardOf(uint64_t hash) const {
  // The bucket index uses the low bits; the shard takes high ones.
  return shards_[(hash >> 56) % kShards];
}

std::optional<double> ValueCache::Load(const std::string& key) const {
  Shard& s = ShardOf(Hash{}(key));
  std::lock_guard lock(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Store(const std::string& key, double value) {
  Shard& s = ShardOf(Hash{}(key));
  std::lock_guard lock(s.mu);
  s.values.insert_or_assign(key, value);
}

size_t ValueCache::Size() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.values.size();
  }
  return n;
}

}  // namespace sdk::driver
