#include "jsbase/jsbase.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/cores.h"
#include "base/format.h"
#include "errors/errors.h"
#include "jsbase/helper_threads.h"
#include "jsbase/internal.h"
#include "jsbase/log/log.h"
#include "tests/support/process.h"

namespace jsbase {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so fit only void functions.
// A failed creation is recorded and gives a null pointer.
VmPtr NewVm() {
  auto vm = GetVm();
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? *vm : nullptr;
}

// The result is JSON text, so a script string keeps its quotes: 'x' is expected as R"("x")". A
// failed call marks the test as failed and returns "<error>", which is not valid JSON and so
// cannot pass for a real result.
std::string Eval(const VmPtr& vm, std::string_view code) {
  auto r = vm->EvalJson(code);
  EXPECT_TRUE(r.ok()) << code << " -> " << r.error().Text();
  return r.ok() ? *r : std::string("<error>");
}

TEST(Vm, AliasesAndBufferClass) {
  VmPtr vm = NewVm();
  // The aliases are compared by identity, since two separately loaded copies would behave alike
  // and still not be equal. Buffer.Buffer being undefined shows that the global is the class
  // itself and not a module object that holds it.
  EXPECT_EQ(Eval(vm,
                 "[_ === lodash, CryptoJS === cryptoJs, formulajs === formulajsformulajs, "
                 "iconv === iconvLite, typeof Buffer.from, Buffer.Buffer === undefined, "
                 "typeof Buffer.prototype.readBigInt64LE]"),
            R"([true,true,true,true,"function",true,"function"])");
}

TEST(Vm, LibrariesWork) {
  VmPtr vm = NewVm();
  EXPECT_EQ(Eval(vm, "_.chunk([1,2,3],2)"), "[[1,2],[3]]");
  EXPECT_EQ(Eval(vm, "CryptoJS.MD5('abc').toString()"), R"("900150983cd24fb0d6963f7d28e17f72")");
  EXPECT_EQ(Eval(vm, "moment.utc(0).year()"), "1970");
  EXPECT_EQ(Eval(vm, "xmlJs.js2xml({a:{_text:'x'}},{compact:true})"), R"("<a>x</a>")");
  EXPECT_EQ(Eval(vm, "formulajs.SUM(1,2,3)"), "6");
  // The bytes C4 E3 are the GBK encoding of the expected character.
  EXPECT_EQ(Eval(vm, "iconv.decode(Buffer.from([0xc4,0xe3]), 'gbk')"), R"("你")");
  // A library's Buffer is the global class, with the 64-bit functions.
  EXPECT_EQ(Eval(vm,
                 "var e = iconv.encode('abcdefgh', 'gbk'); "
                 "[e instanceof Buffer, e.readBigUInt64BE(0) > 0]"),
            "[true,true]");
  EXPECT_EQ(Eval(vm, "forge.md.md5.create().update('abc').digest().toHex()"),
            R"("900150983cd24fb0d6963f7d28e17f72")");
  // BCD puts two decimal digits in a byte: 1234 becomes 0x12, 0x34, which is 18, 52. The second
  // argument is the width in bytes, so 5 in two bytes is 0, 5.
  EXPECT_EQ(Eval(vm,
                 "[Array.from(bcd.encode(1234)), Array.from(bcd.encode(5, 2)), "
                 "bcd.decode(Buffer.from([0x12,0x34]))]"),
            "[[18,52],[0,5],1234]");
  // This is an ordinary exception that the script can catch, unlike the stops tested in
  // StopsAreUncatchable.
  EXPECT_EQ(Eval(vm, "try { bcd.decode([0xFF]); 'no' } catch (e) { e.message }"),
            R"("wrong buffer")");
}

TEST(Vm, LibrariesAreLazyUntilFirstRead) {
  VmPtr vm = NewVm();
  // Asking for the descriptor does not run the getter, so this looks at the library without
  // loading it.
  EXPECT_EQ(Eval(vm, "typeof Object.getOwnPropertyDescriptor(globalThis, 'moment').get"),
            R"("function")");
  // The first read swaps the accessor for a plain data property, which is why the descriptor now
  // has a 'value' and both reads give the same object.
  EXPECT_EQ(Eval(vm,
                 "moment === moment && 'value' in "
                 "Object.getOwnPropertyDescriptor(globalThis, 'moment')"),
            "true");
  // Assigning before reading gives the script's value.
  EXPECT_EQ(Eval(vm, "forge = 5; forge"), "5");
}

TEST(Vm, Require) {
  VmPtr vm = NewVm();
  EXPECT_EQ(Eval(vm, "typeof require('util').format"), R"("function")");
  EXPECT_EQ(Eval(vm, "require('node:util') === require('util')"), "true");
  EXPECT_EQ(Eval(vm, "require('node:console') === console && require('console') === console"),
            "true");
  // The bundled libraries are reachable as globals only; require does not know lodash by name.
  EXPECT_EQ(Eval(vm, "try { require('lodash'); 'found' } catch (e) { 'missing' }"), R"("missing")");
  // The process id keeps test processes that run at the same time from overwriting each other's
  // module. The file goes into the working directory, where the './' path below finds it.
  std::string name = "jsbase_req_" + std::to_string(getpid()) + ".js";
  {
    // The enclosing block closes the stream, and so flushes it, before require reads the file.
    std::ofstream f(name);
    f << "module.exports = { twice: function (x) { return 2 * x; } };";
  }
  EXPECT_EQ(Eval(vm, "require('./" + name + "').twice(21)"), "42");
  // The file is removed only after this second VM has required it too.
  VmPtr other = NewVm();
  EXPECT_EQ(Eval(other, "require('./" + name + "').twice(2)"), "4");
  std::remove(name.c_str());
}

TEST(Vm, ConsoleAndUtilFormat) {
  std::vector<std::pair<std::string, std::string>> lines;
  // The callback runs while the VM is being made, so the console is in place before the first
  // script. It captures `lines` by reference, which is declared first and therefore outlives the
  // VM.
  auto vm = GetVmCallback([&](Scope& s) {
    return SetConsole(s, [&](std::string_view m, const std::string& l) {
      lines.emplace_back(std::string(m), l);
    });
  });
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  Eval(*vm, "console.log('a %s b %d %j %%', 'x', '3', {a:1}, 'extra', 7); console.warn(1, 2)");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "log");
  // The placeholders take 'x', '3' and {a:1} in turn, %% becomes one percent sign, and the two
  // arguments left over are appended with spaces between them.
  EXPECT_EQ(lines[0].second, R"(a x b 3 {"a":1} % extra 7)");
  EXPECT_EQ(lines[1].first, "warn");
  EXPECT_EQ(lines[1].second, "1 2");
  EXPECT_EQ(Eval(*vm, "require('util').format('%s=%d', 'n', 5, 'z')"), R"("n=5 z")");
}

