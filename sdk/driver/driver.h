// The two interfaces between the host and a driver: `Driver`, which a driver implements and
// the host calls for every request of the driver manager, and `App`, the host services
// handed to every `Driver` operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/decode.h"
#include "sdk/driver/entity/entity.h"

namespace sdk::driver {

namespace entity {
struct Point;
struct Warn;
struct WarnRecovery;
}  // namespace entity

class Driver;

// Decodes a JSON text into the caller's value (see Into()).
using DecodeInto = std::function<base::Error(std::string_view json_text)>;

template <class T>
DecodeInto Into(T& out) {
  return [&out](std::string_view text) { return json::Unmarshal(text, out); };
}

class App {
 public:
  virtual ~App() = default;
  // Fetches one record of a table and decodes it with `out`.
  virtual base::Error FindDevice(const base::Context& ctx, const std::string& table,
                                 const std::string& id, const DecodeInto& out) = 0;
  virtual std::string GetProjectId() = 0;
  // Driver logs: shown on the device by the platform, sent over the bus.
  virtual void LogDebug(const std::string& table, const std::string& id,
                        const entity::Any& message) = 0;
  virtual void LogError(const std::string& table, const std::string& id,
                        const entity::Any& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id,
                       const entity::Any& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id,
                       const entity::Any& message) = 0;
  virtual base::Error RunLog(const base::Context& ctx, const entity::Log& log) = 0;
  // Runs the link with this driver and blocks until a stop signal has been handled.
  virtual void Start(std::shared_ptr<Driver> driver) = 0;
  virtual base::Error UpdateTableData(const base::Context& ctx, const std::string& table,
                                      const std::string& id,
                                      const std::map<std::string, entity::Any>& data) = 0;
  virtual base::Error WriteEvent(const base::Context& ctx, const entity::Event& event) = 0;
  virtual base::Error WritePoints(const base::Context& ctx, const entity::Point& point) = 0;
  // WritePoints of each point in turn, each one's result in its place; the host hands their
  // publications to the bus together.
  virtual std::vector<base::Error> WritePointsBatch(const base::Context& ctx,
                                                    std::span<const entity::Point> points);
  virtual base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn) = 0;
  virtual base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table,
                                           const std::string& id,
                                           const entity::WarnRecovery& recovery) = 0;
};

// HTTP header map of a proxied request: name → values.
using Header = std::map<std::string, std::vector<std::string>>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<entity::Any> BatchRun(const base::Context& ctx, App& app,
                                             const entity::BatchCommand& command) = 0;
  virtual base::Result<entity::Any> Debug(const base::Context& ctx, App& app,
                                          const std::string& data) = 0;
  virtual base::Result<entity::Any> HttpProxy(const base::Context& ctx, App& app,
                                              const std::string& type, const Header& header,
                                              const std::string& body) = 0;
  virtual base::Result<entity::Any> Run(const base::Context& ctx, App& app,
                                        const entity::Command& command) = 0;
  virtual base::Result<std::string> Schema(const base::Context& ctx, App& app) = 0;
  // (Re)starts with this configuration document, which the host has parsed already (it
  // reads a part of it itself, and a configuration may be large); returns once started. The
  // context is cancelled as soon as this returns.
  virtual base::Error Start(const base::Context& ctx, App& app, const nlohmann::json& config) = 0;
  virtual base::Error Stop(const base::Context& ctx, App& app) = 0;
  virtual base::Result<entity::Any> WriteTag(const base::Context& ctx, App& app,
                                             const entity::Command& command) = 0;
};

}  // namespace sdk::driver
