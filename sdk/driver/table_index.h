// What point and warning reporting need from the link's per-device records: the table a
// device belongs to, and in how many tables of the latest start configuration it is listed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace sdk::driver {

class DeviceTableIndex {
 public:
  virtual ~DeviceTableIndex() = default;
  // The last table of the latest start configuration that lists the device (`cacheConfig`).
  virtual std::optional<std::string> TableOf(const std::string& device) const = 0;
  // How many tables list the device (`cacheConfigNum`).
  virtual size_t TableCount(const std::string& device) const = 0;
};

// The table of a device whose point or warning came without one: errors
// "传入表id为空且未在配置中找到" and "传入表id为空且在配置中找到多个表id".
base::Result<std::string> LookupTable(const DeviceTableIndex& index, const std::string& device);

}  // namespace sdk::driver