// What the buffer library makes on first use instead of at start (base64-js, the base64
// cleaner's expression, the hex table, inspect()'s expression) gives the library's results
// from the first call of a fresh VM, and again: url-safe digits, missing padding and the
// characters the decoder cleans away; every byte value in hex, a range, an empty buffer and a
// buffer the script made by hand.
TEST(Vm, BufferEncodingsFromAFreshVm) {
  std::string all;
  for (int b = 0; b < 256; b++) all += base::Format("%02x", b);
  const struct {
    const char* code;
    std::string json;
  } cases[] = {
      {"Buffer.from('aGVsbG8=', 'base64').toString()", R"("hello")"},
      {"Buffer.from('hello').toString('base64')", R"("aGVsbG8=")"},
      {"Array.from(Buffer.from('-_8', 'base64'))", "[251,255]"},
      {"[Buffer.from([1,2,3,4]).toString('base64'), Buffer.from('AQIDBA', 'base64').length]",
       R"(["AQIDBA==",4])"},
      {"Buffer.byteLength('aGVsbG8=', 'base64')", "5"},
      // Blanks, a line break, another character, the rest after the first '='.
      {"Buffer.from(' aG*Vs\\nbG8=!x', 'base64').toString()", R"("hello")"},
      {"Buffer.from(Array.from({length: 256}, (_, i) => i)).toString('hex')", '"' + all + '"'},
      {"Buffer.from([0xde, 0xad, 0xbe, 0xef]).toString('hex', 1, 3)", R"("adbe")"},
      {"[Buffer.alloc(0).toString('hex'), Buffer.from('0aFf', 'hex').toString('hex')]",
       R"(["","0aff"])"},
      {"var b = Buffer.alloc(2); b[0] = 7; b[1] = 0x80; b.toString('hex')", R"("0780")"},
      {"Buffer.from([1, 2, 0xfe]).inspect()", R"("<Buffer 01 02 fe>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    VmPtr vm = NewVm();
    EXPECT_EQ(Eval(vm, c.code), c.json);
    EXPECT_EQ(Eval(vm, c.code), c.json);
  }
}

// The native UTF-8 decoding the buffer library borrows gives its own loop's text, code unit
// for code unit: every single byte, the sequences at the edges of validity, a run longer than
// the loop's chunk of 4096 code units (of ASCII and not), and many short runs of bytes.
TEST(Vm, Utf8DecodingAsTheLibrarysOwnLoop) {
  std::vector<std::vector<int>> inputs;
  for (int b = 0; b < 256; b++) inputs.push_back({b, 'a', b});
  const std::vector<std::vector<int>> edges = {
      {},
      {0xC2, 0x80},              // U+0080
      {0xC1, 0xBF},              // overlong
      {0xDF, 0xBF},              // U+07FF
      {0xE0, 0x9F, 0xBF},        // overlong
      {0xE0, 0xA0, 0x80},        // U+0800
      {0xED, 0x9F, 0xBF},        // U+D7FF
      {0xED, 0xA0, 0x80},        // a surrogate
      {0xEF, 0xBF, 0xBF},        // U+FFFF
      {0xF0, 0x8F, 0xBF, 0xBF},  // overlong
      {0xF0, 0x90, 0x80, 0x80},  // U+10000, a surrogate pair
      {0xF4, 0x8F, 0xBF, 0xBF},  // U+10FFFF
      {0xF4, 0x90, 0x80, 0x80},  // past U+10FFFF
      {0xF8, 0x88, 0x80, 0x80},  // a lead byte of no length
      {0xE2, 0x82},              // cut short at the end
      {0xF0, 0x9F, 0x98},        // cut short at the end
      {0xE2, 0x28, 0xA1},        // a bad second byte
  };
  inputs.insert(inputs.end(), edges.begin(), edges.end());
  // Bytes drawn mostly from the boundaries between the kinds of byte.
  const int picks[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                       0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF, 0x9F, 0xA0};
  std::mt19937 rng(7);
  for (int n = 0; n < 3000; n++) {
    std::vector<int> in(rng() % 12);
    for (int& b : in) b = rng() % 4 == 0 ? static_cast<int>(rng() % 256) : picks[rng() % 18];
    inputs.push_back(in);
  }
  std::vector<int> longer;
  for (int n = 0; n < 6000; n++) longer.push_back(n % 3 == 0 ? 0xE4 : 0x80 + n % 64);
  inputs.push_back(longer);
  std::vector<int> ascii_run;  // longer than the decoder keeps on its stack
  for (int n = 0; n < 5000; n++) ascii_run.push_back(0x20 + n % 95);
  inputs.push_back(ascii_run);

  const std::string code =
      "JSON.stringify(cases.map(a => { const b = Buffer.from(a); "
      "return [b.toString(), b.toString('utf8', 1), "
      "b.toString('utf-8', 1, a.length - 1)].map(s => "
      "s.split('').map(c => c.charCodeAt(0))) }))";
  auto decode = [&](bool lend, const std::string& setup) {
    internal::LendUtf8DecoderForTests(lend);
    VmPtr vm = NewVm();
    Eval(vm, "globalThis.cases = " + nlohmann::json(inputs).dump() + "; " + setup + "; ''");
    std::string out = Eval(vm, code);
    internal::LendUtf8DecoderForTests(true);
    return std::make_pair(out, Eval(vm,
                                    "[typeof __bufferUtf8Slice, "
                                    "Object.getOwnPropertyNames(globalThis)"
                                    ".includes('__bufferUtf8Slice')]"));
  };
  auto [native, native_global] = decode(true, "");
  auto [own, own_global] = decode(false, "");
  EXPECT_EQ(native, own);
  EXPECT_GT(native.size(), 100000u);
  EXPECT_EQ(native_global, R"(["undefined",false])");
  EXPECT_EQ(own_global, R"(["undefined",false])");

  // A script's own global of that name is neither replaced nor removed, and Buffer works.
  VmPtr own_name = NewVm();
  Eval(own_name, "globalThis.__bufferUtf8Slice = 7; ''");
  EXPECT_EQ(Eval(own_name, "[Buffer.from([0x68, 0xc3, 0xa9]).toString(), __bufferUtf8Slice]"),
            R"(["hé",7])");

  // The one difference: the library's loop makes its text with String.fromCharCode, found
  // when it runs, and the native decoding does not.
  const std::string replaced = "String.fromCharCode = () => 'x'";
  EXPECT_EQ(decode(true, replaced).first, native);
  EXPECT_NE(decode(false, replaced).first, own);
}

TEST(Vm, GetVmCallbackErrorIsReturned) {
  // An error from the callback fails the whole creation and reaches the caller with its text
  // unchanged.
  auto vm = GetVmCallback([](Scope&) { return base::NewError("callback refused"); });
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.error().Text(), "callback refused");
}

TEST(Buffer64, ReadsAndWrites) {
  VmPtr vm = NewVm();
  // The bytes 1 to 8 are 0x0102030405060708 = 72623859790382856 read big-endian and
  // 0x0807060504030201 = 578437695752307201 read little-endian. Both exceed 2^53, so the
  // comparison is made in script, where the literal is rounded to a double just as the result is.
  EXPECT_EQ(Eval(vm,
                 "var b = Buffer.from([1,2,3,4,5,6,7,8]); "
                 "[b.readBigInt64BE(0) === 72623859790382856, "
                 " b.readBigInt64LE(0) === 578437695752307201]"),
            "[true,true]");
  // These functions work with plain numbers despite their names: a BigInt result could not be
  // turned into JSON, yet the read value arrives here as -1.
  EXPECT_EQ(Eval(vm,
                 "var w = Buffer.alloc(8); var r = w.writeBigInt64LE(-1, 0); "
                 "[Array.from(w), r === undefined, w.readBigInt64LE(0)]"),
            "[[255,255,255,255,255,255,255,255],true,-1]");
  // 258 is 0x0102, so big-endian order leaves 1 and 2 in the last two bytes.
  EXPECT_EQ(Eval(vm, "var w = Buffer.alloc(8); w.writeBigUInt64BE(258, 0); Array.from(w)"),
            "[0,0,0,0,0,0,1,2]");
}

// A script call that must stop the run, and the start of the error text it must give.
struct StopCase {
  std::string call;
  std::string message;
};

// A stop ends the script without running its catch or finally blocks. In the second case a read of
// 8 bytes at offset 1 ends at 9, one past the 8-byte buffer.
TEST(Buffer64, StopsAreUncatchable) {
  const std::vector<StopCase> cases = {
      {"b.readBigInt64LE()", "the offset is not specified"},
      {"b.readBigInt64LE(1)", "the offset + length = 9 is out of range buffer length 8"},
      {"b.readBigUInt64BE(-1)", "invalid offset -1, cannot be negative"},
      {"b.readBigInt64BE('x')", "invalid offset 'x'"},
      {"b.writeBigInt64LE(1)", "the value or offset is not specified"},
      {"b.writeBigInt64LE(1.5, 0)", "invalid value '1.5'"},
      {"b.writeBigInt64BE('abc', 0)", "invalid value 'abc'"},
      {"b.writeBigUInt64LE(-1, 0)", "invalid value '-1'"},
      {"crc.checksum16('abc', 0x1021)", "data 参数不是有效的 Buffer 对象, abc"},
      {"crc.checksum16([1,2], 0x1021)", "data 参数不是有效的 Buffer 对象, 1,2"},
      {"crc.checksum16(b)", "无效的二项式"},
      {"crc.checksum32('abc', null)", "无效的二项式"},
  };
  VmPtr vm = NewVm();
  for (const auto& c : cases) {
    // The VM is shared by all cases, so each one first empties the list. Every block that runs
    // leaves a mark in it.
    std::string code =
        "_state.ran = []; var b = Buffer.alloc(8); "
        "try { " +
        c.call +
        "; _state.ran.push('after'); } "
        "catch (e) { _state.ran.push('catch'); } "
        "finally { _state.ran.push('finally'); }";
    auto r = vm->EvalJson(code);
    ASSERT_FALSE(r.ok()) << c.call;
    // rfind with position 0 matches only at the start, so this is a prefix test and the error may
    // carry more text after the message.
    EXPECT_EQ(r.error().Text().rfind(c.message, 0), 0u) << c.call << ": " << r.error().Text();
    // A separate call reads the list after the stop. An empty list proves that neither the
    // statement after the call nor the catch or finally block ran.
    EXPECT_EQ(Eval(vm, "_state.ran"), "[]") << c.call;
  }
  // The VM stays usable after a stop.
  EXPECT_EQ(Eval(vm, "1 + 1"), "2");
}

