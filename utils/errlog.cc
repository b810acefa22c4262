/*
 * Sorts a broker error by kind or text, attaches advice for the operator, and leaves the rest to
 * TcpClientErrSuggest. LogDetailError puts the classified error into the logging context and then
 * writes the line.
 */
#include "utils/errlog.h"

#include "logger/logger.h"
#include "sdk/conn/mqttc/client.h"
#include "sdk/driver/suggest.h"

namespace utils {

MqttErrClass MqttErrSuggest(const base::Error& err) {
  using sdk::conn::mqttc::ErrorKind;
  // The connection's errors carry their kind; texts from elsewhere are matched as they are.
  const ErrorKind kind = sdk::conn::mqttc::KindOf(err);
  // Without an error the text is empty and matches none of the searches below.
  const std::string text = err ? err.Text() : std::string();
  if (kind == ErrorKind::kRefused || kind == ErrorKind::kDns ||
      text.find("connect: connection refused") != std::string::npos) {
    return {101, "服务端地址无法连接",
            logger::NewErrorFocusNotice("检查服务端地址和端口是否正确,防火墙端口是否开放", err)};
  }
  if (kind == ErrorKind::kAuth || text.find("bad user name or password") != std::string::npos ||
      text.find("not Authorized") != std::string::npos) {
    return {102, "用户名或密码错误",
            logger::NewErrorFocusNotice("检查用户名和密码是否配置正确", err)};
  }
  auto [code, classified] = sdk::driver::TcpClientErrSuggest(err);
  // The empty message makes LogDetailError fall back to its caller's description.
  return {code, "", classified};
}

void LogDetailError(const base::Context& ctx, const base::Error& err, std::string_view desc) {
  MqttErrClass c = MqttErrSuggest(err);
  auto ectx = logger::NewErrorContext(ctx, c.err);
  // Passing the text through "%s" keeps percent signs in it from being read as format directives.
  logger::WithContext(ectx).Errorf("%s", c.message.empty() ? std::string(desc) : c.message);
}

}  // namespace utils
