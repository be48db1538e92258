#include <sys/stat.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "batch/inputs.h"
#include "batch/pipeline.h"
#include "batch/run_batch.h"
#include "batch/run_report.h"
#include "processing/img_proc.h"
#include "common/error.h"
#include "common/system_memory.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"
#include "io/url_loader.h"

namespace tvx {

namespace {

const char kNotReached[] = "not processed: the run stopped at an earlier error";
const char kInterrupted[] = "not processed: the run was interrupted";

bool InterruptedBy(const BatchSettings& s) { return s.Interrupt && s.Interrupt->load() != 0; }

BatchFileResult NotProcessed(BatchFileResult r, BatchFileStatus why) {
    r.Status = why;
    r.Error = why == BatchFileStatus::Interrupted ? kInterrupted : kNotReached;
    return r;
}

std::string SaveFailure(const TImgIO& io, const std::string& output) {
    if (!io.AbortReason.empty()) return io.AbortReason;
    return "the image could not be written as \"" + FileExtensionOf(output) + "\"";
}

// The decode memory the workers share: a worker plans its file's bytes before loading it and waits while
// the others' files leave too little; one file alone may always go (its reader refuses it when it is too
// large for the limit).
class MemoryBudget {
public:
    explicit MemoryBudget(int64_t limit) : limit_(limit) {}
    int64_t Take(int64_t bytes) {
        if (limit_ <= 0 || bytes <= 0) return 0;
        bytes = std::min(bytes, limit_);
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= limit_; });
        used_ += bytes;
        return bytes;
    }
    // What one file holds of the budget, from its probe until its work is done.
    class Share {
    public:
        explicit Share(MemoryBudget* budget) : budget_(budget) {}
        ~Share() {
            if (budget_) budget_->Give(bytes_);
        }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        void Take(int64_t bytes) {
            if (budget_ && bytes_ == 0) bytes_ = budget_->Take(bytes);
        }

    private:
        MemoryBudget* budget_;
        int64_t bytes_ = 0;
    };

    void Give(int64_t bytes) {
        if (bytes <= 0) return;
        {
            std::lock_guard lock(m_);
            used_ -= bytes;
        }
        cv_.notify_all();
    }

private:
    const int64_t limit_;
    int64_t used_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
};

// One file from load to save with state of its own. mayWrite, when set, is asked right before the save
// and can still call it off (a run stopping at an earlier error).
// readFrom is where the source's bytes are read: the source itself, or a copy kept of it because another
// output of the run replaces it.
// budget, when given, holds the decode's bytes (as the file's probe counts them) until the file is done.
// LoadResampled, where an error raised by the read (a source that cannot be opened, a reader's own) is
// the file's failure like any other: one unreadable source does not end a run that stops at raised
// errors, only what would fail for every file after it (an output that cannot be created) does.
std::string LoadSource(TImgIO& io, const std::string& readFrom, const BatchSettings& settings, TImgProc& proc,
                       TImgBitmap& out, std::string* note, MemoryBudget::Share& share) {
    try {
        return LoadResampled(io, readFrom, settings, proc, out, note, [&share](int64_t bytes) { share.Take(bytes); });
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    }
}

