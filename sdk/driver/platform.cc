/*
 * Carries driver operations to the manager as unary calls and folds each outcome into one error
 * value. The three writing calls check their arguments, marshal a JSON document and share
 * SendDocument, which adds the project id. FindDevice fills a typed request instead and hands the
 * result to the caller's decoder. In both paths a failed call is reported first, and the answer's
 * own status is looked at only after the call went through.
 */
#include "sdk/driver/platform.h"

#include "base/format.h"
#include "json/decode.h"
#include "json/writer.h"
#include "sdk/driver/connection.h"

namespace sdk::driver {

namespace {

// A status false answer becomes an error with the manager's text (possibly empty).
base::Error CheckResponse(const ::driver::Response& response) {
  if (response.status()) return {};
  return base::NewError(response.info());
}

// Sends a JSON document with the project id through one of the Request-taking calls.
template <class Call>
base::Error SendDocument(Client& cli, const base::Context& ctx, const std::string& document,
                         ::driver::Response& response, Call call) {
  auto conn = cli.CurrentConnection();
  // The link may have no connection at this moment; the call then fails at once instead of waiting
  // for one.
  if (!conn) return ConnectionClosingError();
  ::driver::Request request;
  request.set_project(cli.Options().project);
  request.set_data(document);
  // An error here comes from the call itself, so the response is not examined. A refusal by the
  // manager arrives as a completed call with a false status, which CheckResponse turns into an
  // error.
  if (auto err = conn->Unary(ctx, response, [&](::grpc::ClientContext* c) {
        return call(conn->stub(), c, request, &response);
      })) {
    return err;
  }
  return CheckResponse(response);
}

}  // namespace

base::Error WriteEvent(Client& cli, const base::Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) {
    return base::NewError("表、设备或事件ID为空");
  }
  // Marshalling comes before the connection is fetched, so an event that cannot be written as JSON
  // never reaches the manager.
  auto document = json::Marshal(event);
  if (!document.ok()) return document.error();
  ::driver::Response response;
  // The lambda only picks the stub method; connection, project id and status handling stay in
  // SendDocument.
  return SendDocument(
      cli, ctx, *document, response,
      [](auto& stub, auto* c, const auto& req, auto* resp) { return stub.Event(c, req, resp); });
}

base::Error RunLog(Client& cli, const base::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return base::NewError("流水号为空");
  auto document = json::Marshal(log);
  if (!document.ok()) return document.error();
  ::driver::Response response;
  return SendDocument(cli, ctx, *document, response,
                      [](auto& stub, auto* c, const auto& req, auto* resp) {
                        return stub.CommandLog(c, req, resp);
                      });
}

base::Error UpdateTableData(Client& cli, const base::Context& ctx, const std::string& table,
                            const std::string& id, const std::map<std::string, entity::Any>& data) {
  if (table.empty() || id.empty()) return base::NewError("表或记录id为空");
  auto document = json::Marshal(entity::TableData{table, id, data});
  if (!document.ok()) return document.error();
  ::driver::Response response;
  // Both a failed call and a false status end here, before the result is parsed.
  if (auto err = SendDocument(cli, ctx, *document, response,
                              [](auto& stub, auto* c, const auto& req, auto* resp) {
                                return stub.UpdateTableData(c, req, resp);
                              })) {
    return err;
  }
  // The platform answers with the updated record; only its readability matters here.
  std::map<std::string, entity::Any> updated;
  // An error from this parse means the manager answered with a true status but its record could
  // not be read, so it does not show that the update was refused.
  return json::Unmarshal(response.result(), updated);
}

base::Error FindDevice(Client& cli, const base::Context& ctx, const std::string& table,
                       const std::string& id, const DecodeInto& out) {
  // Only the device id is required; an empty table is sent on as it is.
  if (id.empty()) return base::NewError("设备ID为空");
  auto conn = cli.CurrentConnection();
  if (!conn) return ConnectionClosingError();
  const auto& o = cli.Options();
  ::driver::TableDataRequest request;
  request.set_projectid(o.project);
  request.set_service(o.service_id);
  request.set_driverid(o.driver_id);
  request.set_tableid(table);
  request.set_tabledataid(id);
  ::driver::Response response;
  if (auto err = conn->Unary(ctx, response, [&](::grpc::ClientContext* c) {
        return conn->stub().FindTableData(c, request, &response);
      })) {
    return err;
  }
  if (auto err = CheckResponse(response)) return err;
  // Without a decoder the call still tells whether the manager answered with a true status, and
  // the result is ignored.
  if (!out) return {};
  // The decoder sees the result only after the status check. Its error gets a prefix that sets a
  // decoding failure apart from the manager's own text.
  if (auto err = out(response.result())) return base::Errorf("解析请求结果错误: %v", err);
  return {};
}

}  // namespace sdk::driver
