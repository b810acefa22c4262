// `cacheValue`: the previous value of every tag whose range rules asked to keep one, keyed
// "table__device__tag". Shared by all point writers; never cleared while the process runs.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sdk::driver {

class ValueCache {
 public:
  static std::string Key(std::string_view table, std::string_view device, std::string_view tag);

  std::optional<double> Load(const std::string& key) const;
  void Store(const std::string& key, double value);
  size_t Size() const;

 private:
  static constexpr size_t kShards = 32;
  struct Shard {
    // A plain mutex: held for one hash lookup, it is cheaper than a reader-writer lock.
    mutable std::mutex mu;
    std::unordered_map<std::string, double> values;  // guarded by mu
  };
  Shard& ShardOf(const std::string& key) const;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace sdk::driver
