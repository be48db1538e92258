#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "batch/batch.h"
#include "processing/img_proc.h"
#include "common/error.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"

namespace tvx {

namespace {

const char kNotReached[] = "not processed: the run stopped at an earlier error";

std::string SaveFailure(const TImgIO& io, const std::string& output) {
    if (!io.AbortReason.empty()) return io.AbortReason;
    return "the image could not be written as \"" + FileExtensionOf(output) + "\"";
}

// One file from load to save with state of its own. mayWrite, when set, is asked right before the save
// and can still call it off (a run stopping at an earlier error).
BatchFileResult ProcessFile(const std::string& source, const std::string& output, const BatchSettings& settings,
                            const std::function<bool()>& mayWrite) {
    BatchFileResult r;
    r.Source = source;
    r.Output = output;
    try {
        // The containers outlive the I/O component that is attached to them.
        TImgBitmap work, out;
        TImgIO io;
        io.SetAttachedImgBitmap(&work);
        FitSize fit;
        r.Error = LoadForBatch(io, source, settings, fit);
        if (!r.Error.empty()) return r;
        RenderBatchImage(work, fit, settings, out);

        io.SetAttachedImgBitmap(&out);
        io.Params.JpegQuality = settings.JpegQuality;
        if (mayWrite && !mayWrite()) {
            r.Error = kNotReached;
            return r;
        }
        io.SaveToFile(output);
        if (io.Aborting) {
            r.Error = SaveFailure(io, output);
            return r;
        }
        r.Written = true;
    } catch (const std::exception& e) {
        r.Written = false;
        r.Error = e.what();
    } catch (...) {
        r.Written = false;
        r.Error = "unexpected error";
    }
    return r;
}

// A comparable form of a path: absolute, with symbolic links of the existing part resolved.
std::string PathKey(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
    return p.string();
}

struct FileId {
    dev_t dev;
    ino_t ino;
    friend bool operator<(const FileId& a, const FileId& b) { return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino; }
};

std::optional<FileId> IdOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

void CheckSettings(const BatchSettings& s) {
    if (s.BoxHeight == 0) throw Error("The box height must be at least 1.");
    if (s.Filter > rfProjectWB) throw Error("Unknown resampling filter " + std::to_string(int(s.Filter)) + ".");
    if (s.Effect < 0 || s.Effect > kGrayScaleEffect) throw Error("Unknown effect " + std::to_string(s.Effect) + ".");
    if (s.OutputType < 0 || s.OutputType > 3) throw Error("Unknown output type " + std::to_string(s.OutputType) + ".");
}

// What is decided before any file is read: output names, files superseded by a later one of the same
// output name, files refused because they would replace a source of the run.
struct Plan {
    std::vector<std::string> outputs;
    std::vector<std::optional<BatchFileResult>> early;  // results known up front
    std::vector<std::string> warnings;
    bool crossesSources = false;  // some output replaces another entry's source
};

Plan MakePlan(const std::vector<std::string>& files, const BatchSettings& settings) {
    const size_t n = files.size();
    Plan plan;
    plan.outputs.resize(n);
    plan.early.resize(n);
    std::vector<std::string> outKeys(n), srcKeys(n);
    std::map<std::string, size_t> lastWithOutput;
    for (size_t i = 0; i < n; ++i) {
        plan.outputs[i] = BuildOutputName(files[i], settings);
        outKeys[i] = PathKey(plan.outputs[i]);
        srcKeys[i] = PathKey(files[i]);
        lastWithOutput[outKeys[i]] = i;
    }

    // Several files, one output name: the last of them is the one the folder ends up with, so only it
    // is processed (with parallel workers the order of their saves would otherwise decide).
    for (size_t i = 0; i < n; ++i) {
        const size_t last = lastWithOutput[outKeys[i]];
        if (last == i) continue;
        BatchFileResult r;
        r.Source = files[i];
        r.Output = plan.outputs[i];
        r.Error = "superseded by a later file with the same output name (" + files[last] + ")";
        plan.warnings.push_back(files[i] + " and " + files[last] + " both map to " + plan.outputs[i] +
                                "; only the later one is written");
        plan.early[i] = std::move(r);
    }

    std::map<std::string, size_t> sourceIndex;
    std::map<FileId, size_t> sourceIds;
    for (size_t i = 0; i < n; ++i) {
        sourceIndex.emplace(srcKeys[i], i);
        if (auto id = IdOf(files[i])) sourceIds.emplace(*id, i);
    }
    for (size_t i = 0; i < n; ++i) {
        if (plan.early[i]) continue;
        std::optional<size_t> hit;
        if (auto it = sourceIndex.find(outKeys[i]); it != sourceIndex.end()) hit = it->second;
        if (!hit)
            if (auto id = IdOf(plan.outputs[i]))
                if (auto it = sourceIds.find(*id); it != sourceIds.end()) hit = it->second;
        if (!hit) continue;
        if (settings.ProtectSources) {
            BatchFileResult r;
            r.Source = files[i];
            r.Output = plan.outputs[i];
            r.Error = "the output " + plan.outputs[i] + " would replace the source file " + files[*hit];
            plan.early[i] = std::move(r);
        } else if (*hit != i) {
            plan.crossesSources = true;
        }
    }
    return plan;
}

bool Failed(const BatchFileResult& r) { return !r.Written; }

// Hands results to the sink in list order and keeps the counts.
struct Delivery {
    BatchProgress& sink;
    BatchSummary summary;
    const BatchSettings& settings;
    size_t count;

