/*
 * Computes table-driven CRCs over byte spans and exposes them to scripts as the global `crc`
 * object. A script call checks its arguments, turns the polynomial into an integer, takes a view
 * of the Buffer's bytes and hands both to the checksum class for its width. That class gets the
 * polynomial's 256-entry table from its cache and folds the data in one byte at a time. The caches
 * belong to one `crc` object, while the Modbus table is shared by the whole process.
 */
#include "jsbase/crc.h"

#include <js/Conversions.h>
#include <js/PropertyAndElement.h>
#include <jsfriendapi.h>

#include <cmath>

#include "base/format.h"
#include "jsbase/jsbase.h"

namespace jsbase {

namespace {

// With polynomial 0x1021, entry 1 shifts from 0x0100 to 0x1000 in four steps, then matches the
// polynomial in each of the last four and ends as 0xF1EF; a top-bit test would give 0x1021.
std::array<uint16_t, 256> BuildCrc16(uint16_t poly) {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; k++) {
      // The test is against the whole polynomial, not the top bit: the checksums scripts
      // already rely on were computed this way.
      if (v & poly) {
        v = static_cast<uint16_t>((v << 1) ^ poly);
      } else {
        v = static_cast<uint16_t>(v << 1);
      }
    }
    t[i] = v;
  }
  return t;
}

// The polynomial must be given bit-reversed, as the low bit is tested and the value shifts right.
// Entry 128 shifts down to 1 in seven steps and becomes the polynomial itself in the eighth.
template <class T>
std::array<T, 256> BuildReflected(T poly) {
  std::array<T, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    T v = i;
    for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ poly : (v >> 1);
    t[i] = v;
  }
  return t;
}

}  // namespace

// The register shifts right although the table was built with left shifts, and changing either
// alone would change the results. There is no final inversion, so empty data gives 0xFFFF.
uint16_t Crc16::Checksum(std::span<const uint8_t> data, uint16_t poly) {
  auto table = ComputeIfAbsent(poly);
  uint16_t v = 0xFFFF;
  for (uint8_t b : data) v = static_cast<uint16_t>((v >> 8) ^ (*table)[(v ^ b) & 0xFF]);
  return v;
}

std::shared_ptr<const std::array<uint16_t, 256>> Crc16::ComputeIfAbsent(uint16_t poly) {
  return cache_.ComputeIfAbsent(poly, BuildCrc16);
}

// Starts from all ones and inverts at the end, so empty data gives 0. With polynomial 0xEDB88320
// this is the common CRC-32, and "123456789" gives 0xCBF43926.
uint32_t Crc32::Checksum(std::span<const uint8_t> data, uint32_t poly) {
  auto table = ComputeIfAbsent(poly);
  uint32_t r = 0xFFFFFFFFu;
  for (uint8_t b : data) r = (*table)[(r ^ b) & 0xFF] ^ (r >> 8);
  return r ^ 0xFFFFFFFFu;
}

std::shared_ptr<const std::array<uint32_t, 256>> Crc32::ComputeIfAbsent(uint32_t poly) {
  return cache_.ComputeIfAbsent(poly, BuildReflected<uint32_t>);
}

uint64_t Crc64::Checksum(std::span<const uint8_t> data, uint64_t poly) {
  auto table = ComputeIfAbsent(poly);
  uint64_t r = ~uint64_t{0};
  for (uint8_t b : data) r = (*table)[(r ^ b) & 0xFF] ^ (r >> 8);
  return ~r;
}

std::shared_ptr<const std::array<uint64_t, 256>> Crc64::ComputeIfAbsent(uint64_t poly) {
  return cache_.ComputeIfAbsent(poly, BuildReflected<uint64_t>);
}

const std::array<uint16_t, 256>& CrcModbusTab() {
  // Initialising a function-local static is thread-safe, so executors on different threads need no
  // lock here.
  static const std::array<uint16_t, 256> table = BuildReflected<uint16_t>(0xA001);
  return table;
}

uint16_t CrcModbus::Checksum(std::span<const uint8_t> data) const {
  const auto& table = CrcModbusTab();
  uint16_t r = 0xFFFF;
  for (uint8_t b : data) r = static_cast<uint16_t>((r >> 8) ^ table[(b ^ r) & 0xFF]);
  return r;
}