BatchFileResult ProcessFileUntimed(const std::string& source, const std::string& readFrom, const std::string& output,
                                   const BatchSettings& settings, const std::function<bool()>& mayWrite,
                                   MemoryBudget* budget) {
    BatchFileResult r;
    r.Source = source;
    r.Output = output;
    MemoryBudget::Share share(budget);
    try {
        // The containers outlive the I/O component that is attached to them.
        TImgBitmap work, out;
        TImgIO io;
        io.SetAttachedImgBitmap(&work);
        // Readers report progress as they go: a signal ends a long decode there, not after it.
        io.OnProgress = [&settings](TImgIO* sender, int) {
            if (InterruptedBy(settings)) sender->Fail(kInterrupted);
        };
        TImgProc proc;
        proc.AutoUndo = false;  // nothing in a batch is undone
        r.Error = LoadSource(io, readFrom, settings, proc, out, &r.Note, share);
        if (!r.Error.empty()) return InterruptedBy(settings) ? NotProcessed(std::move(r), BatchFileStatus::Interrupted) : r;
        r.Damage = io.DamageReason;
        if (!r.Damage.empty() && settings.SkipDamaged) {
            r.Status = BatchFileStatus::LeftOut;
            return r;
        }
        work.FreeImage();  // the picture is in out now
        FinishRender(proc, settings, out);

        io.SetAttachedImgBitmap(&out);
        PrepareSave(io, settings);
        if (InterruptedBy(settings)) return NotProcessed(std::move(r), BatchFileStatus::Interrupted);
        if (mayWrite && !mayWrite())
            return NotProcessed(std::move(r), InterruptedBy(settings) ? BatchFileStatus::Interrupted
                                                                       : BatchFileStatus::NotReached);
        if (!settings.OutputSubfolders.empty() && !(r.Error = MakeOutputSubfolders(output, settings)).empty()) return r;
        io.SaveToFile(output);
        if (io.Aborting) {
            // A save cut short by a stop leaves nothing behind (outputs appear whole or not at all).
            if (InterruptedBy(settings)) return NotProcessed(std::move(r), BatchFileStatus::Interrupted);
            r.Error = SaveFailure(io, output);
            return r;
        }
        r.Status = BatchFileStatus::Written;
    } catch (const std::exception& e) {
        r.Status = BatchFileStatus::Failed;
        r.Raised = true;
        r.Error = e.what();
    } catch (...) {
        r.Status = BatchFileStatus::Failed;
        r.Raised = true;
        r.Error = "unexpected error";
    }
    return r;
}

// ProcessFileUntimed with the time it took (the run's report gives it per file).
BatchFileResult ProcessFile(const std::string& source, const std::string& readFrom, const std::string& output,
                            const BatchSettings& settings, const std::function<bool()>& mayWrite,
                            MemoryBudget* budget = nullptr) {
    const auto started = std::chrono::steady_clock::now();
    BatchFileResult r = ProcessFileUntimed(source, readFrom, output, settings, mayWrite, budget);
    r.Milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return r;
}

// Comparable forms of paths: absolute, with symbolic links of the existing part of the folder resolved.
// A folder is resolved once for all its files (resolving costs a system call per component, which for
// thousands of files in one folder was most of a rerun's time). A link in the last component is found
// by file identity instead (IdOf), so the two together catch every spelling of one file.
class PathKeys {
public:
    std::string operator()(const std::string& path) {
        std::error_code ec;
        if (cwd_.empty()) cwd_ = std::filesystem::current_path(ec);
        const std::filesystem::path p = ec ? std::filesystem::path(path) : cwd_ / path;
        if (ec || !p.has_filename() || p.filename() == "." || p.filename() == "..") return Resolve(path);
        const std::string folder = p.parent_path().string();
        auto it = folders_.find(folder);
        if (it == folders_.end()) it = folders_.emplace(folder, Resolve(p.parent_path())).first;
        return (std::filesystem::path(it->second) / p.filename()).string();
    }

private:
    static std::string Resolve(const std::filesystem::path& path) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
        if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
        return p.string();
    }
    std::map<std::string, std::string> folders_;
    std::filesystem::path cwd_;
};

struct FileId {
    dev_t dev;
    ino_t ino;
    friend bool operator<(const FileId& a, const FileId& b) { return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino; }
};

