#include "app/thumb_loader.h"

#include <algorithm>
#include <exception>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "io/file_format.h"
#include "io/identify.h"
#include "io/img_io.h"
#include "io/stream.h"

using tvx::TImgBitmap;
using tvx::TImgIO;

namespace {

int64_t CeilDiv(int64_t v, int64_t d) { return (v + d - 1) / d; }

// Source coordinates under thumbnail pixel i of n, over a source side of len: [first, last).
void SpanOf(int i, int n, int len, int& first, int& last) {
    first = int(int64_t(i) * len / n);
    last = std::max(first + 1, int(int64_t(i + 1) * len / n));
}

// A thumbnail pixel is the mean of at most this many samples per direction of the source pixels under
// it: a 24-megapixel picture read at full size costs no more than a small one, and the picture stays
// smooth enough at thumbnail size.
constexpr int kMaxSamplesPerSide = 8;

constexpr int kMaxLoaderCount = 10;

}  // namespace

void ThumbFitSize(int w, int h, int box, int& outW, int& outH) {
    box = std::max(1, box);
    if (w <= 0 || h <= 0) {
        outW = outH = 0;
        return;
    }
    if (w <= box && h <= box) {
        outW = w;
        outH = h;
        return;
    }
    if (w >= h) {
        outW = box;
        outH = int(std::max<int64_t>(1, (int64_t(h) * box + w / 2) / w));
    } else {
        outH = box;
        outW = int(std::max<int64_t>(1, (int64_t(w) * box + h / 2) / h));
    }
}

ThumbPicture MakeThumbPicture(const TImgBitmap& image, int box) {
    ThumbPicture out;
    if (image.IsEmpty()) return out;
    const int w = image.Width(), h = image.Height();
    ThumbFitSize(w, h, box, out.Width, out.Height);
    out.Pixels.resize(size_t(out.Width) * size_t(out.Height));
    const TImgBitmap* alpha = image.AlphaChannelIfAny();
    if (alpha && (alpha->Width() != w || alpha->Height() != h || alpha->PixelFormat() != tvx::px8g)) alpha = nullptr;
    for (int ty = 0; ty < out.Height; ++ty) {
        int y0, y1;
        SpanOf(ty, out.Height, h, y0, y1);
        const int stepY = std::max(1, (y1 - y0) / kMaxSamplesPerSide);
        for (int tx = 0; tx < out.Width; ++tx) {
            int x0, x1;
            SpanOf(tx, out.Width, w, x0, x1);
            const int stepX = std::max(1, (x1 - x0) / kMaxSamplesPerSide);
            // Colours weighted by their alpha, so that a transparent pixel's colour does not bleed in.
            uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
            for (int y = y0; y < y1; y += stepY)
                for (int x = x0; x < x1; x += stepX) {
                    const tvx::TRGB c = image.GetPixelColor(x, y);
                    const unsigned av = alpha ? alpha->GetByte(x, y) : 255u;
                    r += uint64_t(c.r) * av;
                    g += uint64_t(c.g) * av;
                    b += uint64_t(c.b) * av;
                    a += av;
                    ++n;
                }
            uint32_t px = 0;
            if (a > 0) {
                const uint32_t av = uint32_t((a + n / 2) / n);
                px = (av << 24) | (uint32_t((r + a / 2) / a) << 16) | (uint32_t((g + a / 2) / a) << 8) |
                     uint32_t((b + a / 2) / a);
            }
            out.Pixels[size_t(ty) * size_t(out.Width) + size_t(tx)] = px;
        }
    }
    return out;
}

