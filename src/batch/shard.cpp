// Dividing a long run: shards of the list for several processes, and skipping work already done.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "batch/run_report.h"
#include "io/url_loader.h"

namespace tvx {

uint64_t Fnv1a64(const std::string& bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

int ShardOfOutput(const std::string& output, const std::string& outputFolder, int count) {
    if (count <= 1) return 1;
    namespace fs = std::filesystem;
    const fs::path out = fs::path(output).lexically_normal();
    fs::path rel = out.lexically_relative(fs::path(outputFolder.empty() ? "." : outputFolder).lexically_normal());
    // An output outside the folder (not made by this program's naming) still has a stable key: its path.
    const std::string key = (rel.empty() || *rel.begin() == "..") ? out.generic_string() : rel.generic_string();
    return static_cast<int>(Fnv1a64(key) % static_cast<uint64_t>(count)) + 1;
}

std::vector<std::string> ShardShare(const std::vector<std::string>& files, const std::vector<std::string>& outputs,
                                    const BatchSettings& settings) {
    std::vector<std::string> mine;
    for (size_t i = 0; i < files.size() && i < outputs.size(); ++i)
        if (ShardOfOutput(outputs[i], settings.OutputFolder, settings.ShardCount) == settings.ShardIndex)
            mine.push_back(files[i]);
    return mine;
}

namespace {

// A whole decimal number from the environment; nullopt when unset, empty or not a number.
std::optional<long long> EnvNumber(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (errno || *end != '\0') return std::nullopt;
    return n;
}

}  // namespace

std::string ShardFromEnvironment(int shardCount, int& k, int& n) {
    constexpr long long kMax = 1000000;
    if (std::getenv("SLURM_ARRAY_TASK_ID")) {
        const auto id = EnvNumber("SLURM_ARRAY_TASK_ID");
        const auto min = EnvNumber("SLURM_ARRAY_TASK_MIN");
        const auto count = EnvNumber("SLURM_ARRAY_TASK_COUNT");
        if (!id || !min || !count)
            return "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_COUNT must all be whole numbers";
        const long long kk = *id - *min + 1;
        if (*count < 1 || *count > kMax || kk < 1 || kk > *count)
            return "the Slurm array task " + std::to_string(*id) + " (from " + std::to_string(*min) + ", " +
                   std::to_string(*count) + " tasks) gives shard " + std::to_string(kk) + " of " +
                   std::to_string(*count) + ", outside 1.." + std::to_string(*count) +
                   " (arrays with a step are not supported)";
        k = static_cast<int>(kk);
        n = static_cast<int>(*count);
        return "";
    }
    if (std::getenv("JOB_COMPLETION_INDEX")) {
        const auto index = EnvNumber("JOB_COMPLETION_INDEX");
        if (!index) return "JOB_COMPLETION_INDEX must be a whole number";
        if (shardCount < 1) return "JOB_COMPLETION_INDEX needs --shard-count N (the Job's completions)";
        if (*index < 0 || *index >= shardCount)
            return "JOB_COMPLETION_INDEX " + std::to_string(*index) + " is outside 0.." + std::to_string(shardCount - 1);
        k = static_cast<int>(*index) + 1;
        n = shardCount;
        return "";
    }
    return "neither SLURM_ARRAY_TASK_ID (a Slurm array) nor JOB_COMPLETION_INDEX (a Kubernetes Indexed Job) is set";
}

bool OutputIsCurrent(const std::optional<struct stat>& in, const std::optional<struct stat>& out) {
    if (!in || !out || !S_ISREG(out->st_mode)) return false;
    if (out->st_mtim.tv_sec != in->st_mtim.tv_sec) return out->st_mtim.tv_sec > in->st_mtim.tv_sec;
    return out->st_mtim.tv_nsec > in->st_mtim.tv_nsec;
}

bool OutputIsCurrent(const std::string& source, const std::string& output) {
    if (IsWebAddress(source)) return false;
    struct stat in {}, out {};
    if (stat(source.c_str(), &in) != 0 || stat(output.c_str(), &out) != 0) return false;
    return OutputIsCurrent(std::optional<struct stat>(in), std::optional<struct stat>(out));
}

}  // namespace tvx
