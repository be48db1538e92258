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
#include "io/formats/jpeg.h"
#include "io/img_io.h"

namespace tvx {

namespace {

const char kNotReached[] = "not processed: the run stopped at an earlier error";

std::string ExtensionOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return name.substr(dot);
}

std::string LoadFailure(const TImgIO& io, const std::string& source) {
    if (!io.AbortReason.empty()) return io.AbortReason;
    const std::string ext = ExtensionOf(source);
    if (ext.empty()) return "no file type: the name has no extension";
    if (!FindFormatByExtension(ext)) return "unknown file type \"" + ext + "\"";
    return "the file could not be read as " + ext.substr(1) + " image";
}

std::string SaveFailure(const TImgIO& io, const std::string& output) {
    if (!io.AbortReason.empty()) return io.AbortReason;
    return "the image could not be written as \"" + ExtensionOf(output) + "\"";
}

// Step 5 of the pipeline. Only the nearest-neighbour copy exists in this build, so every filter goes
// through it for now; the filtered resamplers replace this body, nothing else.
// Fast mode: for a JPEG whose fitted size is at most half the source's in both directions, asks the
// reader (through the requested Width/Height and the automatic JpegScale) for the smallest DCT scale
// that still covers the fitted size. Returns that fitted size, or nothing for a normal load.
std::optional<std::pair<uint16_t, uint16_t>> AskForReducedDecode(const std::string& source,
                                                                 const BatchSettings& settings, TImgIO& io) {
    const FileFormatInfo* rec = FindFormatByExtension(ExtensionOf(source));
    if (!rec || rec->FileType != iftJPEG) return std::nullopt;
    TImgIOParams header;
    {
        TFileStream f(source, TFileStream::OpenRead);
        TImgBitmap none;
        uint8_t aborting = 0;
        ProgressRec pr;
        pr.Aborting = &aborting;
        JpegRead(f, nullptr, none, -1, false, false, true, pr, header);
        if (aborting) return std::nullopt;  // the real load reports the problem
    }
    const uint32_t w = uint32_t(header.JpegOriginalWidth), h = uint32_t(header.JpegOriginalHeight);
    const auto fit = ComputeFitSize(w, h, settings.BoxWidth, settings.BoxHeight);
    if (w > 0xFFFF || h > 0xFFFF || uint32_t(fit.first) * 2 > w || uint32_t(fit.second) * 2 > h) return std::nullopt;
    io.Params.JpegScale = 0;
    io.Params.Width = fit.first;
    io.Params.Height = fit.second;
    return fit;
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
        const std::optional<std::pair<uint16_t, uint16_t>> reducedFit =
            settings.FastJpegDecode ? AskForReducedDecode(source, settings, io) : std::nullopt;
        io.LoadFromFile(source);
        if (io.Aborting) {
            r.Error = LoadFailure(io, source);
            return r;
        }
        if (work.IsEmpty()) {
            r.Error = "no image was read from the file";
            return r;
        }

        // A reduced decode keeps the size that the full image fits to, so both modes give the same size.
        const auto [width, height] =
            reducedFit ? *reducedFit
                       : ComputeFitSize(static_cast<uint32_t>(work.Width()), static_cast<uint32_t>(work.Height()),
                                        settings.BoxWidth, settings.BoxHeight);
        TImgProc proc;
        // Nothing in a batch is ever undone, and a snapshot changes no pixel: skip the copies.
        proc.AutoUndo = false;
        proc.SetAttachedImgBitmap(&work);
        proc.ResampleInto(out, width, height, settings.Filter);
        proc.SetAttachedImgBitmap(&out);
        ApplyAdjustments(proc, settings);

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

}  // namespace

BatchFileResult ProcessOneFile(const std::string& source, const BatchSettings& settings) {
    return ProcessFile(source, BuildOutputName(source, settings), settings, {});
}

BatchSummary RunBatch(const std::vector<std::string>& files, const BatchSettings& settings,
                      BatchProgress* progress) {
    CheckSettings(settings);
    // Built here, on the calling thread, before any worker can ask for it.
    (void)FileFormatRegistry();

    const size_t n = files.size();
    Plan plan = MakePlan(files, settings);

    BatchProgress quiet;
    BatchProgress& sink = progress ? *progress : quiet;
    for (const std::string& w : plan.warnings) sink.Warning(w);
    sink.Begin(static_cast<int>(n));

    BatchSummary summary;
    auto deliver = [&](size_t i, BatchFileResult r) {
        if (r.Written)
            ++summary.Written;
        else
            ++summary.Failed;
        summary.Results.push_back(r);
        sink.FileDone(static_cast<int>(i + 1), summary.Results.back());
    };

    // When an output replaces another file of the list, that file must be read before it is replaced,
    // exactly as in list order: such a run goes one file at a time.
    size_t jobs = static_cast<size_t>(std::max(1, settings.Jobs));
    if (plan.crossesSources) jobs = 1;
    jobs = std::min(jobs, n);

    if (jobs <= 1) {
        for (size_t i = 0; i < n; ++i) {
            BatchFileResult r = plan.early[i] ? *plan.early[i] : ProcessFile(files[i], plan.outputs[i], settings, {});
            const bool failed = Failed(r);
            deliver(i, std::move(r));
            if (failed && settings.StopAtError) {
                summary.Stopped = i + 1 < n;
                break;
            }
        }
        sink.End();
        return summary;
    }

    // Parallel run: each worker takes the next index and handles that file with state of its own; the
    // calling thread hands the results to the sink in list order.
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

    auto worker = [&]() {
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(m);
                while (next < n && results[next]) ++next;
                if (cancelled || next >= n || next > firstFailure) return;
                i = next++;
            }
            std::function<bool()> mayWrite = [&]() {
                std::lock_guard lock(m);
                return !cancelled;
            };
            if (settings.StopAtError) {
                // Saves happen in list order so that nothing after the first failure is ever written.
                mayWrite = [&, i]() {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] {
                        if (cancelled || firstFailure < i) return true;
                        for (size_t k = 0; k < i; ++k)
                            if (!results[k]) return false;
                        return true;
                    });
                    return firstFailure > i && !cancelled;
                };
            }
            BatchFileResult r = ProcessFile(files[i], plan.outputs[i], settings, mayWrite);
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
            const bool failed = Failed(r);
            deliver(i, std::move(r));
            if (failed && settings.StopAtError) {
                summary.Stopped = i + 1 < n;
                break;
            }
        }
    } catch (...) {
        joinAll(true);
        throw;
    }
    joinAll(false);
    sink.End();
    return summary;
}

}  // namespace tvx
