// Paho says only "TCP/TLS connect failure" when a broker cannot be reached. Operators (and
// the error classifier, which suggests what to check) need the reason, so the address is
// dialled once more to find it: refused, unknown host, or no answer.
#pragma once

#include <string>

#include "base/error.h"

namespace internal::services {

// `err` itself unless it is a connect failure whose reason the dial finds; then the
// reason in the usual words ("dial tcp 127.0.0.1:1883: connect: connection refused").
base::Error DescribeConnectFailure(const std::string& server, const base::Error& err);

}  // namespace internal::services