ThumbDecodePlan PlanThumbDecode(const std::string& path, int thumbSize) {
    ThumbDecodePlan plan;
    try {
        // By content, as the load itself will read it; the header from the same descriptor.
        tvx::TFileStream f(path, tvx::TFileStream::OpenRead);
        plan.Type = tvx::StreamFileFormat(f, path, false);
        const tvx::TImgFileFormat* format = tvx::KnownFileFormat(plan.Type);
        if (!format || !format->Read) return plan;
        tvx::TReadRequest request;
        request.BestImage = true;
        tvx::TProbeResult probe = tvx::ProbeStream(f, *format, request);
        if (!probe.Ok) return plan;
        const tvx::TImageHeader& h = probe.Header;
        int fw, fh;
        ThumbFitSize(int(std::min<int64_t>(h.Width, INT32_MAX)), int(std::min<int64_t>(h.Height, INT32_MAX)), thumbSize,
                     fw, fh);
        // A reader that decodes at reduced scales takes the smallest that still covers the thumbnail.
        for (int64_t d : {8, 4, 2})
            if ((h.ReducedScales & unsigned(d)) && CeilDiv(h.Width, d) >= fw && CeilDiv(h.Height, d) >= fh) {
                plan.Reduced = true;
                plan.RequestWidth = request.FitWidth = fw;
                plan.RequestHeight = request.FitHeight = fh;
                probe = tvx::ProbeStream(f, *format, request);
                break;
            }
        if (probe.Ok) plan.Bytes = probe.Header.DecodeBytes;
    } catch (const std::exception&) {
        return plan;
    }
    return plan;
}

ThumbLoader::ThumbLoader(Sink sink, ThumbLoaderOptions options)
    : sink_(std::move(sink)),
      thumbSize_(std::max(1, options.ThumbSize)),
      budget_(options.MemoryBudget > 0 ? options.MemoryBudget
                                       : std::min(tvx::MaxDecodeBytes(), kDefaultThumbBudget)),
      maxLoaders_(std::clamp(options.MaxLoaders, 1, kMaxLoaderCount)) {
    scheduler_ = std::thread(&ThumbLoader::Schedule, this);
}

ThumbLoader::~ThumbLoader() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        ++generation_;
        queue_.clear();
    }
    wake_.notify_all();
    scheduler_.join();
}

uint64_t ThumbLoader::Add(int index, const std::string& path) {
    uint64_t g;
    {
        std::lock_guard lock(mutex_);
        g = generation_;
        Job& job = queue_.emplace_back();
        job.id = ++nextJobId_;
        job.generation = g;
        job.index = index;
        job.path = path;
    }
    wake_.notify_all();
    return g;
}

void ThumbLoader::Clear() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        queue_.clear();
    }
    wake_.notify_all();
    idle_.notify_all();
    // A result of the old generation being handed over right now is through once this lock is had.
    std::lock_guard handOver(sinkMutex_);
}

uint64_t ThumbLoader::Generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void ThumbLoader::SetMaxLoaders(int count) {
    {
        std::lock_guard lock(mutex_);
        maxLoaders_ = std::clamp(count, 1, kMaxLoaderCount);
    }
    wake_.notify_all();
}

int ThumbLoader::MaxLoaders() const {
    std::lock_guard lock(mutex_);
    return maxLoaders_;
}

bool ThumbLoader::Busy() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty() || !running_.empty();
}

void ThumbLoader::WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_.empty(); });
}

int ThumbLoader::PeakRunning() const {
    std::lock_guard lock(mutex_);
    return peakRunning_;
}

int64_t ThumbLoader::PeakBytes() const {
    std::lock_guard lock(mutex_);
    return peakBytes_;
}

// The one thread that creates, cancels and destroys the loads' components; the loads themselves run on
// the components' own workers. It never holds the lock while it waits for a component.
void ThumbLoader::Schedule() {
#ifdef __linux__
    // Background work: the loads' workers start from this thread and inherit its lower priority, so the
    // window's thread keeps its turns however many loads run on few cores. Failing changes nothing else.
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 10);
#endif
    std::unique_lock lock(mutex_);
    for (;;) {
        if (ReapAndCancel(lock)) continue;
        if (stop_) {
            if (running_.empty()) break;
            wake_.wait(lock);
            continue;
        }
        if (!queue_.empty() && int(running_.size()) < maxLoaders_) {
            if (!queue_.front().planned) {
                PlanFront(lock);
                continue;
            }
            if (StartFront(lock)) continue;
        }
        wake_.wait(lock);
    }
    idle_.notify_all();
}

