// Checksum functions for scripts: CRC-16 with the script's polynomial, reflected CRC-32 and
// CRC-64 with the script's polynomial, and CRC-16/MODBUS. Each polynomial's table is built
// once per cache and reused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>

namespace jsbase {

// A table cache: a concurrent map from polynomial to table, and a lock that serialises
// building a missing table (looked up again under it, so each table is built once).
template <class T>
class CrcTableCache {
 public:
  using Table = std::array<T, 256>;

  // The polynomial's table, built and cached when missing.
  std::shared_ptr<const Table> ComputeIfAbsent(T poly, Table (*build)(T)) {
    if (auto t = Find(poly)) return t;
    std::lock_guard build_lock(build_mu_);
    if (auto t = Find(poly)) return t;
    auto table = std::make_shared<const Table>(build(poly));
    {
      std::unique_lock lock(map_mu_);
      tables_.emplace(poly, table);
    }
    built_++;
    return table;
  }
  // Tables built so far.
  uint64_t built() const { return built_.load(); }

 private:
  std::shared_ptr<const Table> Find(T poly) const {
    std::shared_lock lock(map_mu_);
    auto it = tables_.find(poly);
    return it == tables_.end() ? nullptr : it->second;
  }

  mutable std::shared_mutex map_mu_;
  std::unordered_map<T, std::shared_ptr<const Table>> tables_;  // guarded by map_mu_
  std::mutex build_mu_;                                         // serialises building
  std::atomic<uint64_t> built_{0};
};

class Crc16 {
 public:
  uint16_t Checksum(std::span<const uint8_t> data, uint16_t poly);
  std::shared_ptr<const std::array<uint16_t, 256>> ComputeIfAbsent(uint16_t poly);
  uint64_t built() const { return cache_.built(); }

 private:
  CrcTableCache<uint16_t> cache_;
};

class Crc32 {
 public:
  uint32_t Checksum(std::span<const uint8_t> data, uint32_t poly);
  std::shared_ptr<const std::array<uint32_t, 256>> ComputeIfAbsent(uint32_t poly);
  uint64_t built() const { return cache_.built(); }

 private:
  CrcTableCache<uint32_t> cache_;
};

class Crc64 {
 public:
  uint64_t Checksum(std::span<const uint8_t> data, uint64_t poly);
  std::shared_ptr<const std::array<uint64_t, 256>> ComputeIfAbsent(uint64_t poly);
  uint64_t built() const { return cache_.built(); }

 private:
  CrcTableCache<uint64_t> cache_;
};

// CRC-16/MODBUS over the process-wide table (reflected polynomial 0xA001).
class CrcModbus {
 public:
  uint16_t Checksum(std::span<const uint8_t> data) const;
};
const std::array<uint16_t, 256>& CrcModbusTab();

// The script polynomial: ECMAScript ToInteger to a signed 64-bit integer (beyond the range:
// the most negative value), then cut to the low bits by the caller.
int64_t PolynomialFromNumber(double d);

}  // namespace jsbase
