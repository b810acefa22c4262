// The engine's helper threads (background parsing and compilation, parallel and background
// collection work) run on a pool of ours instead of the engine's own.
//
// The engine starts a fixed set of helper threads for the whole process, sized by the
// machine's processors rather than the process's CPU affinity, and keeps them for good: eight
// threads of a driver at rest that had nothing for them to do. Ours start when the engine
// hands them a task, one per usable core at most, and end after a few seconds without one.
#pragma once

#include <cstddef>

namespace jsbase::internal {

// Once, after JS_Init and before the first context is made.
void UseOwnHelperThreads();

// Helper threads running now (for tests and monitoring).
size_t HelperThreads();

}  // namespace jsbase::internal
