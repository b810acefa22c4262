// Driver logs: lines the platform shows on a device, published on the bus under
// "logs"/project/level/table/device, not written to the process log.
#pragma once

#include <ctime>
#include <string>

#include "sdk/conn/mq/mq.h"
#include "sdk/driver/entity/entity.h"

namespace sdk::driver {

// {"message":…,"time":"2024-05-06 07:08:09"} (local time). An unencodable message drops
// the line; the publishing result is not looked at.
void PublishDriverLog(conn::mq::MQ& mq, const std::string& project, const std::string& level,
                      const std::string& table, const std::string& id, const entity::Any& message);

void LogDebug(conn::mq::MQ& mq, const std::string& project, const std::string& table,
              const std::string& id, const entity::Any& message);
void LogInfo(conn::mq::MQ& mq, const std::string& project, const std::string& table,
             const std::string& id, const entity::Any& message);
void LogWarn(conn::mq::MQ& mq, const std::string& project, const std::string& table,
             const std::string& id, const entity::Any& message);
void LogError(conn::mq::MQ& mq, const std::string& project, const std::string& table,
              const std::string& id, const entity::Any& message);

// The same body on the topic parts "logs", topic.
void Log(conn::mq::MQ& mq, const std::string& topic, const entity::Any& message);

// The body of a driver log line at the given local time.
std::string DriverLogBody(const entity::Any& message, std::time_t now, bool& ok);

}  // namespace sdk::driver
