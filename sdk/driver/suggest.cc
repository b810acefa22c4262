/*
 * Sorts a connection error into a numeric category from 1 to 5 and, for 2 to 5, wraps it with a
 * hint on what to check. The kind reported by the MQTT client decides first; the error text and
 * the end-of-file errors are consulted only when that gives no match.
 */
#include "sdk/driver/suggest.h"

#include <string>

#include "logger/logger.h"
#include "sdk/conn/mqttc/client.h"

namespace sdk::driver {

// Code 1 stands both for no error and for an unrecognised one, which is returned unwrapped, so
// callers must test the error itself.
std::pair<int, base::Error> TcpClientErrSuggest(const base::Error& err) {
  if (!err) return {1, err};
  auto timeout = [&]() -> std::pair<int, base::Error> {
    return {
        2, logger::NewErrorFocusNotice(
               "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)",
               err)};
  };
  auto refused = [&]() -> std::pair<int, base::Error> {
    return {3, logger::NewErrorFocusNotice(
                   "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放", err)};
  };
  auto broken = [&]() -> std::pair<int, base::Error> {
    return {4, logger::NewErrorFocusNotice("检查服务端设备是否超过了最大连接数", err)};
  };
  auto closed = [&]() -> std::pair<int, base::Error> {
    return {5, logger::NewErrorFocusNotice("检查服务端设备是否关闭了连接", err)};
  };
  // The MQTT connection says what kind of failure it reports, whatever its text.
  using sdk::conn::mqttc::ErrorKind;
  switch (sdk::conn::mqttc::KindOf(err)) {
    case ErrorKind::kTimeout:
      return timeout();
    case ErrorKind::kRefused:
      return refused();
    case ErrorKind::kReset:
      return broken();
    case ErrorKind::kEof:
      return closed();
    default:
      break;
  }
  // Matching is case-sensitive and the order counts: a text holding both "timeout" and "connection
  // refused" gives 2, not 3.
  const std::string text = err.Text();
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  if (has("timeout")) return timeout();
  if (has("An established connection was aborted by the software in your host machine") ||
      has("An existing connection was forcibly closed by the remote host") ||
      has("No connection could be made because the target machine actively refused it") ||
      has("connection refused")) {
    return refused();
  }
  if (has("broken pipe") || has("use of closed network connection") ||
      has("connection reset by peer")) {
    return broken();
  }
  if (err.Is(base::Eof()) || err.Is(base::UnexpectedEof())) return closed();
  return {1, err};
}

}  // namespace sdk::driver
