// Tag value conversion (scaling, rounding, factor) and range rules, on exact decimals.
// Pure functions: safe on any number of threads. The previous value P belongs to the caller.
#pragma once

#include <optional>
#include <string>

#include "sdk/driver/convert/decimal.h"
#include "sdk/driver/entity/tag.h"

namespace sdk::driver::convert {

// Scales, rounds and multiplies a raw value by the tag's settings. Never fails.
Decimal Value(const entity::Tag& tagTemp, const Decimal& raw);

struct RangeResult {
  std::optional<double> newValue;  // reported under the tag id; none: nothing reported
  std::optional<double> rawValue;  // the failed value, reported beside it
  std::string invalidType;         // label of the condition that failed the value
  bool isSave = false;             // keep newValue as the next previous value
};

// Applies the tag's range rules (`range` may be null) to the converted value `raw`, given
// the previous value P. Never fails.
RangeResult Range(const entity::Range* range, const std::optional<Decimal>& P,
                  const std::optional<Decimal>& raw);

struct ConditionsResult {
  std::optional<double> newValue;
  std::optional<double> rawValue;
  bool isSave = false;
};
// Method "valid": a value is valid when at least one condition is met.
ConditionsResult conditions(const entity::Range& range, const std::optional<Decimal>& P,
                            const std::optional<Decimal>& raw);

struct InvalidConditionsResult {
  std::optional<double> newValue;
  std::optional<double> invalidValue;
  std::string invalidType;
  bool isSave = false;
};
// Method "invalid": a value is invalid when a condition is met.
InvalidConditionsResult invalidConditions(const entity::Range& range,
                                          const std::optional<Decimal>& P,
                                          const std::optional<Decimal>& raw);

}  // namespace sdk::driver::convert
