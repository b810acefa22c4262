#include "sdk/driver/value_cache.h"

#include <functional>
#include <mutex>

namespace sdk::driver {

std::string ValueCache::Key(std::string_view table, std::string_view device,
                            std::string_view tag) {
  std::string k;
  k.reserve(table.size() + device.size() + tag.size() + 4);
  k.append(table).append("__").append(device).append("__").append(tag);
  return k;
}

ValueCache::Shard& ValueCache::ShardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::optional<double> ValueCache::Load(const std::string& key) const {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Store(const std::string& key, double value) {
  Shard& s = ShardOf(key);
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
