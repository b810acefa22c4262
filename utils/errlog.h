// Classification of broker errors and the connector's detailed error log line.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace utils {

struct MqttErrClass {
  int code = 1;
  std::string message;  // short message for the operator; may be empty
  base::Error err;      // the error, with a suggestion attached when one applies
};

// 101 refused or no such host, 102 bad credentials, otherwise the kind of
// sdk::driver::TcpClientErrSuggest. Errors of the MQTT connection are classified by their kind.
MqttErrClass MqttErrSuggest(const base::Error& err);

// One error-level line for a failure: the classification's short message (or the
// description), with `detail`, and `suggest`/`focus` when a suggestion applies.
void LogDetailError(const base::Context& ctx, const base::Error& err, std::string_view desc);

}  // namespace utils
