// The link's pieces that need no peer: the device-to-table index and the result record.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "sdk/driver/client.h"

namespace sdk::driver {
namespace {

std::vector<InstanceTable> Tables(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& spec) {
  // Order is kept, because the index under test lets a later table win over an earlier one.
  std::vector<InstanceTable> tables;
  for (const auto& [id, devices] : spec) {
    InstanceTable t{id, {}};
    for (const auto& d : devices) t.Devices.push_back({d});
    tables.push_back(t);
  }
  return tables;
}

TEST(DeviceTables, LastTableWinsAndAllTablesAreCounted) {
  DeviceTables index;
  // d1 is in all three tables and twice in t3. It counts once per table, giving 3 rather than 4,
  // and t3 wins as the last one.
  index.Rebuild(Tables({{"t1", {"d1", "d2"}}, {"t2", {"d1"}}, {"t3", {"d1", "d1"}}}));
  struct Case {
    std::string device;
    std::optional<std::string> table;
    size_t count;
  };
  const std::vector<Case> cases = {{"d1", "t3", 3}, {"d2", "t1", 1}, {"d9", std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto found = index.Lookup(c.device);
    ASSERT_EQ(found.has_value(), c.table.has_value());
    if (found) {
      EXPECT_EQ(found->table, *c.table);
      EXPECT_EQ(found->tables, c.count);
    }
    EXPECT_EQ(index.TablesOf(c.device).size(), c.count);
  }
}

TEST(DeviceTables, RebuildReplacesEverything) {
  DeviceTables index;
  index.Rebuild(Tables({{"t1", {"d1"}}}));
  index.Rebuild(Tables({{"t2", {"d2"}}}));
  // d1 was only in the first set, so finding it here would mean that Rebuild merges instead of
  // replacing.
  EXPECT_FALSE(index.Lookup("d1"));
  EXPECT_EQ(index.Lookup("d2")->table, "t2");
  index.Rebuild({});
  EXPECT_EQ(index.size(), 0u);
}

TEST(DeviceTables, ReadersNeverSeeAHalfBuiltIndex) {
  DeviceTables index;
  // Both sets list the same four devices, so a lookup must succeed whichever set is current. A
  // miss means the reader saw the index between being emptied and filled.
  auto a = Tables({{"t1", {"d0", "d1", "d2", "d3"}}});
  auto b = Tables({{"t2", {"d0", "d1", "d2", "d3"}}});
  index.Rebuild(a);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::jthread reader([&] {
    while (!stop) {
      for (const char* d : {"d0", "d1", "d2", "d3"}) {
        if (!index.Lookup(d)) ++misses;
      }
    }
  });
  // Round 0 installs b over the a already in place, so every rebuild really changes the tables.
  for (int i = 0; i < 2000; ++i) index.Rebuild(i % 2 ? a : b);
  // The reader loops until this is set, so it has to come before the join. Joining before the
  // count is read makes the count final.
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST(EncodeGrpcResult, CodesTextsAndValues) {
  struct Case {
    const char* name;
    base::Result<entity::Any> in;
    std::string want;
  };
  // An empty text and an empty value differ: the first encodes as "", the second as null. Text
  // that looks like JSON stays one escaped string and is not nested as an object. A value that
  // cannot be encoded gives an empty string rather than a record with code 400.
  const std::vector<Case> cases = {
      {"empty schema text", entity::Any(""), R"({"code":200,"error":"","result":""})"},
      {"schema text stays one string", entity::Any(R"({"a":1})"),
       R"({"code":200,"error":"","result":"{\"a\":1}"})"},
      {"start: nothing", entity::Any(), R"({"code":200,"error":"","result":null})"},
      {"object in key order, html escaped", entity::Any{{"z", 1.5}, {"a", "<&>"}},
       R"({"code":200,"error":"","result":{"a":"\u003c\u0026\u003e","z":1.5}})"},
      {"error", base::NewError("不支持数据点写入"),
       R"({"code":400,"error":"不支持数据点写入","result":null})"},
      {"not encodable", entity::Any(std::nan("")), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeGrpcResult(c.in), c.want) << c.name;
  }
}

TEST(StatusError, GoStyleText) {
  EXPECT_EQ(StatusError(14, "connection refused").Text(),
            "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(StatusError(4, "Deadline Exceeded").Text(),
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // 14 and 4 are standard gRPC status codes; a number outside the known range is named Unknown and
  // keeps its description.
  EXPECT_EQ(StatusError(99, "x").Text(), "rpc error: code = Unknown desc = x");
}

}  // namespace
}  // namespace sdk::driver
