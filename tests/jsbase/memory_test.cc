// The memory bound of executors: scripts that allocate without end fail their call, and the
// process and the VM live on. The cases run in a child process (this executable again) under
// an address-space limit, so a bound that failed would end the child, not the test run.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "jsbase/jsbase.h"
#include "tests/support/process.h"

namespace jsbase {
namespace {

constexpr const char* kChildVariable = "JSBASE_MEMORY_CHILD";
constexpr size_t kBound = 64u << 20;

// `n` zero bytes, gzip-compressed (a few hundred KB for hundreds of MB).
std::vector<uint8_t> GzipZeros(size_t n) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::vector<uint8_t> zeros(1 << 20), out, buf(1 << 16);
  for (size_t done = 0; done < n;) {
    const size_t chunk = std::min(zeros.size(), n - done);
    done += chunk;
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(chunk);
    const int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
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

// The address space the child may use on top of what it holds before the cases: more than
// the bound and its overshoot, far less than a script that is not stopped would take.
constexpr size_t kAddressSpaceHeadroom = size_t{1} << 30;

size_t AddressSpaceInUse() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  if (fscanf(f, "%lu", &pages) != 1) pages = 0;
  fclose(f);
  return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

// AddressSanitizer reserves terabytes of address space for its shadow memory: no address
// limit can be set under it, and the cases rely on the bound alone there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanLimitAddressSpace = false;
#else
constexpr bool kCanLimitAddressSpace = true;
#endif

TEST(MemoryBoundChild, RunawayAllocationFailsTheCallAndTheVmServesTheNext) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs in the child of MemoryBound tests";
  auto exec = NewExecutor("memory-bound", GcPolicy{.max_heap_bytes = kBound});
  ASSERT_TRUE(exec.ok()) << exec.error().Text();
  auto made = GetVmOn(*exec);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  VmPtr vm = *made;
  auto bomb = GzipZeros(size_t{200} << 20);  // inflates to 200 MiB
  base::Error err = vm->Run([&](Scope& s) -> base::Error {
    JS::RootedValue g(s.cx());
    if (auto e = BytesToBuffer(s, bomb, &g)) return e;
    return s.SetGlobal("bomb", g);
  });
  ASSERT_FALSE(err) << err.Text();
  // Touches the libraries a handler would, so their share of the heap is in place.
  ASSERT_TRUE(vm->EvalJson("_.chunk([1], 1).length + Buffer.from('x').length").ok());

  if (kCanLimitAddressSpace) {
    const rlimit limit{AddressSpaceInUse() + kAddressSpaceHeadroom,
                       AddressSpaceInUse() + kAddressSpaceHeadroom};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  }

  // Each runaway case counts in `held` the bytes it keeps, so the test sees how far past
  // the bound it got: well within the address-space headroom, so that only the bound can
  // have stopped it.
  struct Case {
    const char* name;
    const char* code;
    const char* error;  // empty: the bound's own text
  };
  const std::string bound = HeapLimitText(kBound);
  const Case cases[] = {
      // Each string a distinct 1 MiB of characters (indexOf flattens the rope `+` makes).
      {"1 MiB strings without end",
       "(() => { const kept = []; for (let i = 0; ; i++) { const s = 'x'.repeat(1 << 20) + i; "
       "s.indexOf('y'); kept.push(s); held += 2 ** 20; } })()",
       ""},
      {"the same, caught and tried again",
       "(() => { const kept = []; for (;;) { try { for (let i = 0; ; i++) { "
       "const s = 'y'.repeat(1 << 20) + i; s.indexOf('x'); kept.push(s); held += 2 ** 20; } "
       "} catch (e) {} } })()",
       ""},
      {"small objects without end",
       "(() => { const kept = []; for (let i = 0; ; i++) { kept.push({ i }); held += 32; } })()",
       ""},
      {"array storage without end",
       "(() => { const kept = []; for (let i = 0; ; i++) { kept.push(i, i, i, i); held += 32; } "
       "})()",
       ""},
      {"array buffers without end",
       "(() => { const kept = []; for (;;) { kept.push(new ArrayBuffer(1 << 20)); "
       "held += 2 ** 20; } })()",
       ""},
      {"typed arrays without end",
       "(() => { const kept = []; for (;;) { kept.push(new Uint8Array(1 << 16)); "
       "held += 2 ** 16; } })()",
       ""},
      {"Buffer.alloc without end",
       "(() => { const kept = []; for (;;) { kept.push(Buffer.alloc(4096)); held += 4096; } "
       "})()",
       ""},
      {"Buffer.from of a growing array",
       "(() => { const kept = []; const part = new Array(1 << 16).fill(7); for (;;) { "
       "kept.push(Buffer.from(part)); held += 2 ** 16; } })()",
       ""},
      {"a gzip bomb", "apilib.UnGzip(bomb)", "gzip: inflated data: larger than 64 MiB"},
      {"a byte array of 4 GiB", "apilib.Unzip({ length: 2 ** 32 - 1 })",
       "byte array: larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vm->EvalJson("globalThis.held = 0").ok());
    const uint64_t stops = (*exec)->memory_stops();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = vm->EvalJson(c.code);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    auto held = vm->EvalJson("held");
    ASSERT_TRUE(held.ok()) << held.error().Text();
    const double past = std::stod(*held) / double(kBound);
    if (*c.error) {
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      EXPECT_EQ(StopCauseOf(r.error()), StopCause::kNone);
    } else {
      EXPECT_EQ(r.error().Text(), bound);
      EXPECT_EQ(StopCauseOf(r.error()), StopCause::kMemory);
      EXPECT_EQ((*exec)->memory_stops(), stops + 1);
      // Stopped by the bound, not by the system refusing memory near the headroom.
      EXPECT_LT(past, 1.5) << "held " << *held << " bytes";
    }
    std::printf("%s: stopped after %.2f s, holding %.2f of the bound\n", c.name,
                std::chrono::duration<double>(took).count(), past);
    // The VM serves the next call, and what the failed call held is gone.
    auto next = vm->EvalJson("[1, 2].map(x => x * 2)");
    ASSERT_TRUE(next.ok()) << next.error().Text();
    EXPECT_EQ(*next, "[2,4]");
    EXPECT_LT((*exec)->CollectNow(), kBound / 2);
  }
  // Other VMs of the executor were never affected.
  auto other = GetVmOn(*exec);
  ASSERT_TRUE(other.ok()) << other.error().Text();
  auto sum = (*other)->EvalJson("2 + 2");
  ASSERT_TRUE(sum.ok()) << sum.error().Text();
  EXPECT_EQ(*sum, "4");
}

// The shared executors hold the command and response VMs of every table: with a bound per
// executor alone, enough VMs at rest fill it and every call there fails. Their bound grows by
// a share per VM held, and a runaway call there is still stopped.
TEST(MemoryBound, AnExecutorsBoundGrowsWithTheVmsItHolds) {
  constexpr size_t kBase = 8u << 20;
  constexpr size_t kPerVm = 6u << 20;
  const char* busy50ms =
      "(() => { const t = Date.now(); while (Date.now() - t < 50) {} return _.size([1]) + "
      "moment.utc(0).year(); })()";
  struct Case {
    const char* name;
    size_t per_vm;
    bool calls_fail;  // VMs at rest alone pass the bound
  };
  const Case cases[] = {
      {"a bound per executor", 0, true},
      {"a bound that grows per VM", kPerVm, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exec =
        NewExecutor(c.name, GcPolicy{.max_heap_bytes = kBase, .heap_bytes_per_vm = c.per_vm});
    ASSERT_TRUE(exec.ok()) << exec.error().Text();
    std::vector<VmPtr> vms;
    bool failed = false;
    // VMs like a table's command VM, until they hold twice the executor's own bound.
    while (!failed && vms.size() < 200 && (*exec)->MeasureHeld() < 2 * kBase) {
      auto vm = GetVmOn(*exec);
      failed = !vm.ok() || !(*vm)->EvalJson(busy50ms).ok();
      if (vm.ok()) vms.push_back(*vm);
    }
    // Each call runs long enough to have its memory measured.
    for (auto& vm : vms) failed = failed || !vm->EvalJson(busy50ms).ok();
    EXPECT_EQ(failed, c.calls_fail) << vms.size() << " VMs hold " << (*exec)->MeasureHeld();
    if (c.calls_fail) continue;
    std::printf("%zu VMs with two libraries touched hold %.1f MiB (%.2f MiB each)\n", vms.size(),
                double((*exec)->MeasureHeld()) / (1 << 20),
                double((*exec)->MeasureHeld()) / (1 << 20) / double(vms.size()));
    const size_t bound = kBase + vms.size() * kPerVm;
    EXPECT_EQ((*exec)->heap_bound(), bound);
    auto r = vms.front()->EvalJson(
        "(() => { const kept = []; for (;;) kept.push(new Uint8Array(1 << 20)); })()");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), HeapLimitText(bound));
    EXPECT_EQ(StopCauseOf(r.error()), StopCause::kMemory);
    EXPECT_EQ(*vms.back()->EvalJson("1 + 1"), "2");
    // Dropped VMs take their share with them.
    vms.pop_back();
    EXPECT_EQ((*exec)->heap_bound(), bound - kPerVm);
  }
  // The shared pool's executors are made so.
  auto shared = GetVm();
  ASSERT_TRUE(shared.ok()) << shared.error().Text();
  const Executor& e = (*shared)->executor();
  EXPECT_EQ(e.heap_bound(), HeapLimit() + size_t(e.live_vms()) * kSharedHeapBytesPerVm);
}

TEST(MemoryBound, RunawayAllocationFailsItsCallUnderAnAddressSpaceLimit) {
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  testsupport::Process child;
  ASSERT_TRUE(child.Start({self, "--gtest_filter=MemoryBoundChild.*"}, {{kChildVariable, "1"}}));
  const int status = child.Wait(std::chrono::seconds(240));
  std::printf("%s", child.Output().c_str());
  EXPECT_EQ(status, 0) << child.Output() << child.Errors();
  EXPECT_NE(child.Output().find("[  PASSED  ] 1 test"), std::string::npos);
}

}  // namespace
}  // namespace jsbase