bool ThumbLoader::ReapAndCancel(std::unique_lock<std::mutex>& lock) {
    std::list<Running> ended;
    std::vector<Running*> toCancel;
    for (auto it = running_.begin(); it != running_.end();) {
        auto next = std::next(it);
        if (it->finished) {
            ended.splice(ended.end(), running_, it);
        } else if (!it->cancelSent && (stop_ || it->job.generation != generation_)) {
            it->cancelSent = true;
            toCancel.push_back(&*it);
        }
        it = next;
    }
    if (ended.empty() && toCancel.empty()) return false;
    if (queue_.empty() && running_.empty()) idle_.notify_all();
    lock.unlock();
    // A cancelled load stops at its next progress report; its entry stays listed (only this thread removes
    // entries) until its end is seen here.
    for (Running* r : toCancel) r->io->CancelAsync();
    ended.clear();  // each component waits for its worker's last instructions
    lock.lock();
    return true;
}

void ThumbLoader::PlanFront(std::unique_lock<std::mutex>& lock) {
    // The header is read without the lock: Add and Clear stay quick meanwhile.
    const uint64_t id = queue_.front().id;
    const std::string path = queue_.front().path;
    lock.unlock();
    const ThumbDecodePlan plan = PlanThumbDecode(path, thumbSize_);
    lock.lock();
    // A Clear meanwhile has dropped the job: the plan goes with it.
    if (!queue_.empty() && queue_.front().id == id) {
        queue_.front().plan = plan;
        queue_.front().planned = true;
    }
}

bool ThumbLoader::StartFront(std::unique_lock<std::mutex>& lock) {
    Job& job = queue_.front();
    const int64_t bytes = std::min(job.plan.Bytes, budget_);
    // One load alone always runs; another waits until the budget has room for it.
    if (!running_.empty() && bytesInUse_ + bytes > budget_) return false;
    Running& r = running_.emplace_back();
    r.job = std::move(job);
    queue_.pop_front();
    r.bytes = bytes;
    bytesInUse_ += bytes;
    peakRunning_ = std::max(peakRunning_, int(running_.size()));
    peakBytes_ = std::max(peakBytes_, bytesInUse_);
    r.target = std::make_unique<TImgBitmap>();
    r.io = std::make_unique<TImgIO>();
    TImgIO& io = *r.io;
    io.SetAttachedImgBitmap(r.target.get());
    io.AsyncMode = true;
    io.Request.BestImage = true;  // an icon's thumbnail shows its largest entry, as the plan counted it
    if (r.job.plan.Reduced) {
        io.Request.FitWidth = r.job.plan.RequestWidth;
        io.Request.FitHeight = r.job.plan.RequestHeight;
    }
    Running* rp = &r;
    io.OnAsyncDone = [this, rp](TImgIO* sender, bool ok) { Finish(rp, sender, ok); };
    const std::string path = r.job.path;
    // Without the lock: when no thread can be had, the load runs right here and reports here.
    lock.unlock();
    // The type the plan found: the file is not identified a second time.
    if (r.job.plan.Type != tvx::iftUnknown)
        io.LoadFromFileFormat(path, r.job.plan.Type);
    else
        io.LoadFromFile(path);
    lock.lock();
    return true;
}

void ThumbLoader::Finish(Running* r, TImgIO* io, bool ok) {
    bool current;
    {
        std::lock_guard lock(mutex_);
        current = !stop_ && r->job.generation == generation_;
    }
    ThumbResult result;
    TImgBitmap* image = io->AttachedImgBitmap();
    if (current) {
        result.Generation = r->job.generation;
        result.Index = r->job.index;
        result.Path = r->job.path;
        if (ok && image && !image->IsEmpty()) {
            result.Ok = true;
            result.Picture = MakeThumbPicture(*image, thumbSize_);
            result.Reason = io->DamageReason;
        } else {
            result.Reason = !io->AbortReason.empty() ? io->AbortReason : "no image was read from the file";
        }
    }
    // The decoded image goes before its bytes return to the budget.
    if (image) image->FreeImage();
    if (current) {
        std::lock_guard handOver(sinkMutex_);
        {
            std::lock_guard lock(mutex_);
            current = !stop_ && r->job.generation == generation_;
        }
        if (current) {
            try {
                sink_(std::move(result));
            } catch (...) {
                // A sink that fails loses this one thumbnail; the loads go on.
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        r->finished = true;
        bytesInUse_ -= r->bytes;
    }
    wake_.notify_all();
}
