#include "sdk/driver/convert/convert.h"

namespace sdk::driver::convert {
namespace {

using std::optional;

Decimal D(double v) { return Decimal::FromFloat64(v); }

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
  if (c.Mode == "number") return raw;
  if (c.Mode == "delta") {
    if (!P) return std::nullopt;
    return raw.Sub(*P);
  }
  if (c.Mode == "rate") {
    if (!P || P->Float64() == 0) return std::nullopt;
    return raw.Sub(*P).Div(*P).Mul(Hundred());
  }
  return std::nullopt;
}

bool Met(const entity::RangeCondition& c, const optional<Decimal>& P, const Decimal& raw) {
  optional<Decimal> q = Quantity(c, P, raw);
  if (!q) return false;
  if (c.Condition == "less") return c.Value && *q < D(*c.Value);
  if (c.Condition == "greater") return c.Value && *q > D(*c.Value);
  if (c.Condition == "range")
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
  const bool ranged = d->Condition == "range" && d->MinValue && d->MaxValue;
  const bool oneSided = d->Condition == "less" || d->Condition == "greater";
  if (d->Mode == "number") {
    if (ranged) {
      if (raw < D(*d->MinValue)) return *d->MinValue;
      if (raw > D(*d->MaxValue)) return *d->MaxValue;
      return std::nullopt;
    }
    if (oneSided) return d->Value;
    return std::nullopt;
  }
  if (d->Mode == "delta") {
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
  if (d->Mode == "rate") {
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
    if (tv.MinRaw && raw < D(*tv.MinRaw)) v = D(*tv.MinRaw);
    if (tv.MaxRaw && v > D(*tv.MaxRaw)) v = D(*tv.MaxRaw);
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue) {
      Decimal minRaw = D(*tv.MinRaw), maxRaw = D(*tv.MaxRaw);
      if (maxRaw != minRaw) {
        // From raw as received, so values outside the raw range are extrapolated.
        v = raw.Sub(minRaw)
                .Div(maxRaw.Sub(minRaw))
                .Mul(D(*tv.MaxValue).Sub(D(*tv.MinValue)))
                .Add(D(*tv.MinValue));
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
    if (a == "fixed") return {range->FixedValue ? range->FixedValue : value, std::nullopt, "", false};
    if (a == "latest") {
      if (P) return {P->Float64(), std::nullopt, "", false};
      return {};
    }
    if (a == "discard") return {};
    if (a == "boundary") {
      return {*raw < lo ? *range->MinValue : *range->MaxValue, std::nullopt, "", false};
    }
    return {value, std::nullopt, "", false};
  }
  if (range->Method == "valid") {
    ConditionsResult r = conditions(*range, P, raw);
    return {r.newValue, r.rawValue, "", r.isSave};
  }
  if (range->Method == "invalid") {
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
  if (range.InvalidAction == "save") saved = value;
  optional<double> replacement;
  const std::string& a = range.Active;
  if (a == "fixed") {
    replacement = range.FixedValue;
  } else if (a == "latest") {
    replacement = Latest(P, value);
  } else if (a == "boundary") {
    replacement = Boundary(def, P, *raw, value);
  }
  return {replacement, saved, true};
}

InvalidConditionsResult invalidConditions(const entity::Range& range,
                                          const optional<Decimal>& P,
                                          const optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  for (const auto& c : range.Conditions) {
    if (!Met(c, P, *raw)) continue;
    optional<double> invalidValue;
    if (range.InvalidAction == "save") invalidValue = value;
    optional<double> replacement;
    if (range.Active == "fixed") {
      replacement = range.FixedValue;
    } else if (range.Active == "latest") {
      replacement = Latest(P, value);
    }
    return {replacement, invalidValue, c.InvalidType, true};
  }
  return {value, std::nullopt, "", true};
}

}  // namespace sdk::driver::convert
