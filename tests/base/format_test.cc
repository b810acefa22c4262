/*
 * Checks the formatter by comparing finished strings with expected ones, from printf-style verbs
 * to the general %v form for containers, records, errors and optionals. Wrong, missing and surplus
 * arguments are part of the contract: they show up as markers inside the result.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace {

struct Inner {
  std::string Name;
  int Count = 0;
};
// The pointer is unnamed and unread: its type alone selects this description. %v prints just the
// values, while %+v puts the first string of each Field before its value.
constexpr auto DescribeFields(const Inner*) {
  return std::make_tuple(base::Field("Name", "name", &Inner::Name),
                         base::Field("Count", "count", &Inner::Count));
}

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<int> list{1, 2, 3};
  // Inserted out of order on purpose; std::map iterates by key, which gives map[a:1 b:2].
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::vector<std::string> empty;
  Inner rec{"x y", 3};
  // For doubles, %v switches to an exponent at 1e21 and below 0.0001, so 1e20 and 0.0001 are the
  // last plain ones. The smallest int64 is written as a subtraction because its magnitude does not
  // fit a signed literal.
  const Case cases[] = {
      {base::Format("%s-%d", std::string("a"), 42), "a-42"},
      {base::Format("%f", 1.5), "1.500000"},
      {base::Format("%.2f", 2.345), "2.35"},
      {base::Format("%v", 0.1), "0.1"},
      {base::Format("%v", 1e21), "1e+21"},
      {base::Format("%v", 1e20), "100000000000000000000"},
      {base::Format("%v", 0.00001), "1e-05"},
      {base::Format("%v", 0.0001), "0.0001"},
      {base::Format("%v", 7.0), "7"},
      {base::Format("%v", std::nan("")), "NaN"},
      {base::Format("%v", -std::numeric_limits<double>::infinity()), "-Inf"},
      {base::Format("%v", 1.1f), "1.1"},
      {base::Format("%v", list), "[1 2 3]"},
      {base::Format("%v", empty), "[]"},
      {base::Format("%v", m), "map[a:1 b:2]"},
      {base::Format("%v", rec), "{x y 3}"},
      {base::Format("%+v", rec), "{Name:x y Count:3}"},
      {base::Format("%v", true), "true"},
      {base::Format("%v", base::Error()), "<nil>"},
      {base::Format("%s", base::NewError("bad")), "bad"},
      {base::Format("100%%"), "100%"},
      {base::Format("%d", std::string("abc")), "%!d(string=abc)"},
      {base::Format("%d %d", 1), "1 %!d(MISSING)"},
      {base::Format("%d", 1, 2), "1%!(EXTRA int32=2)"},
      {base::Format("%x", 255), "ff"},
      {base::Format("%02x", 5), "05"},
      {base::Format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {base::Format("%q", "a\"b"), "\"a\\\"b\""},
      {base::Format("%q", "\x01\a\t\x7f"), R"("\x01\a\t\x7f")"},
      {base::Format("%v", std::optional<int>()), "<nil>"},
      {base::Format("%v", "中文"), "中文"},
      {base::Format("%v", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {base::Format("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, SprintlnSeparatesWithBlanks) { EXPECT_EQ(base::Sprintln("a", 1, 2.5), "a 1 2.5"); }

}  // namespace
