// The connector's figures on /metrics, per device table.
#pragma once

#include <string>

#include "base/error.h"
#include "base/metrics.h"
#include "jsbase/runtime.h"

namespace internal::services {

struct ConnectorMetrics {
  explicit ConnectorMetrics(const std::string& table)
      : table_(table),
        received(base::metrics::GetCounter("connector_messages_received_total",
                                           "MQTT messages received on data topics, by table.",
                                           {{"table", table}})),
        dropped(base::metrics::GetCounter(
            "connector_messages_dropped_total",
            "Messages refused because too many were waiting for a full parse queue, by table.",
            {{"table", table}})),
        discarded(base::metrics::GetCounter(
            "connector_messages_discarded_total",
            "Received messages never parsed because a Start or Stop ended the client first, by "
            "table.",
            {{"table", table}})),
        parseErrors(base::metrics::GetCounter(
            "connector_parse_errors_total",
            "Messages whose parse script failed or returned nothing, by table.",
            {{"table", table}})),
        pointsWritten(base::metrics::GetCounter("connector_points_written_total",
                                                "Points written through the host, by table.",
                                                {{"table", table}})),
        pointErrors(base::metrics::GetCounter("connector_point_write_errors_total",
                                              "Points the host refused to write, by table.",
                                              {{"table", table}})),
        queueDepth(base::metrics::GetGauge("connector_parse_queue_depth",
                                           "Messages waiting in the parse queue, by table.",
                                           {{"table", table}})),
        queueWaiting(base::metrics::GetGauge(
            "connector_parse_queue_waiting",
            "Messages waiting for room in a full parse queue, by table.", {{"table", table}})),
        scriptSeconds(base::metrics::GetHistogram("connector_script_call_seconds",
                                                  "Time spent in parse script calls, by table.",
                                                  {{"table", table}})),
        commandsSent(base::metrics::GetCounter(
            "connector_commands_sent_total",
            "Commands published to devices (first publications, not re-sends), by table.",
            {{"table", table}})),
        commandErrors(base::metrics::GetCounter(
            "connector_command_errors_total",
            "Commands that failed (unknown device, script, publication, wait settings), by table.",
            {{"table", table}})),
        commandsAwaited(base::metrics::GetGauge(
            "connector_commands_awaited", "Commands awaiting their device's response, by table.",
            {{"table", table}})),
        commandResends(base::metrics::GetCounter(
            "connector_command_resends_total",
            "Commands re-sent after a wait period without response, by table.",
            {{"table", table}})),
        responsesReceived(base::metrics::GetCounter(
            "connector_responses_received_total",
            "Messages received on command response topics, by table.", {{"table", table}})),
        responseErrors(base::metrics::GetCounter(
            "connector_response_errors_total",
            "Response messages whose script failed or that could not be handled, by table.",
            {{"table", table}})),
        responseSeconds(base::metrics::GetHistogram(
            "connector_response_seconds",
            "Time to handle one response message (a fresh script VM and ResponseHandle), by table.",
            {{"table", table}})) {}

  // Counts a handler call that the time limit or the memory bound stopped; other failures
  // are not counted here.
  void CountScriptStop(const char* handler, const base::Error& err) const {
    const jsbase::StopCause cause = jsbase::StopCauseOf(err);
    if (cause == jsbase::StopCause::kNone) return;
    ScriptStops(table_, handler, cause == jsbase::StopCause::kTime ? "time" : "memory").Inc();
  }
  static base::metrics::Counter& ScriptStops(const std::string& table, const char* handler,
                                             const char* cause) {
    return base::metrics::GetCounter(
        "connector_script_stops_total",
        "Script calls stopped by script.timeout (cause \"time\") or script.maxHeap (cause "
        "\"memory\"), by table and handler.",
        {{"table", table}, {"handler", handler}, {"cause", cause}});
  }

  const std::string table_;
  base::metrics::Counter& received;
  base::metrics::Counter& dropped;
  base::metrics::Counter& discarded;
  base::metrics::Counter& parseErrors;
  base::metrics::Counter& pointsWritten;
  base::metrics::Counter& pointErrors;
  base::metrics::Gauge& queueDepth;
  base::metrics::Gauge& queueWaiting;
  base::metrics::Histogram& scriptSeconds;
  base::metrics::Counter& commandsSent;
  base::metrics::Counter& commandErrors;
  base::metrics::Gauge& commandsAwaited;
  base::metrics::Counter& commandResends;
  base::metrics::Counter& responsesReceived;
  base::metrics::Counter& responseErrors;
  base::metrics::Histogram& responseSeconds;
};

}  // namespace internal::services
