// From parse results to points: device matching, conversion by data type, and what becomes no
// point. The device look-ups are a small fake of our own ModelClient interface.
#include "internal/services/result_points.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"

namespace internal::services {
namespace {

using nlohmann::json;

// Keeps the devices in a vector that is not changed after construction, so the pointers handed out
// stay valid as long as this object. Look-ups go from front to back and return the first match.
class Devices : public ModelClient {
 public:
  explicit Devices(std::vector<model::Device> devices) : devices_(std::move(devices)) {}
  const model::Device* GetDevice(const std::string& id) const override {
    for (const auto& d : devices_) {
      if (d.Id == id) return &d;
    }
    return nullptr;
  }
  const model::Device* GetDeviceByCustomId(const std::string& custom_id) const override {
    for (const auto& d : devices_) {
      // Devices without a custom id store an empty string, so an empty search text would match the
      // first of them if it were not ruled out here.
      if (!custom_id.empty() && d.Config.Settings.CustomId == custom_id) return &d;
    }
    return nullptr;
  }
  std::string TableId() const override { return "t"; }
  sdk::driver::App* HostApp() const override { return nullptr; }
  void ResponseArrived(const std::string&) override {}

 private:
  std::vector<model::Device> devices_;
};

// The data type number drives the conversion under test: the text "2.5" becomes 2.5, whereas "abc"
// cannot be converted and loses its field.
model::Tag NumberTag(const std::string& id) {
  model::Tag t;
  t.ID = id;
  t.DataType = "number";
  return t;
}

// The order of the tags, a before b, is what the expected field order in the tests relies on.
model::Device MakeDevice(const std::string& id, const std::string& custom_id) {
  model::Device d;
  d.Id = id;
  d.Config.Settings.CustomId = custom_id;
  d.Config.Tags = {NumberTag("a"), NumberTag("b")};
  return d;
}

ParseResult Result(const std::string& id, std::map<std::string, json> values,
                   const std::string& cid = "", int64_t time = 0) {
  ParseResult r;
  r.ID = id;
  r.CID = cid;
  r.Time = time;
  r.Values = std::move(values);
  return r;
}

// "device:field=value,…" of each point, in order.
std::vector<std::string> Describe(const MappedPoints& m) {
  std::vector<std::string> out;
  for (const auto& p : m.points) {
    // Puts everything that is compared into one string: table d1 data such as T/d1[k]@7:a=1, shows
    // table, device id, cid, time and then the fields, each followed by a comma.
    std::string s = p.Table + "/" + p.ID + "[" + p.CID + "]@" + std::to_string(p.UnixTime) + ":";
    for (const auto& f : p.Fields) s += f.Tag.ID + "=" + base::Format("%v", f.Value) + ",";
    out.push_back(s);
  }
  return out;
}

TEST(ResultPoints, MatchingConversionAndWhatBecomesNoPoint) {
  // Device "X" and a device whose custom id is "X": the custom id wins.
  Devices devices({MakeDevice("d1", "c1"), MakeDevice("X", ""), MakeDevice("d3", "X")});
  // An absent result stands for a null entry in the script's array. The points and unknown columns
  // are both empty when an entry is dropped quietly, as with a blank id, empty values or no value
  // for a known tag.
  struct Case {
    std::string name;
    std::optional<ParseResult> result;
    std::vector<std::string> points;  // Describe() of the points
    std::vector<std::string> unknown;
  };
  const Case cases[] = {
      {"null entry", std::nullopt, {}, {}},
      {"blank id", Result("  ", {{"a", 1}}), {}, {}},
      {"custom id, trimmed", Result(" c1 ", {{"a", 1}}, " k ", 7), {"T/d1[k]@7:a=1,"}, {}},
      {"device id when no custom id matches",
       Result("d1", {{"b", "2.5"}}),
       {"T/d1[]@0:b=2.5,"},
       {}},
      {"custom id before device id", Result("X", {{"a", 3}}), {"T/d3[]@0:a=3,"}, {}},
      {"unknown device", Result(" ghost ", {{"a", 1}}), {}, {"ghost"}},
      {"empty values", Result("d1", {}), {}, {}},
      {"no value for any tag", Result("d1", {{"zz", 1}}), {}, {}},
      {"a failed conversion drops only its field",
       Result("d1", {{"a", "abc"}, {"b", 4}}),
       {"T/d1[]@0:b=4,"},
       {}},
      {"fields in the device's tag order",
       Result("d1", {{"b", 2}, {"a", 1}}),
       {"T/d1[]@0:a=1,b=2,"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResults results{c.result};
    // The callback chooses the table name; the constant T keeps the expected strings independent
    // of the device.
    auto mapped = PointsOfResults(
        results, devices, [](const model::Device&) { return std::string("T"); }, logger::Default());
    EXPECT_EQ(Describe(mapped), c.points);
    std::vector<std::string> unknown;
    for (const auto& u : mapped.unknown) {
      unknown.push_back(u.id);
      // Compares addresses, not contents: the unknown entry points into the results passed in, so
      // those must outlive the mapping. Its id, in contrast, is the trimmed one, ghost without the
      // blanks.
      EXPECT_EQ(u.result, &*results.front());
    }
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(ResultPoints, EveryResultOfOneMessageIsMappedOnItsOwn) {
  Devices devices({MakeDevice("d1", "c1"), MakeDevice("d2", "")});
  // Mixes two good entries with a null and an unknown device, to show that neither of these stops
  // the entries after it.
  ParseResults results{Result("d2", {{"a", 1}}), std::nullopt, Result("nobody", {{"a", 1}}),
                       Result("c1", {{"b", 2}})};
  auto mapped = PointsOfResults(
      results, devices, [](const model::Device& d) { return "table-of-" + d.Id; },
      logger::Default());
  // The points keep the order of the results, d2 before d1, although the devices are listed the
  // other way round. Each takes its table name from its own device.
  EXPECT_EQ(Describe(mapped),
            (std::vector<std::string>{"table-of-d2/d2[]@0:a=1,", "table-of-d1/d1[]@0:b=2,"}));
  ASSERT_EQ(mapped.unknown.size(), 1u);
  EXPECT_EQ(mapped.unknown[0].id, "nobody");
}

}  // namespace
}  // namespace internal::services