// What the plan needs of a path's file, from one stat taken when the plan starts.
using FileStat = std::optional<struct stat>;
FileStat StatOf(const std::string& path) {
    struct stat st {};
    if (IsWebAddress(path) || stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// The same for the name itself: a symbolic link there is what a save replaces, not the file it leads to.
FileStat LstatOf(const std::string& path) {
    struct stat st {};
    if (IsWebAddress(path) || lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

std::optional<FileId> IdOf(const FileStat& st) {
    if (!st) return std::nullopt;
    return FileId{st->st_dev, st->st_ino};
}

// What a path that exists is when it is not a regular file ("a FIFO", ...); nullptr for a regular file or a
// path that does not exist (its load reports that).
const char* NotARegularFile(const FileStat& st) {
    if (!st || S_ISREG(st->st_mode)) return nullptr;
    if (S_ISFIFO(st->st_mode)) return "a FIFO";
    if (S_ISDIR(st->st_mode)) return "a folder";
    if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) return "a device";
    if (S_ISSOCK(st->st_mode)) return "a socket";
    return "not a plain file";
}

void CheckSettings(const BatchSettings& s) {
    if (s.BoxHeight == 0) throw Error("The box height must be at least 1.");
    if (s.Filter > rfProjectWB) throw Error("Unknown resampling filter " + std::to_string(int(s.Filter)) + ".");
    if (s.Effect < 0 || s.Effect > kGrayScaleEffect) throw Error("Unknown effect " + std::to_string(s.Effect) + ".");
    if (s.OutputType < 0 || s.OutputType > 3) throw Error("Unknown output type " + std::to_string(s.OutputType) + ".");
    if (!s.OutputTypeExtension.empty()) {
        const std::string& ext = s.OutputTypeExtension;
        const bool named = ext.size() > 1 && ext[0] == '.' && ext.find('/') == std::string::npos;
        if (!named || !HasBuiltinWriter(SaveTypeOfExtension(ext)))
            throw Error("Files of type \"" + ext + "\" cannot be written by this build.");
    }
    CheckOutputSubfolders(s);
}

// What is decided before any file is read: output names, files superseded by a later one of the same
// output name, files refused because they would replace a source of the run, and the sources that
// another entry's output replaces.
struct Plan {
    std::vector<std::string> outputs;
    std::vector<std::optional<BatchFileResult>> early;  // results known up front
    std::vector<std::string> warnings;
    std::vector<std::vector<size_t>> replacedBy;  // per entry: the other entries whose output replaces its source
};

// Copies of the sources that other outputs of the run replace, taken before anything is written, so that
// every input is read as it was whatever the order of the work (chains, swaps, parallel workers). They
// live in a private folder that goes with the object.
class SourceCopies {
public:
    ~SourceCopies() {
        if (dir_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The copy's path, or "" with why when it could not be made.
    std::string Keep(const std::string& source, size_t index, std::string& why) {
        std::error_code ec;
        if (dir_.empty()) {
            const char* t = std::getenv("TMPDIR");
            std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tarvilex-sources-XXXXXX";
            if (!mkdtemp(tmpl.data())) {
                why = "no folder for copies of the sources in " + tmpl.substr(0, tmpl.rfind('/'));
                return "";
            }
            dir_ = tmpl;
        }
        // The copy keeps the extension: loads are routed by it.
        const std::string copy =
            dir_ + "/" + std::to_string(index) + "-" + std::filesystem::path(source).filename().string();
        if (!std::filesystem::copy_file(source, copy, ec)) {
            why = ec.message();
            return "";
        }
        return copy;
    }

private:
    std::string dir_;
};

// The steps of MakePlan, each over the whole list, in the order in which a refusal takes precedence.
class Planner {
public:
    Planner(const std::vector<std::string>& files, const BatchSettings& settings)
        : files_(files), settings_(settings), n_(files.size()), srcStat_(n_), outStat_(n_), outNameStat_(n_), outKeys_(n_), srcKeys_(n_) {
        plan_.outputs.resize(n_);
        plan_.early.resize(n_);
        plan_.replacedBy.resize(n_);
    }

    Plan Make() {
        NameOutputs();
        SupersedeEarlierOfOneName();
        RefuseWhatIsNotARegularFile();
        SkipWorkAlreadyDone();
        GuardSourcesAgainstOutputs();
        return std::move(plan_);
    }

private:
    void Refuse(size_t i, std::string why, BatchFileStatus status = BatchFileStatus::Failed) {
        BatchFileResult r;
        r.Source = files_[i];
        r.Output = plan_.outputs[i];
        r.Error = std::move(why);
        r.Status = status;
        plan_.early[i] = std::move(r);
    }

    void NameOutputs() {
        PathKeys key;
        for (size_t i = 0; i < n_; ++i) {
            srcStat_[i] = StatOf(files_[i]);
            plan_.outputs[i] = TreeOutputName(files_[i], i, settings_);
            outStat_[i] = StatOf(plan_.outputs[i]);
            outNameStat_[i] = LstatOf(plan_.outputs[i]);
            outKeys_[i] = key(plan_.outputs[i]);
            srcKeys_[i] = key(files_[i]);
            lastWithOutput_[outKeys_[i]] = i;
        }
    }

    // Several files, one output name: the last of them is the one the folder ends up with, so only it
    // is processed (with parallel workers the order of their saves would otherwise decide).
    void SupersedeEarlierOfOneName() {
        for (size_t i = 0; i < n_; ++i) {
            const size_t last = lastWithOutput_[outKeys_[i]];
            if (last == i) continue;
            Refuse(i, "superseded by a later file with the same output name (" + files_[last] + ")",
                   BatchFileStatus::Superseded);
            plan_.warnings.push_back(files_[i] + " and " + files_[last] + " both map to " + plan_.outputs[i] +
                                     "; only the later one is written");
        }
    }

    // Only regular files are read: opening a FIFO would wait for a writer forever, a device would never end.
    void RefuseWhatIsNotARegularFile() {
        for (size_t i = 0; i < n_; ++i) {
            if (plan_.early[i]) continue;
            if (const char* kind = NotARegularFile(srcStat_[i]))
                Refuse(i, std::string("not a regular file (") + kind + ")");
        }
    }

    // Work already done (SkipExisting): an output newer than its source is left as it is.
    void SkipWorkAlreadyDone() {
        for (size_t i = 0; i < n_ && settings_.SkipExisting; ++i) {
            if (plan_.early[i] || !OutputIsCurrent(srcStat_[i], outStat_[i])) continue;
            Refuse(i, "the output is newer than the source", BatchFileStatus::Skipped);
        }
    }

    // An output that is one of the run's sources (by name, or by file identity: another spelling or a link
    // of the same file) is refused with ProtectSources; otherwise the source is read before it is replaced.
    void GuardSourcesAgainstOutputs() {
        std::map<std::string, std::vector<size_t>> sourceIndex;
        std::map<FileId, std::vector<size_t>> sourceIds;
        for (size_t i = 0; i < n_; ++i) {
            if (IsWebAddress(files_[i])) continue;  // not a file that an output could replace
            sourceIndex[srcKeys_[i]].push_back(i);
            if (auto id = IdOf(srcStat_[i])) sourceIds[*id].push_back(i);
        }
        for (size_t i = 0; i < n_; ++i) {
            if (plan_.early[i]) continue;
            std::set<size_t> hits;
            if (auto it = sourceIndex.find(outKeys_[i]); it != sourceIndex.end())
                hits.insert(it->second.begin(), it->second.end());
            if (auto id = IdOf(outNameStat_[i]))
                if (auto it = sourceIds.find(*id); it != sourceIds.end()) hits.insert(it->second.begin(), it->second.end());
            if (hits.empty()) continue;
            if (settings_.ProtectSources) {
                Refuse(i, "the output " + plan_.outputs[i] + " would replace the source file " + files_[*hits.begin()]);
                continue;
            }
            // An entry replacing its own source reads it before it writes; any other entry must not read
            // what this one wrote.
            for (size_t j : hits)
                if (j != i) plan_.replacedBy[j].push_back(i);
        }
    }

    const std::vector<std::string>& files_;
    const BatchSettings& settings_;
    const size_t n_;
    Plan plan_;
    std::vector<FileStat> srcStat_, outStat_, outNameStat_;
    std::vector<std::string> outKeys_, srcKeys_;
    std::map<std::string, size_t> lastWithOutput_;
};

Plan MakePlan(const std::vector<std::string>& files, const BatchSettings& settings) {
    return Planner(files, settings).Make();
}

// Keeps a copy of every source that another entry's output replaces, and gives each entry the file to read.
// A source that cannot be kept fails, and so do the entries that would replace it: nothing is lost.
std::vector<std::string> KeepReplacedSources(const std::vector<std::string>& files, Plan& plan,
                                             SourceCopies& copies) {
    std::vector<std::string> readFrom = files;
    for (size_t j = 0; j < files.size(); ++j) {
        if (plan.replacedBy[j].empty() || plan.early[j]) continue;
        std::string why;
        const std::string copy = copies.Keep(files[j], j, why);
        if (!copy.empty()) {
            readFrom[j] = copy;
            continue;
        }
        BatchFileResult r;
        r.Source = files[j];
        r.Output = plan.outputs[j];
        r.Error = "could not keep a copy of the source before another output replaces it: " + why;
        plan.early[j] = std::move(r);
        for (size_t i : plan.replacedBy[j]) {
            if (plan.early[i]) continue;
            BatchFileResult ri;
            ri.Source = files[i];
            ri.Output = plan.outputs[i];
            ri.Error = "the output would replace the source file " + files[j] + ", of which no copy could be kept";
            plan.early[i] = std::move(ri);
        }
    }
    return readFrom;
}

// Whether r ends the run: any failure with StopAtError, an error raised inside the work with
// StopAtRaisedError.
bool EndsRun(const BatchFileResult& r, const BatchSettings& s) {
    return (s.StopAtError && r.Failed()) || (s.StopAtRaisedError && r.Raised);
}
bool MayEndRun(const BatchSettings& s) { return s.StopAtError || s.StopAtRaisedError; }

// Hands results to the sink in list order and keeps the counts.
struct Delivery {
    BatchProgress& sink;
    BatchSummary summary;
    const BatchSettings& settings;
    size_t count;

    // Returns false when the run must stop here (a failure with StopAtError, an interruption).
    bool Deliver(size_t i, BatchFileResult r) {
        if (r.Status == BatchFileStatus::Skipped)
            ++summary.Skipped;
        else if (r.Failed())
            ++summary.Failed;
        else if (r.Written())
            ++summary.Written;
        if (!r.Damage.empty()) ++summary.Damaged;
        if (r.Status == BatchFileStatus::Interrupted) summary.Interrupted = true;
        summary.Results.push_back(std::move(r));
        sink.FileDone(static_cast<int>(i + 1), summary.Results.back());
        if (EndsRun(summary.Results.back(), settings)) {
            summary.Stopped = i + 1 < count;
            return false;
        }
        return !summary.Interrupted;
    }
};

// A file the run ended before: nothing was read or written.
BatchFileResult NotStarted(const std::string& source, const std::string& output) {
    BatchFileResult r;
    r.Source = source;
    r.Output = output;
    return NotProcessed(std::move(r), BatchFileStatus::Interrupted);
}

void RunOneAtATime(const std::vector<std::string>& files, const std::vector<std::string>& readFrom, const Plan& plan,
                   const BatchSettings& settings, Delivery& delivery) {
    for (size_t i = 0; i < files.size(); ++i) {
        BatchFileResult r;
        if (plan.early[i])
            r = *plan.early[i];
        else if (InterruptedBy(settings))
            r = NotStarted(files[i], plan.outputs[i]);
        else
            r = ProcessFile(files[i], readFrom[i], plan.outputs[i], settings, {});
        if (!delivery.Deliver(i, std::move(r))) return;
    }
}

// Each worker takes the next index and handles that file with state of its own; the calling thread hands
// the results to the sink in list order.
// Workers take the next file of the list; the results are handed on in list order as they complete.
class ParallelRun {
public:
    ParallelRun(const std::vector<std::string>& files, const std::vector<std::string>& readFrom, const Plan& plan,
                const BatchSettings& settings)
        : files_(files), readFrom_(readFrom), plan_(plan), settings_(settings), n_(files.size()),
          results_(plan.early), firstFailure_(n_), budget_(settings.MemoryBudget) {
        if (MayEndRun(settings))
            for (size_t i = 0; i < n_; ++i)
                if (results_[i] && EndsRun(*results_[i], settings)) {
                    firstFailure_ = i;
                    break;
                }
    }

    void Run(size_t jobs, Delivery& delivery) {
        threads_.reserve(jobs);
        try {
            for (size_t t = 0; t < jobs; ++t) threads_.emplace_back([this] { Work(); });
            Deliver(delivery);
        } catch (...) {
            JoinAll(true);
            throw;
        }
        JoinAll(false);
    }

private:
    // Asked right before a save. With StopAtError, saves happen in list order so that nothing after the
    // first failure is ever written.
    std::function<bool()> MayWriteFor(size_t i) {
        if (!MayEndRun(settings_))
            return [this]() {
                std::lock_guard lock(m_);
                return !cancelled_;
            };
        return [this, i]() {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] {
                if (cancelled_ || firstFailure_ < i) return true;
                for (size_t k = 0; k < i; ++k)
                    if (!results_[k]) return false;
                return true;
            });
            // An interruption that came while this file waited for its turn still holds it back.
            return firstFailure_ > i && !cancelled_ && !InterruptedBy(settings_);
        };
    }

    void Work() {
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(m_);
                while (next_ < n_ && results_[next_]) ++next_;
                if (cancelled_ || next_ >= n_ || next_ > firstFailure_) return;
                i = next_++;
            }
            BatchFileResult r;
            if (InterruptedBy(settings_)) {
                r = NotStarted(files_[i], plan_.outputs[i]);
            } else {
                r = ProcessFile(files_[i], readFrom_[i], plan_.outputs[i], settings_, MayWriteFor(i), &budget_);
            }
            {
                std::lock_guard lock(m_);
                if (EndsRun(r, settings_)) firstFailure_ = std::min(firstFailure_, i);
                results_[i] = std::move(r);
            }
            cv_.notify_all();
        }
    }

    void Deliver(Delivery& delivery) {
        for (size_t i = 0; i < n_; ++i) {
            BatchFileResult r;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return results_[i].has_value(); });
                r = *results_[i];
            }
            if (!delivery.Deliver(i, std::move(r))) break;
        }
    }

    // Workers are always joined, also when the sink raises: no file is started after that, and any save
    // still waiting for its turn is called off.
    void JoinAll(bool callOff) {
        if (callOff) {
            std::lock_guard lock(m_);
            cancelled_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

    const std::vector<std::string>& files_;
    const std::vector<std::string>& readFrom_;
    const Plan& plan_;
    const BatchSettings& settings_;
    const size_t n_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::optional<BatchFileResult>> results_;
    size_t next_ = 0;
    bool cancelled_ = false;  // the sink raised: call off whatever has not been saved yet
    size_t firstFailure_;     // lowest index known so far to end the run (only tracked when one may)
    MemoryBudget budget_;
    std::vector<std::thread> threads_;
};

void RunInParallel(const std::vector<std::string>& files, const std::vector<std::string>& readFrom, const Plan& plan,
                   const BatchSettings& settings, size_t jobs, Delivery& delivery) {
    ParallelRun(files, readFrom, plan, settings).Run(jobs, delivery);
}

}  // namespace

