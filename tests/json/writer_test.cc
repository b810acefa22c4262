/*
 * Checks the JSON text the writer produces for numbers, strings, records and maps, and the
 * struct-to-struct copy built on that text. Tables of fixed cases pin down the edges of each rule.
 * Number layout is then compared with GeneralForm, a second and simpler implementation kept in
 * this test, over chosen and pseudo-random doubles. String escaping is likewise checked for each
 * ASCII byte against rules spelled out in the test.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "json/copy.h"

namespace {

struct Item {
  std::string id;
  double value = 0;
  std::optional<std::vector<int>> list;
  std::map<std::string, int> attrs;
  std::optional<std::string> note;
  int64_t skipped = 0;
};
// Only `note` carries kOmitEmpty, so it disappears while unset; `list` is optional too but without
// the flag, and is written as null.
constexpr auto DescribeFields(const Item*) {
  return std::make_tuple(
      base::Field("ID", "id", &Item::id), base::Field("Value", "value", &Item::value),
      base::Field("List", "list", &Item::list), base::Field("Attrs", "attrs", &Item::attrs),
      base::Field("Note", "note", &Item::note, base::kOmitEmpty),
      base::Field("Skipped", "", &Item::skipped));
}

// Uses a new writer for each call, so the result holds this one number and nothing written before
// it.
std::string Num(double v) {
  json::Writer w;
  w.Double(v);
  return w.str();
}

// The pairs around 1e21 and 1e-6 mark where the layout changes: 1e20 is written out in full and
// 1e21 gets an exponent, 0.000001 stays fixed and 1e-7 does not.
TEST(JsonWriterTest, NumbersInShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {7.0, "7"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Num(c.v), c.want) << c.v;
  json::Writer w;
  // A float must be shortened as a float: widened to double first, 1.1f would come out as
  // 1.100000023841858.
  w.Float(1.1f);
  EXPECT_EQ(w.str(), "1.1");
}

// One bad element fails the whole Marshal call, even though the element before it can be written.
TEST(JsonWriterTest, NonFiniteIsAnError) {
  auto r = json::Marshal(std::vector<double>{1, std::nan("")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"ok\xff", R"("ok\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"中文", "\"中文\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want);
  }
  // The false argument turns off the escaping of HTML characters, so < stays as it is.
  json::Writer raw(false);
  raw.String("a<b");
  EXPECT_EQ(raw.str(), "\"a<b\"");
}

TEST(JsonWriterTest, RecordsInDeclaredOrderMapsSorted) {
  Item it;
  it.id = "d1";
  it.value = 12.5;
  // Keys sort by byte value, so the capital "B" comes before "a".
  it.attrs = {{"z", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(*json::Marshal(it),
            R"({"id":"d1","value":12.5,"list":null,"attrs":{"B":3,"a":2,"z":1}})");
  // A list that is set but empty is written as [], unlike the unset one above, which gave null.
  it.list = std::vector<int>{};
  it.note = "n";
  EXPECT_EQ(*json::Marshal(it),
            R"({"id":"d1","value":12.5,"list":[],"attrs":{"B":3,"a":2,"z":1},"note":"n"})");
  // An unordered_map has no fixed iteration order, so the writer must sort its keys for the text
  // to be predictable.
  std::unordered_map<std::string, int> um{{"b", 1}, {"a", 2}};
  EXPECT_EQ(*json::Marshal(um), R"({"a":2,"b":1})");
}

struct Other {
  std::string ID;
  double Value = 0;
};
// These keys differ from Item's "id" and "value" only in case, so the copy below works only
// through case-insensitive matching; Item's other keys have no counterpart here and are ignored.
constexpr auto DescribeFields(const Other*) {
  return std::make_tuple(base::Field("ID", "ID", &Other::ID),
                         base::Field("Value", "VALUE", &Other::Value));
}

TEST(CopyByJsonTest, CopiesAndReportsErrors) {
  Item src;
  src.id = "x";
  src.value = 3;
  Other dst;
  ASSERT_FALSE(json::CopyByJson(&dst, &src));
  EXPECT_EQ(dst.ID, "x");
  EXPECT_EQ(dst.Value, 3);
  // The template arguments are spelled out because a bare nullptr gives the compiler no type to
  // deduce. With both pointers null, the dst message wins.
  EXPECT_EQ((json::CopyByJson<Other, Item>(nullptr, &src).Text()), "dst cannot be nil");
  EXPECT_EQ((json::CopyByJson<Other, Item>(&dst, nullptr).Text()), "src cannot be nil");
  EXPECT_EQ((json::CopyByJson<Other, Item>(nullptr, nullptr).Text()), "dst cannot be nil");
  // Infinity cannot be written, so the copy fails on the way out and the error names src; the
  // string-to-int copy below writes fine and fails on the way in, naming dst.
  src.value = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::CopyByJson(&dst, &src).Text(),
            "unable to marshal src: json: unsupported value: +Inf");
  std::map<std::string, std::string> text_src{{"id", "abc"}};
  std::map<std::string, int> int_dst;
  auto e = json::CopyByJson(&int_dst, &text_src);
  EXPECT_EQ(e.Text().rfind("unable to unmarshal into dst: json: cannot unmarshal string", 0), 0u)
      << e.Text();
}

// The general form, as the writer's conventions define it: the shortest round-trip digits
// (std::to_chars' scientific form), laid out fixed between 1e-6 and 1e21 (a large value's
// digits followed by zeros, never the digits of its exact binary value), otherwise with an
// exponent without leading zeros.
std::string GeneralForm(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Skips the 'e' and the exponent's sign to reach its first digit. to_chars writes at least two
    // exponent digits, so 1e-07 has to lose a zero to become 1e-7; the loop always leaves one
    // digit.
    size_t digits = s.find('e') + 2;
    while (s.size() - digits > 1 && s[digits] == '0') s.erase(digits, 1);
    return s;
  }
  std::string out;
  // The sign is set aside so that the steps below count digits only.
  if (s[0] == '-') {
    out += '-';
    s.erase(0, 1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // `point` is how many digits stand before the decimal point. For 1.2345e+03 the digits are 12345
  // and the point is 4, which gives 1234.5.
  int point = std::stoi(s.substr(e + 1)) + 1;
  // A value below 1 needs zeros after the point: 1.5e-06 has point -5, so five zeros go before 15,
  // giving 0.0000015.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // All digits are in the whole part, so zeros fill the rest: 1e+20 has one digit and point 21,
    // hence 20 zeros.
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

TEST(JsonWriterTest, ShortDecimalsTakeTheGeneralForm) {
  // The seed is fixed, so each run tests the same values and a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<double> values = {1e-6,
                                -1e-6,
                                1.5e-6,
                                0.1 + 0.2,
                                999999999999999.0,
                                1e15,
                                999999999999999.9,
                                123456789012345.6,
                                0.000001234567890123,
                                4095,
                                -40,
                                49.74,
                                1234.5,
                                2.5e-6,
                                9007199254740993.0,
                                123456789012345678901.0,
                                -7.1073982370438922e19};
  for (int i = 0; i < 50000; ++i) {
    // The remainder runs from 0 to 2 * 10^12, so `c` lies between -10^12 and 10^12; dividing by
    // 10^0 to 10^21 then gives short decimals on both sides of the 1e-6 limit.
    int64_t c = static_cast<int64_t>(rng() % 2000000000001ULL) - 1000000000000LL;
    values.push_back(static_cast<double>(c) / std::pow(10.0, static_cast<int>(rng() % 22)));
    values.push_back(static_cast<double>(rng() % 1000000000000000000ULL) / 1e9);
    // Any 64 bits taken as a double reach exponents the decimals above do not. NaN and the
    // infinities are dropped, since the writer has no text for them.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  // ASSERT stops at the first mismatch, so a broken layout rule does not print thousands of
  // failures.
  for (double v : values) ASSERT_EQ(Num(v), GeneralForm(v)) << v;
}

// Every ASCII byte, with and without HTML escaping, against the rules one by one.
TEST(JsonWriterTest, EveryAsciiByteEscapedByTheRules) {
  for (bool html : {true, false}) {
    for (int c = 0; c < 0x80; ++c) {
      std::string want;
      switch (c) {
        case '"':
          want = "\\\"";
          break;
        case '\\':
          want = "\\\\";
          break;
        case '\n':
          want = "\\n";
          break;
        case '\r':
          want = "\\r";
          break;
        case '\t':
          want = "\\t";
          break;
        default: {
          bool escaped = c < 0x20 || (html && (c == '<' || c == '>' || c == '&'));
          if (escaped) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            want = buf;
          } else {
            want = std::string(1, static_cast<char>(c));
          }
        }
      }
      std::string out;
      // The byte stands between two ordinary letters, so the plain text on both sides must survive
      // as well. Appending it as a char keeps the zero byte in the string instead of ending it.
      json::AppendString(out, std::string("a") + static_cast<char>(c) + "b", html);
      EXPECT_EQ(out, "\"a" + want + "b\"") << c << (html ? " html" : "");
    }
  }
}

}  // namespace
