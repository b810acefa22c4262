// Handing memory the process freed back to the system.
#pragma once

#include <malloc.h>

namespace base {

// The allocator keeps freed pages for reuse by the arena that freed them, so memory a
// torn-down table took stays resident after it is freed. This returns the free pages of
// every arena; it takes each arena's lock for a few milliseconds, so it is for a teardown,
// never for every message.
inline void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace base
