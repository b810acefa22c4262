// `%v` of a dynamic JSON value, as a script's values are shown in log lines: numbers,
// texts and booleans plainly, null as "<nil>", lists as "[a b]" and objects as
// "map[k:v ...]" in key order. Found by argument-dependent lookup from base::Format.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"

NLOHMANN_JSON_NAMESPACE_BEGIN

void FormatValue(std::string& out, const json& v, const base::FmtSpec& s);

NLOHMANN_JSON_NAMESPACE_END
