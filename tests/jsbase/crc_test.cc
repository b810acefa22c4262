/*
 * Checks the CRC classes against fixed checksums, the first entries of their tables, how many
 * tables get built and how a double becomes a polynomial. The caller passes the polynomial with
 * each checksum, except to CrcModbus, which takes none.
 */
#include "jsbase/crc.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

namespace jsbase {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc, WorkedValues) {
  Crc16 c16;
  Crc32 c32;
  Crc64 c64;
  CrcModbus modbus;
  EXPECT_EQ(c16.Checksum(Bytes("abc"), 0x1021), 61420);
  EXPECT_EQ(c16.Checksum(Bytes("abc"), 0xA001), 24735);
  EXPECT_EQ(c16.Checksum(Bytes("123456789"), 0x1021), 65376);
  EXPECT_EQ(c32.Checksum(Bytes("123456789"), 0xEDB88320u), 3421780262u);
  EXPECT_EQ(c32.Checksum(Bytes("123456789"), 0x82F63B78u), 3808858755u);
  EXPECT_EQ(c64.Checksum(Bytes("123456789"), 0xD800000000000000ull), 0xB90956C775A41001ull);
  EXPECT_EQ(modbus.Checksum(Bytes("123456789")), 19255);
  EXPECT_EQ(modbus.Checksum(Bytes("abc")), 22345);
}

TEST(Crc, EmptyData) {
  Crc16 c16;
  Crc32 c32;
  Crc64 c64;
  // With no bytes to process, the 16-bit checksums give 0xFFFF and the wider ones 0.
  EXPECT_EQ(c16.Checksum({}, 0x1021), 65535);
  EXPECT_EQ(CrcModbus().Checksum({}), 65535);
  EXPECT_EQ(c32.Checksum({}, 0xEDB88320u), 0u);
  EXPECT_EQ(c64.Checksum({}, 0xD800000000000000ull), 0u);
}

TEST(Crc, TablesFirstEntries) {
  Crc16 c16;
  auto t = c16.ComputeIfAbsent(0x1021);
  EXPECT_EQ((*t)[0], 0);
  EXPECT_EQ((*t)[1], 61935);
  EXPECT_EQ((*t)[2], 62463);
  EXPECT_EQ((*t)[3], 62463);
  const auto& m = CrcModbusTab();
  EXPECT_EQ(m[0], 0x0000);
  EXPECT_EQ(m[1], 0xC0C1);
  EXPECT_EQ(m[2], 0xC181);
  EXPECT_EQ(m[3], 0x0140);
}

TEST(Crc, TableBuiltOncePerPolynomialEvenUnderConcurrency) {
  Crc32 c32;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; k++) c32.Checksum(Bytes("123456789"), 0xEDB88320u);
    });
  }
  // Destroying the jthreads joins them, so the count is read after all 8 * 100 calls have
  // finished.
  threads.clear();
  EXPECT_EQ(c32.built(), 1u);
  c32.Checksum(Bytes("x"), 0x82F63B78u);
  EXPECT_EQ(c32.built(), 2u);
}

TEST(Crc, PolynomialConversion) {
  // The fraction is cut toward zero, so -1.9 gives -1 and not -2.
  EXPECT_EQ(PolynomialFromNumber(1.9), 1);
  EXPECT_EQ(PolynomialFromNumber(-1.9), -1);
  // Beyond the int64 range either sign gives INT64_MIN; 1e30 does not saturate at the maximum.
  EXPECT_EQ(PolynomialFromNumber(1e30), INT64_MIN);
  EXPECT_EQ(PolynomialFromNumber(-1e30), INT64_MIN);
  // 0xD800000000000000 - 2^64 = -2882303761517117440, so a negative number can carry a polynomial
  // with its top bit set.
  EXPECT_EQ(static_cast<uint64_t>(PolynomialFromNumber(-2882303761517117440.0)),
            0xD800000000000000ull);
}

}  // namespace
}  // namespace jsbase