// Runs `expr` in the VM and BufferToBytes on the result.
struct BytesOutcome {
  // True only if the conversion succeeded; `bytes` is filled in that case alone.
  bool ok = false;
  std::string bytes;
  // Code, data and text are set only when the error is a ResponseError. Any other error leaves
  // `ok` false and the code 0.
  int64_t code = 0;
  nlohmann::json data;
  std::string text;
};
BytesOutcome ToBytes(const VmPtr& vm, const std::string& expr) {
  BytesOutcome out;
  base::Error err = vm->Run([&](Scope& s) -> base::Error {
    JS::RootedValue v(s.cx());
    // A failure of the expression itself is returned from Run, so it fails the test below instead
    // of looking like a refused conversion.
    if (auto e = s.Eval(expr, "t", &v)) return e;
    auto bytes = BufferToBytes(s, v);
    if (bytes.ok()) {
      out.ok = true;
      out.bytes.assign(bytes->begin(), bytes->end());
    } else if (auto* re = errors::AsResponse(bytes.error())) {
      out.code = re->Code;
      out.data = re->Data;
      out.text = bytes.error().Text();
    }
    // A refused conversion is an expected outcome and travels in `out`; returning it would trip
    // the check after Run.
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(Conversions, BufferToBytes) {
  VmPtr vm = NewVm();
  // subarray(1) shares the memory of the whole buffer, so "bc" shows that the view's offset and
  // length are honoured.
  auto sub = ToBytes(vm, "Buffer.from('abc').subarray(1)");
  EXPECT_TRUE(sub.ok);
  EXPECT_EQ(sub.bytes, "bc");

  struct Case {
    std::string expr;
    int64_t code;
    nlohmann::json data;
    std::string text;
  };
  // The checks fail one after another: not an object, no `buffer` property, a `buffer` that is no
  // ArrayBuffer, and last the range. An empty Buffer is refused as out of range. A plain
  // Uint8Array is refused too and reports offset -1, where a Buffer reports its real offset.
  const std::vector<Case> cases = {
      {"new Uint8Array(4)",
       kCodeOutOfRange,
       {{"length", 4}, {"offset", -1}},
       "offset -1 或 length 4 超出 buffer 大小"},
      {"Buffer.alloc(0)",
       kCodeOutOfRange,
       {{"length", 0}, {"offset", 0}},
       "offset 0 或 length 0 超出 buffer 大小"},
      {"'text'", kCodeNotObject, nlohmann::json::object(), "参数格式非Object"},
      {"({})", kCodeNoBuffer, nlohmann::json::object(), "未找到buffer"},
      {"({buffer: 1})", kCodeNotArrayBuffer, nlohmann::json::object(), "参数格式非arrayBuffer"},
  };
  for (const auto& c : cases) {
    auto r = ToBytes(vm, c.expr);
    EXPECT_FALSE(r.ok) << c.expr;
    EXPECT_EQ(r.code, c.code) << c.expr;
    EXPECT_EQ(r.data, c.data) << c.expr;
    EXPECT_EQ(r.text, c.text) << c.expr;
  }
}

TEST(Conversions, BufferToBytesSharesStorage) {
  VmPtr vm = NewVm();
  base::Error err = vm->Run([&](Scope& s) -> base::Error {
    JS::RootedValue v(s.cx());
    if (auto e = s.Eval("globalThis.sub = Buffer.from('abc').subarray(1); sub", "t", &v)) return e;
    // The result points into the script's own memory, so the write below replaces 'b' and the
    // script sees "Xc". The view is kept in a global to let a later call look at it.
    auto bytes = BufferToBytes(s, v);
    if (!bytes.ok()) return bytes.error();
    (*bytes)[0] = 'X';
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Eval(vm, "sub.toString()"), R"("Xc")");
}

TEST(Conversions, BytesToBuffer) {
  VmPtr vm = NewVm();
  std::vector<uint8_t> host = {1, 2, 3};
  std::string seen;
  base::Error err = vm->Run([&](Scope& s) -> base::Error {
    // Rooted values are visible to the garbage collector. The second conversion allocates and may
    // collect, so the first result has to be rooted by then.
    JS::RootedValue empty(s.cx()), three(s.cx());
    // Empty input must give a real Buffer of length 0, not null or undefined.
    if (auto e = BytesToBuffer(s, {}, &empty)) return e;
    if (auto e = BytesToBuffer(s, host, &three)) return e;
    host[0] = 9;  // the Buffer owns a copy
    JS::RootedValue a(s.cx(), empty), b(s.cx(), three);
    if (auto e = s.SetGlobal("e0", a)) return e;
    if (auto e = s.SetGlobal("b3", b)) return e;
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Eval(vm, "[Buffer.isBuffer(e0), e0.length, Array.from(b3), b3 instanceof Buffer]"),
            "[true,0,[1,2,3],true]");

  // The conversion goes through the global Buffer that scripts can overwrite, so each way of
  // spoiling it has a code of its own: no Buffer, no `from`, and a `from` that is not a function.
  const std::vector<std::pair<std::string, int64_t>> broken = {
      {"Buffer = undefined", kCodeBufferMissing},
      {"Buffer = {}", kCodeFromMissing},
      {"Buffer = {from: 1}", kCodeFromNotFunction},
  };
  for (const auto& [setup, code] : broken) {
    // Each setup ruins the global Buffer, so every case needs a new VM.
    VmPtr fresh = NewVm();
    Eval(fresh, setup);
    int64_t got = 0;
    fresh->Run([&](Scope& s) -> base::Error {
      JS::RootedValue out(s.cx());
      base::Error e = BytesToBuffer(s, host, &out);
      // Run's result is ignored here; an error without a code leaves `got` at 0, which then
      // differs from the expected code.
      if (auto* re = errors::AsResponse(e)) got = re->Code;
      return {};
    });
    EXPECT_EQ(got, code) << setup;
  }
}

// Host bytes become what the VM's own Buffer.from makes of a Uint8Array of them, whatever the
// script changed before: the library's function with another prototype on its class, the
// library's function on another global, or a function of the script's own.
TEST(Conversions, BytesToBufferGivesWhatBufferFromGives) {
  const char* describe = R"(
    globalThis.describe = (b) => typeof b !== 'object' ? String(b) : JSON.stringify([
      Array.from(b), b.length, b.byteOffset, b.buffer.byteLength, b.toString('hex'),
      b.toString('base64'), typeof b.readBigUInt64LE, b.tag,
      Object.getPrototypeOf(b) === Object.getPrototypeOf(made),
      Object.getPrototypeOf(Object.getPrototypeOf(b)) === Uint8Array.prototype]);
    '')";
  const std::string plain = R"([[0,1,127,128,255],5,0,5,"00017f80ff","AAF/gP8=","function",)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", plain + "null,true,true]"},
      {"const p = Object.create(Buffer.prototype); p.tag = 'x'; Buffer.prototype = p; ''",
       plain + R"("x",true,false])"},
      {"globalThis.Buffer = {from: Buffer.from}; ''", plain + "null,true,true]"},
      {"Buffer.from = function (a) { return 'mine:' + a.length + ':' + (this === Buffer) }; ''",
       "mine:5:true"},
  };
  const std::vector<uint8_t> host = {0, 1, 0x7f, 0x80, 0xff};
  for (const auto& [setup, want] : cases) {
    VmPtr vm = NewVm();
    Eval(vm, setup);
    base::Error err = vm->Run([&](Scope& s) -> base::Error {
      JS::RootedValue out(s.cx());
      if (auto e = BytesToBuffer(s, host, &out)) return e;
      return s.SetGlobal("made", out);
    });
    ASSERT_FALSE(err) << setup << ": " << err.Text();
    Eval(vm, describe);
    EXPECT_EQ(Eval(vm, "describe(made)"), nlohmann::json(want).dump()) << setup;
    EXPECT_EQ(Eval(vm, "describe(Buffer.from(new Uint8Array([0, 1, 0x7f, 0x80, 0xff])))"),
              nlohmann::json(want).dump())
        << setup;
  }
}

TEST(Conversions, IsBuffer) {
  VmPtr vm = NewVm();
  // The test is looser than BufferToBytes: {buffer: 1} counts as a buffer here, although the
  // conversion refuses the same object with kCodeNotArrayBuffer. A true result does not promise
  // that the bytes can be read.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"undefined", false},
      {"null", false},
      {"NaN", false},
      {"'abc'", false},
      {"({})", false},
      {"Buffer.from('a')", true},
      {"new Uint8Array(2)", true},
      {"({buffer: 1})", true},
  };
  for (const auto& [expr, want] : cases) {
    // Starts as the opposite of the expected value, so an expression that fails to evaluate cannot
    // pass by accident.
    bool got = !want;
    vm->Run([&](Scope& s) -> base::Error {
      JS::RootedValue v(s.cx());
      if (auto e = s.Eval(expr, "t", &v)) return e;
      got = IsBuffer(s, v);
      return {};
    });
    EXPECT_EQ(got, want) << expr;
  }
}

// Builds the archive in a temporary file, reads it back as bytes and deletes the file. Members
// keep the order in which they are given.
std::vector<uint8_t> MakeZip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string path = testing::TempDir() + "/jsbase_test_" + std::to_string(getpid()) + ".zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : members) {
    // libzip reads the source only when the archive is closed, so each member needs memory that
    // lasts beyond this loop. The last argument of zip_source_buffer is 1, which hands the copy to
    // libzip to free, hence malloc. The extra byte keeps the size above zero for an empty member.
    char* copy = static_cast<char*>(malloc(content.size() + 1));
    memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  // Closing is what writes the archive, so the file can be read only after it.
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::remove(path.c_str());
  return bytes;
}