int64_t PolynomialFromNumber(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // Infinity lands here too. The low 32 bits of INT64_MIN are zero, so the 16- and 32-bit
  // checksums then use polynomial 0.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// ---- the script object -------------------------------------------------------------------

namespace {

// The caches drop no entry, so each distinct polynomial keeps its table for as long as this state
// lives.
struct CrcState {
  Crc16 crc16;
  Crc32 crc32;
  Crc64 crc64;
  CrcModbus modbus;
};

enum class Kind { k16, k32, k64, kModbus };

bool Checksum(Scope& scope, JS::CallArgs& args, CrcState& state, Kind kind) {
  JSContext* cx = scope.cx();
  JS::RootedValue data(cx, args.get(0));
  bool data_ok = IsBuffer(scope, data);
  bool poly_ok = true;
  double poly = 0;
  if (kind != Kind::kModbus) {
    JS::HandleValue p = args.get(1);
    // Only a literal NaN is refused. A string such as "abc" passes, converts to NaN and ends up as
    // polynomial 0.
    poly_ok = !(p.isUndefined() || p.isNull() || (p.isNumber() && std::isnan(p.toNumber())));
    if (poly_ok && !JS::ToNumber(cx, p, &poly)) return false;
  }
  // Both checks run; the polynomial's failure is the one reported.
  if (!poly_ok) return StopScript(cx, "无效的二项式");
  if (!data_ok) {
    return StopScript(cx, base::Format("data 参数不是有效的 Buffer 对象, %s", scope.ToText(data)));
  }
  std::span<const uint8_t> bytes;
  // Taken after ToNumber, which may run a script's valueOf and change the buffer. If the view is
  // refused, as for an empty ArrayBuffer, the checksum is that of no bytes.
  auto view = BufferToBytes(scope, data);
  if (view.ok()) bytes = *view;
  const uint64_t p = static_cast<uint64_t>(PolynomialFromNumber(poly));
  switch (kind) {
    case Kind::k16:
      // The cast keeps the low 16 bits: 0x18005 is used as 0x8005, and -1 as 0xFFFF.
      args.rval().setNumber(double(state.crc16.Checksum(bytes, static_cast<uint16_t>(p))));
      break;
    case Kind::k32:
      args.rval().setNumber(double(state.crc32.Checksum(bytes, static_cast<uint32_t>(p))));
      break;
    case Kind::k64:
      // As a double, a checksum above 2^53 is rounded, so the script may not see its lowest bits.
      args.rval().setNumber(double(state.crc64.Checksum(bytes, p)));
      break;
    case Kind::kModbus:
      args.rval().setNumber(double(state.modbus.Checksum(bytes)));
      break;
  }
  return true;
}

}  // namespace

base::Error AttachCrc(Scope& scope) {
  JSContext* cx = scope.cx();
  JS::RootedObject crc(cx, JS_NewPlainObject(cx));
  if (!crc) return scope.TakeError();
  // The functions share the tables of this `crc` object only; they die with it.
  auto state = std::make_shared<CrcState>();
  struct Entry {
    const char* name;
    unsigned nargs;
    Kind kind;
  };
  const Entry entries[] = {{"checksum16", 2, Kind::k16},
                           {"checksum32", 2, Kind::k32},
                           {"checksum64", 2, Kind::k64},
                           {"checksumModbus", 1, Kind::kModbus}};
  for (const Entry& e : entries) {
    // The closure copies the kind because `entries` is gone once this function returns; the shared
    // state lives as long as a closure holds it.
    base::Error err = scope.DefineFunction(crc, e.name, e.nargs,
                                           [state, kind = e.kind](Scope& s, JS::CallArgs& args) {
                                             return Checksum(s, args, *state, kind);
                                           });
    if (err) return base::Errorf("添加脚本执行器内置函数 crc.%s 失败, %+v", e.name, err);
  }
  JS::RootedValue v(cx, JS::ObjectValue(*crc));
  if (auto err = scope.SetGlobal("crc", v)) return err;
  return {};
}

}  // namespace jsbase