    // Returns false when the run must stop here (a failure with StopAtError).
    bool Deliver(size_t i, BatchFileResult r) {
        const bool failed = Failed(r);
        if (failed)
            ++summary.Failed;
        else
            ++summary.Written;
        summary.Results.push_back(std::move(r));
        sink.FileDone(static_cast<int>(i + 1), summary.Results.back());
        if (failed && settings.StopAtError) {
            summary.Stopped = i + 1 < count;
            return false;
        }
        return true;
    }
};

void RunOneAtATime(const std::vector<std::string>& files, const Plan& plan, const BatchSettings& settings,
                   Delivery& delivery) {
    for (size_t i = 0; i < files.size(); ++i) {
        BatchFileResult r = plan.early[i] ? *plan.early[i] : ProcessFile(files[i], plan.outputs[i], settings, {});
        if (!delivery.Deliver(i, std::move(r))) return;
    }
}

// Each worker takes the next index and handles that file with state of its own; the calling thread hands
// the results to the sink in list order.
void RunInParallel(const std::vector<std::string>& files, const Plan& plan, const BatchSettings& settings,
                   size_t jobs, Delivery& delivery) {
    const size_t n = files.size();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<BatchFileResult>> results = plan.early;
    size_t next = 0;
    bool cancelled = false;   // the sink raised: call off whatever has not been saved yet
    size_t firstFailure = n;  // lowest failed index known so far (only tracked with StopAtError)
    if (settings.StopAtError)
        for (size_t i = 0; i < n; ++i)
            if (results[i] && Failed(*results[i])) {
                firstFailure = i;
                break;
            }

    // Asked right before a save. With StopAtError, saves happen in list order so that nothing after the
    // first failure is ever written.
    auto mayWriteFor = [&](size_t i) -> std::function<bool()> {
        if (!settings.StopAtError)
            return [&]() {
                std::lock_guard lock(m);
                return !cancelled;
            };
        return [&, i]() {
            std::unique_lock lock(m);
            cv.wait(lock, [&] {
                if (cancelled || firstFailure < i) return true;
                for (size_t k = 0; k < i; ++k)
                    if (!results[k]) return false;
                return true;
            });
            return firstFailure > i && !cancelled;
        };
    };

    auto worker = [&]() {
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(m);
                while (next < n && results[next]) ++next;
                if (cancelled || next >= n || next > firstFailure) return;
                i = next++;
            }
            BatchFileResult r = ProcessFile(files[i], plan.outputs[i], settings, mayWriteFor(i));
            {
                std::lock_guard lock(m);
                if (settings.StopAtError && Failed(r)) firstFailure = std::min(firstFailure, i);
                results[i] = std::move(r);
            }
            cv.notify_all();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(jobs);
    // Workers are always joined, also when the sink raises: no file is started after that, and any save
    // still waiting for its turn is called off.
    auto joinAll = [&](bool callOff) {
        if (callOff) {
            std::lock_guard lock(m);
            cancelled = true;
        }
        cv.notify_all();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    };
    try {
        for (size_t t = 0; t < jobs; ++t) threads.emplace_back(worker);
        for (size_t i = 0; i < n; ++i) {
            BatchFileResult r;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return results[i].has_value(); });
                r = *results[i];
            }
            if (!delivery.Deliver(i, std::move(r))) break;
        }
    } catch (...) {
        joinAll(true);
        throw;
    }
    joinAll(false);
}

}  // namespace

BatchFileResult ProcessOneFile(const std::string& source, const BatchSettings& settings) {
    return ProcessFile(source, BuildOutputName(source, settings), settings, {});
}

BatchSummary RunBatch(const std::vector<std::string>& files, const BatchSettings& settings,
                      BatchProgress* progress) {
    CheckSettings(settings);
    const size_t n = files.size();
    Plan plan = MakePlan(files, settings);

    BatchProgress quiet;
    BatchProgress& sink = progress ? *progress : quiet;
    for (const std::string& w : plan.warnings) sink.Warning(w);
    sink.Begin(static_cast<int>(n));

    Delivery delivery{sink, {}, settings, n};
    // When an output replaces another file of the list, that file must be read before it is replaced,
    // exactly as in list order: such a run goes one file at a time.
    size_t jobs = static_cast<size_t>(std::max(1, settings.Jobs));
    if (plan.crossesSources) jobs = 1;
    jobs = std::min(jobs, n);
    if (jobs <= 1)
        RunOneAtATime(files, plan, settings, delivery);
    else
        RunInParallel(files, plan, settings, jobs, delivery);
    sink.End();
    return std::move(delivery.summary);
}

}  // namespace tvx
