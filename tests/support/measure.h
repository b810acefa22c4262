// What benchmarks read off a running driver process from outside (a figure of its
// /proc/PID/status, one series of its /metrics endpoint) and how they sum up latencies.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A figure of /proc/PID/status ("Threads", "VmRSS", "VmHWM" in kB, ...); -1 when absent.
long ProcStatus(pid_t pid, const std::string& key);

// User plus system CPU time of a process so far, in seconds; -1 when unreadable.
double CpuSeconds(pid_t pid);

// The context switches, voluntary and not, of the process's threads that are alive now
// (a thread that has ended takes its own with it).
long ContextSwitches(pid_t pid);

// The value of one series of the driver's /metrics on 127.0.0.1:`port` (the full series text,
// labels included); 0 when it is not there, -1 when the endpoint cannot be reached.
double ReadMetric(int port, const std::string& series);

// The p-quantile (0..1) of `v` by rank; 0 for none.
double Percentile(std::vector<double> v, double p);

}  // namespace testsupport
