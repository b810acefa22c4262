#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
constexpr auto DescribeFields(const Item*) {
  return std::make_tuple(base::Field("ID", "id", &Item::id),
                         base::Field("Value", "value", &Item::value),
                         base::Field("List", "list", &Item::list),
                         base::Field("Attrs", "attrs", &Item::attrs),
                         base::Field("Note", "note", &Item::note, base::kOmitEmpty),
                         base::Field("Skipped", "", &Item::skipped));
}

std::string Num(double v) {
  json::Writer w;
  w.Double(v);
  return w.str();
}

TEST(JsonWriterTest, NumbersInShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {7.0, "7"},          {0.1, "0.1"},       {1e21, "1e+21"},
      {1e20, "100000000000000000000"},         {1e-7, "1e-7"},
      {0.000001, "0.000001"},                  {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},  {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Num(c.v), c.want) << c.v;
  json::Writer w;
  w.Float(1.1f);
  EXPECT_EQ(w.str(), "1.1");
}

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
  json::Writer raw(false);
  raw.String("a<b");
  EXPECT_EQ(raw.str(), "\"a<b\"");
}

TEST(JsonWriterTest, RecordsInDeclaredOrderMapsSorted) {
  Item it;
  it.id = "d1";
  it.value = 12.5;
  it.attrs = {{"z", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(*json::Marshal(it), R"({"id":"d1","value":12.5,"list":null,"attrs":{"B":3,"a":2,"z":1}})");
  it.list = std::vector<int>{};
  it.note = "n";
  EXPECT_EQ(*json::Marshal(it), R"({"id":"d1","value":12.5,"list":[],"attrs":{"B":3,"a":2,"z":1},"note":"n"})");
  std::unordered_map<std::string, int> um{{"b", 1}, {"a", 2}};
  EXPECT_EQ(*json::Marshal(um), R"({"a":2,"b":1})");
}

struct Other {
  std::string ID;
  double Value = 0;
};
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
  EXPECT_EQ((json::CopyByJson<Other, Item>(nullptr, &src).Text()), "dst cannot be nil");
  EXPECT_EQ((json::CopyByJson<Other, Item>(&dst, nullptr).Text()), "src cannot be nil");
  EXPECT_EQ((json::CopyByJson<Other, Item>(nullptr, nullptr).Text()), "dst cannot be nil");
  src.value = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::CopyByJson(&dst, &src).Text(),
            "unable to marshal src: json: unsupported value: +Inf");
  std::map<std::string, std::string> text_src{{"id", "abc"}};
  std::map<std::string, int> int_dst;
  auto e = json::CopyByJson(&int_dst, &text_src);
  EXPECT_EQ(e.Text().rfind("unable to unmarshal into dst: json: cannot unmarshal string", 0), 0u)
      << e.Text();
}

}  // namespace
