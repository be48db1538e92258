#pragma once
// Long runs: the statuses of a run's files, the JSON Lines report, sharding a run across processes and
// skipping outputs that are already up to date.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "batch/run_batch.h"
#include "batch/settings.h"

namespace tvx {

// The one set of statuses: "written", "damaged" (data incomplete, written as far as it could be read or
// left out with SkipDamaged), "skipped" (output already up to date), "superseded" (a later file has the
// same output name), "failed".
const char* FileStatus(const BatchFileResult& r);

// text as the inside of a JSON string: quotes, backslashes and control characters escaped; bytes that
// are not UTF-8 become U+FFFD (a name on disk need not be UTF-8, a JSON text must).
std::string JsonString(const std::string& text);
// Whether text is valid UTF-8 (so that JsonString kept it whole).
bool IsValidUtf8(const std::string& text);

// One JSON object per file, in list order, each line written whole and flushed as the file finishes, so
// that a killed run leaves a valid report of what it did; a summary object closes it. The report is
// written as "NAME.part" and renamed to NAME when it is closed: a run that ends before (killed, or a
// failure that ends the process) leaves its report as "NAME.part", and NAME as it was.
class RunReport {
public:
    RunReport() = default;
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;
    ~RunReport();
    // Starts the report (an earlier "NAME.part" is replaced, NAME is kept until Close); "" on success,
    // else why it cannot be written.
    std::string Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    void Add(const BatchFileResult& r);
    // The closing object: the counts, the run's milliseconds, and whether it was interrupted or stopped;
    // then the report takes its name. "" on success, else why it could not (the report stays as ".part").
    std::string Close(const BatchSummary& summary, int extraFailures, double milliseconds, const std::string& shard);

private:
    void WriteLine(const std::string& line);
    int fd_ = -1;
    std::string path_, part_;
};

// The name a report has while it is written.
std::string ReportPartName(const std::string& path);

// Why a report at `report` would destroy part of the run: it (or its ".part" name) is one of the inputs
// or one of the outputs, by name or by file identity (another spelling, a link, a hard link); "" when it
// is none of them. outputs[i] is the output of inputs[i].
std::string ReportClash(const std::string& report, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs);

// "%k" in a report name becomes the shard number (1 when the run is not sharded).
std::string ReportFileName(const std::string& pattern, int shardIndex);

// The shard (1..count) of an output: FNV-1a 64 of its path relative to the output folder, so that every
// process of a sharded run agrees however the folder is spelled, and inputs sharing an output name share
// a shard.
int ShardOfOutput(const std::string& output, const std::string& outputFolder, int count);
uint64_t Fnv1a64(const std::string& bytes);

// The entries of files (with their planned outputs) that belong to settings' shard.
std::vector<std::string> ShardShare(const std::vector<std::string>& files, const std::vector<std::string>& outputs,
                                    const BatchSettings& settings);

// K and N from a scheduler's environment: a Slurm array (K = SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN + 1,
// N = SLURM_ARRAY_TASK_COUNT), else a Kubernetes Indexed Job (K = JOB_COMPLETION_INDEX + 1, N = shardCount,
// 0 when not given). "" on success, else what is missing or out of range.
std::string ShardFromEnvironment(int shardCount, int& k, int& n);

// Whether output exists and was modified after source (a run may then skip source). A web address or a
// source that cannot be examined is never up to date.
bool OutputIsCurrent(const std::string& source, const std::string& output);
// The same from stats already taken (nullopt: the file could not be examined).
bool OutputIsCurrent(const std::optional<struct stat>& source, const std::optional<struct stat>& output);

}  // namespace tvx
