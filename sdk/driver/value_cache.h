// `cacheValue`: the previous value of every tag whose range rules asked to keep one, keyed
// "table__device__tag". Shared by all point writers; never cleared while the process runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sdk::driver {

class ValueCache {
 public:
  static std::string Key(std::string_view table, std::string_view device, std::string_view tag);

  // The key of one tag of one device, as its three parts: the point path looks values up
  // without building the key text. `DeviceKey` hashes "table__device__" once per point;
  // `Tag` completes it per field. Equal to the text Key(table, device, tag) in every way
  // the cache can tell.
  class DeviceKey;
  class TagKey {
   public:
    std::string Text() const;

   private:
    friend class ValueCache;
    friend class DeviceKey;
    TagKey(const DeviceKey& device, std::string_view tag);
    std::string_view table_, device_, tag_;
    uint64_t hash_;
  };
  class DeviceKey {
   public:
    DeviceKey(std::string_view table, std::string_view device);
    TagKey Tag(std::string_view tag) const { return TagKey(*this, tag); }

   private:
    friend class TagKey;
    std::string_view table_, device_;
    uint64_t hash_;  // of "table__device__"
  };

  std::optional<double> Load(const std::string& key) const;
  void Store(const std::string& key, double value);
  // Reads the previous value of the key and stores the one `fn` returns (none: stores
  // nothing), as one step: writers of the same tag never interleave between the two, and
  // the key is looked up once. `fn(std::optional<double> previous)` runs under the shard's
  // lock, so it must be quick and must not block or log.
  template <class Fn>
  void Update(const TagKey& key, Fn&& fn) {
    Shard& s = ShardOf(key.hash_);
    std::lock_guard lock(s.mu);
    auto it = s.values.find(key);
    std::optional<double> next =
        fn(it == s.values.end() ? std::nullopt : std::optional<double>(it->second));
    if (!next) return;
    if (it != s.values.end()) {
      it->second = *next;
    } else {
      s.values.emplace(key.Text(), *next);
    }
  }
  size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const;
    size_t operator()(const TagKey& key) const { return key.hash_; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const TagKey& a, std::string_view b) const;
    bool operator()(std::string_view a, const TagKey& b) const { return (*this)(b, a); }
  };

  static constexpr size_t kShards = 256;
  // Each shard on its own cache lines: writers of different shards never share one.
  struct alignas(64) Shard {
    // A plain mutex: held for one hash lookup, it is cheaper than a reader-writer lock.
    mutable std::mutex mu;
    std::unordered_map<std::string, double, Hash, Equal> values;  // guarded by mu
  };
  Shard& ShardOf(uint64_t hash) const;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace sdk::driver
