// The check of a debug parse run's results against the fixed JSON Schema of parse results.
//
//   auto ret = utils::ValidDebugParseRet(results);   // any list json::Marshal can write
//   if (ret.ok() && !ret->Valid) ...                   // ret->Desc: "0.values.d1: …"
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "json/writer.h"

namespace utils {

struct ValueValidRet {
  bool Valid = false;
  std::vector<std::string> Desc;  // one text per violation; empty when valid
};
constexpr auto DescribeFields(const ValueValidRet*) {
  return std::make_tuple(base::Field("Valid", "valid", &ValueValidRet::Valid),
                         base::Field("Desc", "desc", &ValueValidRet::Desc));
}

// Validates the JSON text of a list of parse results. The error is the validator's own when
// it cannot run (an unreadable document).
base::Result<ValueValidRet> ValidDebugParseRetJson(std::string_view document);

// The list written as JSON (empty keys of each result left out), then validated.
template <class List>
base::Result<ValueValidRet> ValidDebugParseRet(const List& results) {
  auto text = json::Marshal(results);
  if (!text.ok()) return text.error();
  return ValidDebugParseRetJson(*text);
}

}  // namespace utils
