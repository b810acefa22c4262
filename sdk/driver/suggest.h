// Operator suggestions for network errors of device connections.
#pragma once

#include <utility>

#include "base/error.h"

namespace sdk::driver {

// Classifies a network error: kind 2 time-out, 3 refused, 4 connection limit / broken, 5 the
// peer closed the connection, 1 anything else. For kinds 2..5 the returned error carries an
// operator suggestion (focus 1) with the original error as its cause and text.
std::pair<int, base::Error> TcpClientErrSuggest(const base::Error& err);

}  // namespace sdk::driver
