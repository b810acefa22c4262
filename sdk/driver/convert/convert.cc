#include "sdk/driver/convert/convert.h"

#include <string_view>

namespace sdk::driver::convert {
namespace {

using std::optional;

Decimal D(double v) { return Decimal::FromFloat64(v); }

// The setting texts are short words: comparing the length first settles most mismatches
// without a call into memcmp.
bool Is(const std::string& s, std::string_view word) {
  return s.size() == word.size() &&
         std::char_traits<char>::compare(s.data(), word.data(), word.size()) == 0;
}

const Decimal& Hundred() {
  static const Decimal h = Decimal::FromInt(100);
  return h;
}
const Decimal& One() {
  static const Decimal o = Decimal::FromInt(1);
  return o;
}

// The quantity a condition tests; none when it is skipped (counts as not met).
optional<Decimal> Quantity(const entity::RangeCondition& c, const optional<Decimal>& P,
                           const Decimal& raw) {
  if (Is(c.Mode, "number")) return raw;
  if (Is(c.Mode, "delta")) {
    if (!P) return std::nullopt;
    return raw.Sub(*P);
  }
  if (Is(c.Mode, "rate")) {
    if (!P || P->Float64() == 0) return std::nullopt;
    return raw.Sub(*P).Div(*P).Mul(Hundred());
  }
  return std::nullopt;
}

bool Met(const entity::RangeCondition& c, const optional<Decimal>& P, const Decimal& raw) {
  optional<Decimal> q = Quantity(c, P, raw);
  if (!q) return false;
  if (Is(c.Condition, "less")) return c.Value && *q < D(*c.Value);
  if (Is(c.Condition, "greater")) return c.Value && *q > D(*c.Value);
  if (Is(c.Condition, "range"))
    return c.MinValue && c.MaxValue && D(*c.MinValue) <= *q && *q <= D(*c.MaxValue);
  return false;
}

// (bound ÷ 100 + 1) × P
Decimal RateBound(double bound, const Decimal& P) {
  return D(bound).Div(Hundred()).Add(One()).Mul(P);
}

// The replacement that "boundary" takes from the default condition.
optional<double> Boundary(const entity::RangeCondition* d, const optional<Decimal>& P,
                          const Decimal& raw, double value) {
  if (!d) return std::nullopt;
  const bool ranged = Is(d->Condition, "range") && d->MinValue && d->MaxValue;
  const bool oneSided = Is(d->Condition, "less") || Is(d->Condition, "greater");
  if (Is(d->Mode, "number")) {
    if (ranged) {
      if (raw < D(*d->MinValue)) return *d->MinValue;
      if (raw > D(*d->MaxValue)) return *d->MaxValue;
      return std::nullopt;
    }
    if (oneSided) return d->Value;
    return std::nullopt;
  }
  if (Is(d->Mode, "delta")) {
    if (!P) return value;
    if (ranged) {
      Decimal delta = raw.Sub(*P);
      if (delta < D(*d->MinValue)) return P->Add(D(*d->MinValue)).Float64();
      if (delta > D(*d->MaxValue)) return P->Add(D(*d->MaxValue)).Float64();
      return std::nullopt;
    }
    if (oneSided && d->Value) return P->Add(D(*d->Value)).Float64();
    return std::nullopt;
  }
  if (Is(d->Mode, "rate")) {
    if (!P || P->Float64() == 0) return value;
    if (ranged) {
      Decimal rate = raw.Sub(*P).Div(*P).Mul(Hundred());
      if (rate < D(*d->MinValue)) return RateBound(*d->MinValue, *P).Float64();
      if (rate > D(*d->MaxValue)) return RateBound(*d->MaxValue, *P).Float64();
      return std::nullopt;
    }
    if (oneSided && d->Value) return RateBound(*d->Value, *P).Float64();
    return std::nullopt;
  }
  return std::nullopt;
}

optional<double> Latest(const optional<Decimal>& P, double value) {
  if (P) return P->Float64();
  return value;
}

}  // namespace

Decimal Value(const entity::Tag& tagTemp, const Decimal& raw) {
  Decimal v = raw;
  if (tagTemp.TagValue) {
    const entity::TagValue& tv = *tagTemp.TagValue;
    // Each setting converted once: the conversion is a good part of the cost of a field.
    std::optional<Decimal> minRaw, maxRaw;
    if (tv.MinRaw) minRaw = D(*tv.MinRaw);
    if (tv.MaxRaw) maxRaw = D(*tv.MaxRaw);
    if (minRaw && raw < *minRaw) v = *minRaw;
    if (maxRaw && v > *maxRaw) v = *maxRaw;
    if (minRaw && maxRaw && tv.MinValue && tv.MaxValue) {
      if (*maxRaw != *minRaw) {
        const Decimal minValue = D(*tv.MinValue);
        // From raw as received, so values outside the raw range are extrapolated.
        v = raw.Sub(*minRaw)
                .Div(maxRaw->Sub(*minRaw))
                .Mul(D(*tv.MaxValue).Sub(minValue))
                .Add(minValue);
      }
    }
  }
  if (tagTemp.Fixed) v = v.Round(*tagTemp.Fixed);
  // After rounding on purpose: the product may carry more places than `fixed`.
  if (tagTemp.Mod) v = v.Mul(D(*tagTemp.Mod));
  return v;
}

RangeResult Range(const entity::Range* range, const optional<Decimal>& P,
                  const optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  if (!range) return {value, std::nullopt, "", false};
  if (range->MinValue && range->MaxValue) {
    // The simple range check: never keeps a previous value.
    Decimal lo = D(*range->MinValue), hi = D(*range->MaxValue);
    if (lo <= *raw && *raw <= hi) return {value, std::nullopt, "", false};
    const std::string& a = range->Active;
    if (Is(a, "fixed"))
      return {range->FixedValue ? range->FixedValue : value, std::nullopt, "", false};
    if (Is(a, "latest")) {
      if (P) return {P->Float64(), std::nullopt, "", false};
      return {};
    }
    if (Is(a, "discard")) return {};
    if (Is(a, "boundary")) {
      return {*raw < lo ? *range->MinValue : *range->MaxValue, std::nullopt, "", false};
    }
    return {value, std::nullopt, "", false};
  }
  if (Is(range->Method, "valid")) {
    ConditionsResult r = conditions(*range, P, raw);
    return {r.newValue, r.rawValue, "", r.isSave};
  }
  if (Is(range->Method, "invalid")) {
    InvalidConditionsResult r = invalidConditions(*range, P, raw);
    return {r.newValue, r.invalidValue, std::move(r.invalidType), r.isSave};
  }
  return {value, std::nullopt, "", false};
}

ConditionsResult conditions(const entity::Range& range, const optional<Decimal>& P,
                            const optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  if (range.Conditions.empty()) return {value, std::nullopt, true};
  const entity::RangeCondition* def = nullptr;
  for (const auto& c : range.Conditions) {
    if (c.DefaultCondition) def = &c;
    if (Met(c, P, *raw)) return {value, std::nullopt, true};
  }
  optional<double> saved;
  if (Is(range.InvalidAction, "save")) saved = value;
  optional<double> replacement;
  const std::string& a = range.Active;
  if (Is(a, "fixed")) {
    replacement = range.FixedValue;
  } else if (Is(a, "latest")) {
    replacement = Latest(P, value);
  } else if (Is(a, "boundary")) {
    replacement = Boundary(def, P, *raw, value);
  }
  return {replacement, saved, true};
}

InvalidConditionsResult invalidConditions(const entity::Range& range, const optional<Decimal>& P,
                                          const optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  for (const auto& c : range.Conditions) {
    if (!Met(c, P, *raw)) continue;
    optional<double> invalidValue;
    if (Is(range.InvalidAction, "save")) invalidValue = value;
    optional<double> replacement;
    if (Is(range.Active, "fixed")) {
      replacement = range.FixedValue;
    } else if (Is(range.Active, "latest")) {
      replacement = Latest(P, value);
    }
    return {replacement, invalidValue, c.InvalidType, true};
  }
  return {value, std::nullopt, "", true};
}

}  // namespace sdk::driver::convert
