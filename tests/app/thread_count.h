#pragma once
// Counting the threads a component leaves behind.
#include <dirent.h>

#include <cstdio>
#include <string>

namespace tvx::test {

// Threads of this process started with std::thread (they carry the program's name; Qt names its own,
// whose pool threads come and go on their own schedule, so they are left out).
inline int OwnThreadCount() {
    auto comm = [](const std::string& path) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char buf[64] = {};
            if (std::fgets(buf, sizeof buf, f)) text = buf;
            std::fclose(f);
        }
        return text;
    };
    const std::string own = comm("/proc/self/comm");
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && comm(std::string("/proc/self/task/") + e->d_name + "/comm") == own) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace tvx::test