// Compresses in a single call, so it suits short texts only: the output must fit in the text size
// plus 128 bytes.
std::vector<uint8_t> Gzip(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(text.size() + 128);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = text.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  // total_out is the number of bytes really written; the rest of the buffer is cut off.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(ApiLib, UnzipAndUnGzip) {
  VmPtr vm = NewVm();
  auto zip = MakeZip({{"first.txt", "hello"}, {"second.bin", "world!"}});
  auto gz = Gzip("packed text");
  base::Error err = vm->Run([&](Scope& s) -> base::Error {
    JS::RootedValue z(s.cx()), g(s.cx());
    if (auto e = BytesToBuffer(s, zip, &z)) return e;
    if (auto e = BytesToBuffer(s, gz, &g)) return e;
    if (auto e = s.SetGlobal("zipBytes", z)) return e;
    return s.SetGlobal("gzBytes", g);
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Eval(vm,
                 "apilib.Unzip(zipBytes).map(m => [m.FileName, m.Data.String(), m.Data.Len(), "
                 "m.Data.Bytes() instanceof Buffer])"),
            R"([["first.txt","hello",5,true],["second.bin","world!",6,true]])");
  EXPECT_EQ(Eval(vm, "apilib.Unzip(Array.from(zipBytes)).length"), "2");
  EXPECT_EQ(Eval(vm,
                 "try { apilib.Unzip(Buffer.from('no archive here')); 'none' } "
                 "catch (e) { 'caught' }"),
            R"("caught")");
  EXPECT_EQ(Eval(vm, "apilib.UnGzip(gzBytes).String()"), R"("packed text")");
  EXPECT_EQ(Eval(vm, "try { apilib.UnGzip(Buffer.from('xx')); 'none' } catch (e) { 'caught' }"),
            R"("caught")");
  auto t0 = std::chrono::steady_clock::now();
  Eval(vm, "apilib.SleepMill(30)");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  // A sleeping script waits, it does not work: the shared pool may add an executor for it.
  EXPECT_FALSE(vm->executor().waiting());
  std::jthread sleeper([&] { Eval(vm, "apilib.SleepMill(300)"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!vm->executor().waiting() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(vm->executor().waiting());
  sleeper.join();
  EXPECT_FALSE(vm->executor().waiting());
}

// `n` zero bytes, gzip-compressed as a stream (a few hundred KB for hundreds of MB).
std::vector<uint8_t> GzipZeros(size_t n) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::vector<uint8_t> zeros(1 << 20), out, buf(1 << 16);
  // Feeds the zeros in pieces of at most 1 MiB, so the uncompressed data is never held in memory
  // as a whole. Only the last piece finishes the stream.
  for (size_t done = 0; done < n;) {
    const size_t chunk = std::min(zeros.size(), n - done);
    done += chunk;
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(chunk);
    const int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means that zlib may have more to give, so deflate is called again with
    // the same flush value until some room is left.
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

TEST(ApiLib, WhatScriptsMakeTheHostAllocateIsBounded) {
  VmPtr vm = NewVm();
  auto bomb = GzipZeros(size_t{200} << 20);  // 200 MiB inflated, from a few hundred KB
  base::Error err = vm->Run([&](Scope& s) -> base::Error {
    JS::RootedValue g(s.cx());
    if (auto e = BytesToBuffer(s, bomb, &g)) return e;
    return s.SetGlobal("bomb", g);
  });
  ASSERT_FALSE(err) << err.Text();
  // 200 MiB would pass the 64 MiB limit, and the script gets an error that it can catch.
  EXPECT_EQ(Eval(vm, "try { apilib.UnGzip(bomb); 'none' } catch (e) { e.message }"),
            R"("gzip: inflated data: larger than 64 MiB")");
  // The object claims about 4 GiB through `length` alone and owns no bytes, so the limit has to
  // apply to the claimed length as well.
  EXPECT_EQ(
      Eval(vm, "try { apilib.Unzip({ length: 2 ** 32 - 1 }); 'none' } catch (e) { e.message }"),
      R"("byte array: larger than 64 MiB")");
  EXPECT_EQ(Eval(vm, "1 + 1"), "2");
}

TEST(Crc, ScriptWorkedValues) {
  VmPtr vm = NewVm();
  // 0x11021 gives the same sum as 0x1021, so only the low 16 bits of that polynomial count. The
  // 64-bit polynomial is passed as the negative number with the same bits as 0xD800000000000000.
  // Its sum is compared in script, where both sides are rounded to the same double.
  EXPECT_EQ(Eval(vm,
                 "var t = Buffer.from('123456789'), a = Buffer.from('abc'), z = Buffer.alloc(0); ["
                 "crc.checksum16(a, 0x1021), crc.checksum16(a, 0x11021), "
                 "crc.checksum16(a, 0xA001), crc.checksumModbus(t), crc.checksumModbus(a), "
                 "crc.checksum32(t, 0xEDB88320), crc.checksum32(t, 0x82F63B78), "
                 "crc.checksum64(t, -2882303761517117440) === 0xB90956C775A41001, "
                 "crc.checksum16(z, 0x1021), crc.checksumModbus(z), crc.checksum32(z, 0xEDB88320), "
                 "crc.checksum64(z, 5)]"),
            "[61420,61420,24735,19255,22345,3421780262,3808858755,true,65535,65535,0,0]");
  EXPECT_EQ(Eval(vm, "Object.getPrototypeOf(crc) === Object.prototype"), "true");
}

TEST(Vm, WhatAHostFunctionThrowsIsTheScriptsException) {
  VmPtr vm = NewVm();
  ASSERT_TRUE(vm);
  ASSERT_FALSE(vm->Run([](Scope& s) -> base::Error {
    return s.DefineFunction(s.global(), "hostThrows", 1, [](Scope&, JS::CallArgs& args) -> bool {
      if (args.get(0).isInt32() && args.get(0).toInt32() == 1) throw std::runtime_error("bad");
      throw 7;
    });
  }));
  EXPECT_EQ(Eval(vm, "[1, 2].map(k => { try { hostThrows(k); } catch (e) { return e.message; } })"),
            R"(["bad","host function failed"])");
  // Uncaught, it fails the call with its text; the VM goes on serving.
  auto r = vm->EvalJson("hostThrows(1)");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("bad"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Eval(vm, "Buffer.from('ok').toString()"), R"("ok")");
}

TEST(Vm, StatePerVm) {
  VmPtr a = NewVm();
  VmPtr b = NewVm();
  Eval(a, "_state.count = 1");
  EXPECT_EQ(Eval(a, "_state.count"), "1");
  // The `_state` object belongs to one VM, so the value set in `a` does not show up in `b`.
  EXPECT_EQ(Eval(b, "typeof _state.count"), R"("undefined")");
}

TEST(Vm, CreatedOnOneThreadCalledFromOthers) {
  VmPtr vm = NewVm();
  Eval(vm, "_state.n = 0");
  {
    std::vector<std::jthread> threads;
    // Adding to a shared counter is a read followed by a write. The total of 4 * 100 comes out
    // only if calls from different threads run one at a time in the VM.
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; i++) {
          auto r = vm->EvalJson("_state.n += 1");
          EXPECT_TRUE(r.ok());
        }
      });
    }
  }
  // The block above has joined the threads, so all additions are done.
  EXPECT_EQ(Eval(vm, "_state.n"), "400");
}

// Executors started at the same moment: one encodes the engine's own library code, the
// others decode it (or wait for it); each compiles the script libraries it reads on its own.
// Every one must run built-ins written in that code (sort, Array.from, padStart) and the
// libraries, then end cleanly with only some of the libraries compiled.
TEST(Executor, StartedTogetherEachRunBuiltinsAndLibraries) {
  constexpr int kExecutors = 4;
  struct Case {
    const char* code;
    const char* want;
  };
  // Each case mixes a built-in with a library or with sorting. In the second, the set keeps 2
  // distinct values and the sum is 3, which gives 5.
  const Case cases[kExecutors] = {
      {"[3, 1, 2].sort((a, b) => a - b).join()", R"("1,2,3")"},
      {"Array.from(new Set([1, 1, 2])).length + _.sum([1, 2])", "5"},
      {"String(7).padStart(3, '0') + moment.utc(0).format('YYYY')", R"("0071970")"},
      {"Buffer.from('ab').toString('hex') + CryptoJS.MD5('').toString().slice(0, 4)",
       R"("6162d41d")"},
  };
  // Every thread writes only its own element, so no lock is needed; the vector must not be resized
  // while they run.
  std::vector<std::string> got(kExecutors);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kExecutors; i++) {
      // `i` is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, i] {
        auto exec = NewExecutor("together-" + std::to_string(i));
        if (!exec.ok()) {
          got[i] = exec.error().Text();
          return;
        }
        // Declared after `exec`, so the VM is released before the executor that it lives on.
        auto vm = GetVmOn(*exec);
        if (!vm.ok()) {
          got[i] = vm.error().Text();
          return;
        }
        auto r = (*vm)->EvalJson(cases[i].code);
        got[i] = r.ok() ? *r : r.error().Text();
      });
    }
  }
  for (int i = 0; i < kExecutors; i++) EXPECT_EQ(got[i], cases[i].want) << cases[i].code;
}

