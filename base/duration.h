// Durations in the settings' text form: "10s", "1m30s", "250ms", "1.5h"; a bare number is
// nanoseconds. Formatting gives the same form back ("1m0s", "5ns", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Parses "300ms", "-1.5h", "2h45m" (units ns, us, µs, ms, s, m, h).
// Errors: `time: invalid duration "abc"`, `time: missing unit in duration "5"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view text);

std::string FormatDuration(Duration d);

}  // namespace base
