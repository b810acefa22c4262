/*
 * Counts the calling thread's affinity mask, falling back to the standard library's figure.
 */
#include "base/cores.h"

#include <sched.h>

#include <thread>

namespace base {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails if the kernel's mask outgrows cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  // 0 means unknown.
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace base
