// A value already encoded by its producer, carried inside an nlohmann value.
//
// nlohmann objects keep their members sorted, so a record in declared order cannot ride in
// one (a driver's results travel as nlohmann values). The carrier is a binary value of a
// subtype of our own, and the JSON writer copies its text as it is; nothing else reads it
// as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace json {

// `encoded` must be one valid JSON value.
nlohmann::json RawJson(std::string_view encoded);

}  // namespace json
