// How many cores the process may run on: its CPU affinity (what `taskset` or a container's
// cpuset leaves it), not the machine's count. Pools that size themselves to the cores use
// it, so a driver confined to two cores does not start a thread per core of the machine.
#pragma once

namespace base {

// At least 1.
int UsableCores();

}  // namespace base
