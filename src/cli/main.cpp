// tarvilex-batch: the batch job from the command line.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "batch/inputs.h"
#include "batch/run_batch.h"
#include "batch/settings.h"
#include "cli/options.h"
#include "batch/run_report.h"
#include "common/error.h"
#include "io/engine.h"
#include "io/file_format.h"
#include "io/img_io.h"
#include "io/stream.h"
#include "common/system_memory.h"

#ifndef TVX_VERSION
#define TVX_VERSION "2.0.0"
#endif

namespace fs = std::filesystem;
using namespace tvx;
using tvx::cli::Options;
using tvx::cli::UsageError;

namespace {

// The signal that asked the run to end (0: none). The batch starts and saves nothing after it.
std::atomic<int> gInterrupt{0};
std::atomic<int> gSignals{0};
// A second signal (the impatient second Ctrl-C) only asks again: the run is already ending, and ending
// the process here would leave the run's temporary copies of sources and its unfinished report behind.
// A third one ends the process at once, for a run that cannot end.
void OnInterrupt(int sig) {
    gInterrupt.store(sig);
    if (gSignals.fetch_add(1) + 1 >= 3) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Control characters of a text (a file name with a newline, say) written as escapes, so that no name can
// break a line or forge a message.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

// The run's report (--report), written as files finish; opened before anything is read.
RunReport gReport;

// "1:02:03" or "4:05".
std::string Duration(double seconds) {
    const long long t = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
    return buf;
}

// The closing line: "N written, M failed", then ", S skipped" and ", D damaged" when not zero.
void PrintClosingLine(long long written, long long failed, long long skipped, long long damaged) {
    std::string line = std::to_string(written) + " written, " + std::to_string(failed) + " failed";
    if (skipped) line += ", " + std::to_string(skipped) + " skipped";
    if (damaged) line += ", " + std::to_string(damaged) + " damaged";
    std::printf("%s\n", line.c_str());
}

class CliProgress : public BatchProgress {
public:
    explicit CliProgress(int plainEvery = 10) : tty_(isatty(STDERR_FILENO) == 1), plainEvery_(plainEvery) {}
    void Begin(int fileCount) override {
        total_ = fileCount;
        started_ = lastPlain_ = std::chrono::steady_clock::now();
        Draw(0);
    }
    void Warning(const std::string& text) override {
        Clear();
        std::fprintf(stderr, "warning: %s\n", Printable(text).c_str());
    }
    void FileDone(int done, const BatchFileResult& result) override {
        gReport.Add(result);
        if (result.Status == BatchFileStatus::Skipped) ++skipped_;
        if (!result.Note.empty()) {
            Clear();
            std::fprintf(stderr, "note: %s: %s\n", Printable(result.Source).c_str(), Printable(result.Note).c_str());
        }
        if (!result.Damage.empty()) {
            Clear();
            const char* outcome = result.Written()                             ? "written as far as it could be read"
                                  : result.Status == BatchFileStatus::LeftOut ? "not written (--skip-damaged)"
                                                                              : "not written";
            std::fprintf(stderr, "warning: %s: damaged: %s; %s\n", Printable(result.Source).c_str(),
                         Printable(result.Damage).c_str(), outcome);
        }
        if (!result.Error.empty() && result.Status != BatchFileStatus::Written &&
            result.Status != BatchFileStatus::Skipped) {  // a skip is no error
            Clear();
            std::fprintf(stderr, "error: %s: %s\n", Printable(result.Source).c_str(), Printable(result.Error).c_str());
        }
        Draw(done);
    }
    void End() override { Clear(); }
    int Total() const { return total_; }

private:
    // Files done of the total, the rate and the time left. The rate counts the files actually handled:
    // skipped ones take no time and would make the estimate far too short.
    std::string Figures(int done) const {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        const int handled = done - skipped_;
        std::string text = std::to_string(done) + "/" + std::to_string(total_);
        if (handled > 0 && elapsed > 0) {
            const double rate = handled / elapsed;
            char buf[96];
            std::snprintf(buf, sizeof buf, ", %.1f files/s, %s left", rate,
                          Duration((total_ - done) / rate).c_str());
            text += buf;
        }
        return text;
    }
    // A bar redrawn in place on a terminal; elsewhere (a log) a plain line every plainEvery_ seconds, so
    // that short runs stay quiet and long ones show they are alive.
    void Draw(int done) {
        if (total_ <= 0) return;
        if (!tty_) {
            const auto now = std::chrono::steady_clock::now();
            const bool due = std::chrono::duration<double>(now - lastPlain_).count() >= plainEvery_;
            if (done == 0 || !due) return;
            lastPlain_ = now;
            std::fprintf(stderr, "progress: %s\n", Figures(done).c_str());
            return;
        }
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(static_cast<long long>(done) * kWidth / total_);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), ' ');
        std::fprintf(stderr, "\r[%s] %s\033[K", bar.c_str(), Figures(done).c_str());
        std::fflush(stderr);
        drawn_ = true;
    }
    void Clear() {
        if (!drawn_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn_ = false;
    }
    bool tty_;
    bool drawn_ = false;
    int total_ = 0;
    int plainEvery_;
    int skipped_ = 0;
    std::chrono::steady_clock::time_point started_, lastPlain_;
};

// The images a folder input gives (at every depth with -r), and the sub-folder of each, placed from
// `at` on in subfolders.
std::vector<std::string> ListFolderInput(const std::string& folder, const Options& o, size_t at,
                                         std::vector<std::string>& subfolders, std::string* error) {
    subfolders.resize(at);
    if (!o.recursive) {
        std::vector<std::string> images = ListFolderImages(folder, error);
        subfolders.resize(at + images.size());
        return images;
    }
    std::vector<std::string> problems;
    std::vector<TreeImage> tree = ListFolderTree(folder, o.settings.OutputFolder, &problems, error);
    for (const std::string& p : problems) std::fprintf(stderr, "warning: %s\n", Printable(p).c_str());
    std::vector<std::string> images;
    images.reserve(tree.size());
    for (TreeImage& t : tree) {
        images.push_back(std::move(t.Path));
        subfolders.push_back(std::move(t.Subfolder));
    }
    return images;
}

// --dry-run: the input -> output mapping and the warnings of the run, on nothing read or written.
int DryRun(const std::vector<std::string>& files, const BatchSettings& settings, int extraFailures) {
    std::vector<std::string> warnings;
    const std::vector<BatchPlanEntry> plan = PlanBatch(files, settings, &warnings);
    for (const std::string& w : warnings) std::fprintf(stderr, "warning: %s\n", Printable(w).c_str());
    int refused = extraFailures, toWrite = 0, skipped = 0;
    for (const BatchPlanEntry& e : plan) {
        if (e.Refusal.empty()) {
            ++toWrite;
            std::printf("%s -> %s\n", Printable(e.Source).c_str(), Printable(e.Output).c_str());
        } else if (e.Skipped) {
            ++skipped;
            std::fprintf(stderr, "skipped: %s: %s\n", Printable(e.Source).c_str(), Printable(e.Refusal).c_str());
        } else {
            ++refused;
            std::fprintf(stderr, "error: %s: %s\n", Printable(e.Source).c_str(), Printable(e.Refusal).c_str());
        }
    }
    std::fflush(stderr);
    std::printf("dry run: %d to write, %d refused%s; nothing written\n", toWrite, refused,
                skipped ? (", " + std::to_string(skipped) + " skipped").c_str() : "");
    return refused ? kExitFailed : kExitOk;
}

// --report: refused (exit 2) when it would replace an input or an output of the run, known before any
// image is read; a dry run says where it would go and opens nothing.
int CheckReport(const Options& o, const std::vector<std::string>& files, const BatchSettings& settings) {
    if (o.reportPattern.empty()) return 0;
    const std::string report = ReportFileName(o.reportPattern, settings.ShardIndex);
    const bool dryRun = o.dryRun;
    std::vector<std::string> outputs;
    for (const BatchPlanEntry& e : PlanBatch(files, settings, nullptr)) outputs.push_back(e.Output);
    std::string why = ReportClash(report, files, outputs);
    if (why.empty() && !dryRun) why = gReport.Open(report);
    if (!why.empty()) {
        std::fprintf(stderr, "tarvilex-batch: option '--report': cannot write %s: %s\n", Printable(report).c_str(),
                     Printable(why).c_str());
        return kExitUsage;
    }
    if (dryRun)
        std::printf("report -> %s (written as %s until the run ends)\n", Printable(report).c_str(),
                    Printable(ReportPartName(report)).c_str());
    return 0;
}

// The report's closing object, then its own name.
void CloseReport(const BatchSummary& summary, int extraFailures, const BatchSettings& settings,
                 std::chrono::steady_clock::time_point started) {
    if (!gReport.IsOpen()) return;
    const std::string shard = settings.ShardCount > 0 ? std::to_string(settings.ShardIndex) + "/" +
                                                            std::to_string(settings.ShardCount)
                                                      : "";
    const std::string why = gReport.Close(
        summary, extraFailures,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), shard);
    if (!why.empty()) std::fprintf(stderr, "warning: the report could not take its name: %s\n", Printable(why).c_str());
}

