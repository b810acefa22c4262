/*
 * Builds driver log lines as JSON and publishes them on the message bus. The level functions
 * differ only in the level they pass to PublishDriverLog, which, like Log, picks the topic parts
 * and hands over to PublishBody. That stamps the current time, has DriverLogBody encode the line
 * and publishes it. Nothing is returned to the caller on failure.
 */
#include "sdk/driver/driverlog.h"

#include <ctime>
#include <vector>

#include "json/writer.h"

namespace sdk::driver {

std::string DriverLogBody(const entity::Any& message, std::time_t now, bool& ok) {
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent log calls don't share the static
  // buffer of localtime.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // A map, so the members come out in key order: message, then time.
  std::map<std::string, entity::Any> body{{"message", message}, {"time", stamp}};
  auto text = json::Marshal(body);
  // The result is dereferenced only when encoding succeeded. On failure the caller gets an empty
  // string and must check ok.
  ok = text.ok();
  return ok ? std::move(*text) : std::string();
}

namespace {
void PublishBody(conn::mq::MQ& mq, const std::vector<std::string>& parts,
                 const entity::Any& message) {
  bool ok = false;
  std::string body = DriverLogBody(message, std::time(nullptr), ok);
  if (!ok) return;
  (void)mq.Publish(base::Context::Background(), parts, body);
}
}  // namespace

void PublishDriverLog(conn::mq::MQ& mq, const std::string& project, const std::string& level,
                      const std::string& table, const std::string& id, const entity::Any& message) {
  // A warning for device d1 in table t1 of project p1 goes to the parts logs, p1, warn, t1, d1, in
  // that order.
  PublishBody(mq, {"logs", project, level, table, id}, message);
}

void LogDebug(conn::mq::MQ& mq, const std::string& project, const std::string& table,
              const std::string& id, const entity::Any& message) {
  PublishDriverLog(mq, project, "debug", table, id, message);
}
void LogInfo(conn::mq::MQ& mq, const std::string& project, const std::string& table,
             const std::string& id, const entity::Any& message) {
  PublishDriverLog(mq, project, "info", table, id, message);
}
void LogWarn(conn::mq::MQ& mq, const std::string& project, const std::string& table,
             const std::string& id, const entity::Any& message) {
  PublishDriverLog(mq, project, "warn", table, id, message);
}
void LogError(conn::mq::MQ& mq, const std::string& project, const std::string& table,
              const std::string& id, const entity::Any& message) {
  PublishDriverLog(mq, project, "error", table, id, message);
}

void Log(conn::mq::MQ& mq, const std::string& topic, const entity::Any& message) {
  PublishBody(mq, {"logs", topic}, message);
}

}  // namespace sdk::driver
