// Pieces shared by the runtime's own files; not for the bindings.
#pragma once

#include <jsapi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsbase/runtime.h"

namespace jsbase {

class Scope;
class Vm;
class Executor;

// The embedded text of library program `index` (load order), empty past the end.
std::string_view BundleText(size_t index);
void AppendUtf16AsUtf8(std::string& out, const char16_t* s, size_t n);
// The class of every global: the executor's zone anchor and each VM's global.
extern const JSClass kGlobalClass;
// A call running longer than kFirstMeasure has the memory it holds measured, and again after
// each interval (kMeasureInterval): the engine neither bounds nor always collects for what its
// things hold outside the GC heap (a growing array's storage, byte buffers). The interval shrinks
// with the room left under the bound, down to kMinMeasureInterval, so that a fast allocator is seen
// near the bound rather than far past it. A measurement walks the executor's heap, so the next one
// waits at least ten times as long as the last took.
inline constexpr std::chrono::milliseconds kFirstMeasure{20};
inline constexpr std::chrono::milliseconds kMeasureInterval{100};
inline constexpr std::chrono::milliseconds kMinMeasureInterval{10};
// Runs of a function or loop before the engine compiles it to machine code (its default is
// 100; process-wide); see Executor::Loop.
inline constexpr uint32_t kBaselineWarmUpThreshold = 500;
// Heap growth factor (percent) of executors with a memory bound; see Executor::Loop.
inline constexpr uint32_t kBoundedHeapGrowthPercent = 120;
// The property key of `name`, a string literal, atomized and pinned once per thread's
// context: a lookup by C string atomizes its text again on every call. A pinned atom lives as
// long as its runtime, so the key needs no root. Void when atomizing failed (nothing left
// pending); the caller then looks the name up by text.
jsid LiteralKey(JSContext* cx, const char* name);
// JS_GetProperty of `name`, a string literal, by its LiteralKey.
bool GetLiteral(JSContext* cx, JS::HandleObject obj, const char* name, JS::MutableHandleValue out);
// `err` marked as a call stopped for `cause` (StopCauseOf finds it); unchanged for kNone.
base::Error MarkStopCause(StopCause cause, base::Error err);

namespace internal {

// Drops the library programs and cached scripts this executor thread compiled (before its
// context goes).
void ReleasePrograms();
// Evaluates `code` as a global script of the current realm, as JS::Evaluate does; on an
// executor that caches scripts, a script evaluated before with the same file name is
// instantiated from its compiled form.
bool EvaluateScript(JSContext* cx, std::string_view code, const char* filename,
                    JS::MutableHandleValue out);
// On an executor thread: the source bytes its cached scripts hold (for tests).
size_t CachedScriptBytes();
void ReleaseRegistry();
// Drops the module sources compiled by this context (before it is destroyed).
void ReleaseRegistryFor(JSContext* cx);
// Declares the nine libraries and their aliases as lazy globals of the VM.
base::Error InstallLibraries(Scope& scope);
// Runs library program `index` in the VM now (no-op when it already ran), compiling it
// first when this executor has not yet.
bool LoadLibrary(JSContext* cx, Vm& vm, size_t index);
size_t LibraryCount();

// Puts the eight 64-bit functions on a Buffer class's prototype.
bool DefineBigIntFunctions(JSContext* cx, JS::HandleObject prototype);
// The buffer library's UTF-8 decoding, natively, as its start borrows it (see
// patch_buffer.cmake): (buf, start, end) with end already bounded by buf.length; the text
// of bytes [start, end) of a Uint8Array by the library's own rules, or undefined for
// anything else, which the library then decodes itself.
bool LibraryUtf8Slice(JSContext* cx, unsigned argc, JS::Value* vp);
// The global through which the library's start takes the decoder, and its lending: defined
// just before the buffer library's program runs and deleted right after, before any script
// can see it (`lent` false when it was not defined: the hook is off, or a script has a
// global of that name).
inline constexpr const char* kUtf8DecoderName = "__bufferUtf8Slice";
bool LendUtf8Decoder(JSContext* cx, JS::HandleObject global, bool* lent);
// Test hook: whether VMs loading the buffer library from now on lend it the native decoder
// (on by default); off, the library decodes with its own loop, for comparison.
void LendUtf8DecoderForTests(bool lend);

base::Error InstallRequire(Scope& scope);

// Test hook: the next VM made on `executor` fails at `step` as if the engine had failed
// there with `text`. The engine gives no way to make these steps fail on demand.
enum class VmStep { kSetState, kInstallLibraries };
void FailNextVmAt(const Executor* executor, VmStep step, std::string text);
base::Error InstallDefaultConsole(Scope& scope);

}  // namespace internal
}  // namespace jsbase
