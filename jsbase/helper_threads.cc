#include "jsbase/helper_threads.h"

// The helper-thread header needs the engine's export macros first.
// clang-format off
#include <jsapi.h>
#include <js/HelperThreadAPI.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "base/cores.h"
#include "base/task_queue.h"

namespace jsbase::internal {

namespace {

using namespace std::chrono_literals;

// The engine's own cap on its helper threads.
constexpr size_t kMaxHelperThreads = 8;
// What the engine takes as the tasks' stack: it keeps its own use within this, and our
// threads have the platform's default stack, which is larger.
constexpr size_t kHelperStackBytes = 2u << 20;

size_t Threads() {
  return std::clamp<size_t>(static_cast<size_t>(base::UsableCores()), 2, kMaxHelperThreads);
}

base::TaskQueue* Pool() {
  // Never destroyed: the engine may hand over a task while the process exits, and tasks
  // it waits for (JS_ShutDown) must still find a thread.
  static base::TaskQueue* const pool = new base::TaskQueue(base::TaskQueue::Options{
      .threads = Threads(),
      .name = "js-helper",
      .idle_timeout = 5s,
  });
  return pool;
}

// Called by the engine with its helper-thread lock held: it must only queue the task.
void Dispatch(JS::DispatchReason) {
  // Refused only when no thread can be started at all: the task then stays queued in the
  // engine for the next dispatch.
  (void)Pool()->Push([] { JS::RunHelperThreadTask(); });
}

}  // namespace

void UseOwnHelperThreads() {
  JS::SetHelperThreadTaskCallback(&Dispatch, Threads(), kHelperStackBytes);
}

size_t HelperThreads() { return Pool()->Workers(); }

}  // namespace jsbase::internal
