// The driver-manager calls behind the `App` operations WriteEvent, RunLog, UpdateTableData
// and FindDevice. Each checks its arguments first, then calls the manager on the link's
// current connection with the caller's context (its deadline and cancellation).
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sdk/driver/client.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/entity/entity.h"

namespace sdk::driver {

base::Error WriteEvent(Client& cli, const base::Context& ctx, const entity::Event& event);
base::Error RunLog(Client& cli, const base::Context& ctx, const entity::Log& log);
base::Error UpdateTableData(Client& cli, const base::Context& ctx, const std::string& table,
                            const std::string& id, const std::map<std::string, entity::Any>& data);
base::Error FindDevice(Client& cli, const base::Context& ctx, const std::string& table,
                       const std::string& id, const DecodeInto& out);

}  // namespace sdk::driver
