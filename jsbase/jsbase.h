// The script runtime base: script VMs prepared with the nine libraries, require, console,
// Buffer with its 64-bit functions, apilib, logger, _state and crc; and the byte
// conversions between the host and scripts.
//
//   auto vm = jsbase::GetVm();                       // shared pool
//   auto json = vm.value()->CallGlobalJson("ParseHandle", {std::string("t"),
//                                          jsbase::BytesArg{bytes}});
//
// The libraries are lazy globals: the first read of `lodash` (or `_`, ...) runs its
// compiled program in that VM and turns the accessor into a plain value. Scripts cannot
// tell the difference in normal use; Object.getOwnPropertyDescriptor(globalThis, "lodash")
// before the first read shows an accessor (get/set) instead of a value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsbase/runtime.h"

namespace jsbase {

// ResponseError codes of the runtime.
inline constexpr int64_t kCodeSetState = 100040001;
inline constexpr int64_t kCodeRunPrograms = 100040002;
inline constexpr int64_t kCodeNotObject = 100040007;
inline constexpr int64_t kCodeNoBuffer = 100040008;
inline constexpr int64_t kCodeNotArrayBuffer = 100040009;
inline constexpr int64_t kCodeOutOfRange = 100040010;
inline constexpr int64_t kCodeBufferMissing = 100040011;
inline constexpr int64_t kCodeFromMissing = 100040012;
inline constexpr int64_t kCodeFromNotFunction = 100040013;

// A new VM on the shared pool (short-lived VMs) or on the given executor (a parse worker's
// dedicated executor). Safe from any number of threads at once.
base::Result<VmPtr> GetVm();
base::Result<VmPtr> GetVmOn(const ExecutorPtr& executor);

// GetVm, then a fresh `crc` (AttachCrc again), then the callback (when given) on the VM's
// executor; a callback error is returned instead of the VM.
using VmCallback = std::function<base::Error(Scope&)>;
base::Result<VmPtr> GetVmCallback(const VmCallback& callback = nullptr);
base::Result<VmPtr> GetVmCallbackOn(const ExecutorPtr& executor, const VmCallback& callback);

// Script Buffer to host bytes, without copying: the view points into the Buffer's
// ArrayBuffer and stays valid until the next call into the engine (a GC may move small
// buffers). Errors are ResponseError records with codes 100040007..100040010.
base::Result<std::span<uint8_t>> BufferToBytes(Scope& scope, JS::HandleValue value);
// Host bytes to a new script Buffer (copied) through the VM's Buffer.from. Errors are
// ResponseError records with codes 100040011..100040013 or the script's failure.
base::Error BytesToBuffer(Scope& scope, std::span<const uint8_t> bytes, JS::MutableHandleValue out);
// False for missing, undefined, NaN and null; else whether it is an object with `buffer`.
bool IsBuffer(Scope& scope, JS::HandleValue value);

// Sets a fresh global `crc` with checksum16/32/64 and checksumModbus (per-VM table caches).
base::Error AttachCrc(Scope& scope);

// Where console output of a VM goes: `method` is log, info, debug, warn or error and
// `line` the formatted arguments (no date prefix). The default console prints
// log/info/debug to standard output with the date prefix and warn/error through the
// process's plain logger.
using ConsoleSink = std::function<void(std::string_view method, const std::string& line)>;
// Replaces the VM's global `console` with one writing to `sink`.
base::Error SetConsole(Scope& scope, ConsoleSink sink);

// util.format of the arguments from `start` on: %s %d %j %% in the first, the rest appended.
std::string FormatArgs(Scope& scope, const JS::CallArgs& args, unsigned start = 0);

}  // namespace jsbase
