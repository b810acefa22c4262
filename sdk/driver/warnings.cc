/*
 * Checks a warning or recovery, copies it into the struct that goes on the wire, encodes that as
 * JSON and hands it to the bus. Both entry points return at the first failed check or encoding
 * error, before anything is sent. They meet in Publish, which bounds the send by the configured
 * timeout and counts its outcome.
 */
#include "sdk/driver/warnings.h"

#include "base/metrics.h"
#include "json/writer.h"

namespace sdk::driver {
namespace {

base::metrics::Counter& Published(const char* kind, const char* result) {
  return base::metrics::GetCounter("driver_warnings_total", "Warning messages handed to the bus",
                                   {{"kind", kind}, {"result", result}});
}

}  // namespace

Warnings::Warnings(sdk::conn::mq::MQ& bus, const DeviceTableIndex& index, Options options)
    : bus_(bus), index_(index), options_(std::move(options)) {}

base::Error Warnings::Publish(const char* kind, const std::string& table, const std::string& device,
                              const std::string& body) const {
  // Each call gets its own deadline; the cancel() below ends the context as soon as the send
  // returns, not when the timeout runs out.
  auto [pub_ctx, cancel] = base::WithTimeout(base::Context::Background(), options_.timeout);
  base::Error err = bus_.Publish(pub_ctx, {kind, options_.project, table, device}, body);
  cancel();
  // Counts sends only: a message turned down by a check or by the encoder returns earlier and
  // appears under neither result.
  Published(kind, err ? "failed" : "sent").Inc();
  return err;
}

base::Error Warnings::WriteWarning(const base::Context&, const entity::Warn& warn) const {
  std::string table = warn.TableId;
  // The lookup runs before the device id is checked, so with both ids empty the caller may get the
  // lookup's error instead of the one about the device id.
  if (table.empty()) {
    auto found = LookupTable(index_, warn.TableDataId);
    if (!found.ok()) return found.error();
    table = std::move(*found);
  }
  if (warn.TableDataId.empty()) return base::NewError("设备id为空");
  if (table.empty()) return base::NewError("表id为空");

  entity::WarnSend send;
  send.ID = warn.ID;
  send.Table.ID = table;
  send.TableData.ID = warn.TableDataId;
  send.Level = warn.Level;
  send.Ruleid = warn.Ruleid;
  send.Fields = warn.Fields;
  send.WarningType = warn.WarningType;
  send.Processed = warn.Processed;
  send.Time = entity::FormatRFC3339(warn.Time ? *warn.Time : entity::Time::Now());
  send.Alert = warn.Alert;
  send.Status = warn.Status;
  send.Handle = warn.Handle;
  send.Desc = warn.Desc;
  auto body = json::Marshal(send);
  if (!body.ok()) return body.error();
  return Publish("warningStorage", table, warn.TableDataId, *body);
}

base::Error Warnings::WriteWarningRecovery(const base::Context&, const std::string& table,
                                           const std::string& id,
                                           const entity::WarnRecovery& recovery) const {
  // Unlike WriteWarning, an empty table is an error here and is not looked up from the device.
  if (table.empty()) return base::NewError("表id为空");
  if (id.empty()) return base::NewError("设备id为空");
  if (!recovery.ID || recovery.ID->empty()) return base::NewError("报警id为空");

  entity::WarnRecoverySend send;
  send.ID = recovery.ID;
  send.Data.Time =
      entity::FormatRFC3339(recovery.Data.Time ? *recovery.Data.Time : entity::Time::Now());
  send.Data.Fields = recovery.Data.Fields;
  auto body = json::Marshal(send);
  if (!body.ok()) return body.error();
  return Publish("warningUpdate", table, id, *body);
}

}  // namespace sdk::driver
