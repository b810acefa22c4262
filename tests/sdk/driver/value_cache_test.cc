/*
 * Checks that ValueCache reaches the same double whether a key is given as a DeviceKey plus tag or
 * as the joined text table__device__tag. Update passes its callback the previous value, or nothing
 * for a new key, and stores what the callback returns; an empty return leaves the entry as it was.
 */
#include "sdk/driver/value_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace sdk::driver {
namespace {

// Wraps a number as an optional, the return type the Update callbacks use.
std::optional<double> Keep(double v) { return v; }

TEST(ValueCacheTest, PartsAndTextNameTheSameEntry) {
  ValueCache cache;
  const ValueCache::DeviceKey device("t1", "d1");
  cache.Update(device.Tag("a"), [](std::optional<double> prev) {
    EXPECT_FALSE(prev);
    return Keep(1.5);
  });
  EXPECT_EQ(cache.Load("t1__d1__a"), 1.5);

  cache.Store("t1__d1__b", 2);
  bool seen = false;
  cache.Update(device.Tag("b"), [&](std::optional<double> prev) {
    seen = prev == 2.0;
    return std::optional<double>();  // keeps the stored value
  });
  // Shows that the callback really ran; its own checks would be skipped silently otherwise.
  EXPECT_TRUE(seen);
  EXPECT_EQ(cache.Load("t1__d1__b"), 2.0);
  EXPECT_EQ(cache.Size(), 2u);

  // Parts that join to the same text are one key, as in the text form.
  cache.Update(ValueCache::DeviceKey("t1__d1", "x").Tag("y"), [](auto) { return Keep(3); });
  // Both part pairs join to t1__d1__x__y, so this call must find the 3 stored just before.
  cache.Update(ValueCache::DeviceKey("t1", "d1__x").Tag("y"), [](std::optional<double> prev) {
    EXPECT_EQ(prev, 3.0);
    return Keep(4);
  });
  EXPECT_EQ(cache.Load("t1__d1__x__y"), 4.0);
  // And parts that differ anywhere are not.
  for (const char* text : {"t1__d1__", "t1__d1__ab", "t1__d1_a", "t__d1__a", "t1__d1__A"}) {
    EXPECT_FALSE(cache.Load(text)) << text;
  }
  cache.Update(device.Tag(""), [](std::optional<double> prev) {
    EXPECT_FALSE(prev);
    return Keep(5);
  });
  EXPECT_EQ(cache.Load("t1__d1__"), 5.0);
}

TEST(ValueCacheTest, ManyKeysAcrossShards) {
  ValueCache cache;
  constexpr int kKeys = 2000;
  for (int i = 0; i < kKeys; ++i) {
    const std::string table = "table-" + std::to_string(i % 17);
    const std::string device = "device-" + std::to_string(i);
    cache.Update(ValueCache::DeviceKey(table, device).Tag("tag"), [&](std::optional<double> prev) {
      EXPECT_FALSE(prev);
      return Keep(i);
    });
  }
  // Tables repeat every 17 steps but device names do not, so all 2000 keys are distinct.
  EXPECT_EQ(cache.Size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    const std::string key =
        ValueCache::Key("table-" + std::to_string(i % 17), "device-" + std::to_string(i), "tag");
    ASSERT_EQ(cache.Load(key), static_cast<double>(i)) << key;
  }
}

}  // namespace
}  // namespace sdk::driver
