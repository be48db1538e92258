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

// Lets freed blocks of up to 32 MiB (a decoded photo of 10 megapixels) stay with the process, so that the
// next file of a batch reuses the pages instead of mapping and faulting in fresh ones; that cost a fifth
// of a batch's time. Larger blocks still go back to the system when freed. Idempotent.
void KeepFreedImageMemory();

}  // namespace tvx