int Run(const Options& o) {
    BatchSettings settings = o.settings;
    int extraFailures = 0;
    std::vector<std::string> subfolders;  // per file, for --keep-tree

    std::vector<std::string> files;
    for (const std::string& input : o.inputs) {
        std::error_code ec;
        if (fs::is_directory(input, ec)) {
            std::string error;
            std::vector<std::string> images = ListFolderInput(input, o, files.size(), subfolders, &error);
            if (!error.empty()) {
                std::fprintf(stderr, "error: %s: cannot list the folder: %s\n", Printable(input).c_str(),
                             error.c_str());
                ++extraFailures;
            } else if (images.empty()) {
                std::fprintf(stderr, "warning: %s: no readable images in this folder\n", Printable(input).c_str());
            }
            files.insert(files.end(), images.begin(), images.end());
        } else {
            files.push_back(input);
        }
    }
    if (o.keepTree && std::any_of(subfolders.begin(), subfolders.end(), [](auto& f) { return !f.empty(); })) {
        subfolders.resize(files.size());
        settings.OutputSubfolders = subfolders;
    }
    if (const int refused = CheckReport(o, files, settings)) return refused;
    if (o.dryRun) return DryRun(files, settings, extraFailures);

    std::error_code ec;
    if (!fs::exists(settings.OutputFolder, ec)) {
        if (!fs::create_directories(settings.OutputFolder, ec) && ec) {
            std::fprintf(stderr, "error: option '-o': cannot create the output folder %s: %s\n",
                         Printable(settings.OutputFolder).c_str(), ec.message().c_str());
            PrintClosingLine(0, static_cast<long long>(files.size()) + extraFailures, 0, 0);
            return kExitFailed;
        }
        std::fprintf(stderr, "created output folder %s\n", Printable(settings.OutputFolder).c_str());
    }

    if (settings.MemoryBudget == 0) settings.MemoryBudget = DefaultMemoryBudget();
    SetMaxDecodeBytes(settings.MemoryBudget);
    TSafeFileWriter::SyncToDisk = o.sync;
    settings.Interrupt = &gInterrupt;

    CliProgress progress(o.progressEvery);
    const auto started = std::chrono::steady_clock::now();
    BatchSummary summary = RunBatch(files, settings, &progress);
    CloseReport(summary, extraFailures, settings, started);
    if (summary.Stopped) {
        const size_t left = static_cast<size_t>(progress.Total()) - summary.Results.size();
        std::fprintf(stderr, "stopped at the first error; %zu file%s not processed\n", left, left == 1 ? "" : "s");
    }
    const int signal = gInterrupt.load();
    if (signal) {
        // This process's share of the list (a shard), less what is done.
        const size_t left = static_cast<size_t>(progress.Total() - summary.Written - summary.Skipped);
        std::fprintf(stderr, "interrupted (%s); %zu file%s not written\n", strsignal(signal), left,
                     left == 1 ? "" : "s");
    }
    std::fflush(stderr);
    PrintClosingLine(summary.Written, summary.Failed + extraFailures, summary.Skipped, summary.Damaged);
    std::fflush(stdout);
    if (signal) return 128 + signal;
    const bool allWritten = summary.Failed == 0 && extraFailures == 0 && summary.Damaged == 0 && !summary.Stopped;
    return allWritten ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    tvx::StartEngine();
    // A write beyond the file-size limit fails with a reason instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = OnInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
    }
    Options options;
    try {
        options = cli::Parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarvilex-batch: %s\nTry 'tarvilex-batch --help'.\n", Printable(e.what()).c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(cli::HelpText().c_str(), stdout);
        return kExitOk;
    }
    if (options.version) {
        std::printf("tarvilex-batch %s\n", TVX_VERSION);
        return kExitOk;
    }
    {
        // An existing non-folder cannot receive files; refusing it reads and writes nothing.
        std::error_code ec;
        const std::string& folder = options.settings.OutputFolder;
        if (fs::is_symlink(fs::symlink_status(folder, ec)) && !fs::exists(folder, ec)) {
            std::fprintf(stderr, "tarvilex-batch: option '-o': %s is a link to nothing (%s)\n",
                         Printable(folder).c_str(), Printable(fs::read_symlink(folder, ec).string()).c_str());
            return kExitUsage;
        }
        if (fs::exists(options.settings.OutputFolder, ec) && !fs::is_directory(options.settings.OutputFolder, ec)) {
            std::fprintf(stderr, "tarvilex-batch: option '-o': %s exists and is not a folder\n",
                         Printable(options.settings.OutputFolder).c_str());
            return kExitUsage;
        }
    }
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarvilex-batch: %s\n", Printable(e.what()).c_str());
        return kExitFailed;
    }
}