TEST(Vm, CallGlobalJsonFindsLetHandlers) {
  VmPtr vm = NewVm();
  // A global `let` does not become a property of the global object, so looking the handler up as a
  // property would miss it.
  Eval(vm,
       "let ParseHandle = function (topic, payload) { "
       "return [{id: topic, values: {n: payload.length, first: payload[0]}}]; }");
  std::vector<uint8_t> bytes = {7, 8, 9};
  // The text arrives as the topic and the bytes as an indexable payload: 3 bytes, the first of
  // them 7.
  auto r = vm->CallGlobalJson("ParseHandle", {std::string("dev1"), BytesArg{bytes}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, R"([{"id":"dev1","values":{"n":3,"first":7}}])");
  // An unknown name is reported as an error, not as an undefined result.
  auto missing = vm->CallGlobalJson("NoSuchHandle", {});
  EXPECT_FALSE(missing.ok());
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine (256 MiB by default), so the resident
// size says nothing about what the engine gave back; the GC heap figure still does.
constexpr bool kResidentIsMeaningful = false;
#else
constexpr bool kResidentIsMeaningful = true;
#endif

// The second number in statm is the resident size in pages, so it is multiplied by the page size.
// If the file cannot be read the result is 0.
size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(Vm, ThousandVmsCreatedAndDroppedKeepMemoryFlat) {
  auto exec = NewExecutor("memory-test");
  ASSERT_TRUE(exec.ok());
  // Each VM touches a library so that it holds real heap.
  auto make = [&]() -> VmPtr {
    // Returns null if the VM cannot be made or the library gives a wrong sum, so callers need just
    // one check.
    auto vm = GetVmOn(*exec);
    if (!vm.ok()) return nullptr;
    auto r = (*vm)->EvalJson("_.sum([1, 2])");
    return r.ok() && *r == "3" ? *vm : nullptr;
  };
  // Each VM is dropped at the end of its statement. These warm-up rounds let one-time allocations
  // happen before the baseline is taken.
  for (int i = 0; i < 50; i++) ASSERT_NE(make(), nullptr);
  const size_t heap_before = (*exec)->CollectNow();
  // Gives freed malloc memory back to the system, so that it is not counted in the resident
  // baseline.
  malloc_trim(0);
  const size_t rss_before = ResidentBytes();

  // What a live VM holds, so that the bounds below are ones a leak would cross.
  size_t held_per_vm = 0;
  {
    // Averages over 20 VMs that are alive together; they are all dropped at the end of the block.
    constexpr size_t kLive = 20;
    std::vector<VmPtr> live;
    for (size_t i = 0; i < kLive; i++) live.push_back(make());
    for (const auto& vm : live) ASSERT_NE(vm, nullptr);
    const size_t heap_live = (*exec)->CollectNow();
    ASSERT_GT(heap_live, heap_before);
    held_per_vm = (heap_live - heap_before) / kLive;
  }
  // The bounds below scale with this figure, so a value near zero would make them meaningless.
  ASSERT_GT(held_per_vm, 64u << 10) << "a live VM should hold heap";

  constexpr size_t kCycles = 1000;
  // A dropped VM's collection runs on the executor after the drop has returned; an empty
  // task queued behind it waits for it, so both counts include every collection so far.
  (*exec)->Run([] {});
  const uint64_t gcs_before = (*exec)->gc_count();
  for (size_t i = 0; i < kCycles; i++) ASSERT_NE(make(), nullptr) << "cycle " << i;
  (*exec)->Run([] {});
  EXPECT_EQ((*exec)->live_vms(), 0);
  // The policy collected along the way, by count of dropped VMs.
  EXPECT_GE((*exec)->gc_count() - gcs_before, kCycles / GcPolicy{}.dropped_vms);

  // Keeping a tenth of what each dropped VM held would cross these bounds.
  const size_t bound = kCycles * held_per_vm / 10;
  const size_t heap_after = (*exec)->CollectNow();
  EXPECT_LT(heap_after, heap_before + bound)
      << "heap before " << heap_before << " after " << heap_after << " per VM " << held_per_vm;
  if (kResidentIsMeaningful) {
    // The engine hands free chunks back to the system from a helper thread; on a loaded
    // machine that can lag behind the collection, so wait for it (a leak never settles).
    size_t rss_after = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      (*exec)->CollectNow();
      malloc_trim(0);
      rss_after = ResidentBytes();
      // Stops at the first good reading or after 30 seconds, so a real leak fails the check below
      // instead of hanging the test.
      if (rss_after < rss_before + bound || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(rss_after, rss_before + bound)
        << "resident before " << rss_before << " after " << rss_after << " per VM " << held_per_vm;
  }
}

TEST(Watchdog, InterruptsRunningHandlerAndVmStaysUsable) {
  VmPtr vm = NewVm();
  // Written by the runner thread and read here only after the join.
  base::Result<std::string> result = std::string();
  std::jthread runner([&] {
    result = vm->EvalJson(
        "try { while (true) {} } catch (e) { _state.caught = 1 } "
        "finally { _state.fin = 1 }");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Interrupt returns false while no call is running, so this polls until the loop has started and
  // the request has landed.
  while (!vm->Interrupt("handler ran too long") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "handler ran too long");
  // The later call finds both marks unset, so neither catch nor finally ran, and the VM still
  // computes.
  EXPECT_EQ(Eval(vm, "[typeof _state.caught, typeof _state.fin, 2 + 2]"),
            R"(["undefined","undefined",4])");
  // With no call running the request is refused.
  EXPECT_FALSE(vm->Interrupt("nothing runs"));
}

// Sets the call limit for one test and restores "no limit" after it.
struct CallLimitFor {
  // The destructor also runs when a failed ASSERT leaves the test early, so the limit cannot leak
  // into the tests that follow.
  explicit CallLimitFor(std::chrono::milliseconds limit) { SetCallLimit(limit); }
  ~CallLimitFor() { SetCallLimit(std::chrono::milliseconds(0)); }
};

TEST(CallLimit, RunawayScriptsAreStoppedWhateverTheyAreInside) {
  using namespace std::chrono_literals;
  CallLimitFor limit(200ms);
  struct Case {
    const char* name;
    const char* code;
  };
  // The cases put the time in different places: plain script, a finally block that would loop
  // again if it ran, script called back from host functions, promise jobs that run after the
  // script's own code has ended with 1, and a host sleep of 60 seconds that must be cut short.
  const Case cases[] = {
      {"endless loop", "while (true) {}"},
      {"loop in try/finally", "try { while (true) {} } catch (e) {} finally { while (true) {} }"},
      {"console.log of a looping toString",
       "console.log({ toString() { while (true) {} } }, { toString() { while (true) {} } })"},
      {"logger.Info of an object whose getter loops",
       "logger.Info({ get x() { while (true) {} } })"},
      {"looping promise jobs",
       "Promise.resolve().then(() => { while (true) {} }); "
       "Promise.resolve().then(() => { while (true) {} }); 1"},
      {"a long sleep", "apilib.SleepMill(60000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmPtr vm = NewVm();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = vm->EvalJson(c.code);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "script stopped after 200ms");
    // The cause tells a stop by time from other failures without comparing texts.
    EXPECT_EQ(StopCauseOf(r.error()), StopCause::kTime);
    // Allows one second beyond the 200 ms limit for a slow machine, far below the 60 seconds of
    // the sleep case.
    EXPECT_LT(took, 1200ms);
    // The stop ended with its call: the VM serves the next one, and nothing left behind by
    // the stopped call runs in another VM's call.
    EXPECT_EQ(Eval(vm, "1 + 1"), "2");
    VmPtr other = NewVm();
    EXPECT_EQ(Eval(other, "2 + 2"), "4");
  }
}

TEST(CallLimit, ALateStopSparesTheNextCallAndZeroTurnsTheLimitOff) {
  using namespace std::chrono_literals;
  const char* busy300ms =
      "(() => { const t = Date.now(); while (Date.now() - t < 300) {} return 'done'; })()";
  {
    // Margins wide enough for a loaded machine: a call of 60 ms is a fifth of the limit.
    CallLimitFor limit(300ms);
    VmPtr vm = NewVm();
    auto r = vm->EvalJson("(() => { const t = Date.now(); while (Date.now() - t < 900) {} })()");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "script stopped after 300ms");
    // Calls well under the limit, one after another: none is stopped for another's time.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(
          Eval(vm, "(() => { const u = Date.now(); while (Date.now() - u < 60) {} return 7; })()"),
          "7");
    }
  }
  VmPtr vm = NewVm();
  // The guard's block has ended and set the limit to 0, so a call as long as the former limit runs
  // to its end.
  EXPECT_EQ(Eval(vm, busy300ms), R"("done")");
}

// A table's connect handler that never ends runs on a shared executor: VMs made there for
// other tables wait behind it only until the limit stops it.
TEST(CallLimit, AnEndlessCallHoldsUpVmCreationOnItsExecutorOnlyUntilTheLimit) {
  using namespace std::chrono_literals;
  CallLimitFor limit(300ms);
  auto exec = NewExecutor("endless-connect");
  ASSERT_TRUE(exec.ok()) << exec.error().Text();
  auto looping = GetVmOn(*exec);
  ASSERT_TRUE(looping.ok()) << looping.error().Text();
  ASSERT_TRUE((*looping)->EvalJson("function OnConnectHandle() { while (true) {} }").ok());
  base::Result<std::string> stuck = std::string();
  // The call blocks until the handler is stopped, so it gets a thread of its own while this one
  // asks for another VM.
  std::jthread connect([&] { stuck = (*looping)->CallGlobalJson("OnConnectHandle", {}); });
  std::this_thread::sleep_for(50ms);  // the handler has started
  const auto t0 = std::chrono::steady_clock::now();
  // Creation needs the executor that the loop is occupying, so the time taken here includes the
  // wait for the limit.
  auto other = GetVmOn(*exec);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(Eval(*other, "2 + 2"), "4");
  // Joining first makes it valid to read `stuck`.
  connect.join();
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().Text(), "script stopped after 300ms");
}

// An executor hosts many VMs that touched libraries: more GC heap in all than the engine's
// default limit for a context (32 MiB), which refused new VMs with "out of memory".
TEST(Vm, OneExecutorHostsVmsBeyondTheEnginesDefaultHeapLimit) {
  auto exec = NewExecutor("many-vms");
  ASSERT_TRUE(exec.ok());
  // 48 MiB lies well above the 32 MiB default, so reaching it proves that the default is not in
  // force.
  constexpr size_t kHeap = 48u << 20;
  std::vector<VmPtr> live;
  // The cap of 2000 VMs ends the loop if the heap never grows that far; the check after the loop
  // then fails.
  while ((*exec)->heap_bytes() < kHeap && live.size() < 2000) {
    auto vm = GetVmOn(*exec);
    ASSERT_TRUE(vm.ok()) << live.size() << " live: " << vm.error().Text();
    auto r = (*vm)->EvalJson("_.chunk([1, 2], 1).length + moment.utc(0).year()");
    ASSERT_TRUE(r.ok()) << live.size() << " live: " << r.error().Text();
    // Two chunks plus the year 1970 make 1972, so both libraries were really loaded in this VM.
    EXPECT_EQ(*r, "1972");
    // Holding the VM keeps its heap from being collected, so the total can add up.
    live.push_back(*vm);
  }
  EXPECT_GE((*exec)->heap_bytes(), kHeap) << live.size() << " live VMs";
}

// A first load that throws leaves the library loadable: the next read runs it again, and
// the name and its alias end as the same object.
TEST(Vm, LibraryLoadThatThrowsIsTriedAgainOnNextRead) {
  struct Case {
    std::string name;      // the global read first
    std::string global;    // the library's own global
    std::string breaking;  // makes its load throw
    // Undoes `breaking` in the same call, so that the second read finds a working environment.
    std::string mending;
    std::string use;  // a use after the second read, with its JSON result
    std::string want;
  };
  const std::vector<Case> cases = {
      {"_", "lodash",
       "var keep = Function.prototype.toString; "
       "Function.prototype.toString = function () { throw new Error('no source'); };",
       "Function.prototype.toString = keep;", "[_ === lodash, _.chunk([1, 2, 3], 2)]",
       "[true,[[1,2],[3]]]"},
      {"lodash", "lodash",
       "var keep = Function.prototype.toString; "
       "Function.prototype.toString = function () { throw new Error('no source'); };",
       "Function.prototype.toString = keep;", "[_ === lodash, lodash.sum([1, 2])]", "[true,3]"},
      {"iconv", "iconvLite", "var keep = Buffer; Buffer = undefined;", "Buffer = keep;",
       "[iconv === iconvLite, iconv.decode(Buffer.from([0xc4, 0xe3]), 'gbk')]", R"([true,"你"])"},
  };
  for (const auto& c : cases) {
    VmPtr vm = NewVm();
    // Breaks, reads and mends in one call. The value of a finally block that ends normally is
    // discarded, so the result is 'loaded' or 'threw' and not the value of the mending code.
    auto first = vm->EvalJson(c.breaking + " try { " + c.name +
                              "; 'loaded' } "
                              "catch (e) { 'threw' } finally { " +
                              c.mending + " }");
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().Text();
    EXPECT_EQ(*first, R"("threw")") << c.name;
    // The getter is still in place after the failed load, which is what lets the next read try
    // again. It is checked on the library's own global even when the read went through the alias.
    EXPECT_EQ(
        Eval(vm, "typeof Object.getOwnPropertyDescriptor(globalThis, '" + c.global + "').get"),
        R"("function")")
        << c.name;
    EXPECT_EQ(Eval(vm, c.use), c.want) << c.name;
    // Settled as the library's own `var` would be.
    EXPECT_EQ(Eval(vm, "var d = Object.getOwnPropertyDescriptor(globalThis, '" + c.global +
                           "'); [typeof d.get, d.writable, d.enumerable, d.configurable]"),
              R"(["undefined",true,true,false])")
        << c.name;
  }
}

// The watchdog stopping a handler while a library's first load runs leaves the library
// loadable in that VM.
TEST(Watchdog, InterruptDuringFirstLibraryLoadLeavesItLoadable) {
  bool interrupted = false;
  // The stop must land inside the load: the interrupt is asked for while the handler sleeps
  // in a host call, and the first place the engine looks at it afterwards is a loop of the
  // library's start-up code. On a loaded machine the ask may come late; try again then.
  for (int attempt = 0; attempt < 10 && !interrupted; attempt++) {
    // Set on the thread that runs the script and polled here, so it has to be atomic. It is
    // declared before the runner, whose destructor joins, and thus outlives it.
    std::atomic<bool> sleeping{false};
    auto made = GetVmCallback([&](Scope& s) {
      return SetConsole(s, [&](std::string_view, const std::string&) { sleeping = true; });
    });
    ASSERT_TRUE(made.ok()) << made.error().Text();
    VmPtr vm = *made;
    // Each attempt sleeps longer, from 200 ms up to 2 seconds, which gives a slow machine more
    // time to get the request in.
    const int sleep_ms = 200 * (attempt + 1);
    base::Result<std::string> result = std::string();
    std::jthread runner([&] {
      // The order matters: the log line signals that the script is running, the sleep holds the
      // door open for the request, and reading `_` then starts the load. The last statement marks
      // a load that got through.
      result = vm->EvalJson("console.log('sleeping'); apilib.SleepMill(" +
                            std::to_string(sleep_ms) + "); var lib = _; _state.after = 1;");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sleeping && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(sleeping);
    const bool asked = vm->Interrupt("library load took too long");
    runner.join();
    // Either nothing was running any more or the script finished regardless, so this attempt
    // proves nothing and a new VM is tried.
    if (!asked || result.ok()) continue;
    interrupted = true;
    EXPECT_EQ(result.error().Text(), "library load took too long");
    // The missing mark shows that the script ended before its last statement, and both names still
    // have their getters, so neither was left half loaded.
    EXPECT_EQ(Eval(vm,
                   "[typeof _state.after, "
                   "typeof Object.getOwnPropertyDescriptor(globalThis, 'lodash').get, "
                   "typeof Object.getOwnPropertyDescriptor(globalThis, '_').get]"),
              R"(["undefined","function","function"])");
    // Reading again loads the library in full. `lib` was declared by the stopped script but never
    // assigned, so it is still undefined.
    EXPECT_EQ(Eval(vm, "[_ === lodash, _.chunk([1, 2, 3], 2), typeof lib]"),
              R"([true,[[1,2],[3]],"undefined"])");
  }
  EXPECT_TRUE(interrupted) << "no attempt was interrupted inside the load";
}

// VM creation failures, as the engine would report them at the two steps that carry codes.
// A script an executor has compiled before is only instantiated again: each VM still runs it
// afresh on its own globals, a script that does not compile fails every time as it does
// uncached, and the same text under another file name is another script.
TEST(Executor, CachedScriptsRunAfreshInEachVmUnderTheirOwnName) {
  auto cached = NewExecutor("cached-scripts", GcPolicy{.cache_scripts = true});
  auto plain = NewExecutor("plain-scripts");
  ASSERT_TRUE(cached.ok() && plain.ok());
  ASSERT_TRUE((*cached)->caches_scripts());
  ASSERT_FALSE((*plain)->caches_scripts());
  const std::string counter = "var n = (typeof n === 'number' ? n : 0) + 1; n";
  const std::string file_name =
      "(function () { try { throw new Error('x'); } "
      "catch (e) { return e.fileName + ':' + e.lineNumber; } })()";
  for (const auto& exec : {*cached, *plain}) {
    SCOPED_TRACE(exec->name());
    for (int round = 0; round < 2; round++) {
      auto vm = GetVmOn(exec);
      ASSERT_TRUE(vm.ok()) << vm.error().Text();
      auto eval = [&](const std::string& code, std::string_view file) {
        auto r = (*vm)->EvalJson(code, file);
        return r.ok() ? *r : r.error().Text();
      };
      EXPECT_EQ(eval(counter, "counter.js"), "1");
      EXPECT_EQ(eval(counter, "counter.js"), "2");
      EXPECT_EQ(eval(file_name, "a.js"), R"("a.js:1")");
      EXPECT_EQ(eval(file_name, "b.js"), R"("b.js:1")");
    }
  }
  std::vector<std::string> failures;
  for (const auto& exec : {*plain, *cached, *cached}) {
    auto vm = GetVmOn(exec);
    ASSERT_TRUE(vm.ok()) << vm.error().Text();
    auto r = (*vm)->EvalJson("var = 1;", "broken.js");
    ASSERT_FALSE(r.ok());
    failures.push_back(r.error().Text());
  }
  EXPECT_NE(failures[0].find("SyntaxError"), std::string::npos) << failures[0];
  EXPECT_EQ(failures[1], failures[0]);
  EXPECT_EQ(failures[2], failures[0]);

  // One script under many names (a response VM per topic) keeps the cache within its bound,
  // and each name is still its own.
  const std::string big = "var pad = '" + std::string(40000, 'x') + "'; " + file_name;
  size_t held = 0;
  for (int i = 0; i < 60; i++) {
    auto vm = GetVmOn(*cached);
    ASSERT_TRUE(vm.ok());
    const std::string name = "topic-" + std::to_string(i) + ".js";
    auto r = (*vm)->EvalJson(big, name);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, "\"" + name + ":1\"");
    (*cached)->Run([&] { held = std::max(held, internal::CachedScriptBytes()); });
  }
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, size_t{1} << 20);
}

// While every executor of the shared pool is busy, the next one asked for a short-lived VM is
// a new one, up to one per usable core (never fewer than two); then a busy one is shared. A
// VM that lives on always goes to one of the first two.
TEST(Executor, SharedPoolGrowsWhileAllAreBusyUpToTheCores) {
  const size_t most = std::max<size_t>(2, static_cast<size_t>(base::UsableCores()));
  std::atomic<bool> release{false};
  std::vector<ExecutorPtr> busy;
  std::vector<std::jthread> holders;
  for (;;) {
    auto exec = SharedExecutor(VmLife::kShort);
    ASSERT_TRUE(exec.ok()) << exec.error().Text();
    if (std::find(busy.begin(), busy.end(), *exec) != busy.end()) break;
    ASSERT_LT(busy.size(), most) << "the pool grew past the usable cores";
    ExecutorPtr e = *exec;
    EXPECT_EQ(e->in_flight(), 0);
    busy.push_back(e);
    holders.emplace_back([e, &release] {
      e->Run([&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    });
    while (e->in_flight() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(busy.size(), most);
  // All busy, the pool at its largest: a VM that lives on still goes to the first two.
  for (int i = 0; i < 4; i++) {
    auto placed = SharedExecutor(VmLife::kLong);
    ASSERT_TRUE(placed.ok());
    EXPECT_TRUE((*placed)->name() == "js-shared-1" || (*placed)->name() == "js-shared-2")
        << (*placed)->name();
  }
  release = true;
  holders.clear();
  for (const auto& e : busy) EXPECT_EQ(e->in_flight(), 0);
  // Idle again: one of those serves, no new one.
  auto again = SharedExecutor(VmLife::kShort);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(std::find(busy.begin(), busy.end(), *again), busy.end());
}

// Keeps every executor of the shared pool that serves one-call VMs busy, as many as the pool
// makes for them, until released; the first one can be made to wait for another party.
struct BusySharedPool {
  std::atomic<bool> wait{false};
  std::deque<std::atomic<bool>> release;  // one per holder; a deque keeps them in place
  std::vector<ExecutorPtr> busy;
  std::vector<std::jthread> holders;  // last: joined first, once released
  ~BusySharedPool() {
    wait = false;
    for (auto& r : release) r = true;
    holders.clear();
  }
  void Hold(const ExecutorPtr& e, bool may_wait) {
    std::atomic<bool>& done = release.emplace_back(false);
    holders.emplace_back([this, e, may_wait, &done] {
      e->Run([&] {
        while (!done.load()) {
          if (may_wait && wait.load()) {
            WaitingCall waiting(e->cx());
            while (wait.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    });
    while (e->in_flight() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Until the pool hands out an executor it has already given.
  void Fill() {
    for (;;) {
      auto exec = SharedExecutor(VmLife::kShort);
      ASSERT_TRUE(exec.ok()) << exec.error().Text();
      if (std::find(busy.begin(), busy.end(), *exec) != busy.end()) return;
      busy.push_back(*exec);
      Hold(*exec, busy.size() == 1);
    }
  }
};

// Beyond one per core, the pool adds an executor only for one that waits for another party
// (a script's call that waits for the driver manager or a broker), and serves from it only
// while one waits: busy executors alone never spread short-lived VMs over more threads.
TEST(Executor, SharedPoolGrowsPastTheCoresOnlyForExecutorsThatWait) {
  const size_t most = std::max<size_t>(2, static_cast<size_t>(base::UsableCores()));
  BusySharedPool pool;
  pool.Fill();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(pool.busy.size(), most) << "busy executors made the pool grow past the cores";
  const std::vector<ExecutorPtr>& busy = pool.busy;
  pool.wait = true;
  while (!busy.front()->waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto extra = SharedExecutor(VmLife::kShort);
  ASSERT_TRUE(extra.ok());
  ASSERT_EQ(std::find(busy.begin(), busy.end(), *extra), busy.end())
      << "no executor was added for the one that waits";
  pool.Hold(*extra, false);
  // One waits: one more, and no further one.
  auto shared = SharedExecutor(VmLife::kShort);
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(*shared == *extra || std::find(busy.begin(), busy.end(), *shared) != busy.end())
      << (*shared)->name();
  // The wait ends and the extra one goes idle while the others stay busy: the busy ones
  // serve, not the idle extra one.
  pool.wait = false;
  pool.release.back() = true;
  while (busy.front()->waiting() || (*extra)->in_flight() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 4; i++) {
    auto again = SharedExecutor(VmLife::kShort);
    ASSERT_TRUE(again.ok());
    EXPECT_NE((*again)->name(), (*extra)->name());
  }
}

// A call posted for a one-call VM starts on an idle executor without its poster waiting for
// it. While every executor is busy, calls wait in the pool in the order they came, up to the
// given limit, and the first executor to go idle takes them; an owner's waiting calls can be
// dropped without touching the others'.
TEST(Executor, ShortCallsStartOnAnIdleExecutorOrWaitInOrderForOne) {
  ASSERT_EQ(WaitingShortCalls(), 0u);
  {
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    std::promise<std::string> ran_on;
    ASSERT_TRUE(PostShortCall(
        nullptr,
        [&, gone](const ExecutorPtr& e) {
          if (gone.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ran_on.set_value("its poster waited for it");
          } else {
            ran_on.set_value(e->OnThread() ? e->name() : "not on its executor");
          }
        },
        10));
    // Posted and not yet run: the poster did not wait.
    go.set_value();
    const std::string name = ran_on.get_future().get();
    EXPECT_EQ(name.rfind("js-shared-", 0), 0u) << name;
  }
  const int owner_a = 0, owner_b = 0;
  std::mutex mu;
  std::vector<std::string> order;  // guarded by mu
  auto note = [&](std::string what) {
    return [&, what](const ExecutorPtr&) {
      std::lock_guard lock(mu);
      order.push_back(what);
    };
  };
  auto held = std::make_shared<int>(0);  // what dropped calls held must be let go
  {
    BusySharedPool pool;
    pool.Fill();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(PostShortCall(&owner_a, note("a1"), 3));
    ASSERT_TRUE(PostShortCall(
        &owner_b, [held](const ExecutorPtr&) { *held = 1; }, 3));
    ASSERT_TRUE(PostShortCall(&owner_a, note("a2"), 3));
    EXPECT_EQ(WaitingShortCalls(), 3u);
    EXPECT_FALSE(PostShortCall(
        &owner_a, [held](const ExecutorPtr&) { *held = 2; }, 3))
        << "a fourth call was let wait beyond the limit of three";
    DropShortCalls(&owner_b);
    EXPECT_EQ(WaitingShortCalls(), 2u);
    EXPECT_EQ(held.use_count(), 1) << "a refused or dropped call still holds what it captured";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(order.empty()) << "a call ran while every executor was busy";
    }
    // One executor goes idle: it takes both, in order.
    pool.release.back() = true;
    for (int i = 0; i < 5000 && WaitingShortCalls() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 5000; ++i) {
      std::lock_guard lock(mu);
      if (order.size() == 2) break;
      mu.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      mu.lock();
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(*held, 0);
}

// While a busy executor waits for another party, the calls that wait for an executor start on
// one more, as a new VM would: they need not wait for that call.
TEST(Executor, ShortCallsWaitingForAnExecutorStartOnAnotherWhenOneWaits) {
  ASSERT_EQ(WaitingShortCalls(), 0u);
  BusySharedPool pool;
  pool.Fill();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::promise<std::string> ran_on;
  ASSERT_TRUE(PostShortCall(
      nullptr, [&](const ExecutorPtr& e) { ran_on.set_value(e->name()); }, 10));
  EXPECT_EQ(WaitingShortCalls(), 1u);
  auto ran = ran_on.get_future();
  EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  pool.wait = true;  // the first busy executor now waits
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string name = ran.get();
  for (const auto& e : pool.busy) EXPECT_NE(e->name(), name) << "it ran on a busy executor";
  EXPECT_EQ(WaitingShortCalls(), 0u);
}

// Parse workers go to the parse pool's executor with the fewest workers placed on it: an
// idle executor before a new one, never more than the pool's size, and a table's workers and
// the tables spread evenly. A lone VM has the bound in force; each further VM adds its share.
TEST(Executor, ParsePoolSpreadsWorkersAndBoundsTheVmsItHolds) {
  // A bound of its own makes a pool for this test; it holds as many executors as asked for,
  // within the usable cores.
  constexpr size_t kBound = 40u << 20;
  SetHeapLimit(kBound);
  const size_t size = std::min<size_t>(3, static_cast<size_t>(base::UsableCores()));
  SetParseExecutorLimit(size);
  std::vector<ExecutorPtr> placed;
  for (size_t i = 0; i < 2 * size; ++i) {
    auto exec = PlaceParseWorker();
    ASSERT_TRUE(exec.ok()) << exec.error().Text();
    placed.push_back(*exec);
    // Made only when every one made so far has a worker.
    EXPECT_EQ(ParseExecutorCount(), std::min(i + 1, size));
  }
  for (size_t i = 0; i < size; ++i) {
    EXPECT_EQ(placed[i]->name(), "js-parse-" + std::to_string(i + 1));
    EXPECT_EQ(std::count(placed.begin(), placed.end(), placed[i]), 2);
  }
  // Off again: the next worker goes to an executor with the fewest, the one left idle.
  UnplaceParseWorker(*placed[size - 1]);
  UnplaceParseWorker(*placed[size - 1]);
  auto next = PlaceParseWorker();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, placed[size - 1]);
  EXPECT_EQ(ParseExecutorCount(), size);

  const ExecutorPtr& exec = placed.front();
  EXPECT_EQ(exec->heap_bound(), kBound);
  auto first = GetVmOn(exec);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(exec->heap_bound(), kBound);
  auto second = GetVmOn(exec);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(exec->heap_bound(), kBound + kParseHeapBytesPerVm);
  second->reset();
  EXPECT_EQ(exec->heap_bound(), kBound);

  // Another bound: a pool of its own; the executors made for the old one are let go.
  first->reset();
  for (const auto& e : placed) UnplaceParseWorker(*e);
  UnplaceParseWorker(**next);
  SetHeapLimit(kDefaultHeapLimit);
  auto fresh = PlaceParseWorker();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(ParseExecutorCount(), 1u);
  EXPECT_EQ((*fresh)->heap_bound(), kDefaultHeapLimit);
  EXPECT_EQ(std::find(placed.begin(), placed.end(), *fresh), placed.end());
  UnplaceParseWorker(**fresh);
  SetParseExecutorLimit(0);
}

// VM creation failures, as the engine would report them at the two steps that carry codes.
TEST(VmCreation, FailuresCarryTheirCodes) {
  struct Case {
    internal::VmStep step;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {internal::VmStep::kSetState, kCodeSetState},
      {internal::VmStep::kInstallLibraries, kCodeRunPrograms},
  };
  auto exec = NewExecutor("creation-failures");
  ASSERT_TRUE(exec.ok());
  for (const auto& c : cases) {
    // Both ways of making a VM must report the failure alike.
    for (bool with_callback : {false, true}) {
      // Arms one failure at the given step for the next VM made on this executor.
      internal::FailNextVmAt(exec->get(), c.step, "simulated engine failure");
      bool called = false;
      auto vm = with_callback ? GetVmCallbackOn(*exec,
                                                [&](Scope&) {
                                                  called = true;
                                                  return base::Error();
                                                })
                              : GetVmOn(*exec);
      ASSERT_FALSE(vm.ok()) << c.code;
      // Both steps come before the callback, so it must not see a VM that is only partly set up.
      EXPECT_FALSE(called) << c.code;
      const errors::ResponseError* re = errors::AsResponse(vm.error());
      ASSERT_NE(re, nullptr) << vm.error().Text();
      EXPECT_EQ(re->Code, c.code);
      EXPECT_EQ(re->StatusCode, 400);
      EXPECT_EQ(re->Message, "");
      EXPECT_EQ(re->Field, "");
      EXPECT_TRUE(re->Data.empty()) << re->Data.dump();
      // The engine's error is the cause, and its text the record's text.
      ASSERT_TRUE(re->ERR);
      EXPECT_NE(re->ERR.Text().find("simulated engine failure"), std::string::npos)
          << re->ERR.Text();
      EXPECT_EQ(vm.error().Text(), re->ERR.Text());
      // The VM that failed must not stay in the count of live ones.
      EXPECT_EQ((*exec)->live_vms(), 0) << c.code;
      // The failure is of that one VM: the next one on the executor is whole.
      auto next = GetVmOn(*exec);
      ASSERT_TRUE(next.ok()) << next.error().Text();
      EXPECT_EQ(Eval(*next, "[typeof _state, _ === lodash]"), R"(["object",true])");
    }
  }
}

TEST(ScriptLogger, WritesThroughStructuredLoggerWithContext) {
  // The process id keeps log files of concurrent test runs apart.
  std::string path = testing::TempDir() + "/jsbase_log_" + std::to_string(getpid()) + ".log";
  logger::Config cfg;
  cfg.Level = 5;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = path;
  logger::InitLogger(cfg);
  auto log = std::make_shared<log::Log>();
  log->options.Key = "table-1";
  log->options.Module = "脚本日志";
  auto vm = GetVmCallback([&](Scope& s) -> base::Error {
    // A null object means that an engine error is pending; TakeError turns it into the error that
    // fails the creation.
    JS::RootedObject obj(s.cx(), log::NewLogObject(s.cx(), log));
    if (!obj) return s.TakeError();
    JS::RootedValue v(s.cx(), JS::ObjectValue(*obj));
    return s.SetGlobal("logger", v);
  });
  ASSERT_TRUE(vm.ok());
  Eval(*vm, "logger.Info('hello', 1, {a: 2}); logger.Error('bad'); logger.options.Key");
  // The file is read right after the call, so the entries must have been written out by the time
  // the call returns.
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The message is itself a string inside a JSON record, so the quotes of {"a":2} appear escaped
  // in the file.
  EXPECT_NE(all.find(R"(hello 1 {\"a\":2})"), std::string::npos) << all;
  // The Key option is written under the name "table", while scripts read it as logger.options.Key.
  EXPECT_NE(all.find(R"("table":"table-1")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("module":"脚本日志")"), std::string::npos) << all;
  EXPECT_EQ(Eval(*vm, "logger.options.Key"), R"("table-1")");
  std::remove(path.c_str());
}

// The engine's background work (sweeping, freeing, decommitting after a collection) runs on
// threads of ours, started when there is some and gone after a few idle seconds, instead of
// a fixed set of the engine's own that a driver at rest keeps for good.
TEST(Executor, EngineHelperWorkRunsOnThreadsThatEndWhenIdle) {
  auto exec = NewExecutor("helpers-test");
  ASSERT_TRUE(exec.ok());
  auto vm = GetVmOn(*exec);
  ASSERT_TRUE(vm.ok());
  for (int round = 0; round < 3; ++round) {
    auto r = (*vm)->EvalJson(
        "var kept = []; for (let i = 0; i < 200000; i++) kept.push({ i, s: 'x' + i }); "
        "kept.length");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    (*exec)->CollectNow();
  }
  const auto names = testsupport::ThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "JS Helper"), 0);
  EXPECT_GT(internal::HelperThreads(), 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (internal::HelperThreads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(internal::HelperThreads(), 0u);
}

// An executor that has gone quiet collects once what its last tasks left and gives the
// emptied chunks back; at rest it collects no more, and the next task starts the wait again.
TEST(Executor, CollectsOnceWhenItGoesIdle) {
  auto exec = NewExecutor("idle-gc-test");
  ASSERT_TRUE(exec.ok());
  auto vm = GetVmOn(*exec);
  ASSERT_TRUE(vm.ok());
  auto r = (*vm)->EvalJson(
      "var junk = []; for (let i = 0; i < 100000; i++) junk.push({ i, s: 'x' + i }); "
      "junk = null; 1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const size_t heap_busy = (*exec)->heap_bytes();
  auto wait_for_idle_gc = [&](uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kIdleCollectAfter * 5;
    while ((*exec)->idle_gc_count() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return (*exec)->idle_gc_count();
  };
  ASSERT_EQ(wait_for_idle_gc(1), 1u);
  EXPECT_LT((*exec)->heap_bytes(), heap_busy);
  std::this_thread::sleep_for(kIdleCollectAfter * 2);
  EXPECT_EQ((*exec)->idle_gc_count(), 1u);

  ASSERT_TRUE((*vm)->EvalJson("1").ok());
  EXPECT_EQ(wait_for_idle_gc(2), 2u);
}

// A socket watched by an executor is read on its thread whether the thread waits for tasks
// or is kept busy by them, once per watch; a cancelled watch never fires; the executor still
// collects when it goes idle with a watch outstanding; PostNext goes ahead of the queue.
TEST(Executor, WatchedSocketsFireOnItsThreadIdleOrBusy) {
  auto made = NewExecutor("watch-test");
  ASSERT_TRUE(made.ok());
  ExecutorPtr exec = *made;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<int> fired{0};
  std::atomic<bool> on_thread{true};
  auto ready = [&] {
    if (!exec->OnThread()) on_thread = false;
    fired++;
  };
  auto wait_fired = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fired < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fired.load();
  };

  ASSERT_NE(exec->WatchReadable(fds[0], ready), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fired, 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(wait_fired(1), 1);
  // Once per watch: the byte is still there, and nothing fires again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fired, 1);

  // Busy: a chain of tasks that keeps the queue from ever running dry.
  std::atomic<bool> busy{true};
  std::atomic<bool> fired_while_busy{false};
  std::function<void()> chain = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (busy) exec->Post(chain);
  };
  exec->Post(chain);
  ASSERT_NE(exec->WatchReadable(fds[0],
                                [&] {
                                  fired_while_busy = busy.load();
                                  ready();
                                }),
            0u);
  EXPECT_EQ(wait_fired(2), 2);
  EXPECT_TRUE(fired_while_busy);
  busy = false;

  // Cancelled before it fired: true once, and it never runs.
  char byte;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  const uint64_t token = exec->WatchReadable(fds[0], ready);
  ASSERT_NE(token, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(exec->CancelWatch(token));
  EXPECT_FALSE(exec->CancelWatch(token));
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fired, 2);
  EXPECT_TRUE(on_thread);

  // Idle with a watch that does not fire: the collection after tasks still comes.
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  const uint64_t idle_gcs = exec->idle_gc_count();
  const uint64_t quiet = exec->WatchReadable(fds[0], ready);
  exec->Run([] {});
  const auto deadline = std::chrono::steady_clock::now() + kIdleCollectAfter * 5;
  while (exec->idle_gc_count() == idle_gcs && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(exec->idle_gc_count(), idle_gcs + 1);
  EXPECT_TRUE(exec->CancelWatch(quiet));

  // PostNext runs before what was queued.
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::promise<void> running;
  exec->Post([&, released] {
    running.set_value();
    released.wait();
    note("first");
  });
  running.get_future().wait();
  exec->Post([&] { note("queued"); });
  exec->PostNext([&] { note("next"); });
  release.set_value();
  exec->Run([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"first", "next", "queued"}));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace jsbase
