#pragma once
// Small helpers shared by the tests: a private scratch folder, whole-file reads, and the reference
// tools (Pillow, ImageMagick) run as separate processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tvx::test {

// A fresh folder under the system temp folder, removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tvx-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> ReadAll(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void WriteAll(const std::string& name, const std::vector<uint8_t>& data) {
    std::ofstream f(name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// True when running under CI, where a missing reference tool is a failure rather than a skip.
inline bool UnderCI() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::string(ci) != "false";
}

inline bool HaveImageMagick() { return access("/usr/bin/convert", X_OK) == 0; }
inline bool HavePillow() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

// A reference tool is optional on a developer machine but required under CI.
#define TVX_REQUIRE_TOOL(present, name)                                              \
    do {                                                                             \
        if (!(present)) {                                                            \
            if (::tvx::test::UnderCI()) FAIL() << name << " is required under CI";   \
            GTEST_SKIP() << name << " is not installed";                             \
        }                                                                            \
    } while (0)

// Runs a shell command, returning its standard output; status receives the exit code.
inline std::vector<uint8_t> RunCapture(const std::string& cmd, int& status) {
    std::vector<uint8_t> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    int rc = pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The text as one word of a shell command.
inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace tvx::test
