// The device-to-table index of the latest start configuration (`cacheConfig`,
// `cacheConfigNum`).
#include <mutex>
#include <shared_mutex>

#include "sdk/driver/client.h"

namespace sdk::driver {

std::optional<DeviceTable> DeviceTables::Lookup(const std::string& device) const {
  std::shared_lock lk(mu_);
  auto it = cache_config_.find(device);
  if (it == cache_config_.end()) return std::nullopt;
  // The count stays 0 unless the second map also has the device. It is the size of a set, so a
  // repeated table id counts once.
  DeviceTable found{it->second, 0};
  if (auto n = cache_config_num_.find(device); n != cache_config_num_.end()) {
    found.tables = n->second.size();
  }
  return found;
}

std::set<std::string> DeviceTables::TablesOf(const std::string& device) const {
  std::shared_lock lk(mu_);
  auto it = cache_config_num_.find(device);
  return it == cache_config_num_.end() ? std::set<std::string>{} : it->second;
}

// Both maps are built before locking, so readers keep using the old index meanwhile. If tables A
// then B list device d, Lookup gives B with a count of 2.
void DeviceTables::Rebuild(const std::vector<InstanceTable>& tables) {
  std::unordered_map<std::string, std::string> last;
  std::unordered_map<std::string, std::set<std::string>> all;
  for (const auto& table : tables) {
    for (const auto& device : table.Devices) {
      all[device.Id].insert(table.Id);
      last[device.Id] = table.Id;
    }
  }
  // One exclusive lock spans both moves, so Lookup never pairs a table with a count from another
  // configuration.
  std::unique_lock lk(mu_);
  cache_config_ = std::move(last);
  cache_config_num_ = std::move(all);
}

size_t DeviceTables::size() const {
  std::shared_lock lk(mu_);
  return cache_config_.size();
}

}  // namespace sdk::driver