BatchFileResult ProcessOneFile(const std::string& source, const BatchSettings& settings) {
    return ProcessFile(source, source, RunOutputName(source, settings), settings, {});
}

std::vector<BatchPlanEntry> PlanBatch(const std::vector<std::string>& files, const BatchSettings& settings,
                                      std::vector<std::string>* warnings) {
    CheckSettings(settings);
    if (settings.ShardCount > 1) {  // the share RunBatch would handle
        BatchSettings whole = settings;
        whole.ShardCount = whole.ShardIndex = 0;
        const std::vector<std::string> outputs = MakePlan(files, settings).outputs;
        if (!settings.OutputSubfolders.empty())
            whole.OutputSubfolders = ShardShare(SubfoldersOf(files.size(), settings), outputs, settings);
        return PlanBatch(ShardShare(files, outputs, settings), whole, warnings);
    }
    const Plan plan = MakePlan(files, settings);
    if (warnings) *warnings = plan.warnings;
    std::vector<BatchPlanEntry> entries(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const std::optional<BatchFileResult>& early = plan.early[i];
        entries[i] = {files[i], plan.outputs[i], early ? early->Error : std::string(), early && early->Status == BatchFileStatus::Skipped};
    }
    return entries;
}

BatchSummary RunBatch(const std::vector<std::string>& files, const BatchSettings& settings,
                      BatchProgress* progress) {
    CheckSettings(settings);
    if (settings.ShardCount > 1) {  // this process's share only, decided by the planned output names
        BatchSettings whole = settings;
        whole.ShardCount = whole.ShardIndex = 0;
        const std::vector<std::string> outputs = MakePlan(files, settings).outputs;
        // Sub-folders go by list position: the share keeps those of its own entries.
        if (!settings.OutputSubfolders.empty())
            whole.OutputSubfolders = ShardShare(SubfoldersOf(files.size(), settings), outputs, settings);
        return RunBatch(ShardShare(files, outputs, settings), whole, progress);
    }
    const size_t n = files.size();
    Plan plan = MakePlan(files, settings);

    BatchProgress quiet;
    BatchProgress& sink = progress ? *progress : quiet;
    for (const std::string& w : plan.warnings) sink.Warning(w);
    sink.Begin(static_cast<int>(n));

    SourceCopies copies;
    const std::vector<std::string> readFrom = KeepReplacedSources(files, plan, copies);

    Delivery delivery{sink, {}, settings, n};
    const size_t jobs = std::min(static_cast<size_t>(std::max(1, settings.Jobs)), n);
    if (jobs <= 1)
        RunOneAtATime(files, readFrom, plan, settings, delivery);
    else
        RunInParallel(files, readFrom, plan, settings, jobs, delivery);
    sink.End();
    return std::move(delivery.summary);
}

}  // namespace tvx
