// The direct host form of script values must equal what their JSON text gives, value and
// number kind alike (the tag conversions tell unsigned, signed and floating numbers apart),
// and must leave to the text path every value it cannot build exactly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "jsbase/jsbase.h"
#include "jsbase/runtime.h"
#include "tests/support/typed_json.h"

namespace jsbase {
namespace {

using testsupport::Typed;

// Holds two conversions of one script value, so a test can compare them. `plain` stays empty when
// the direct walk declines the value, and `text` stays empty when an earlier step failed.
struct Outcome {
  std::optional<nlohmann::json> plain;
  std::string text;  // the JSON text of the same value
};

// Evaluates `code` once and converts the same rooted value both ways inside a single Run, so both
// results describe one object and not two evaluations. It returns a value, which rules out the
// ASSERT macros; a failure is recorded with EXPECT and the half-filled Outcome still goes back to
// the caller.
Outcome Convert(std::string_view code) {
  auto vm = GetVm();
  EXPECT_TRUE(vm.ok());
  Outcome o;
  auto err = (*vm)->Run([&](Scope& s) -> base::Error {
    JS::RootedValue v(s.cx());
    if (auto e = s.Eval(code, "case.js", &v)) return e;
    o.plain = s.PlainToHost(v);
    auto text = s.ToJson(v);
    if (!text.ok()) return text.error();
    o.text = *text;
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  return o;
}

TEST(PlainToHost, EqualsTheJsonTextsValueKindForKind) {
  const char* cases[] = {
      "[1, -1, 0, -0, 2147483647, -2147483648, 4294967296, -4294967296]",
      "[9007199254740991, -9007199254740991, 1.5, -2.25, 0.1 + 0.2, 1e-7, 5e-324, 1.5e-300]",
      "[NaN, Infinity, -Infinity, true, false, null]",
      "[undefined, function () {}, Symbol('s'), , 'hole before']",
      "({a: undefined, f() {}, s: Symbol('x'), n: null, k: 'v'})",
      "({'': 1, 2: 'two', 10: 'ten', 'b': {c: [1, {d: 'e'}]}})",
      "['ascii', 'é ü ÿ', '中文', '😀 pair', 'ctl \\u0001\\n\\t\"\\\\']",
      "(() => { const o = {z: 1, a: 2}; delete o.z; o.z = 3; return o; })()",
      "(() => { class P { constructor() { this.id = 'd1'; } } return [new P()]; })()",
      "Object.create(null, {x: {value: 1, enumerable: true}, hidden: {value: 2}})",
      "[{id: 'dev1', time: 1700000000000, values: {t: 21.5, h: 40, s: 'on', b: true}}]",
      "'just text'",
      "42.5",
  };
  for (const char* code : cases) {
    SCOPED_TRACE(code);
    Outcome o = Convert(code);
    // Must be fatal for this case: the next line dereferences the optional.
    ASSERT_TRUE(o.plain.has_value());
    // The text is parsed back and both sides go through Typed, so a number of the right value but
    // the wrong kind still fails. NaN and the infinities have no JSON form, and JSON text has null
    // in their place.
    EXPECT_EQ(Typed(*o.plain), Typed(nlohmann::json::parse(o.text)));
  }
}

TEST(PlainToHost, LeavesToTheTextPathWhatItCannotBuildExactly) {
  // 2 ** 53 is one more than 9007199254740991, the largest integer the test above expects the walk
  // to build. The self-containing array and the 100 nested arrays both need a walk that stops at
  // some depth instead of recursing on.
  const char* cases[] = {
      "({toJSON() { return 1; }})",
      "[new Date(0)]",
      "({b: Buffer.from([1, 2])})",
      "[new Number(1), new String('s')]",
      "[new Proxy({}, {})]",
      "({get g() { return 1; }})",
      "[2 ** 53]",
      "[1e20]",
      "['\\ud800 unpaired']",
      "['\\udc00']",
      "(() => { const a = []; a.push(a); return a; })()",
      "(() => { let v = 1; for (let i = 0; i < 100; i++) v = [v]; return v; })()",
      "[new Map(), /re/]",
      "undefined",
      "(function () {})",
  };
  for (const char* code : cases) {
    SCOPED_TRACE(code);
    auto vm = GetVm();
    ASSERT_TRUE(vm.ok());
    // Starts as true, so the last check can pass only if the walk ran and declined the value.
    bool plain = true;
    auto err = (*vm)->Run([&](Scope& s) -> base::Error {
      JS::RootedValue v(s.cx());
      if (auto e = s.Eval(code, "case.js", &v)) return e;
      plain = s.PlainToHost(v).has_value();
      // The walk leaves no exception behind for the text path to trip over.
      EXPECT_FALSE(JS_IsExceptionPending(s.cx()));
      return {};
    });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(plain);
  }
}

TEST(PlainToHost, BigIntFailsThroughTheTextPath) {
  auto vm = GetVm();
  ASSERT_TRUE(vm.ok());
  auto err = (*vm)->Run([&](Scope& s) -> base::Error {
    JS::RootedValue v(s.cx());
    if (auto e = s.Eval("[1n]", "case.js", &v)) return e;
    EXPECT_FALSE(s.PlainToHost(v).has_value());
    // ToHost is asked for the same value that the walk just declined, and it has to report the
    // failure as an error result.
    auto host = s.ToHost(v);
    EXPECT_FALSE(host.ok());
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace jsbase
