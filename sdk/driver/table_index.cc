/*
 * Resolves a device to its table through the index, refusing a device that is unlisted or listed
 * in several tables.
 */
#include "sdk/driver/table_index.h"

namespace sdk::driver {

base::Result<std::string> LookupTable(const DeviceTableIndex& index, const std::string& device) {
  std::optional<std::string> table = index.TableOf(device);
  if (!table) return base::NewError("传入表id为空且未在配置中找到");
  if (index.TableCount(device) > 1) return base::NewError("传入表id为空且在配置中找到多个表id");
  return std::move(*table);
}

}  // namespace sdk::driver
