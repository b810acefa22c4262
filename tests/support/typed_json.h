// A JSON value as text that tells number kinds apart (nlohmann's == calls 1u and 1.0 equal)
// and absent entries from empty ones, for tests that compare conversions exactly.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

std::string Typed(const nlohmann::json& j);

}  // namespace testsupport
