#include "common/system_memory.h"

#include <malloc.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tvx {

int64_t AvailablePhysicalMemory() {
    std::ifstream f("/proc/meminfo");
    std::string key;
    int64_t value = 0;
    std::string unit;
    while (f >> key >> value) {
        std::getline(f, unit);
        if (key == "MemAvailable:") return value * 1024;
    }
    struct sysinfo si {};
    if (sysinfo(&si) == 0) return int64_t(si.freeram) * int64_t(si.mem_unit ? si.mem_unit : 1);
    return 0;
}

namespace {

// A number from a control-group file; -1 for "max", a missing file or anything else.
int64_t ReadLimit(const char* path) {
    std::ifstream f(path);
    std::string text;
    if (!(f >> text) || text == "max") return -1;
    try {
        const long long v = std::stoll(text);
        // Version 1 reports "no limit" as a huge page-aligned number.
        return v > 0 && v < (int64_t(1) << 60) ? v : -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace

int64_t ControlGroupMemoryLimit() {
    int64_t v2 = ReadLimit("/sys/fs/cgroup/memory.max");
    if (v2 > 0) return v2;
    return ReadLimit("/sys/fs/cgroup/memory/memory.limit_in_bytes");
}

int64_t DefaultMemoryBudget() {
    int64_t m = AvailablePhysicalMemory();
    const int64_t limit = ControlGroupMemoryLimit();
    if (limit > 0) m = m > 0 ? std::min(m, limit) : limit;
    return m > 0 ? m / 2 : int64_t(1) << 30;
}

void KeepFreedImageMemory() {
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        // A freed block at the top of the heap stays unless more than this is free there.
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        return true;
    }();
    (void)done;
}

}  // namespace tvx
