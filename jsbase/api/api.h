// apilib: the host library of script VMs (SleepMill, Unzip, UnGzip). Stateless; the host
// side works on plain bytes, DefineLib presents it to a VM.
#pragma once

#include <jsapi.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace jsbase::api {

// One member of an unpacked zip archive.
// The most bytes a host function of a script makes or takes at once (inflated archive
// content, a byte array given by length).
inline constexpr size_t kMaxHostBytes = size_t{64} << 20;

struct UnData {
  std::string FileName;       // the member's name as stored in the archive
  std::vector<uint8_t> Data;  // its decompressed content (empty for directories)
};

struct Lib {
  // Blocks the calling thread (and so the VM) for `ms` milliseconds.
  static void SleepMill(int64_t ms);
  // Every member in archive order, each fully decompressed; any failure fails the whole.
  static base::Result<std::vector<UnData>> Unzip(std::span<const uint8_t> archive);
  // A gzip stream (RFC 1952) decompressed.
  static base::Result<std::vector<uint8_t>> UnGzip(std::span<const uint8_t> data);
};

// Sets the global `apilib` of the VM whose realm is entered. False with a pending
// exception on failure.
bool DefineLib(JSContext* cx, JS::HandleObject global);

// The bytes of a script value: a typed array or DataView, an ArrayBuffer, or an array-like
// of numbers (each taken modulo 256). False with a pending exception when it is none.
bool ReadBytes(JSContext* cx, JS::HandleValue value, std::vector<uint8_t>* out);

}  // namespace jsbase::api
