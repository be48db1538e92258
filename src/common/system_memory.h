#pragma once
// What the machine (and the control group the process runs in) lets the process use.
#include <cstdint>

namespace tvx {

// Available physical memory in bytes (MemAvailable, or free memory), 0 when the system does not say.
int64_t AvailablePhysicalMemory();
// The control group's memory limit in bytes, or -1 when there is none.
int64_t ControlGroupMemoryLimit();
// Half of the smaller of the two: what a batch may plan to use so that a cluster job is refused a file
// rather than killed. 1 GiB when the system tells neither.
int64_t DefaultMemoryBudget();

}  // namespace tvx
