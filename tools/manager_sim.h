// A simulated driver manager: a real gRPC server of DriverService for trials, tests and
// demos. It serves the seven request streams and the unary calls, answers health checks with
// a chosen status, sends requests down the streams on demand and reports everything it sees
// as one JSON object per event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tools {

// Stream names as in the service: SchemaStream, StartStream, RunStream, WriteTagStream,
// BatchRunStream, DebugStream, HttpProxyStream.
extern const std::vector<std::string> kStreamNames;

struct UnaryAnswer {
  bool status = true;
  int32_t code = 0;
  std::string info;
  std::string result;  // bytes of the `result` field
};

class ManagerSim {
 public:
  // Every event is handed to `sink` (also kept for Events()/WaitEvent()).
  using Sink = std::function<void(const nlohmann::json& event)>;
  explicit ManagerSim(Sink sink = nullptr);
  ~ManagerSim();
  ManagerSim(const ManagerSim&) = delete;
  ManagerSim& operator=(const ManagerSim&) = delete;

  // Listens on host:port (port 0 picks a free one).
  base::Error Listen(const std::string& host, int port);
  int port() const { return port_; }
  void Shutdown();

  // What a start stream receives as soon as it opens; none when empty.
  void SetStartConfig(std::optional<std::string> config);
  // 0 UNKNOWN, 1 SERVING, 2 NOT_SERVING, 3 SERVICE_UNKNOWN.
  void SetHealthStatus(int status);
  void SetHealthErrors(std::vector<std::pair<int, std::string>> errors);
  // Holds every health call until its deadline: a manager that stopped answering.
  void SetHealthHang(bool hang);
  // Answer of Event, CommandLog, UpdateTableData or FindTableData.
  void SetUnaryAnswer(const std::string& method, UnaryAnswer answer);
  // Refuses (re)opens of a stream with UNAVAILABLE.
  void SetRefuseStream(const std::string& stream, bool refuse);
  // Ends the open stream of that name; false when none is open.
  bool CloseStream(const std::string& stream);

  int OpenStreams() const;
  bool WaitOpenStreams(int n, std::chrono::milliseconds timeout) const;
  // Count of stream opens since the start, per stream name.
  int Opens(const std::string& stream) const;
  // The decoded metadata of the latest open of a stream: key → {"hex","text"}.
  nlohmann::json Metadata(const std::string& stream) const;

  // Sends a request; the request id, or an error when the stream is not open.
  base::Result<std::string> SendSchema();
  base::Result<std::string> SendStart(const std::string& config);
  base::Result<std::string> SendRun(const std::string& table, const std::string& id,
                                    const std::string& serial, const std::string& command,
                                    bool write_tag = false);
  base::Result<std::string> SendBatchRun(const std::string& table,
                                         const std::vector<std::string>& ids,
                                         const std::string& serial, const std::string& command);
  base::Result<std::string> SendDebug(const std::string& data);
  base::Result<std::string> SendHttpProxy(const std::string& type, const std::string& headers,
                                          const std::string& data);

  // The result text (`message` or `data`) answering a request.
  std::optional<std::string> WaitResult(const std::string& request,
                                        std::chrono::milliseconds timeout) const;
  // Waits for an event matching `match`; returns it.
  std::optional<nlohmann::json> WaitEvent(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout) const;
  std::vector<nlohmann::json> Events() const;

  // Like WaitResult, and forgets the result.
  std::optional<std::string> TakeResult(const std::string& request,
                                        std::chrono::milliseconds timeout);
  // Off: results are only kept for WaitResult/TakeResult, no events are built (benchmarks).
  void SetRecordEvents(bool record);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Parses a status name (SERVING, ...) or number; -1 when unknown.
int ParseHealthStatus(const std::string& text);

}  // namespace tools
