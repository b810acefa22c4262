// The connector's figures on /metrics, per device table.
#pragma once

#include <string>

#include "base/error.h"
#include "base/metrics.h"
#include "jsbase/runtime.h"

namespace internal::services {

// Ties one device table to its own series on the metrics endpoint. The constructor looks every
// series up once under the label "table" and keeps references, so code that handles messages and
// commands updates a figure without another lookup by name. Script stops are the exception: their
// handler and cause are known only when a call fails, so CountScriptStop derives the cause from
// the error and fetches the matching counter through ScriptStops at that moment.
struct ConnectorMetrics {
  // The initializers read the parameter, not table_, so none of them depends on the order of the
  // members. A reference has to be bound here: a new metric member without an initializer does not
  // compile.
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
        parse_errors(base::metrics::GetCounter(
            "connector_parse_errors_total",
            "Messages whose parse script failed or returned nothing, by table.",
            {{"table", table}})),
        points_written(base::metrics::GetCounter("connector_points_written_total",
                                                 "Points written through the host, by table.",
                                                 {{"table", table}})),
        point_errors(base::metrics::GetCounter("connector_point_write_errors_total",
                                               "Points the host refused to write, by table.",
                                               {{"table", table}})),
        queue_depth(base::metrics::GetGauge("connector_parse_queue_depth",
                                            "Messages waiting in the parse queue, by table.",
                                            {{"table", table}})),
        queue_waiting(base::metrics::GetGauge(
            "connector_parse_queue_waiting",
            "Messages waiting for room in a full parse queue, by table.", {{"table", table}})),
        script_seconds(base::metrics::GetHistogram("connector_script_call_seconds",
                                                   "Time spent in parse script calls, by table.",
                                                   {{"table", table}})),
        commands_sent(base::metrics::GetCounter(
            "connector_commands_sent_total",
            "Commands published to devices (first publications, not re-sends), by table.",
            {{"table", table}})),
        command_errors(base::metrics::GetCounter(
            "connector_command_errors_total",
            "Commands that failed (unknown device, script, publication, wait settings), by table.",
            {{"table", table}})),
        commands_awaited(base::metrics::GetGauge(
            "connector_commands_awaited", "Commands awaiting their device's response, by table.",
            {{"table", table}})),
        command_resends(base::metrics::GetCounter(
            "connector_command_resends_total",
            "Commands re-sent after a wait period without response, by table.",
            {{"table", table}})),
        responses_received(base::metrics::GetCounter(
            "connector_responses_received_total",
            "Messages received on command response topics, by table.", {{"table", table}})),
        response_errors(base::metrics::GetCounter(
            "connector_response_errors_total",
            "Response messages whose script failed or that could not be handled, by table.",
            {{"table", table}})),
        response_seconds(base::metrics::GetHistogram(
            "connector_response_seconds",
            "Time to handle one response message (a fresh script VM and ResponseHandle), by table.",
            {{"table", table}})) {}

  // Counts a handler call that the time limit or the memory bound stopped; other failures
  // are not counted here.
  void CountScriptStop(const char* handler, const base::Error& err) const {
    const jsbase::StopCause cause = jsbase::StopCauseOf(err);
    // An ordinary script error ends here, before the lookup below, so it leaves the stop counter
    // untouched.
    if (cause == jsbase::StopCause::kNone) return;
    // Whatever is not kTime is labelled "memory", so a further StopCause value would be counted as
    // memory until it gets its own branch. For table "t1" and handler "h", a call that ran out of
    // time adds 1 to the series table="t1", handler="h", cause="time".
    ScriptStops(table_, handler, cause == jsbase::StopCause::kTime ? "time" : "memory").Inc();
  }
  // Static, so a stop can be looked up without a ConnectorMetrics object. Each distinct handler
  // text makes a separate series; pass fixed names, not text taken from messages.
  static base::metrics::Counter& ScriptStops(const std::string& table, const char* handler,
                                             const char* cause) {
    return base::metrics::GetCounter(
        "connector_script_stops_total",
        "Script calls stopped by script.timeout (cause \"time\") or script.maxHeap (cause "
        "\"memory\"), by table and handler.",
        {{"table", table}, {"handler", handler}, {"cause", cause}});
  }

  const std::string table_;
  // The references own nothing: the metrics behind them must outlive this object, and a copy of it
  // would update the same series.
  base::metrics::Counter& received;
  base::metrics::Counter& dropped;
  // Kept apart from dropped: that one points to load, this one to a client that was ended with
  // messages still unparsed.
  base::metrics::Counter& discarded;
  base::metrics::Counter& parse_errors;
  base::metrics::Counter& points_written;
  base::metrics::Counter& point_errors;
  base::metrics::Gauge& queue_depth;
  // These messages are not yet in the queue, so the whole backlog is this gauge plus queue_depth.
  base::metrics::Gauge& queue_waiting;
  base::metrics::Histogram& script_seconds;
  // Re-sends go to command_resends, so the publications made for commands are the sum of both.
  base::metrics::Counter& commands_sent;
  base::metrics::Counter& command_errors;
  base::metrics::Gauge& commands_awaited;
  base::metrics::Counter& command_resends;
  base::metrics::Counter& responses_received;
  base::metrics::Counter& response_errors;
  // Includes the building of a fresh VM, so its times do not compare directly with script_seconds.
  base::metrics::Histogram& response_seconds;
};

}  // namespace internal::services
